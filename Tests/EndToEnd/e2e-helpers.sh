# The helpers of the end-to-end scripts, sourced by e2e.sh's scenarios and by
# kill-two-computers.sh: computers with a home, a session bus and a keyring each, the program
# started and watched from outside, xdotool for keys and clicks, AT-SPI for what is shown, jq for
# the state file and the local service's request log.
#
# Expects: here (this folder), root (the source tree), work (the work folder, holding
# requests.jsonl and a folder per computer), verbly (the program), api (the service's address)
# and E2E_SHOTS (where screenshots go). `fail` ends the calling process; a script may define its
# own after sourcing this file.
shot() { import -window root "$E2E_SHOTS/e2e-$1.png"; }
# Ends every program noted by its pid in a work folder (each computer's program, keyring and
# session bus, and the service): asked first, killed if it has not ended 5 s later.
end_noted_programs() { # end_noted_programs WORK_FOLDER
  local f pid pids=()
  for f in "$1"/*/verbly.pid "$1"/service.pid "$1"/*/service.pid "$1"/*/keyring.pid "$1"/*/bus.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    pids+=("$pid")
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}
say() { echo "  $*"; }
# The failing checks of a test, for the end of scripts/test's output: lines read on standard input
# go to E2E_SUMMARY (a file CTest names for each end-to-end test), after what is in it, or in its
# place with --replace. Nothing without E2E_SUMMARY.
e2e_summary() { # e2e_summary [--replace]
  if [ -z "${E2E_SUMMARY:-}" ]; then cat >/dev/null; return 0; fi
  mkdir -p "$(dirname "$E2E_SUMMARY")"
  if [ "${1:-}" = --replace ]; then cat >"$E2E_SUMMARY"; else cat >>"$E2E_SUMMARY"; fi
}
fail() {
  echo "  FAILED: $*" >&2
  # What a screen reader saw then, for the log.
  if [ "${E2E_DUMP:-1}" = 1 ]; then
    for c in A B C; do running "$c" && { echo "  -- $c shows:" >&2; E2E_DUMP=0 shown "$c" 2>/dev/null | cut -f1-3 | head -80 >&2; }; done
  fi
  exit 1
}

# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds; fails the scenario
# when the time is up.
wait_for() {
  local deadline=$((SECONDS + $1)) what=$2; shift 2
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && fail "timed out waiting for: $what"
    sleep 0.1
  done
}
# wait_for_quietly SECONDS COMMAND...: as wait_for, but returns 1 when the time is up.
wait_for_quietly() { # wait_for_quietly SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}
# holds_for SECONDS COMMAND...: COMMAND keeps succeeding for that long (for what must NOT happen).
holds_for() {
  local end=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $end ]; do "$@" >/dev/null 2>&1 || return 1; sleep 0.1; done
}
xdo() { timeout 10 xdotool "$@"; }

# ---- computers: a home, a session bus and an unlocked keyring each
computer_up() { # computer_up NAME
  local d="$work/$1"
  [ -f "$d/bus.address" ] && return 0
  mkdir -p "$d/home" "$d/data" "$d/config" "$d/cache" "$d/runtime"
  chmod 700 "$d/runtime"
  (
    export HOME="$d/home" XDG_DATA_HOME="$d/data" XDG_CONFIG_HOME="$d/config" XDG_CACHE_HOME="$d/cache" \
           XDG_RUNTIME_DIR="$d/runtime"
    setsid dbus-daemon --session --nofork --nopidfile --print-address=3 --address="unix:path=$d/runtime/bus" \
      3>"$d/bus.address.new" 2>"$d/bus.log" </dev/null &
    echo $! >"$d/bus.pid"
    for _ in $(seq 100); do [ -s "$d/bus.address.new" ] && break; sleep 0.05; done
    export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$d/bus.address.new")
    printf %s e2e-password >"$d/keyring.password"
    # The "browser" that the sign-in opens notes the address it was given.
    printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/browser.urls"\n' "$d" >"$d/browser"
    chmod +x "$d/browser"
    setsid gnome-keyring-daemon --foreground --unlock --components=secrets <"$d/keyring.password" \
      >"$d/keyring.out" 2>"$d/keyring.log" &
    echo $! >"$d/keyring.pid"
    for _ in $(seq 100); do
      dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ListNames 2>/dev/null |
        grep -q org.freedesktop.secrets && break
      sleep 0.05
    done
  )
  mv "$d/bus.address.new" "$d/bus.address"
}

