#!/usr/bin/env bash
# The built program with the desktop's real keyring (gnome-keyring and its gcr prompter on the X
# display) in the states a login meets it in, driven only from outside (xdotool, signals, a second
# start), against the local service:
#   locked-dismissed    the login keyring locked (again, by the desktop) at the start, its unlock prompt dismissed: the
#                       program is up meanwhile (window, a second start brings it forward), the sign-in
#                       screen says the keyring is locked, the account never leaves session.json, and
#                       the next start with the keyring unlocked is signed in with nothing lost
#   started-locked      the same with the keyring as a login leaves it that did not unlock it (its
#                       items hidden until it is unlocked)
#   unlocked-in-the-run the same prompt dismissed, then the keyring unlocked while the program runs:
#                       the account comes back when the window is next activated, without a sign-in
#   daemon-ends         the keyring's daemon ends while its prompt is up (killed, and replaced by an
#                       unlocked one): the program stays up, says the keyring is out of reach, SIGTERM
#                       ends it with status 0, and the next start is signed in
#   sigterm-at-prompt   SIGTERM while the prompt is up: the program ends at once with status 0, and the
#                       next start with the keyring unlocked is signed in with nothing lost
#
#   keyring.sh VERBLY LOCAL_SERVICE SCREENSHOT_DIR [SCENARIO...]
#
# Uses the X display of $DISPLAY (scripts/test's session), or starts one of its own. Every scenario
# uses one computer (a home, a session bus and a keyring of its own) signed in to the service with a
# conversation; each saves screenshots as SCREENSHOT_DIR/e2e-keyring-<scenario>*.png. The exit status
# is 0 when every scenario passed; the failing checks go to the file E2E_SUMMARY names, when set.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "${1:-}" = --scenario ]; then
  # One scenario, in a process of its own (below), under the suite's time limit.
  scenario=$2 verbly=$E2E_VERBLY work=$E2E_WORK
  source "$here/e2e-helpers.sh"
