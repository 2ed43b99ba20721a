# Sourced by scripts/test (and the end-to-end and window benchmarks): a private X display with a
# window manager and a tray host, every process awaited until it is up and ended by its pid.
#   x11_start   exports DISPLAY; starts Xvfb (1920x1080), openbox and trayer
#   x11_stop    ends what x11_start started

x11_pids=()

x11_wait() { # x11_wait SECONDS COMMAND...: polls COMMAND until it succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then echo "x11-session: timed out waiting for: $*" >&2; return 1; fi
    sleep 0.05
  done
}

x11_start() {
  local dir; dir=$(mktemp -d "${TMPDIR:-/tmp}/verbly-x11.XXXXXX")
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
  x11_pids+=($!)
  x11_wait 20 test -s "$dir/display" || return 1
  export DISPLAY=":$(head -n1 "$dir/display")"
  openbox --sm-disable >"$dir/openbox.log" 2>&1 &
  x11_pids+=($!)
  x11_wait 20 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" || return 1
  trayer --edge top --align right --widthtype pixel --width 200 --height 48 >"$dir/trayer.log" 2>&1 &
  x11_pids+=($!)
  x11_wait 20 sh -c "xdotool search --classname '^panel\$'" || return 1
  export QT_FONT_DPI=96
}

x11_stop() {
  local pid
  for ((i=${#x11_pids[@]}-1; i>=0; i--)); do
    pid=${x11_pids[i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  x11_pids=()
}