# Runs the program of a computer in the background (in a session of its own, so that a scenario's
# time-out does not take it along); its pid goes to verbly.pid and its exit status to verbly.rc.
verbly_start() { # verbly_start NAME [ARGUMENTS...]
  local name=$1; shift
  local d="$work/$name"
  computer_up "$name"
  rm -f "$d/verbly.rc" "$d/verbly.pid"
  local n; n=$(ls "$d"/verbly-*.log 2>/dev/null | wc -l)
  verbly_env "$name" setsid bash -c '"$@" & echo $! >"'"$d"'/verbly.pid"; wait $!; echo $? >"'"$d"'/verbly.rc"' \
    _ "$verbly" "$@" >"$d/verbly-$((n + 1)).log" 2>&1 </dev/null &
  for _ in $(seq 100); do [ -s "$d/verbly.pid" ] && break; sleep 0.05; done
  [ -s "$d/verbly.pid" ] || fail "the program of $name did not start"
}
# Runs a command in a computer's environment.
verbly_env() { # verbly_env NAME COMMAND...
  local d="$work/$1"; shift
  env -u QT_QPA_PLATFORM -u VERBLY_SUPPORT_DIR \
    HOME="$d/home" XDG_DATA_HOME="$d/data" XDG_CONFIG_HOME="$d/config" XDG_CACHE_HOME="$d/cache" \
    XDG_RUNTIME_DIR="$d/runtime" DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$d/bus.address")" \
    BROWSER="$d/browser" VERBLY_API_URL="$api" QT_FONT_DPI=96 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 LANG=C.UTF-8 LC_ALL=C.UTF-8 \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" \
    LSAN_OPTIONS="suppressions=$root/Tests/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$@"
}
pid_of() { cat "$work/$1/verbly.pid" 2>/dev/null; }
running() { local p; p=$(pid_of "$1") && [ -n "$p" ] && [ ! -f "$work/$1/verbly.rc" ] && kill -0 "$p" 2>/dev/null; }
# Waits for the program to end; fails unless it ended with status 0 and without a sanitizer report.
verbly_ended_cleanly() { # verbly_ended_cleanly NAME SECONDS
  local d="$work/$1"
  wait_for "$2" "the program of $1 to end" test -f "$d/verbly.rc"
  local rc; rc=$(cat "$d/verbly.rc")
  sanitizer_clean "$1"
  [ "$rc" = 0 ] || fail "the program of $1 ended with status $rc"
}
sanitizer_clean() { # the logs of a computer's programs hold no sanitizer report
  local f
  for f in "$work/$1"/verbly-*.log; do
    if grep -q -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$f"; then
      sed -n '/ERROR: \(AddressSanitizer\|LeakSanitizer\)\|runtime error:/,$p' "$f" | head -80 >&2
      fail "sanitizer report in $f"
    fi
  done
}