else
  if [ $# -lt 3 ]; then echo "usage: $0 VERBLY LOCAL_SERVICE SCREENSHOT_DIR [SCENARIO...]" >&2; exit 2; fi
  verbly=$1 E2E_SERVICE=$2 E2E_SHOTS=$3
  shift 3
  mkdir -p "$E2E_SHOTS"
  work=$(mktemp -d "${TMPDIR:-/tmp}/verbly-keyring.XXXXXX")
  export E2E_VERBLY=$verbly E2E_SERVICE E2E_SHOTS E2E_WORK=$work
  source "$here/e2e-helpers.sh"
  own_x=0
  cleanup() {
    end_noted_programs "$work"
    [ $own_x -eq 1 ] && x11_stop
    if [ "${E2E_KEEP:-0}" = 1 ]; then echo "keyring: work folder kept: $work"; else rm -rf "$work"; fi
  }
  trap cleanup EXIT
  if [ -z "${DISPLAY:-}" ]; then
    source "$root/scripts/x11-session.sh"
    x11_start || exit 1
    own_x=1
  fi
fi

# ---- the keyring of a computer: its daemon ended, started locked (as at a login that did not unlock
# it) or unlocked with the computer's password
keyring_owned() { verbly_env "$1" dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
                    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; }
# The pid of the process that holds the keyring's name on the computer's bus (one the bus started
# by itself for a caller, too).
keyring_owner() { verbly_env "$1" dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
                    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
                    awk '{print $NF}'; }
keyring_stop() { # keyring_stop NAME
  local d="$work/$1" pid
  for pid in $(cat "$d/keyring.pid" 2>/dev/null) $(keyring_owner "$1"); do kill "$pid" 2>/dev/null; done
  wait_for 10 "the keyring of $1 to leave the bus" eval '! keyring_owned '"$1"
  rm -f "$d/keyring.pid"
}
# locked: as at a login that did not unlock it (its items hidden until it is); unlocked, then locked:
# as after the desktop locked it again (its items there, locked); unlocked.
keyring_start() { # keyring_start NAME locked|relocked|unlocked
  local d="$work/$1" unlock=() input=/dev/null
  [ "$2" = locked ] || { unlock=(--unlock); input="$d/keyring.password"; }
  # Started as the computer's own was (its pid is the daemon's, to end it by).
  env HOME="$d/home" XDG_DATA_HOME="$d/data" XDG_CONFIG_HOME="$d/config" XDG_CACHE_HOME="$d/cache" \
    XDG_RUNTIME_DIR="$d/runtime" DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$d/bus.address")" \
    setsid gnome-keyring-daemon --foreground "${unlock[@]}" --components=secrets <"$input" \
    >>"$d/keyring.out" 2>>"$d/keyring.log" &
  echo $! >"$d/keyring.pid"
  disown $! # its end (it may abort when a prompt's caller goes) is not this script's to report
  wait_for 10 "the keyring of $1 on the bus" keyring_owned "$1"
  if [ "$2" = relocked ]; then
    wait_for 10 "the keyring of $1 to lock" verbly_env "$1" dbus-send --session --print-reply \
      --dest=org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.Secret.Service.Lock \
      array:objpath:/org/freedesktop/secrets/collection/login
  fi
}
# The keyring's unlock prompt (gcr's prompter) on the display.
prompt_window() { xdo search --onlyvisible --name '^Unlock Login Keyring$' 2>/dev/null | head -n1; }
prompt_shown() { [ -n "$(prompt_window)" ]; }
dismiss_prompt() { # the prompt's Cancel, by its key
  local w; w=$(prompt_window); [ -n "$w" ] || fail "no unlock prompt to dismiss"
  xdo windowactivate --sync "$w" || xdo windowfocus "$w"
  keys Escape
  wait_for 10 "the unlock prompt to go" eval '! prompt_shown'
}

session_account() { jq -r '.account.email // empty' "$(session_file "$1")" 2>/dev/null; }
signed_in_screen() { shows "$1" "Search chats"; }
sign_in_screen() { can_click "$1" "push button" "Reviewer access"; }
# The account is still named in session.json (checked at every step of a scenario).
account_kept() { # account_kept NAME WHEN
  [ "$(session_account "$1")" = reviewer@verbly.local ] ||
    problems+=("$2, session.json no longer names the account: $(cat "$(session_file "$1")" 2>/dev/null)")
}
# What the user had: the contact and the conversation, on the screen and in the state file.
nothing_lost() { # nothing_lost NAME WHEN
  has_message "$1" USER "Hola, soy Kira" || problems+=("$2, the state file lost the user's message")
  [ "$(assistant_count "$1")" -ge 1 ] || problems+=("$2, the state file lost the contact's reply")
  wait_for_quietly 20 shows "$1" "Curious Collins" || problems+=("$2, the screen does not show the contact")
}
# Ends the program with SIGTERM; it must be gone within SECONDS with status 0.
terminate() { # terminate NAME SECONDS WHEN
  kill -TERM "$(pid_of "$1")"
  if wait_for_quietly "$2" test -f "$work/$1/verbly.rc"; then
    local rc; rc=$(cat "$work/$1/verbly.rc")
    [ "$rc" = 0 ] || problems+=("$3, the program ended with status $rc after SIGTERM")
    sanitizer_clean "$1"
    started_on_main_thread "$1"
  else
    problems+=("$3, the program was still running $2 s after SIGTERM")
    kill -KILL "$(pid_of "$1")" 2>/dev/null
    wait_for 10 "the killed program to end" test -f "$work/$1/verbly.rc"
  fi
}
# A start with the keyring unlocked: signed in, with everything the user had.
start_signed_in() { # start_signed_in NAME WHEN
  keyring_stop "$1"
  keyring_start "$1" unlocked
  verbly_start "$1"
  if wait_for_quietly 30 signed_in_screen "$1"; then
    nothing_lost "$1" "$2"
    account_kept "$1" "$2"
  else
    problems+=("$2, the start with the keyring unlocked is not signed in (the screen: $(shown "$1" | cut -f2 | grep . | head -n 12 | paste -sd '|'))")
  fi
}

# Signed in with a conversation, the program ended, the keyring locked; then the program started
# with the prompt up.
prepare() { # prepare NAME [locked|relocked]
  own_service "$1" --reply-delay 300 \
    --reply '{"message":"¡Hola! Encantada.","language":"Spanish","level":"A2","remember":""}'
  verbly_start "$1"
  sign_in_with_code "$1" "$code"
  set_up_profile "$1" "Kira Keyring" Spanish
  wait_for 10 "the composer" shows "$1" "Type a message to "
  click_composer "$1"
  send_message "$1" "Hola, soy Kira"
  wait_for 20 "the contact's reply" count_is_more "assistant_count $1" 0
  wait_for 20 "the reply uploaded" eval 'own_accepted_uploads '"$1"' | grep -q "Encantada"'
  xdo windowactivate "$(main_window "$1")"
  keys ctrl+q
  verbly_ended_cleanly "$1" 30
  account_kept "$1" "after the sign-in and a quit"
  keyring_stop "$1"
  keyring_start "$1" "${2:-relocked}"
}
start_at_prompt() { # start_at_prompt NAME WHEN
  verbly_start "$1"
  wait_for 30 "the keyring's unlock prompt" prompt_shown
  # The program is not held up by it: its window comes, and a second start brings it forward.
  if ! wait_for_quietly 30 window_shown "$1"; then
    problems+=("$2, no window of the program came while the unlock prompt was up")
  else
    local started=$SECONDS rc
    # Away from the window first, so that "forward" is seen.
    xdo windowminimize --sync "$(main_window "$1")" 2>/dev/null || true
    verbly_env "$1" timeout 30 "$verbly" >"$work/$1/second.log" 2>&1 </dev/null
    rc=$?
    [ $rc = 0 ] || problems+=("$2, a second start ended with status $rc after $((SECONDS - started)) s: $(tail -n 2 "$work/$1/second.log")")
    wait_for_quietly 10 window_active "$1" ||
      problems+=("$2, the second start did not bring the window forward (the active window: $(xdo getactivewindow getwindowname 2>/dev/null || echo none))")
  fi
  account_kept "$1" "$2"
}

scenario_locked_dismissed() {
  local c=K1
  prepare $c
  start_at_prompt $c "while the unlock prompt was up"
  shot keyring-locked-dismissed-prompt
  dismiss_prompt
  if wait_for_quietly 20 shows $c "Your keyring is locked. Unlock it to pick up where you left off as reviewer@verbly.local, or sign in again."; then
    say "the sign-in screen: $(shown $c | cut -f2 | grep -F 'keyring' | head -n1)"
  else
    problems+=("after the prompt was dismissed, the screen does not say the keyring is locked: $(shown $c | cut -f2 | grep . | head -n 12 | paste -sd '|')")
  fi
  shot keyring-locked-dismissed
  account_kept $c "after the prompt was dismissed"
  xdo windowactivate "$(main_window $c)"
  keys ctrl+q
  verbly_ended_cleanly $c 30
  account_kept $c "after the quit"
  start_signed_in $c "at the next start"
  shot keyring-locked-dismissed-next-start
}

# The same with the keyring as a login leaves it that did not unlock it: its items are hidden until it
# is unlocked, which is still not "no item".
scenario_started_locked() {
  local c=K5
  prepare $c locked
  start_at_prompt $c "while the unlock prompt was up"
  dismiss_prompt
  wait_for_quietly 20 shows $c "Your keyring is locked. Unlock it to pick up where you left off as reviewer@verbly.local, or sign in again." ||
    problems+=("after the prompt was dismissed, the screen does not say the keyring is locked: $(shown $c | cut -f2 | grep . | head -n 12 | paste -sd '|')")
  account_kept $c "after the prompt was dismissed"
  shot keyring-started-locked
  terminate $c 10 "after the prompt was dismissed"
  start_signed_in $c "at the next start"
  terminate $c 10 "at the end"
}

scenario_unlocked_in_the_run() {
  local c=K2
  prepare $c
  start_at_prompt $c "while the unlock prompt was up"
  dismiss_prompt
  wait_for 20 "the sign-in screen" sign_in_screen $c
  # Unlocked from elsewhere (the daemon now holds it open); the window goes to the tray and comes back.
  keyring_stop $c
  keyring_start $c unlocked
  xdo windowactivate "$(main_window $c)"
  keys ctrl+w
  wait_for 10 "the window to go" window_hidden $c
  keys ctrl+shift+space
  if wait_for_quietly 30 signed_in_screen $c; then
    nothing_lost $c "once the keyring was unlocked"
  else
    problems+=("the keyring unlocked and the window back, the program is still not signed in: $(shown $c | cut -f2 | grep . | head -n 12 | paste -sd '|')")
  fi
  account_kept $c "once the keyring was unlocked"
  shot keyring-unlocked-in-the-run
  terminate $c 10 "at the end"
}

scenario_daemon_ends() {
  local c=K3
  prepare $c
  start_at_prompt $c "while the unlock prompt was up"
  # The daemon ends with its prompt up.
  local daemon; daemon=$(cat "$work/$c/keyring.pid")
  kill -TERM "$daemon"
  wait_for 10 "the keyring's daemon to end" eval '! kill -0 '"$daemon"
  if wait_for_quietly 20 sign_in_screen $c; then
    say "the sign-in screen: $(shown $c | cut -f2 | grep -F 'keyring' | head -n1)"
    shows $c "Verbly can't reach your keyring right now." ||
      problems+=("after the keyring's daemon ended, the screen does not say the keyring is out of reach")
  else
    problems+=("after the keyring's daemon ended, the program shows no sign-in screen: $(shown $c | cut -f2 | grep . | head -n 12 | paste -sd '|')")
  fi
  account_kept $c "after the keyring's daemon ended"
  shot keyring-daemon-ends
  # libsecret's own prompt task may still complain on its way out (its context is never run again).
  grep -q 'g_task_return_error' "$work/$c"/verbly-*.log && say "libsecret: $(grep -h -o 'g_task_return_error.*' "$work/$c"/verbly-*.log | head -n1)"
  terminate $c 10 "after the keyring's daemon ended"
  start_signed_in $c "at the start after the daemon ended"
  terminate $c 10 "at the end"
}

scenario_sigterm_at_prompt() {
  local c=K4
  prepare $c
  start_at_prompt $c "while the unlock prompt was up"
  terminate $c 10 "with the unlock prompt up"
  account_kept $c "after SIGTERM with the prompt up"
  start_signed_in $c "at the start after SIGTERM"
  shot keyring-sigterm-at-prompt
  terminate $c 10 "at the end"
}

if [ -n "${scenario:-}" ]; then
  # Its checks collect in problems; a step that cannot go on fails at once.
  problems=()
  fail() {
    [ ${#problems[@]} -eq 0 ] || printf '  FAILED: %s\n' "${problems[@]}" >&2
    echo "  FAILED: $*" >&2
    exit 1
  }
  "scenario_${scenario//-/_}"
  if [ ${#problems[@]} -gt 0 ]; then
    printf '  FAILED: %s\n' "${problems[@]}" >&2
    exit 1
  fi
  exit 0
fi

scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(locked-dismissed started-locked unlocked-in-the-run daemon-ends sigterm-at-prompt)
failed=()
: >"$work/failures"
for s in "${scenarios[@]}"; do
  t0=$SECONDS
  echo "keyring: ---- $s"
  # Should the run be ended from outside, the summary says where.
  { cat "$work/failures"; echo "e2e_keyring: ended from outside during the scenario $s (${#failed[@]} failed before it)"; } |
    e2e_summary --replace
  # (Its standard error goes to a file, shown when it ends: a pipe would be held open by the
  # daemons the scenario leaves running until they are ended below.)
  # (Each takes well under a minute; five of these limits stay inside the test's own.)
  timeout -k 5 150 bash "$0" --scenario "$s" 2>"$work/scenario.err"
  rc=$?
  cat "$work/scenario.err" >&2
  prompt_shown && { w=$(prompt_window); xdo windowactivate "$w" && keys Escape; }
  end_noted_programs "$work"
  if [ $rc = 0 ]; then
    echo "keyring: PASS $s ($((SECONDS - t0)) s)"
  else
    [ $rc = 124 ] && echo "keyring: $s ran out of time" >&2
    import -window root "$E2E_SHOTS/e2e-keyring-$s-failed.png" 2>/dev/null || true
    echo "keyring: FAIL $s ($((SECONDS - t0)) s)"
    failed+=("$s")
    { echo "e2e_keyring: FAIL $s$([ $rc = 124 ] && echo ', out of time') (screen: $E2E_SHOTS/e2e-keyring-$s-failed.png):"
      grep -E '^  (FAILED|[^ ])' "$work/scenario.err" | grep -v -E 'Warning:|^ +t = ' | tail -n 20; } >>"$work/failures"
  fi
done
e2e_summary --replace <"$work/failures"
[ -s "$work/failures" ] || { [ -n "${E2E_SUMMARY:-}" ] && rm -f "$E2E_SUMMARY"; }
echo "keyring: ${#scenarios[@]} scenarios; failed: ${failed[*]:-none}"
[ ${#failed[@]} -eq 0 ]