# The visible main window of a computer's program (X id), or nothing.
# (The notification cards carry the program's name too; the main window is the one at least
# as wide as its minimum.)
main_window() {
  local w
  for w in $(xdo search --all --onlyvisible --pid "$(pid_of "$1")" --name '^Verbly$' 2>/dev/null); do
    read -r _ _ ww _ < <(geometry "$w")
    [ "${ww:-0}" -ge 800 ] && { echo "$w"; return; }
  done
}
window_shown() { [ -n "$(main_window "$1")" ]; }
window_hidden() { [ -z "$(main_window "$1")" ]; }
window_active() { local w; w=$(main_window "$1"); [ -n "$w" ] && [ "$(xdo getactivewindow 2>/dev/null)" = "$w" ]; }
# xwininfo's view of a window: "X Y W H" of the client.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
                           /^ *Width:/{w=$NF} /^ *Height:/{h=$NF} END{print x, y, w, h}'
}
# Clicks at a point of the main window's client area (x, y from its top-left corner).
click_in() { # click_in NAME X Y
  local w; w=$(main_window "$1"); [ -n "$w" ] || fail "no window to click in"
  read -r wx wy _ _ < <(geometry "$w")
  xdo mousemove $((wx + $2)) $((wy + $3)) click 1
}
# Qt registers a program on its session's accessibility bus or on the one named on the display's
# root window (the bus started last), so with two computers on one display either bus may hold
# either program: a computer given a peer here (a11y_peer[NAME]=PEER) is looked for over AT-SPI
# on its own bus, then on its peer's.
declare -gA a11y_peer=()
# What the program shows, as a screen reader sees it: "role<TAB>name<TAB>x,y,w,h<TAB>text" lines.
shown() {
  local bus rc=1
  for bus in "$1" ${a11y_peer[$1]:-}; do
    verbly_env "$bus" timeout 10 /usr/bin/python3 "$here/atspi-dump.py" "$(pid_of "$1")" && return 0
    rc=$?
  done
  return $rc
}
shows() { shown "$1" | grep -q -F -- "$2"; } # shows NAME TEXT
shows_not() { shown "$1" | grep -q . && ! shown "$1" | grep -q -F -- "$2"; }
# Clicks the middle of the first showing object with that role and name.
click_on() { # click_on NAME ROLE ACCESSIBLE-NAME
  local box
  box=$(shown "$1" | awk -F'\t' -v r="$2" -v n="$3" '$1 == r && $2 == n {print $3; exit}')
  [ -n "$box" ] || fail "no $2 \"$3\" on the screen"
  IFS=, read -r bx by bw bh <<<"$box"
  xdo mousemove $((bx + bw / 2)) $((by + bh / 2)) click 1
}
can_click() { shown "$1" | awk -F'\t' -v r="$2" -v n="$3" '$1 == r && $2 == n {f=1} END{exit !f}'; }
failure_sentence_shown() { shows "$1" "Couldn't reach Verbly. Check your connection and try again."; }
# No sentence of a failed reply on the screen (of those the program shows for a reply).
no_failure_shown() { ! shown "$1" | grep -q -E "Couldn't reach Verbly|Verbly didn't answer|Verbly is busy right now|used today's replies"; }
screen_read() { shown "$1" | grep -q .; }
keys() { xdo key --clearmodifiers "$@"; }
type_text() { xdo type --delay 20 "$1"; }

state_file() { echo "$work/$1/data/VerblyMac/state.json"; }
state() { jq -r "$2" "$(state_file "$1")" 2>/dev/null; }
has_message() { # has_message NAME ROLE TEXT
  jq -e --arg r "$2" --arg t "$3" '[.messages[]? | select(.role == $r and .text == $t)] | length > 0' \
    "$(state_file "$1")" >/dev/null 2>&1
}
has_contact() { # has_contact NAME ID
  jq -e --arg c "$2" '[.bots[]? | select(.id == $c)] | length > 0' "$(state_file "$1")" >/dev/null 2>&1
}
lacks_contact() { ! has_contact "$@"; } # lacks_contact NAME ID (also when the file cannot be read)
contact_named() { state "$1" "[.bots[]? | select(.displayName == \"$2\") | .id] | first // empty"; }
has_contact_named() { [ -n "$(contact_named "$1" "$2")" ]; }
assistant_count() { state "$1" '[.messages[]? | select(.role == "ASSISTANT")] | length'; }
requests() { jq -c --arg m "$1" --arg p "$2" 'select(.method == $m and .path == $p)' "$work/requests.jsonl"; }
request_count() { requests "$1" "$2" | wc -l; }
count_is_more() { [ "$(eval "$1")" -gt "$2" ]; }

# The icon of a program inside trayer's panel: X id, or nothing.
tray_icon() {
  local panel; panel=$(xdo search --classname '^panel$' | head -n1)
  [ -n "$panel" ] && xwininfo -tree -id "$panel" | awk '/\("verbly" /{print $1; exit}'
}
tray_present() { [ -n "$(tray_icon)" ]; }
# Windows of the program that are not its main window (cards, menus): "id x y w h" lines.
other_windows() {
  local main; main=$(main_window "$1")
  for w in $(xdo search --onlyvisible --pid "$(pid_of "$1")" '' 2>/dev/null); do
    [ "$w" = "$main" ] && continue
    read -r x y ww hh < <(geometry "$w" 2>/dev/null)
    # A window that went away while the list was read (a card at the end of its time).
    [ -n "$hh" ] || continue
    [ "$ww" -gt 40 ] && [ "$hh" -gt 20 ] && echo "$w $x $y $ww $hh"
  done
}
card_top_left() { other_windows "$1" | awk '$2 < 200 && $3 < 200 && $4 < 600 {found=1} END{exit !found}'; }

signed_in_and_set_up() { [ "$(state "$1" '.profile.setupCompleted')" = true ]; }
needs_signed_in() { running A && signed_in_and_set_up A || fail "needs the signed-in program of the sign-in scenario"; }
# Clicks a sign-in button where it was on the first computer's screen.
click_sign_in_button() { # click_sign_in_button NAME
  local box; box=$(awk -F'\t' -v n="$1" '$1 == n {print $2; exit}' "$work/sign-in-buttons" 2>/dev/null)
  [ -n "$box" ] || fail "the place of \"$1\" is not known"
  IFS=, read -r bx by bw bh <<<"$box"
  xdo mousemove $((bx + bw / 2)) $((by + bh / 2)) click 1
}
# The composer: the last text field of the window (after the chat search).
click_composer() {
  local box
  box=$(shown "$1" | awk -F'\t' '$1 == "text" {b = $3} END{print b}')
  [ -n "$box" ] || fail "no composer on the screen"
  IFS=, read -r bx by bw bh <<<"$box"
  xdo mousemove $((bx + bw / 2)) $((by + bh / 2)) click 1
}
# Sends a message from the open conversation's composer (the composer has the focus). Typed
# texts stay in ASCII: xdotool drops some accented letters now and then.
send_message() { type_text "$2"; keys Return; }

# ---- a state file that the disk refuses
# The state file kept as a symbolic link into a folder beside the support folder (as a dotfiles
# folder would hold it); the program must not be running.
state_folder() { echo "$work/$1/data/Dotfiles"; }
state_link() { # state_link NAME
  local support="$work/$1/data/VerblyMac" folder; folder=$(state_folder "$1")
  mkdir -p "$folder"
  mv "$support/state.json" "$folder/state.json"
  ln -s ../Dotfiles/state.json "$support/state.json"
}
# The support folder read-only: no file can be made, renamed or removed in it (the files in it
# stay as they are). Changing the folder's mode stops everyone but root; root is stopped by the
# folder's immutable attribute (chattr +i), which the file system has to offer. A probe file
# checks that the folder refuses; the suite's end makes every folder noted in the work folder
# writable again (support_writable), as a folder with the attribute cannot be removed.
support_folder() { echo "$work/$1/data/VerblyMac"; }
support_read_only() { # support_read_only NAME
  local f; f=$(support_folder "$1")
  echo "$f" >"$work/$1/read-only-folder"
  if [ "$(id -u)" = 0 ]; then chattr +i "$f" || fail "chattr +i failed on $f"
  else chmod a-w "$f"; fi
  if ( : >"$f/.probe" ) 2>/dev/null; then
    rm -f "$f/.probe"
    support_writable "$1"
    fail "$f could not be made read-only (no immutable attribute on this file system)"
  fi
}
# Every support folder left read-only in a work folder (by a scenario that failed or ran out of time).
all_support_writable() { # all_support_writable WORK_FOLDER
  local note f
  for note in "$1"/*/read-only-folder; do
    [ -f "$note" ] || continue
    f=$(cat "$note")
    if [ "$(id -u)" = 0 ]; then chattr -i "$f" 2>/dev/null; else chmod u+w "$f" 2>/dev/null; fi
    rm -f "$note"
  done
}
support_writable() { # support_writable NAME
  local f; f=$(support_folder "$1")
  if [ "$(id -u)" = 0 ]; then chattr -i "$f"; else chmod u+w "$f"; fi
  rm -f "$work/$1/read-only-folder"
}
# Writes are refused by taking the link's folder away (the program never makes a folder a link
# leads to, so every write fails, also for root, whom file modes do not stop) and accepted again
# when it is put back.
state_refuse() { local f; f=$(state_folder "$1"); [ -d "$f" ] && mv "$f" "$f.away"; }
state_accept() { local f; f=$(state_folder "$1"); [ -d "$f.away" ] && mv "$f.away" "$f"; }
state_refused() { [ -d "$(state_folder "$1").away" ]; }

# ---- what the service holds
# The account's state as the service holds it now, asked with a session of its own.
service_state() {
  local token
  token=$(curl -sf -X POST -H 'Content-Type: application/json' \
            -d "$(jq -cn --arg c "$code" '{reviewCode: $c}')" "$api/v1/session" | jq -r .sessionToken) || return 1
  curl -sf -H "Authorization: Bearer $token" "$api/v1/state?since=0" | jq -c '.state // {}'
}
# The ids of a state read on standard input: "message <id>" and "contact <id>" lines, sorted.
ids_of_state() { jq -r '(.messages[]?.id | "message " + .), (.bots[]?.id | "contact " + .)' | sort -u; }
# Every id that an upload the service accepted (PUT /v1/state answered 200) ever carried.
accepted_ids() {
  jq -c 'select(.method == "PUT" and .path == "/v1/state" and .status == 200) | .body.state' \
    "$work/requests.jsonl" | ids_of_state
}
# Requests logged after line N of the request log.
requests_since() { tail -n +$(($1 + 1)) "$work/requests.jsonl"; }
request_lines() { wc -l <"$work/requests.jsonl"; }
# The service has seen no request for SECONDS (the programs' synchronisations have settled).
# Whether an upload the service accepted after line N of the request log carried every text given.
accepted_upload_since() { # accepted_upload_since N TEXT...
  local since=$1; shift
  requests_since "$since" | jq -n -e '
      [inputs | select(.method == "PUT" and .path == "/v1/state" and .status == 200) | .body | tostring] |
      any(. as $body | $ARGS.positional | all(. as $t | $body | contains($t)))' --args "$@" >/dev/null
}
state_downloaded_since() { requests_since "$1" | jq -e -s 'any(.[]; .method == "GET" and .path == "/v1/state")' >/dev/null; }
request_lines_are() { [ "$(request_lines)" = "$1" ]; }
requests_quiet_for() { # requests_quiet_for SECONDS
  holds_for "$1" request_lines_are "$(request_lines)"
}

# ---- Qt's warning that the application object was not made on main()'s thread
qt_thread_warning='QApplication was not created in the main() thread'
# Which start a program's output belongs to: "the 3rd start of computer A (A/verbly-3.log)".
start_named() { # start_named LOG_FILE
  local c n f; f=$1; c=$(basename "$(dirname "$f")"); n=$(basename "$f" .log)
  case $n in
  verbly-*)
    n=${n#verbly-}
    local th=th; case $n in *1[123]) ;; *1) th=st ;; *2) th=nd ;; *3) th=rd ;; esac
    echo "the $n$th start of computer $c ($c/$(basename "$f"))" ;;
  *) echo "a further start of computer $c, handing over to its running program ($c/$(basename "$f"))" ;;
  esac
}
# The starts (their output files, given) that printed the warning, one "start: line" a line.
thread_warnings_in() { # thread_warnings_in LOG_FILE...
  local f line
  for f in "$@"; do
    [ -f "$f" ] || continue
    line=$(grep -m1 -F "$qt_thread_warning" "$f") || continue
    echo "$(start_named "$f"): $line"
  done
}
# Fails when a start of a computer's program printed the warning, naming each such start.
started_on_main_thread() { # started_on_main_thread NAME
  local found; found=$(thread_warnings_in "$work/$1"/verbly-*.log "$work/$1"/second*.log)
  [ -z "$found" ] || fail "Qt says the program made its application object on another thread than main()'s: $found"
}

# ---- a local service of a computer's own (an account no other scenario touches)
# Starts it ($E2E_SERVICE, the local service program) with its request log in the computer's
# folder and sets api, code and other_code (empty unless --other-review-code is given) for the
# programs started afterwards; end_noted_programs ends it.
own_service() { # own_service NAME [SERVICE ARGUMENTS...]
  local d="$work/$1"; shift
  mkdir -p "$d"
  "$E2E_SERVICE" --request-log "$d/requests.jsonl" "$@" >"$d/service.out" 2>"$d/service.log" &
  echo $! >"$d/service.pid"
  wait_for 10 "the service of $(basename "$d")" grep -q '^review-code=' "$d/service.out"
  api=$(sed -n 's/^url=//p' "$d/service.out")
  code=$(sed -n 's/^review-code=//p' "$d/service.out")
  other_code=$(sed -n 's/^other-review-code=//p' "$d/service.out")
}
own_log() { echo "$work/$1/requests.jsonl"; }
own_log_lines() { wc -l <"$(own_log "$1")"; }
own_log_lines_are() { [ "$(own_log_lines "$1")" = "$2" ]; }
# The computer's own service has seen no request for SECONDS.
own_log_quiet_for() { # own_log_quiet_for NAME SECONDS
  holds_for "$2" own_log_lines_are "$1" "$(own_log_lines "$1")"
}
# Whether the state was downloaded from the computer's own service after line N of its log.
own_download_since() { # own_download_since NAME N
  tail -n +$(($2 + 1)) "$(own_log "$1")" | jq -e -s 'any(.[]; .method == "GET" and .path == "/v1/state")' >/dev/null
}
# The uploads (PUT /v1/state) that the service accepted, as "account<TAB>state" lines, after line N.
own_accepted_uploads() { # own_accepted_uploads NAME [N]
  tail -n +$((${2:-0} + 1)) "$(own_log "$1")" |
    jq -r 'select(.method == "PUT" and .path == "/v1/state" and .status == 200) | "\(.account)\t\(.body.state | tojson)"'
}
# Whether an upload that the service accepted after line N of its log carried TEXT.
uploaded() { # uploaded NAME N TEXT
  own_accepted_uploads "$1" "$2" | grep -q -F -- "$3"
}
# The state an account holds on the computer's own service, asked with a session of its own.
own_service_state() { # own_service_state NAME CODE
  local token
  token=$(curl -sf -X POST -H 'Content-Type: application/json' -d "$(jq -cn --arg c "$2" '{reviewCode: $c}')" \
            "$api/v1/session" | jq -r .sessionToken) || return 1
  curl -sf -H "Authorization: Bearer $token" "$api/v1/state?since=0" | jq -c '.state // {}'
}

# ---- signing in and setting up as a person does
# The review code typed into the code sheet of the sign-in screen.
sign_in_with_code() { # sign_in_with_code NAME CODE
  wait_for 30 "the sign-in screen of $1" can_click "$1" "push button" "Reviewer access"
  click_on "$1" "push button" "Reviewer access"
  wait_for 10 "the code sheet" can_click "$1" "push button" "Sign in"
  type_text "$2"
  keys Return
}
# Onboarding: a name, one language typed, "Start chatting" by Return.
set_up_profile() { # set_up_profile NAME PROFILE_NAME LANGUAGE
  wait_for 20 "onboarding" can_click "$1" "push button" "Start chatting"
  click_on "$1" text "Your name"
  type_text "$2"
  click_on "$1" text "Languages to practice"
  type_text "$3"
  keys Return
  wait_for 20 "the main view" signed_in_and_set_up "$1"
}
# Clicks the middle of the first object with that role and name that lies inside the showing
# dialog of that title (a sheet's button beside one of the same name in the window below it).
click_in_dialog() { # click_in_dialog NAME DIALOG-TITLE ROLE ACCESSIBLE-NAME
  local box
  box=$(shown "$1" | awk -F'\t' -v d="$2" -v r="$3" -v n="$4" '
      $1 == "dialog" && $2 == d {split($3, b, ","); found = 1; next}
      found && $1 == r && $2 == n {split($3, o, ","); x = o[1] + o[3] / 2; y = o[2] + o[4] / 2
        if (x >= b[1] && x < b[1] + b[3] && y >= b[2] && y < b[2] + b[4]) {print $3; exit}}')
  [ -n "$box" ] || fail "no $3 \"$4\" in the dialog \"$2\""
  IFS=, read -r bx by bw bh <<<"$box"
  xdo mousemove $((bx + bw / 2)) $((by + bh / 2)) click 1
}
can_click_in_dialog() { # can_click_in_dialog NAME DIALOG-TITLE ROLE ACCESSIBLE-NAME
  shown "$1" | awk -F'\t' -v d="$2" -v r="$3" -v n="$4" '
      $1 == "dialog" && $2 == d {found = 1; next} found && $1 == r && $2 == n {ok = 1} END{exit !ok}'
}
# Where an object with that role and name lies against the view of the dialog of that title
# (below the dialog's header, which a sheet keeps as its content scrolls under it): status 0
# whole in the view, 1 below it (or not found), 2 above it.
in_dialog_view() { # in_dialog_view NAME DIALOG-TITLE ROLE ACCESSIBLE-NAME
  shown "$1" | awk -F'\t' -v d="$2" -v r="$3" -v n="$4" '
      $1 == "dialog" && $2 == d {split($3, b, ","); found = 1; next}
      found && $1 == r && $2 == n {split($3, o, ",")
        at = o[2] < b[2] + 90 ? 2 : o[2] + o[4] > b[2] + b[4] - 10 ? 1 : 0; seen = 1; exit}
      END{exit seen ? at : 1}'
}
# Turns the mouse wheel over the dialog until the object is in its view, as a person scrolls to it.
scroll_to() { # scroll_to NAME DIALOG-TITLE ROLE ACCESSIBLE-NAME
  local box try at
  box=$(shown "$1" | awk -F'\t' -v d="$2" '$1 == "dialog" && $2 == d {print $3; exit}')
  [ -n "$box" ] || fail "no dialog \"$2\" to scroll in"
  IFS=, read -r bx by bw bh <<<"$box"
  for try in $(seq 30); do
    in_dialog_view "$@"
    at=$?
    [ $at = 0 ] && return 0
    # Wheel down (button 5) for an object below the view, up (4) for one above it.
    xdo mousemove $((bx + bw / 2)) $((by + bh / 2)) click --repeat 4 --delay 30 $((at == 1 ? 5 : 4))
    sleep 0.2
  done
  fail "the $3 \"$4\" did not come into the view of the dialog \"$2\""
}
# The text a showing text field of that name holds.
field_text() { shown "$1" | awk -F'\t' -v n="$2" '$1 == "text" && $2 == n {print $4; exit}'; }

# ---- the session file beside the state file
session_file() { echo "$work/$1/data/VerblyMac/session.json"; }
# The Base64 BLAKE2b-256 of the state file's bytes, as the session file names it.
state_fingerprint() {
  /usr/bin/python3 -c 'import base64, hashlib, sys
print(base64.b64encode(hashlib.blake2b(open(sys.argv[1], "rb").read(), digest_size=32).digest()).decode())' \
    "$(state_file "$1")"
}
# The session's record of the state file with that fingerprint, as one line of JSON: a record of
# "stateFiles" (the file in place and the one about to take its name, each with whose state it
# holds and the marks it holds), or, in a session file of an older version, {"fingerprint": FP}
# when its stateFileFingerprint or pendingStateFileFingerprint names it. Nothing when none does.
session_record_of() { # session_record_of SESSION_FILE FINGERPRINT
  jq -c -e --arg fp "$2" 'first((.stateFiles[]? | select(.fingerprint == $fp)),
                               (select(.stateFileFingerprint == $fp or .pendingStateFileFingerprint == $fp)
                                | {fingerprint: $fp}))' "$1" 2>/dev/null
}
# The session file vouches for the state file on disk (a record names its bytes).
session_names_state_file() { session_record_of "$(session_file "$1")" "$(state_fingerprint "$1")" >/dev/null; }
# Acts on the program of a computer over AT-SPI as a screen reader's user does (see atspi-act.py),
# on its own bus, then on its peer's (a11y_peer).
atspi_act() { # atspi_act NAME shows|do|focus|checked|reads ...
  local n=$1 bus rc=1; shift
  for bus in "$n" ${a11y_peer[$n]:-}; do
    verbly_env "$bus" timeout 10 /usr/bin/python3 "$here/atspi-act.py" "$(pid_of "$n")" "$@" && return 0
    rc=$?
  done
  return $rc
}
