#!/usr/bin/env bash
# The built program as a user meets it, driven only from outside: the sanitizer build of
# `verbly` runs under X with openbox and trayer against the standalone local service, each
# "computer" with a home, a session bus and an unlocked keyring of its own; xdotool types,
# clicks and finds windows, the tray menu and signals do the rest, and the state file, the
# service's request log and the window geometry are what is checked.
#
#   e2e.sh VERBLY LOCAL_SERVICE SCREENSHOT_DIR [SCENARIO...]
#
# Uses the X display of $DISPLAY (scripts/test's session), or starts one of its own. The
# scenarios run in order as one journey; each runs as a process of its own under a time limit,
# so that one that fails or hangs is ended and the next still runs (a scenario whose start
# condition is missing fails at once). Every scenario saves a screenshot of the whole screen as
# SCREENSHOT_DIR/e2e-<scenario>.png. Each program's own output is checked for sanitizer reports
# when it ends, and the output of every start for Qt's warning that the application object was
# not made on main()'s thread (the scenario that made the start fails, naming it). The last
# scenarios run computers D to M, each (J and K together, L and M together) against a service of its
# own, so that any of them can also run alone (e.g. `e2e.sh VERBLY LOCAL_SERVICE DIR sign-out-disk-refuses`,
# or `... sign-in-kill two-computers-rename`). The exit status
# is 0 when every scenario passed; the failing checks of the scenarios that failed go to the file
# E2E_SUMMARY names, when set (scripts/test prints them at the very end of its output).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "${1:-}" != "--scenario" ]; then
  # ---------------------------------------------------------------- the suite
  if [ $# -lt 3 ]; then echo "usage: $0 VERBLY LOCAL_SERVICE SCREENSHOT_DIR [SCENARIO...]" >&2; exit 2; fi
  export E2E_VERBLY=$1 E2E_SERVICE=$2 E2E_SHOTS=$3
  shift 3
  mkdir -p "$E2E_SHOTS"
  E2E_WORK=$(mktemp -d "${TMPDIR:-/tmp}/verbly-e2e.XXXXXX")
  export E2E_WORK
  own_x=0
  source "$here/e2e-helpers.sh"
  cleanup() {
    # Every program started here was noted with its pid; each is ended by it.
    end_noted_programs "$E2E_WORK"
    all_support_writable "$E2E_WORK"
    [ $own_x -eq 1 ] && x11_stop
    if [ "${E2E_KEEP:-0}" = 1 ]; then echo "e2e: work folder kept: $E2E_WORK"; else rm -rf "$E2E_WORK"; fi
  }
  trap cleanup EXIT
  if [ -z "${DISPLAY:-}" ]; then
    source "$root/scripts/x11-session.sh"
    x11_start || exit 1
    own_x=1
  fi

  # The local service: replies are held back a little so that the contact is seen typing.
  "$E2E_SERVICE" --reply-delay 2500 --request-log "$E2E_WORK/requests.jsonl" \
    --reply '{"message":"¡Hola! Encantada. ¿Qué te gusta hacer?","language":"Spanish","level":"A2","remember":""}' \
    >"$E2E_WORK/service.out" 2>"$E2E_WORK/service.log" &
  echo $! >"$E2E_WORK/service.pid"
  for _ in $(seq 200); do grep -q '^review-code=' "$E2E_WORK/service.out" 2>/dev/null && break; sleep 0.05; done
  if ! grep -q '^review-code=' "$E2E_WORK/service.out"; then
    echo "e2e: the local service did not start" >&2; cat "$E2E_WORK/service.log" >&2; exit 1
  fi

  scenarios=("$@")
  if [ ${#scenarios[@]} -eq 0 ]; then
    scenarios=(first-start sign-in chat window-hidden hot-key second-start quit-restart
               service-unreachable damaged-state state-from-elsewhere two-computers state-folder-away
               screen-reader edit-kill-after-write sign-out-disk-refuses sign-out-disk-refuses-kill
               sign-out-other-account-kill state-write-retried sign-in-kill two-computers-rename
               two-computers-deleted-written)
  fi
  declare -A limit=([service-unreachable]=150 [state-from-elsewhere]=120 [two-computers]=90 [state-folder-away]=150
                    [screen-reader]=120 [edit-kill-after-write]=240 [sign-out-disk-refuses]=180
                    [sign-out-disk-refuses-kill]=180 [sign-out-other-account-kill]=240 [state-write-retried]=150
                    [sign-in-kill]=360 [two-computers-rename]=240 [two-computers-deleted-written]=240)
  failed=()
  start_all=$SECONDS
  # Every start of the program is checked for Qt's warning that the application object was made
  # on another thread than main()'s: the output of the starts a scenario made or wrote to (each
  # start once, after the scenario it was made in).
  stamp="$E2E_WORK/scenario.stamp"
  : >"$E2E_WORK/starts.checked"
  thread_warnings_since_stamp() {
    local f files=()
    while read -r f; do
      grep -q -x -F -- "$f" "$E2E_WORK/starts.checked" && continue
      files+=("$f")
      echo "$f" >>"$E2E_WORK/starts.checked"
    done < <(find "$E2E_WORK" -mindepth 2 -maxdepth 2 \( -name 'verbly-*.log' -o -name 'second*.log' \) -newer "$stamp" | sort -V)
    [ ${#files[@]} -eq 0 ] || thread_warnings_in "${files[@]}"
  }
  # The failing checks go to E2E_SUMMARY as each scenario ends (scripts/test prints them at the very
  # end of its output); while a scenario runs, the summary names it, so a suite ended from outside
  # (CTest's time limit) still tells where it was.
  : >"$E2E_WORK/failures"
  summary_now() { # summary_now [RUNNING-SCENARIO]
    { cat "$E2E_WORK/failures"
      [ -z "${1:-}" ] || echo "e2e_journey: ended from outside during the scenario $1 (${#failed[@]} failed before it)"
    } | e2e_summary --replace
    # A suite that ended with every scenario passed leaves none.
    if [ -z "${1:-}" ] && [ ! -s "$E2E_WORK/failures" ] && [ -n "${E2E_SUMMARY:-}" ]; then rm -f "$E2E_SUMMARY"; fi
  }
  # A failed scenario's own lines on standard error up to the screen dump (fail() prints what the
  # screen showed after its message), its last 30, without Python's warnings (a line and the
  # source line it quotes).
  failure_lines() { # failure_lines ERR_FILE
    awk '/^  -- [A-Z] shows:$/ {exit} /^\/.*:[0-9]+: [A-Za-z]*Warning: / {skip = 1; next} skip {skip = 0; next} {print}' "$1" |
      tail -n 30
  }
  for s in "${scenarios[@]}"; do
    t0=$SECONDS
    echo "e2e: ---- $s"
    summary_now "$s"
    touch "$stamp"
    # (Its standard error goes to a file, shown when it ends: a pipe to a copying process would be
    # held open by the daemons the scenario leaves running until the suite's end.)
    timeout -k 5 "${limit[$s]:-60}" bash "$0" --scenario "$s" 2>"$E2E_WORK/scenario.err"
    rc=$?
    cat "$E2E_WORK/scenario.err" >&2
    warned=$(thread_warnings_since_stamp)
    if [ -n "$warned" ]; then
      echo "  FAILED: Qt warned that QApplication was not created on main()'s thread, at:" >&2
      sed 's/^/    /' <<<"$warned" >&2
      [ $rc -eq 0 ] && rc=1
    fi
    if [ $rc -eq 0 ]; then
      echo "e2e: PASS $s ($((SECONDS - t0)) s)"
    else
      [ $rc -eq 124 ] && echo "e2e: $s ran out of time" >&2
      # What the screen showed when it went wrong.
      import -window root "$E2E_SHOTS/e2e-$s-failed.png" 2>/dev/null || true
      echo "e2e: FAIL $s ($((SECONDS - t0)) s)"
      failed+=("$s")
      { echo "e2e_journey: FAIL $s after $((SECONDS - t0)) s$([ $rc -eq 124 ] && echo ", out of its time of ${limit[$s]:-60} s") (screen: $E2E_SHOTS/e2e-$s-failed.png):"
        failure_lines "$E2E_WORK/scenario.err"
        [ -z "$warned" ] || sed 's/^/  Qt warned that QApplication was not created on main()'"'"'s thread, at: /' <<<"$warned"
      } >>"$E2E_WORK/failures"
    fi
  done
  # The last programs end, and their sanitizer reports are read.
  touch "$stamp"
  summary_now finish
  bash "$0" --scenario finish 2>"$E2E_WORK/scenario.err"
  rc=$?
  cat "$E2E_WORK/scenario.err" >&2
  if [ $rc -ne 0 ]; then
    failed+=(finish)
    { echo "e2e_journey: FAIL finish (the last programs' ends and sanitizer reports):"
      failure_lines "$E2E_WORK/scenario.err"; } >>"$E2E_WORK/failures"
  fi
  summary_now
  echo "e2e: ${#scenarios[@]} scenarios in $((SECONDS - start_all)) s; failed: ${failed[*]:-none}"
  [ ${#failed[@]} -eq 0 ]
  exit $?
fi

# ------------------------------------------------------------------ one scenario (a process of its own)
scenario=$2
verbly=$E2E_VERBLY
work=$E2E_WORK
api=$(sed -n 's/^url=//p' "$work/service.out")
code=$(sed -n 's/^review-code=//p' "$work/service.out")
source "$here/e2e-helpers.sh"

# ---- steps shared by the scenarios of computers D, E and F (each with a service of its own)
# A clean start: Ctrl+Q, the program starts again and synchronises, and the session file then
# names the state file on disk (the marks and the fingerprint of what the program wrote last).
clean_start() { # clean_start NAME
  local mark
  xdo windowactivate "$(main_window "$1")"
  wait_for 5 "the window of $1 to be active" window_active "$1"
  keys ctrl+q
  verbly_ended_cleanly "$1" 30
  mark=$(own_log_lines "$1")
  verbly_start "$1"
  wait_for 30 "the main window of $1" window_shown "$1"
  wait_for 20 "the start-up download of $1" own_download_since "$1" "$mark"
  wait_for 40 "the start-up synchronisation of $1 to settle" own_log_quiet_for "$1" 3
  wait_for 10 "the session of $1 to name its state file" session_names_state_file "$1"
}
contact_name() { jq -r --arg c "$2" '.bots[]? | select(.id == $c) | .displayName' "$(state_file "$1")"; }
# The settings (Ctrl+,), the contact's row, its editor's name field: the new name typed there.
rename_contact() { # rename_contact NAME OLD NEW
  keys ctrl+comma
  wait_for 10 "the settings with the contact's row" can_click_in_dialog "$1" Settings "push button" "$2"
  click_in_dialog "$1" Settings "push button" "$2"
  wait_for 10 "the contact's editor" can_click_in_dialog "$1" "Edit contact" "push button" Save
  click_in_dialog "$1" "Edit contact" text Name
  keys ctrl+a
  type_text "$3"
  wait_for 5 "the typed name" test "$(field_text "$1" Name)" = "$3"
}
# Runs the step that saves (COMMAND) while a watcher reads the state file every millisecond and
# kills the program (SIGKILL) as soon as the file holds TEXT. The watcher's verdict is in
# $work/NAME/watch.out: session=older when no record of the session file named the new state
# file at the kill, session=recorded (with the record's owner) when one already did. The text must
# come within kill_limit seconds (20 unless set).
kill_on_write() { # kill_on_write NAME TEXT COMMAND...
  local n=$1 text=$2 watcher rc; shift 2
  rm -f "$work/$n/watch.ready"
  /usr/bin/python3 "$here/kill-on-write.py" "$(pid_of "$n")" "$(state_file "$n")" "$(session_file "$n")" "$text" \
    "$work/$n/watch.ready" "${kill_limit:-20}" >"$work/$n/watch.out" 2>&1 &
  watcher=$!
  wait_for 5 "the watch on the state file" test -f "$work/$n/watch.ready"
  "$@"
  wait $watcher
  rc=$?
  [ $rc = 0 ] || fail "the kill on the write of \"$text\" did not happen (status $rc): $(cat "$work/$n/watch.out")"
  wait_for 10 "the killed program to end" test -f "$work/$n/verbly.rc"
}
# Every string of a state read on standard input, one a line.
strings_of_state() { jq -r '.. | strings'; }
# What of an account must never reach another one, as "what<TAB>value" lines: the ids of its
# contacts and messages, its messages' texts and its profile's name.
account_marks() { # account_marks NAME (from the computer's state file)
  jq -r '(.bots[]? | "contact id\t" + .id), (.messages[]? | "message id\t" + .id, "message text\t" + .text),
         (.profile.displayName // empty | select(. != "") | "profile name\t" + .)' "$(state_file "$1")"
}
# The marks (lines of account_marks in MARKS_FILE) that a state read on standard input holds.
marks_in_state() { # marks_in_state MARKS_FILE
  local strings; strings=$(strings_of_state)
  while IFS=$'\t' read -r what value; do
    grep -q -F -- "$value" <<<"$strings" && echo "$what \"$value\""
  done <"$1"
  return 0
}
# Lines read on standard input, each once, as one line: "a, b, c".
listed() { grep . | sort -u | paste -sd '\t' | sed 's/\t/, /g'; }
# leaking_uploads NAME MARK: how many of the second account's uploads that the service accepted
# since MARK hold something of the first account, and what; nothing when none does.
leaking_uploads() {
  local account body found uploads=0 leaking=0 leaked=""
  while IFS=$'\t' read -r account body; do
    [ "$account" = other@verbly.local ] || continue
    uploads=$((uploads + 1))
    found=$(marks_in_state "$work/$1/first-account" <<<"$body")
    [ -z "$found" ] || { leaking=$((leaking + 1)); leaked+="$found"$'\n'; }
  done < <(own_accepted_uploads "$1" "$2")
  [ $leaking = 0 ] ||
    echo "$leaking of the $uploads uploads the service accepted for other@verbly.local hold the first account's $(listed <<<"$leaked")"
}
# Signed in to the service's first account with a contact and a conversation, the state file a
# link into a folder that goes away, the user signs out from the settings and is told that the
# state could not be saved (a finding in problems otherwise); the screenshots are named after
# SHOT. Leaves the first account's marks in $work/NAME/first-account and its contacts' names in
# $work/NAME/first-contacts, the folder away and the program on its sign-in screen.
first_account_signs_out_while_disk_refuses() { # first_account_signs_out_while_disk_refuses NAME SHOT
  local c=$1 shot_name=$2 mark
  own_service "$c" --reply-delay 300 --other-review-code "OTHER-$c-$RANDOM$RANDOM"
  verbly_start "$c"
  sign_in_with_code "$c" "$code"
  set_up_profile "$c" "Fenna Firstaccount" Spanish
  wait_for 10 "the composer" shows "$c" "Type a message to "
  click_composer "$c"
  send_message "$c" "Hola, soy Fenna"
  wait_for 20 "the contact's reply" count_is_more "assistant_count $c" 0
  # The state file goes behind a link into a folder beside the support folder.
  xdo windowactivate "$(main_window "$c")"
  keys ctrl+q
  verbly_ended_cleanly "$c" 30
  state_link "$c"
  mark=$(own_log_lines "$c")
  verbly_start "$c"
  wait_for 30 "the main window with the linked state file" window_shown "$c"
  wait_for 20 "the start-up download" own_download_since "$c" "$mark"
  wait_for 40 "the start-up synchronisation to settle" own_log_quiet_for "$c" 3
  account_marks "$c" >"$work/$c/first-account"
  grep -q '^message text' "$work/$c/first-account" || fail "no conversation in the first account's state file"
  jq -r '.bots[]?.displayName' "$(state_file "$c")" >"$work/$c/first-contacts"
  # The folder goes; the user signs out in the settings and confirms.
  state_refuse "$c"
  keys ctrl+comma
  wait_for 10 "the settings" can_click_in_dialog "$c" Settings "push button" "Sign out"
  scroll_to "$c" Settings "push button" "Sign out"
  click_in_dialog "$c" Settings "push button" "Sign out"
  wait_for 10 "the sign-out question" can_click_in_dialog "$c" "Sign out?" "push button" "Sign out"
  shot "$shot_name-question"
  click_in_dialog "$c" "Sign out?" "push button" "Sign out"
  wait_for 20 "the sign-in screen after the sign-out" can_click "$c" "push button" "Reviewer access"
  # The user is told that the state could not be saved (a sentence with "couldn't save", "could
  # not save", "could not be saved" or "not saved" on the screen within 5 s).
  told() { shown "$1" | cut -f2 | grep -i -q -E "couldn.t save|could not save|could not be saved|not saved"; }
  if wait_for_quietly 5 told "$c"; then
    say "after the sign-out: $(shown "$c" | cut -f2 | grep -i -E "couldn.t save|could not save|could not be saved|not saved" | head -n1)"
  else
    problems+=("after the sign-out with the folder away, nothing on the screen says that the state could not be saved")
  fi
  shot "$shot_name-signed-out"
}
# The first account signs out while the disk refuses (above); then the program ends (quit:
# Ctrl+Q, "Quit anyway" when it asks; kill: SIGKILL), the folder comes back and the program
# starts: the screen shows nothing of the first account, and the service's second account signed
# in there gets nothing of it, neither in its uploads nor in the state file.
sign_out_while_disk_refuses() { # sign_out_while_disk_refuses NAME quit|kill
  local c=$1 how=$2 problems=() mark held found screen p asked=no
  first_account_signs_out_while_disk_refuses "$c" "sign-out-disk-refuses-$how"
  if [ "$how" = quit ]; then
    keys ctrl+q
    if wait_for_quietly 5 can_click_in_dialog "$c" "Quit without saving your changes?" "push button" "Quit anyway"; then
      asked=yes
      say "at Ctrl+Q: $(shown "$c" | awk -F'\t' '$1 == "label" && /couldn.t save/ {print $2; exit}')"
      shot "sign-out-disk-refuses-quit-asked"
      click_in_dialog "$c" "Quit without saving your changes?" "push button" "Quit anyway"
    fi
    verbly_ended_cleanly "$c" 30
    say "quit with Ctrl+Q (asked before quitting: $asked)"
  else
    kill -KILL "$(pid_of "$c")"
    wait_for 10 "the killed program to end" test -f "$work/$c/verbly.rc"
    sanitizer_clean "$c"
  fi
  state_accept "$c"
  found=$(marks_in_state "$work/$c/first-account" <"$(state_file "$c")")
  [ -z "$found" ] || say "the state file at the next start still holds $(wc -l <<<"$found") marks of the first account"
  verbly_start "$c"
  wait_for 30 "the main window after the sign-out" window_shown "$c"
  wait_for 20 "the sign-in screen after the start" can_click "$c" "push button" "Reviewer access"
  shot "sign-out-disk-refuses-$how-started"
  # Names and texts the screen shows (a text field's contents too).
  screen=$(shown "$c" | cut -f2,4)
  found=$({ grep -v -E '^(contact|message) id' "$work/$c/first-account" | cut -f2; cat "$work/$c/first-contacts"
            echo reviewer@verbly.local; } | while read -r t; do grep -q -F -- "$t" <<<"$screen" && echo "\"$t\""; done)
  [ -z "$found" ] || problems+=("the start after the sign-out shows the first account's $(listed <<<"$found")")
  # The second account signs in; onboarding is finished if it comes.
  mark=$(own_log_lines "$c")
  sign_in_with_code "$c" "$other_code"
  onboarding_or_main() { can_click "$1" "push button" "Start chatting" || signed_in_and_set_up "$1"; }
  wait_for 30 "onboarding or the main view of the second account" onboarding_or_main "$c"
  if ! signed_in_and_set_up "$c"; then
    say "the second account goes through onboarding"
    set_up_profile "$c" "Olek Second" French
  else
    say "the second account came straight to the main view"
  fi
  other_uploaded() { own_accepted_uploads "$1" "$2" | grep -q '^other@verbly.local'; }
  wait_for_quietly 20 other_uploaded "$c" "$mark" || say "the second account uploaded nothing"
  wait_for 40 "the second account's synchronisation to settle" own_log_quiet_for "$c" 7
  shot "sign-out-disk-refuses-$how"
  found=$(leaking_uploads "$c" "$mark")
  [ -z "$found" ] || problems+=("$found")
  found=$(marks_in_state "$work/$c/first-account" <"$(state_file "$c")")
  [ -z "$found" ] || problems+=("the state file after the second account's sign-in holds the first account's $(listed <<<"$found")")
  held=$(own_service_state "$c" "$other_code") || fail "the second account's state could not be read"
  found=$(marks_in_state "$work/$c/first-account" <<<"$held")
  [ -z "$found" ] || problems+=("the second account on the service holds the first account's $(listed <<<"$found")")
  xdo windowactivate "$(main_window "$c")"
  keys ctrl+q
  verbly_ended_cleanly "$c" 30
  kill "$(cat "$work/$c/service.pid")"
  if [ ${#problems[@]} -gt 0 ]; then
    for p in "${problems[@]}"; do echo "  after a sign-out with the disk refusing ($how): $p" >&2; done
    E2E_DUMP=0 fail "the first account's data was kept or passed on (${#problems[@]} findings above)"
  fi
}

# The window is minimised and brought forward again, away long enough to count as away (300 ms),
# so that the program synchronises. (Not with the hot key: with several computers' programs on
# the display, the first one that took it gets it.)
away_and_back() { # away_and_back NAME
  local w; w=$(main_window "$1")
  [ -n "$w" ] || fail "no window of $1 to send away"
  xdo windowminimize "$w"
  wait_for 5 "the window of $1 to be minimised" window_hidden "$1"
  sleep 0.6
  xdo windowactivate "$w"
  wait_for 5 "the window of $1 to be active again" window_active "$1"
}
# The service of a computer of its own has said LINE on standard error that many times.
own_service_says() { grep -c -x -F "$2" "$work/$1/service.log"; }
# The first account signs out while the disk refuses (above); in the same run, without a restart,
# the service's second account signs in, goes through onboarding and writes a message, which the
# service takes. The folder comes back and the program is killed (SIGKILL) as the state holding
# that message is put in place. The program then starts with the service unreachable, so that
# what it shows is what its start made of the state file: the message is in the state file and
# on the screen, and nothing of the first account is; with the service back and the program
# synchronised, the state file, the second account's uploads and its state on the service still
# hold the message and nothing of the first account.
other_account_lands_after_refused_sign_out() { # other_account_lands_after_refused_sign_out NAME
  local c=$1 problems=() mark found screen held text="Olek writes while the disk is away" before
  # Each finding is told at once (a later step that times out would take the list along).
  finding() { problems+=("$1"); echo "  after the second account's state landed at a kill: $1" >&2; }
  first_account_signs_out_while_disk_refuses "$c" sign-out-other-account-kill
  # The second account, in the same run: onboarding, and a message to its new contact.
  mark=$(own_log_lines "$c")
  sign_in_with_code "$c" "$other_code"
  wait_for 30 "the second account's onboarding" can_click "$c" "push button" "Start chatting"
  click_on "$c" text "Your name"
  type_text "Olek Second"
  click_on "$c" text "Languages to practice"
  type_text French
  keys Return
  # (The state file is away: the screen tells when the main view is there.)
  wait_for 20 "the second account's composer" shows "$c" "Type a message to "
  click_composer "$c"
  send_message "$c" "$text"
  other_took() { own_accepted_uploads "$1" "$2" | grep '^other@verbly.local' | grep -q -F -- "$3"; }
  wait_for 30 "the second account's upload of its message" other_took "$c" "$mark" "$text"
  wait_for 40 "the second account's synchronisation to settle" own_log_quiet_for "$c" 3
  state_refused "$c" || fail "the state file's folder came back before its time"
  shot sign-out-other-account-kill-other-signed-in
  # The folder comes back; the program's next try puts the state in place, and the kill follows.
  # (A write that failed is tried again after a wait that doubles, up to 30 s.)
  kill_limit=45 kill_on_write "$c" "$text" state_accept "$c"
  say "killed as the second account's state landed: $(cat "$work/$c/watch.out")"
  # (A session file of an older version names no owner: "unknown".)
  grep -q -E 'session=recorded owner=(other@verbly.local|unknown)$' "$work/$c/watch.out" ||
    finding "at the kill no record of session.json vouched for the second account's state file on disk as its ($(cat "$work/$c/watch.out"))"
  found=$(marks_in_state "$work/$c/first-account" <"$(state_file "$c")")
  [ -z "$found" ] || finding "the state file put in place for the second account holds the first account's $(listed <<<"$found")"
  # The start, with the service unreachable.
  before=$(own_service_says "$c" unreachable)
  kill -USR1 "$(cat "$work/$c/service.pid")"
  wait_for 5 "the service to be unreachable" count_is_more "own_service_says $c unreachable" "$before"
  verbly_start "$c"
  wait_for 30 "the main window after the kill" window_shown "$c"
  wait_for 20 "the screen after the start" screen_read "$c"
  holds_for 2 has_message "$c" USER "$text" ||
    finding "the second account's message, in the state file at the kill, is not in the state file after the start (it holds $(state "$c" '.messages | length') messages, $(state "$c" '.bots | length') contacts, profile \"$(state "$c" '.profile.displayName')\")"
  # The conversation: its row in the chat list (the only contact), then the message on the screen.
  if can_click "$c" "push button" "Reviewer access"; then
    finding "the start after the kill shows the sign-in screen: the second account's session is gone"
  elif can_click "$c" "push button" "Start chatting"; then
    finding "the start after the kill shows onboarding: the second account's set-up and message are gone from the screen"
  else
    local row; row=$(shown "$c" | awk -F'\t' '$1 == "list item" {print $2; exit}')
    [ -n "$row" ] && click_on "$c" "list item" "$row"
    wait_for_quietly 10 shows "$c" "$text" || finding "the second account's message is not on the screen after the start (the chat list: \"${row:-no row}\")"
  fi
  shot sign-out-other-account-kill-started
  # (The names of the first account's contacts that the second account's contacts bear too, as a
  # new account's first contact is named alike, tell nothing.)
  screen=$(shown "$c" | cut -f2,4)
  found=$({ grep -v -E '^(contact|message) id' "$work/$c/first-account" | cut -f2
            grep -v -x -F -f <(jq -r '.bots[]?.displayName' "$(state_file "$c")" 2>/dev/null; echo "(none)") "$work/$c/first-contacts"
            echo reviewer@verbly.local; } | while read -r t; do grep -q -F -- "$t" <<<"$screen" && echo "\"$t\""; done)
  [ -z "$found" ] || finding "the start after the kill shows the first account's $(listed <<<"$found")"
  found=$(marks_in_state "$work/$c/first-account" <"$(state_file "$c")")
  [ -z "$found" ] || finding "the state file after the start holds the first account's $(listed <<<"$found")"
  # With the message lost, the rest (the synchronisation of the second account's state) tells nothing more.
  [ ${#problems[@]} -eq 0 ] || has_message "$c" USER "$text" ||
    E2E_DUMP=0 fail "the second account's message was lost or the first account's data kept after the start (${#problems[@]} findings above)"
  # The service comes back; the window goes and comes back, and the program synchronises.
  before=$(own_service_says "$c" "reachable again")
  kill -USR2 "$(cat "$work/$c/service.pid")"
  wait_for 5 "the service to be back" count_is_more "own_service_says $c 'reachable again'" "$before"
  local back; back=$(own_log_lines "$c")
  away_and_back "$c"
  wait_for 20 "a download with the service back" own_download_since "$c" "$back"
  wait_for 40 "the synchronisation to settle" own_log_quiet_for "$c" 7
  has_message "$c" USER "$text" || finding "the second account's message is not in the state file after the synchronisation"
  found=$(marks_in_state "$work/$c/first-account" <"$(state_file "$c")")
  [ -z "$found" ] || finding "the state file after the synchronisation holds the first account's $(listed <<<"$found")"
  found=$(leaking_uploads "$c" "$mark")
  [ -z "$found" ] || finding "$found"
  held=$(own_service_state "$c" "$other_code") || fail "the second account's state could not be read"
  jq -e --arg t "$text" '[.messages[]? | select(.text == $t)] | length > 0' <<<"$held" >/dev/null ||
    finding "the second account on the service lacks its message"
  found=$(marks_in_state "$work/$c/first-account" <<<"$held")
  [ -z "$found" ] || finding "the second account on the service holds the first account's $(listed <<<"$found")"
  shot sign-out-other-account-kill
  xdo windowactivate "$(main_window "$c")"
  keys ctrl+q
  verbly_ended_cleanly "$c" 30
  kill "$(cat "$work/$c/service.pid")"
  if [ ${#problems[@]} -gt 0 ]; then
    E2E_DUMP=0 fail "the second account's message was lost or the first account's data kept (${#problems[@]} findings above)"
  fi
}
# A message sent while the support folder is read-only (the service answers its reply with 503,
# so nothing else changes the state): its state write fails, and the synchronisation that follows
# as the window comes back uploads it, whose marks the session cannot write either; the folder is
# writable again after 4 s (or once the upload is in, if that takes longer), the state write is
# tried again by itself and lands; SIGTERM then ends the program with status 0, with state.json
# holding the message and a record of session.json's stateFiles vouching for that state.json (as
# the account's). Computer NAME, a service of its own.
state_write_retried_after_read_only() { # state_write_retried_after_read_only NAME
  local c=$1 problems=() text="Written while the folder was read-only" rc record fp since landed_after refused_at
  # A scenario that fails leaves the folder writable, for the program's end at the suite's end.
  trap 'all_support_writable "$work"' EXIT
  own_service "$c" --reply-status 503
  verbly_start "$c"
  sign_in_with_code "$c" "$code"
  set_up_profile "$c" "Rosa Readonly" Spanish
  wait_for 10 "the composer" shows "$c" "Type a message to "
  wait_for 40 "the synchronisation after the set-up to settle" own_log_quiet_for "$c" 3
  wait_for 10 "the session to vouch for the state file" session_names_state_file "$c"
  since=$(own_log_lines "$c")
  support_read_only "$c"
  refused_at=$SECONDS
  click_composer "$c"
  send_message "$c" "$text"
  reply_refused() { tail -n +$(($2 + 1)) "$(own_log "$1")" | jq -e -s 'any(.[]; .path == "/v1/reply" and .status == 503)' >/dev/null; }
  wait_for 4 "the reply request answered 503" reply_refused "$c" "$since"
  has_message "$c" USER "$text" && fail "the message reached the disk although the support folder was read-only"
  # The window goes and comes back: the program synchronises, and the service takes the message
  # while the folder is still read-only, so the session's new marks cannot be written either.
  away_and_back "$c"
  wait_for 15 "the upload of the message" uploaded "$c" "$since" "$text"
  say "the service took the message $((SECONDS - refused_at)) s after the folder went read-only"
  shot state-write-retried-read-only
  while [ $((SECONDS - refused_at)) -lt 4 ]; do sleep 0.1; done
  has_message "$c" USER "$text" && fail "the message reached the disk although the support folder was read-only"
  support_writable "$c"
  local back=$SECONDS
  wait_for 40 "the state write to be tried again and land" has_message "$c" USER "$text"
  landed_after=$((SECONDS - back))
  say "the message reached state.json about $landed_after s after the folder was writable again"
  shot state-write-retried
  kill -TERM "$(pid_of "$c")"
  wait_for 30 "the program to end on SIGTERM" test -f "$work/$c/verbly.rc"
  rc=$(cat "$work/$c/verbly.rc")
  sanitizer_clean "$c"
  if [ "$rc" != 0 ]; then
    problems+=("SIGTERM ended the program with status $rc, not 0$(grep -h -o 'Quitting without saving.*' "$work/$c"/verbly-*.log | tail -n1 | sed 's/^/: "/; s/$/"/')")
  fi
  has_message "$c" USER "$text" || problems+=("state.json lacks the message at the end")
  fp=$(state_fingerprint "$c")
  record=$(session_record_of "$(session_file "$c")" "$fp")
  if [ -z "$record" ]; then
    problems+=("no record of session.json's stateFiles vouches for state.json at the end (it names $(jq -c '[.stateFiles[]?.fingerprint, .stateFileFingerprint, .pendingStateFileFingerprint] | map(select(. != null))' "$(session_file "$c")"); state.json is $fp)")
  elif [ "$(jq -r '.owner // "reviewer@verbly.local"' <<<"$record")" != reviewer@verbly.local ]; then
    problems+=("the record of session.json that vouches for state.json names $(jq -r '.owner // "nobody"' <<<"$record") as its owner, not reviewer@verbly.local")
  fi
  kill "$(cat "$work/$c/service.pid")"
  if [ ${#problems[@]} -gt 0 ]; then
    for p in "${problems[@]}"; do echo "  after a state write retried once the support folder was writable again: $p" >&2; done
    E2E_DUMP=0 fail "the program did not end with both files current (${#problems[@]} findings above)"
  fi
}

# The account the session file names (its e-mail), or nothing when it is signed out or unreadable.
session_account() { # session_account NAME
  jq -r '.account // empty | if type == "object" then (.email // tostring) else tostring end' "$(session_file "$1")" 2>/dev/null
}
# Kills the program of a computer (SIGKILL) as the first state.json is put in place in its
# support folder after COMMAND began, with an inotify watch (kill-watch.py, real-time priority
# where the system allows it). The watch's report is $work/NAME/watch-N; sets w_report.
kill_on_state_landing() { # kill_on_state_landing NAME COMMAND...
  local n=$1 watcher rt=(); shift
  chrt -f 50 true 2>/dev/null && rt=(chrt -f 50)
  w_report="$work/$n/watch-$SECONDS-$RANDOM"
  "${rt[@]}" /usr/bin/python3 "$here/kill-watch.py" "$(pid_of "$n")" 0 45000 \
    "$w_report" write "$(support_folder "$n")" state.json 2>>"$work/$n/watch.log" &
  watcher=$!
  wait_for 10 "the kill watch" grep -q '^ready' "$w_report"
  "$@"
  wait $watcher
  grep -q '^killed' "$w_report" || fail "no state file was put in place for the kill ($(grep -x -E 'timeout|ended' "$w_report"))"
  wait_for 10 "the killed program to end" test -f "$work/$n/verbly.rc"
  sanitizer_clean "$n"
}
# Signs the account of a computer out from the settings (Ctrl+, then "Sign out" and its question).
sign_out_in_settings() { # sign_out_in_settings NAME
  keys ctrl+comma
  wait_for 10 "the settings" can_click_in_dialog "$1" Settings "push button" "Sign out"
  scroll_to "$1" Settings "push button" "Sign out"
  click_in_dialog "$1" Settings "push button" "Sign out"
  wait_for 10 "the sign-out question" can_click_in_dialog "$1" "Sign out?" "push button" "Sign out"
  click_in_dialog "$1" "Sign out?" "push button" "Sign out"
  wait_for 20 "the sign-in screen after the sign-out" can_click "$1" "push button" "Reviewer access"
}
# The names and texts of the first account (in $work/NAME/first-account and first-contacts) that
# the screen shows, leaving out the names of contacts that the state file in place has too (a new
# account's first contact of a language is named alike), as "a", "b" lines.
first_account_on_screen() { # first_account_on_screen NAME
  local screen; screen=$(shown "$1" | cut -f2,4)
  { grep -v -E '^(contact|message) id' "$work/$1/first-account" | cut -f2
    grep -v -x -F -f <(jq -r '.bots[]?.displayName' "$(state_file "$1")" 2>/dev/null; echo "(none)") "$work/$1/first-contacts"
    echo reviewer@verbly.local; } | while read -r t; do grep -q -F -- "$t" <<<"$screen" && echo "\"$t\""; done
}
# Marks of an account (lines of marks_in_state) told briefly: the ids counted, the texts and the
# profile's name quoted.
marks_told() {
  awk '/^contact id/ {c++; next} /^message id/ {m++; next} {t = t (t ? ", " : "") $0}
       END {printf "%d contact ids, %d message ids%s", c, m, (t ? ", " t : "")}'
}
# The first account, with three contacts and a conversation with each of two, signs out in the
# settings and signs in again with its code; the program is killed (SIGKILL) as the first state
# file of that sign-in is put in place. (When the session file already named the account as that
# file's owner at the kill, the kill came too late to tell anything: the program starts, the
# account signs out and in again, up to 3 times.) The program starts: either the account is
# signed in with its state (state file, session file, screen), or it is signed out and neither
# the state file nor the screen holds anything of it, or its state stays on disk only as its own
# (the session file's owner and the owner of the record that vouches for the state file), the
# screen asking it back by its e-mail and showing nothing else of it. The service's second account then signs
# in, goes through onboarding and writes a message: nothing of the first account is on its
# screen, in the state file, in any upload of the second account, or in its state on the service.
sign_in_killed_as_state_lands() { # sign_in_killed_as_state_lands NAME
  local c=$1 problems=() mark found held try outcome at_kill record account marks_at_kill owner
  local text="Olek writes after the kill"
  finding() { problems+=("$1"); echo "  after a kill as the first account's state landed at its sign-in: $1" >&2; }
  own_service "$c" --reply-delay 300 --other-review-code "OTHER-$c-$RANDOM$RANDOM"
  verbly_start "$c"
  sign_in_with_code "$c" "$code"
  set_up_profile "$c" "Ines Firstaccount" "Spanish, Japanese"
  wait_for 10 "the composer" shows "$c" "Type a message to "
  click_composer "$c"
  send_message "$c" "Hola, soy Ines"
  wait_for 20 "the contact's reply" count_is_more "assistant_count $c" 0
  send_message "$c" "Me gusta leer novelas"
  wait_for 20 "the contact's second reply" count_is_more "assistant_count $c" 1
  keys ctrl+n
  sleep 1 # the contact sheet opens with the focus in its name field
  type_text "Kai Inesfriend"
  keys ctrl+s
  wait_for 10 "the new contact" has_contact_named "$c" "Kai Inesfriend"
  wait_for 10 "the new contact's composer" shows "$c" "Type a message to Kai Inesfriend"
  click_composer "$c"
  send_message "$c" "Hallo Kai, hier ist Ines"
  wait_for 20 "the new contact's reply" count_is_more "assistant_count $c" 2
  wait_for 40 "the synchronisation to settle" own_log_quiet_for "$c" 6
  wait_for 10 "the session to vouch for the state file" session_names_state_file "$c"
  account_marks "$c" >"$work/$c/first-account"
  jq -r '.bots[]?.displayName' "$(state_file "$c")" >"$work/$c/first-contacts"
  say "the first account: $(state "$c" '.bots | length') contacts, $(state "$c" '.messages | length') messages"
  shot sign-in-kill-first-account
  for try in 1 2 3; do
    sign_out_in_settings "$c"
    no_first_account_on_disk() { [ -z "$(marks_in_state "$work/$1/first-account" <"$(state_file "$1")")" ]; }
    wait_for 10 "the signed-out state on disk" no_first_account_on_disk "$c"
    wait_for 10 "the sign-out's writes to settle" holds_for 1 no_first_account_on_disk "$c"
    [ $try = 1 ] && shot sign-in-kill-signed-out
    kill_on_state_landing "$c" sign_in_with_code "$c" "$code"
    # What the next start finds: the state file and the session file as the kill left them.
    marks_at_kill=$(marks_in_state "$work/$c/first-account" <"$(state_file "$c")" | wc -l)
    record=$(session_record_of "$(session_file "$c")" "$(state_fingerprint "$c")")
    account=$(session_account "$c")
    at_kill="the state file held $marks_at_kill of the first account's $(wc -l <"$work/$c/first-account") marks; session.json named ${account:-no account}, and $([ -n "$record" ] && echo "a record vouched for that file (owner $(jq -r '.owner // "none"' <<<"$record"))" || echo "no record vouched for that file"): $(head -c 300 "$(session_file "$c")")"
    say "try $try: killed $(sed -n 's/^killed-after-us //p' "$w_report") us after the watch saw the first state file of the sign-in land (later ones before the kill: $(sed -n 's/^later //p' "$w_report")); $at_kill"
    verbly_start "$c"
    wait_for 30 "the main window after the kill" window_shown "$c"
    wait_for 20 "the screen after the start" screen_read "$c"
    signed_in_or_out() { can_click "$1" "push button" "Reviewer access" || can_click "$1" "push button" "Start chatting" || shows "$1" "Type a message to "; }
    wait_for 20 "the sign-in screen, onboarding or the main view" signed_in_or_out "$c"
    sleep 1 # what the start shows first may still change as its synchronisation lands
    wait_for 20 "the sign-in screen, onboarding or the main view" signed_in_or_out "$c"
    shot sign-in-kill-started
    if can_click "$c" "push button" "Reviewer access"; then
      outcome=signed-out
      found=$(marks_in_state "$work/$c/first-account" <"$(state_file "$c")")
      if [ -n "$found" ]; then
        # The sign-in's session ended before it began: the account's state may stay on disk only
        # as that account's (a record of session.json vouches for the file with the account as its
        # owner, and the session's owner is the account), as after an expiry, with the screen
        # asking that account back by its e-mail.
        owner=$(session_record_of "$(session_file "$c")" "$(state_fingerprint "$c")" | jq -r '.owner // empty')
        if [ "$owner" = reviewer@verbly.local ] && [ "$(jq -r '.owner // empty' "$(session_file "$c")")" = reviewer@verbly.local ]; then
          outcome="signed out, the state kept for the account (the session's owner, and the owner of the record that vouches for the file)"
        else
          finding "the start after the kill is signed out, but the state file holds the first account's $(wc -l <<<"$found") of its $(wc -l <"$work/$c/first-account") marks: $(marks_told <<<"$found"), and no record of session.json keeps it as that account's (the record's owner: ${owner:-none}; at the kill $at_kill)"
        fi
      fi
      found=$(first_account_on_screen "$c")
      # (Only the account itself is asked back by its e-mail, when the state is kept for it.)
      [ "$outcome" = signed-out ] || ! shows "$c" "Sign in as reviewer@verbly.local" ||
        found=$(grep -v -x -F '"reviewer@verbly.local"' <<<"$found")
      [ -z "$found" ] || finding "the signed-out start after the kill shows the first account's $(listed <<<"$found")"
      break
    fi
    outcome=signed-in
    [ "$(session_account "$c")" = reviewer@verbly.local ] || finding "the start after the kill shows the account signed in, but session.json names \"$(session_account "$c")\""
    if can_click "$c" "push button" "Start chatting"; then
      finding "the start after the kill shows onboarding: the first account's set-up is gone"
    fi
    wait_for_quietly 30 own_log_quiet_for "$c" 4
    found=$(cut -f2 "$work/$c/first-account" | while read -r t; do
              jq -r '.. | strings' "$(state_file "$c")" | grep -q -x -F -- "$t" || echo "\"$t\""; done)
    [ -z "$found" ] || finding "the account signed in after the kill lacks its $(listed <<<"$found") in the state file"
    [ ${#problems[@]} -eq 0 ] || break
    # Too late to tell: the session had named the account as the file's owner before the kill.
    [ -n "$record" ] && [ "$(jq -r '.owner // empty' <<<"$record")" = reviewer@verbly.local ] || break
    [ $try = 3 ] && say "at each of 3 kills the session already named the account as the owner of the state file; the checks follow the last one"
  done
  say "the start after the kill: $outcome"
  if [ "$outcome" = signed-in ]; then
    shot sign-in-kill-signed-in
    sign_out_in_settings "$c"
  fi
  # The second account signs in; it goes through onboarding (a new account) and writes a message.
  mark=$(own_log_lines "$c")
  sign_in_with_code "$c" "$other_code"
  onboarding_or_main() { can_click "$1" "push button" "Start chatting" || signed_in_and_set_up "$1"; }
  wait_for 30 "onboarding or the main view of the second account" onboarding_or_main "$c"
  if can_click "$c" "push button" "Start chatting"; then
    set_up_profile "$c" "Olek Second" French
  else
    finding "the second account came straight to the main view without onboarding (profile \"$(state "$c" '.profile.displayName')\", $(state "$c" '.bots | length') contacts)"
  fi
  if wait_for_quietly 10 shows "$c" "Type a message to "; then
    click_composer "$c"
    send_message "$c" "$text"
    other_took() { own_accepted_uploads "$1" "$2" | grep '^other@verbly.local' | grep -q -F -- "$3"; }
    wait_for 30 "the second account's upload of its message" other_took "$c" "$mark" "$text"
  else
    finding "the second account has no composer to write in"
  fi
  wait_for 40 "the second account's synchronisation to settle" own_log_quiet_for "$c" 7
  shot sign-in-kill
  found=$(first_account_on_screen "$c")
  [ -z "$found" ] || finding "the second account's screen shows the first account's $(listed <<<"$found")"
  found=$(marks_in_state "$work/$c/first-account" <"$(state_file "$c")")
  [ -z "$found" ] || finding "the state file of the second account holds the first account's $(marks_told <<<"$found")"
  found=$(leaking_uploads "$c" "$mark")
  [ -z "$found" ] || finding "$found"
  held=$(own_service_state "$c" "$other_code") || fail "the second account's state could not be read"
  found=$(marks_in_state "$work/$c/first-account" <<<"$held")
  [ -z "$found" ] || finding "the second account on the service holds the first account's $(marks_told <<<"$found")"
  xdo windowactivate "$(main_window "$c")"
  keys ctrl+q
  verbly_ended_cleanly "$c" 30
  kill "$(cat "$work/$c/service.pid")"
  if [ ${#problems[@]} -gt 0 ]; then
    E2E_DUMP=0 fail "the first account's state, killed as it landed at a sign-in, was passed on or kept (${#problems[@]} findings above)"
  fi
}
# The accessibility bus of a computer, started before its program's first start: Qt registers a
# program on its session's accessibility bus or on the one named on the display's root window
# (the bus started last), so with two computers on one display either may hold it.
a11y_bus_up() { # a11y_bus_up NAME
  computer_up "$1"
  verbly_env "$1" dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
    org.a11y.Bus.GetAddress >/dev/null 2>&1 || fail "the accessibility bus of $1 did not start"
}
# The row of the chat list of a contact (its accessible name, "NAME, last words"), or nothing.
chat_row() { # chat_row NAME CONTACT-NAME
  shown "$1" | awk -F'\t' -v n="$2, " '$1 == "list item" && index($2, n) == 1 {print $2; exit}'
}
has_chat_row() { [ -n "$(chat_row "$1" "$2")" ]; }
open_chat() { # open_chat NAME CONTACT-NAME
  local row; row=$(chat_row "$1" "$2")
  [ -n "$row" ] || fail "no row of \"$2\" in the chat list of $1"
  click_on "$1" "list item" "$row"
  wait_for 10 "the chat of \"$2\" on $1" shows "$1" "Type a message to $2"
}
# Whether a computer's state file marks the contact's newest reply as read.
reply_read() { # reply_read NAME CONTACT-ID
  jq -e --arg c "$2" '([.messages[]? | select(.botId == $c and .role == "ASSISTANT") | .createdAt] | max) as $at
                      | $at != null and (.lastReadAt[$c] // 0) >= $at' "$(state_file "$1")" >/dev/null 2>&1
}
# Whether a computer's state file holds a reply of the contact; the id of its newest one.
reply_there() { # reply_there NAME CONTACT-ID
  jq -e --arg c "$2" '[.messages[]? | select(.botId == $c and .role == "ASSISTANT")] | length > 0' "$(state_file "$1")" >/dev/null 2>&1
}
newest_reply() { # newest_reply NAME CONTACT-ID
  jq -r --arg c "$2" '[.messages[] | select(.botId == $c and .role == "ASSISTANT")] | last | .id' "$(state_file "$1")"
}
# ---- two computers on one account, both online (J and K, L and M)
# A service of their own (replies held back REPLY_DELAY ms); the first computer (A) signs in, is set
# up with Spanish and Japanese, writes to its first contact and gets the reply, and its
# synchronisation settles; the second (B) signs in to the account and lists the other contact. Each
# computer's accessibility bus is started before its program's first start, and each program is
# looked for on either bus (a11y_peer). Sets c1 (the contact A wrote to) and c2 (another one), and
# n1 and n2, their names.
two_computers_up() { # two_computers_up A B REPLY_DELAY PROFILE_NAME
  local a=$1 b=$2
  # Either computer's program may be on either accessibility bus (see a11y_bus_up).
  a11y_peer=([$a]=$b [$b]=$a)
  own_service "$a" --reply-delay "$3"
  a11y_bus_up "$a"
  verbly_start "$a"
  sign_in_with_code "$a" "$code"
  set_up_profile "$a" "$4" "Spanish, Japanese"
  wait_for 10 "the composer" shows "$a" "Type a message to "
  click_composer "$a"
  send_message "$a" "Hola desde el primero"
  wait_for 20 "the contact's reply" count_is_more "assistant_count $a" 0
  c1=$(state "$a" '.messages[0].botId')
  c2=$(jq -r --arg c "$c1" '[.bots[] | select(.id != $c) | .id] | first' "$(state_file "$a")")
  n1=$(contact_name "$a" "$c1") n2=$(contact_name "$a" "$c2")
  wait_for 40 "the first computer's synchronisation to settle" own_log_quiet_for "$a" 6
  # B signs in to the account: its state comes down, no onboarding.
  a11y_bus_up "$b"
  verbly_start "$b"
  wait_for 30 "the second computer's window" window_shown "$b"
  sign_in_with_code "$b" "$code"
  wait_for 30 "the account's state on the second computer" signed_in_and_set_up "$b"
  wait_for 20 "the second computer's chat list" has_chat_row "$b" "$n2"
}
# Both programs quit (Ctrl+Q, B first), each ending cleanly, and their service ends.
two_computers_quit() { # two_computers_quit A B
  local c
  for c in "$2" "$1"; do
    xdo windowactivate "$(main_window "$c")"
    wait_for 5 "the window of $c to be active" window_active "$c"
    keys ctrl+q
    verbly_ended_cleanly "$c" 30
  done
  kill "$(cat "$work/$1/service.pid")"
}
# Deletes a contact in its editor as a screen reader's user does (AT-SPI actions): Ctrl+, its row
# in the settings, "Delete contact", and "Delete" in the question. The window is forward.
delete_contact() { # delete_contact NAME CONTACT-NAME
  keys ctrl+comma
  wait_for 10 "the settings with the contact's row" atspi_act "$1" shows "push button" "$2"
  atspi_act "$1" do "push button" "$2" Press || fail "the row of \"$2\" did not take Press"
  wait_for 10 "the contact's editor" atspi_act "$1" shows "push button" "Delete contact"
  atspi_act "$1" do "push button" "Delete contact" Press || fail "Delete contact did not take Press"
  wait_for 10 "the question" atspi_act "$1" shows dialog "Delete $2?"
  atspi_act "$1" do "push button" "Delete" Press || fail "Delete did not take Press"
}
# Two computers on one account, both online, nobody killed: the second computer (B) opens a chat
# with an unread reply, which uploads its read marks and nothing else; the first (A), which has
# not downloaded since, renames a contact; A's window goes and comes back, so A downloads, merges
# and uploads. The rename must hold on A (its list and state file), on the service, and on B
# after B synchronises. (B is stopped with SIGSTOP while A's window comes forward, so that A's
# synchronisation at coming forward is done before B's upload goes.) Computers A and B, a service
# of their own.
rename_survives_other_computers_read_marks() { # rename_survives_other_computers_read_marks A B
  local a=$1 b=$2 problems=() mark held c1 c2 n1 n2 reply upload before changed b_window
  local new="Renamed while behind" text="Konnichiwa from the second computer"
  finding() { problems+=("$1"); echo "  after a rename on a computer one upload behind: $1" >&2; }
  two_computers_up "$a" "$b" 6000 "Jona Twocomputers"
  # B writes to the second contact and goes back to the first one's chat before the reply comes
  # (the service holds replies back 6 s): the reply is unread on B.
  open_chat "$b" "$n2"
  click_composer "$b"
  send_message "$b" "$text"
  wait_for 5 "the message on the second computer" has_message "$b" USER "$text"
  open_chat "$b" "$n1"
  wait_for 20 "the reply on the second computer" reply_there "$b" "$c2"
  reply=$(newest_reply "$b" "$c2")
  reply_read "$b" "$c2" && fail "the reply was marked read on the second computer, whose open chat was the other contact's"
  wait_for 30 "the second computer's upload of the reply" uploaded "$a" 0 "$reply"
  wait_for 40 "the second computer's synchronisation to settle" own_log_quiet_for "$a" 4
  # A comes forward and takes the reply in; its open chat is the first contact's, so it stays unread.
  mark=$(own_log_lines "$a")
  xdo windowactivate "$(main_window "$a")"
  wait_for 5 "the first computer's window to be active" window_active "$a"
  wait_for 20 "the first computer's download" own_download_since "$a" "$mark"
  wait_for 40 "the first computer's synchronisation to settle" own_log_quiet_for "$a" 4
  wait_for 10 "the reply on the first computer" jq -e --arg i "$reply" '[.messages[] | select(.id == $i)] | length > 0' "$(state_file "$a")"
  reply_read "$a" "$c2" && fail "the reply was marked read on the first computer"
  # B comes forward (it synchronises), and opens the unread chat; it is stopped once its state
  # file marks the reply read, before its upload goes.
  xdo windowactivate "$(main_window "$b")"
  wait_for 5 "the second computer's window to be active" window_active "$b"
  wait_for 40 "the second computer's synchronisation to settle" own_log_quiet_for "$a" 3
  before=$(own_service_state "$a" "$code") || fail "the account's state could not be read"
  open_chat "$b" "$n2"
  wait_for 10 "the reply marked read on the second computer" reply_read "$b" "$c2"
  kill -STOP "$(pid_of "$b")"
  # A comes forward: its synchronisation, with nothing new on the service.
  mark=$(own_log_lines "$a")
  xdo windowactivate "$(main_window "$a")"
  wait_for 5 "the first computer's window to be active" window_active "$a"
  wait_for 20 "the first computer's download" own_download_since "$a" "$mark"
  wait_for 40 "the first computer's synchronisation to settle" own_log_quiet_for "$a" 3
  # B goes on and uploads its read marks.
  mark=$(own_log_lines "$a")
  kill -CONT "$(pid_of "$b")"
  uploads_since() { [ -n "$(own_accepted_uploads "$1" "$2")" ]; }
  wait_for 30 "the second computer's upload of its read marks" uploads_since "$a" "$mark"
  wait_for 40 "the second computer's synchronisation to settle" own_log_quiet_for "$a" 3
  upload=$(own_accepted_uploads "$a" "$mark" | tail -n1 | cut -f2)
  changed=$(jq -n -c --argjson x "$before" --argjson y "$upload" '[($x | keys[]), ($y | keys[])] | unique | map(select($x[.] != $y[.]))')
  say "the second computer's upload after opening the unread chat changed: $changed"
  jq -n -e --argjson x "$before" --argjson y "$upload" '$x.bots == $y.bots and $x.profile == $y.profile and
      ([$x.messages[]?.id] | sort) == ([$y.messages[]?.id] | sort) and $x.lastReadAt != $y.lastReadAt' >/dev/null ||
    fail "the second computer's upload after opening the unread chat changed more than its read marks: $changed"
  b_window=$(main_window "$b")
  xdo windowminimize "$b_window"
  wait_for 5 "the second computer's window to be minimised" window_hidden "$b"
  # A, one upload behind, renames the first contact in its editor.
  mark=$(own_log_lines "$a")
  xdo windowactivate "$(main_window "$a")"
  wait_for 5 "the first computer's window to be active" window_active "$a"
  rename_contact "$a" "$n1" "$new"
  keys ctrl+s
  renamed() { [ "$(contact_name "$1" "$2")" = "$3" ]; }
  wait_for 10 "the rename in the first computer's state file" renamed "$a" "$c1" "$new"
  # (Its upload follows 5 s later; refused as behind, it downloads and merges too.)
  own_download_since "$a" "$mark" && fail "the first computer downloaded before its rename landed: it was not behind"
  if wait_for_quietly 5 can_click_in_dialog "$a" Settings "push button" Done; then
    click_in_dialog "$a" Settings "push button" Done
  fi
  shot two-computers-rename-renamed
  # A's window goes and comes back: A downloads B's upload, merges and uploads.
  mark=$(own_log_lines "$a")
  away_and_back "$a"
  wait_for 20 "the first computer's download" own_download_since "$a" "$mark"
  wait_for 40 "the first computer's synchronisation to settle" own_log_quiet_for "$a" 7
  [ "$(contact_name "$a" "$c1")" = "$new" ] ||
    finding "the first computer's state file names the contact \"$(contact_name "$a" "$c1")\", not \"$new\""
  has_chat_row "$a" "$new" ||
    finding "the first computer's chat list has no row of \"$new\" (its rows: $(shown "$a" | awk -F'\t' '$1 == "list item" {print "\"" $2 "\""}' | paste -sd, -))"
  held=$(own_service_state "$a" "$code") || fail "the account's state could not be read"
  [ "$(jq -r --arg c "$c1" '.bots[]? | select(.id == $c) | .displayName' <<<"$held")" = "$new" ] ||
    finding "the account on the service names the contact \"$(jq -r --arg c "$c1" '.bots[]? | select(.id == $c) | .displayName' <<<"$held")\", not \"$new\""
  shot two-computers-rename
  # B comes forward and synchronises.
  mark=$(own_log_lines "$a")
  xdo windowactivate "$b_window"
  wait_for 5 "the second computer's window to be active" window_active "$b"
  wait_for 20 "the second computer's download" own_download_since "$a" "$mark"
  wait_for 40 "the second computer's synchronisation to settle" own_log_quiet_for "$a" 7
  [ "$(contact_name "$b" "$c1")" = "$new" ] ||
    finding "the second computer's state file names the contact \"$(contact_name "$b" "$c1")\", not \"$new\""
  shot two-computers-rename-second
  two_computers_quit "$a" "$b"
  if [ ${#problems[@]} -gt 0 ]; then
    E2E_DUMP=0 fail "the rename made on the computer one upload behind was undone (${#problems[@]} findings above)"
  fi
}

# Two computers on one account, both online, nobody killed: the first (A) deletes a contact and is
# stopped (SIGSTOP) before its upload goes; meanwhile the second (B) writes to that contact, gets its
# reply and uploads. A goes on, one upload behind: its upload is refused, it downloads and merges, and
# the contact comes back with its whole conversation on A (its list and state file), on the service,
# and on B after B synchronises. Computers A and B, a service of their own.
conversation_keeps_contact_deleted_behind() { # conversation_keeps_contact_deleted_behind A B
  local a=$1 b=$2 problems=() mark held c1 c2 n1 n2 reply written b_window
  local text="Are you still there? Writing from the second computer"
  finding() { problems+=("$1"); echo "  after a deletion on a computer one upload behind: $1" >&2; }
  # The ids of a contact's messages in a state read on standard input, sorted, as one line.
  conversation_of() { jq -r --arg c "$1" '[.messages[]? | select(.botId == $c) | .id] | sort | join(",")'; }
  state_requests_since() { # state_requests_since NAME N: the state requests of the service after line N
    tail -n +$(($2 + 1)) "$(own_log "$1")" | jq -r 'select(.path == "/v1/state") | "\(.method) \(.status)"'
  }
  two_computers_up "$a" "$b" 2000 "Lina Twocomputers"
  wait_for 40 "the second computer's synchronisation to settle" own_log_quiet_for "$a" 4
  # A deletes the second contact in its editor, and is stopped before its upload goes (5 s later).
  # (Coming forward, A marks its open chat read and synchronises that first.)
  xdo windowactivate "$(main_window "$a")"
  wait_for 5 "the first computer's window to be active" window_active "$a"
  wait_for 40 "the first computer's synchronisation to settle" own_log_quiet_for "$a" 6
  mark=$(own_log_lines "$a")
  delete_contact "$a" "$n2"
  wait_for 10 "the deletion in the first computer's state file" lacks_contact "$a" "$c2"
  kill -STOP "$(pid_of "$a")"
  # (A scenario that fails from here on leaves A going on, so that the suite's end can end it.)
  trap 'kill -CONT "$(pid_of "'"$a"'")" 2>/dev/null' EXIT
  [ -z "$(state_requests_since "$a" "$mark")" ] ||
    fail "the first computer synchronised before it was stopped ($(state_requests_since "$a" "$mark" | paste -sd, -)): its deletion is not one upload behind"
  shot two-computers-deleted-written-deleted
  # B writes to the contact A deleted, gets its reply, and uploads.
  b_window=$(main_window "$b")
  xdo windowactivate "$b_window"
  wait_for 5 "the second computer's window to be active" window_active "$b"
  open_chat "$b" "$n2"
  click_composer "$b"
  send_message "$b" "$text"
  wait_for 5 "the message on the second computer" has_message "$b" USER "$text"
  wait_for 20 "the reply on the second computer" reply_there "$b" "$c2"
  reply=$(newest_reply "$b" "$c2")
  written=$(conversation_of "$c2" <"$(state_file "$b")")
  wait_for 30 "the second computer's upload of the reply" uploaded "$a" 0 "$reply"
  wait_for 40 "the second computer's synchronisation to settle" own_log_quiet_for "$a" 4
  say "the second computer's conversation with \"$n2\": $written"
  xdo windowminimize "$b_window"
  wait_for 5 "the second computer's window to be minimised" window_hidden "$b"
  # A goes on: its upload of the deletion is refused as behind, it downloads and merges.
  mark=$(own_log_lines "$a")
  kill -CONT "$(pid_of "$a")"
  trap - EXIT
  wait_for 20 "the first computer's download" own_download_since "$a" "$mark"
  wait_for 40 "the first computer's synchronisation to settle" own_log_quiet_for "$a" 7
  say "the state requests after the first computer went on: $(state_requests_since "$a" "$mark" | paste -sd, -)"
  xdo windowactivate "$(main_window "$a")"
  wait_for 5 "the first computer's window to be active" window_active "$a"
  if wait_for_quietly 5 atspi_act "$a" shows "push button" Done; then
    atspi_act "$a" do "push button" Done Press || true
  fi
  wait_for 40 "the first computer's synchronisation to settle" own_log_quiet_for "$a" 4
  [ "$(conversation_of "$c2" <"$(state_file "$a")")" = "$written" ] ||
    finding "the first computer's state file holds the messages \"$(conversation_of "$c2" <"$(state_file "$a")")\" of \"$n2\", not \"$written\""
  has_contact "$a" "$c2" || finding "the first computer's state file has no contact \"$n2\""
  wait_for_quietly 10 has_chat_row "$a" "$n2" ||
    finding "the first computer's chat list has no row of \"$n2\" (its rows: $(shown "$a" | awk -F'\t' '$1 == "list item" {print "\"" $2 "\""}' | paste -sd, -))"
  held=$(own_service_state "$a" "$code") || fail "the account's state could not be read"
  [ "$(conversation_of "$c2" <<<"$held")" = "$written" ] ||
    finding "the account on the service holds the messages \"$(conversation_of "$c2" <<<"$held")\" of \"$n2\", not \"$written\""
  jq -e --arg c "$c2" '.bots[]? | select(.id == $c)' <<<"$held" >/dev/null ||
    finding "the account on the service has no contact \"$n2\""
  # The conversation B had with it, on A's screen.
  if has_chat_row "$a" "$n2"; then
    open_chat "$a" "$n2"
    wait_for_quietly 10 shows "$a" "$text" || finding "the first computer's chat of \"$n2\" does not show \"$text\""
  fi
  shot two-computers-deleted-written
  # B comes forward and synchronises.
  mark=$(own_log_lines "$a")
  xdo windowactivate "$b_window"
  wait_for 5 "the second computer's window to be active" window_active "$b"
  wait_for 20 "the second computer's download" own_download_since "$a" "$mark"
  wait_for 40 "the second computer's synchronisation to settle" own_log_quiet_for "$a" 7
  [ "$(conversation_of "$c2" <"$(state_file "$b")")" = "$written" ] ||
    finding "the second computer's state file holds the messages \"$(conversation_of "$c2" <"$(state_file "$b")")\" of \"$n2\", not \"$written\""
  has_contact "$b" "$c2" || finding "the second computer's state file has no contact \"$n2\""
  shot two-computers-deleted-written-second
  two_computers_quit "$a" "$b"
  if [ ${#problems[@]} -gt 0 ]; then
    E2E_DUMP=0 fail "the conversation the other computer had with a contact deleted on a computer one upload behind was lost (${#problems[@]} findings above)"
  fi
}


case "$scenario" in
first-start)
  verbly_start A
  wait_for 30 "the main window" window_shown A
  wait_for 10 "the tray icon" tray_present
  w=$(main_window A)
  read -r x y ww hh < <(geometry "$w")
  say "window $ww x $hh at $x,$y"
  # 1100 x 760, centred with openbox's frame (1 px sides, 22 px title, 5 px bottom) on the
  # 1920 x 1080 screen.
  [ "$ww" = 1100 ] && [ "$hh" = 760 ] || fail "the window is $ww x $hh, not 1100 x 760"
  [ $((x - 410)) -ge -2 ] && [ $((x - 410)) -le 2 ] && [ $((y - 168)) -ge -2 ] && [ $((y - 168)) -le 2 ] ||
    fail "the window is at $x,$y, not centred"
  wait_for 10 "the window to be active" window_active A
  # The sign-in screen: no account, nothing set up.
  [ ! -f "$work/A/data/VerblyMac/session.json" ] || fail "a session exists before any sign-in"
  shot first-start
  ;;
sign-in)
  running A || fail "needs the program of the first start"
  # "Reviewer access" below the Google button opens the code sheet.
  wait_for 10 "the sign-in screen" can_click A "push button" "Reviewer access"
  # Where the sign-in buttons are, for the second computer's identical screen (whose program
  # is not reached over AT-SPI from here when two sessions share the display).
  shown A | awk -F'\t' '$1 == "push button" && ($2 == "Reviewer access" || $2 == "Continue with Google") {print $2 "\t" $3}' \
    >"$work/sign-in-buttons"
  click_on A "push button" "Reviewer access"
  wait_for 10 "the code sheet" can_click A "push button" "Sign in"
  type_text "$code"
  shot sign-in-code
  keys Return
  wait_for 20 "the sign-in request" count_is_more "request_count POST /v1/session" 0
  wait_for 20 "onboarding" can_click A "push button" "Start chatting"
  shot sign-in-onboarding
  click_on A text "Languages to practice"
  type_text "Spanish, Japanese"
  keys Return
  wait_for 20 "the main view" signed_in_and_set_up A
  [ "$(state A '[.bots[] | .targetLanguage] | sort | join(",")')" = "Japanese,Spanish" ] ||
    fail "the contacts are not one per chosen language: $(state A '[.bots[] | .targetLanguage]')"
  wait_for 10 "the main view" shows A "Spanish"
  shot sign-in
  ;;
chat)
  needs_signed_in
  before=$(request_count POST /v1/reply)
  replies=$(assistant_count A)
  click_composer A
  send_message A "Hola, me llamo Ana"
  # The message is stored (and shown) at once; the contact types while the reply is held back.
  wait_for 5 "the message in the state file" has_message A USER "Hola, me llamo Ana"
  wait_for 10 "the reply request" count_is_more "request_count POST /v1/reply" "$before"
  shot chat-typing
  wait_for 20 "the contact's reply" count_is_more "assistant_count A" "$replies"
  shot chat
  [ "$(request_count POST /v1/reply)" -eq $((before + 1)) ] || fail "not exactly one reply request"
  # The wire format: the turns (system prompt first, the user's message last), the token limit
  # and the temperature, with the bearer token.
  requests POST /v1/reply | tail -n1 | jq -e '
      .bearer == true and (.body.maxTokens | type) == "number" and .body.temperature == 0.6 and
      (.body.messages | length) >= 2 and .body.messages[0].role == "system" and
      .body.messages[-1].role == "user" and (.body.messages | map(.content) | join(" ") | contains("Hola, me llamo Ana"))' \
    >/dev/null || fail "the reply request is not in the wire format: $(requests POST /v1/reply | tail -n1)"
  ;;
window-hidden)
  needs_signed_in
  replies=$(assistant_count A)
  before=$(request_count POST /v1/reply)
  click_composer A
  send_message A "Y tu, que haces hoy?"
  wait_for 10 "the reply request" count_is_more "request_count POST /v1/reply" "$before"
  keys ctrl+w
  wait_for 5 "the window to hide" window_hidden A
  wait_for 20 "the contact's reply" count_is_more "assistant_count A" "$replies"
  wait_for 10 "a notification card top-left" card_top_left A
  # The card's text, near the top of the cards' window. The newest card is the top one; one
  # that came earlier (a contact who wrote while the window was away) may be ending below it.
  cards=$(other_windows A | awk '$2 < 200 && $3 < 200 && $4 < 600' | sort -n -k3,3)
  read -r card cx cy cw ch <<<"$cards"
  [ -n "$card" ] || fail "no card to click"
  px=$((cx + cw / 2)) py=$((cy + (ch < 120 ? ch / 2 : 60)))
  # As a person does, the pointer goes to the card first, which holds it while it rests there
  # (on a slow machine, looking at the screen can take longer than the card stays).
  xdo mousemove $px $py
  sleep 0.4 # the card's slide into place
  shot window-hidden
  xdo click 1
  wait_for 10 "the window after a click at $px,$py on the card $card (cards: $(echo $cards))" window_shown A
  # That conversation is open: it is marked read up to the reply.
  bot=$(state A '[.messages[] | select(.role == "ASSISTANT")] | last | .botId')
  at=$(state A '[.messages[] | select(.role == "ASSISTANT")] | last | .createdAt')
  wait_for 5 "the conversation to be read" test "$(state A ".lastReadAt[\"$bot\"] // 0")" -ge "$at"
  shot window-hidden-opened
  ;;
hot-key)
  needs_signed_in
  window_shown A || keys ctrl+shift+space
  wait_for 5 "the window" window_shown A
  keys ctrl+w
  wait_for 5 "the window to hide" window_hidden A
  keys ctrl+space
  holds_for 1 window_hidden A || fail "Ctrl+Space brought the window forward"
  keys ctrl+shift+space
  wait_for 5 "the window after Ctrl+Shift+Space" window_shown A
  wait_for 5 "the window to be active" window_active A
  shot hot-key
  ;;
second-start)
  needs_signed_in
  keys ctrl+w
  wait_for 5 "the window to hide" window_hidden A
  computer_up A
  verbly_env A timeout 30 "$verbly" >"$work/A/second.log" 2>&1
  rc=$?
  [ $rc -eq 0 ] || { cat "$work/A/second.log" >&2; fail "the second start ended with $rc"; }
  wait_for 5 "the window after the second start" window_shown A
  wait_for 5 "the window to be active" window_active A
  running A || fail "the first program ended"
  shot second-start
  ;;
quit-restart)
  needs_signed_in
  window_shown A || keys ctrl+shift+space
  wait_for 5 "the window" window_active A
  # Ctrl+Q while the contact's reply is on its way (the service holds it back for good): the
  # program ends cleanly at once, the message is in the state file, unanswered, and no failure
  # is shown after the restart.
  quit_while_replying() { # quit_while_replying MESSAGE COMMAND...
    local message=$1; shift
    local replies before
    replies=$(assistant_count A)
    before=$(request_count POST /v1/reply)
    local holds; holds=$(grep -c "the next reply is held back" "$work/service.log")
    kill -HUP "$(cat "$work/service.pid")"
    wait_for 5 "the service to hold the next reply back" \
      count_is_more "grep -c 'the next reply is held back' '$work/service.log'" "$holds"
    click_composer A
    send_message A "$message"
    wait_for 10 "the reply request" count_is_more "request_count POST /v1/reply" "$before"
    running A || fail "the program ended before the quit"
    "$@"
    verbly_ended_cleanly A 30
    has_message A USER "$message" || fail "the message sent before the quit is not in the state file"
    [ "$(assistant_count A)" = "$replies" ] || fail "a reply was stored although none came"
    [ "$(state A '.messages[-1].text')" = "$message" ] || fail "the unanswered message is not the newest one"
  }
  quit_while_replying "Me voy, hasta luego" keys ctrl+q
  : >"$work/requests.restart"
  mark=$(wc -l <"$work/requests.jsonl")
  verbly_start A
  wait_for 30 "the main window after the restart" window_shown A
  # Signed in with the token from the keyring: the account is asked for with a bearer token.
  wait_for 20 "a signed-in request after the restart" \
    sh -c "tail -n +$((mark + 1)) '$work/requests.jsonl' | jq -e 'select(.bearer)' | grep -q ."
  has_message A USER "Me voy, hasta luego" || fail "the message is gone after the restart"
  # Nothing tells of a failed reply: the quit gave the reply up, it did not fail.
  wait_for 20 "the screen after the restart" screen_read A
  holds_for 2 no_failure_shown A || fail "a failure is shown after the restart"
  shot quit-restart
  # SIGTERM, the same way.
  quit_while_replying "Una pregunta mas" kill -TERM "$(pid_of A)"
  verbly_start A
  wait_for 30 "the main window after the second restart" window_shown A
  has_message A USER "Una pregunta mas" || fail "the message is gone after the second restart"
  ;;
service-unreachable)
  needs_signed_in
  window_shown A || keys ctrl+shift+space
  wait_for 5 "the window" window_active A
  kill -USR1 "$(cat "$work/service.pid")"
  wait_for 5 "the service to be unreachable" grep -q '^unreachable' "$work/service.log"
  replies=$(assistant_count A)
  click_composer A
  send_message A "Sigues ahi?"
  wait_for 5 "the message in the state file" has_message A USER "Sigues ahi?"
  # Text typed but not sent stays in the composer through the failure.
  type_text "borrador"
  # Every try fails; after the last one the failure sentence is shown.
  wait_for 110 "the failure sentence" failure_sentence_shown A
  shot service-unreachable
  kill -USR2 "$(cat "$work/service.pid")"
  wait_for 5 "the service to be back" grep -q '^reachable again' "$work/service.log"
  keys ctrl+a BackSpace
  send_message A "Ya estoy"
  wait_for 20 "the reply after the service came back" count_is_more "assistant_count A" "$replies"
  shot service-unreachable-recovered
  ;;
damaged-state)
  needs_signed_in
  keys ctrl+q
  verbly_ended_cleanly A 30
  f=$(state_file A)
  printf '{"profile": {"displayName": "Ana", "languages": [' >"$f"
  sum=$(sha256sum <"$f")
  verbly_start A
  wait_for 30 "the main window with a damaged state file" window_shown A
  aside=$(ls "$work/A/data/VerblyMac"/state-before-sync-*.json 2>/dev/null | head -n1)
  [ -n "$aside" ] || fail "the damaged file was not set aside"
  [ "$(sha256sum <"$aside")" = "$sum" ] || fail "the file set aside was changed"
  # Signed in, the synced state comes back from the service.
  wait_for 20 "the synced state" signed_in_and_set_up A
  wait_for 10 "the main view" shows A "replies left today"
  shot damaged-state
  ;;
state-from-elsewhere)
  # An older copy of the state file put back while the program was not running (a backup brought
  # back), beside copies a person keeps and a new file of a write that never ended: the account's
  # whole state comes down and is merged before anything goes up, the person's copies stay, the
  # unfinished write goes; the file the program then wrote itself costs no whole download.
  needs_signed_in
  dir=$(dirname "$(state_file A)")
  older="$work/A/older-state.json"
  cp "$(state_file A)" "$older"
  window_shown A || keys ctrl+shift+space
  wait_for 5 "the window" window_active A
  text="Escrito despues de la copia"
  click_composer A
  send_message A "$text"
  wait_for 30 "the upload of the message" sh -c "jq -c 'select(.method == \"PUT\")' '$work/requests.jsonl' | grep -q -F '$text'"
  keys ctrl+q
  verbly_ended_cleanly A 30
  has_message A USER "$text" || fail "the message is not in the state file at the quit"
  cp "$older" "$(state_file A)" # over the file, in place
  kept=(state.json.beforeupdate state.json.oldlaptop22 state.json.keepthisone state.json.mybackup2026)
  for n in "${kept[@]}"; do cp "$older" "$dir/$n"; done
  unfinished="$dir/state.json.verbly-new-0123456789abcdef.tmp"
  printf '{"partial' >"$unfinished"
  # The state downloads (GET /v1/state?since=...) from a line of the request log on.
  downloads() { tail -n +$(($1 + 1)) "$work/requests.jsonl" | jq -r 'select(.method == "GET" and .path == "/v1/state") | .target'; }
  downloaded_since() { [ -n "$(downloads "$1")" ]; }
  mark=$(wc -l <"$work/requests.jsonl")
  verbly_start A
  wait_for 30 "the main window after the copy was put back" window_shown A
  wait_for 20 "a download" downloaded_since "$mark"
  first=$(downloads "$mark" | head -n1)
  [ "$first" = "/v1/state?since=0" ] || fail "the first download after the copy was put back was $first"
  wait_for 20 "the message merged back into the state file" has_message A USER "$text"
  shot state-from-elsewhere
  keys ctrl+q
  verbly_ended_cleanly A 30
  # Nothing went up without the message; the service's newest state holds it.
  tail -n +$((mark + 1)) "$work/requests.jsonl" | jq -c 'select(.method == "PUT" and .path == "/v1/state")' |
    grep -v -q -F "$text" && fail "a state without the message was uploaded"
  requests PUT /v1/state | tail -n1 | grep -q -F "$text" || fail "the service's newest state lacks the message"
  for n in "${kept[@]}"; do
    cmp -s "$older" "$dir/$n" || fail "$n was removed or changed"
  done
  [ ! -e "$unfinished" ] || fail "the unfinished write was not removed"
  mark=$(wc -l <"$work/requests.jsonl")
  verbly_start A
  wait_for 30 "the main window after the restart" window_shown A
  wait_for 20 "a download after the restart" downloaded_since "$mark"
  first=$(downloads "$mark" | head -n1)
  [ "$first" != "/v1/state?since=0" ] || fail "the program's own state file was downloaded whole again"
  ;;
two-computers)
  needs_signed_in
  verbly_start B
  wait_for 30 "the second computer's window" window_shown B
  wait_for 10 "the second computer's window to be active" window_active B
  shot two-computers-sign-in
  # A second start with the sign-in's redirect hands it to the running program, which brings its
  # window forward (the redirect says the user refused, so the sign-in screen comes back).
  click_sign_in_button "Continue with Google"
  wait_for 10 "the browser to be opened" test -s "$work/B/browser.urls"
  redirect=$(/usr/bin/python3 -c 'import sys, urllib.parse as u
q = u.parse_qs(u.urlsplit(sys.argv[1]).query)
print(q["redirect_uri"][0] + "?" + u.urlencode({"error": "access_denied", "state": q["state"][0]}))' \
    "$(head -n1 "$work/B/browser.urls")") || fail "no sign-in address: $(cat "$work/B/browser.urls")"
  xdo windowactivate "$(main_window B)"
  wait_for 5 "the second computer's window to be active" window_active B
  keys ctrl+w
  wait_for 5 "the window to hide" window_hidden B
  verbly_env B timeout 30 "$verbly" "$redirect" >"$work/B/second.log" 2>&1
  rc=$?
  [ $rc -eq 0 ] || { cat "$work/B/second.log" >&2; fail "the second start with the redirect ended with $rc"; }
  wait_for 5 "the window after the redirect" window_active B
  shot second-start-redirect
  click_sign_in_button "Reviewer access"
  sleep 1 # the code sheet opens with the focus in its field
  type_text "$code"
  keys Return
  # The account's state comes down from the service: no onboarding on the second computer.
  wait_for 30 "the synced state on the second computer" signed_in_and_set_up B
  text="Written on the first computer"
  xdo windowactivate "$(main_window A)"
  wait_for 5 "the first computer's window to be active" window_active A
  click_composer A
  send_message A "$text"
  wait_for 5 "the message on the first computer" has_message A USER "$text"
  # The first computer uploads it after its quiet time; the second has not looked yet.
  wait_for 20 "the upload" sh -c "jq -c 'select(.method == \"PUT\")' '$work/requests.jsonl' | grep -q -F '$text'"
  has_message B USER "$text" && fail "the second computer had the message before its refresh"
  xdo windowactivate "$(main_window B)"
  wait_for 20 "the message on the second computer after its activation" has_message B USER "$text"
  shot two-computers
  ;;
state-folder-away)
  # The first computer's state file is a link into a folder that goes away (the disk refuses
  # every write) while the second computer's new contact is taken in and a message is sent and
  # uploaded; the program is then killed, the folder comes back and the program starts again.
  # The account, both computers and the state file still hold the message and the contact.
  needs_signed_in
  running B && signed_in_and_set_up B || fail "needs the second computer of the two-computers scenario"
  xdo windowactivate "$(main_window A)"
  wait_for 5 "the first computer's window to be active" window_active A
  keys ctrl+q
  verbly_ended_cleanly A 30
  state_link A
  verbly_start A
  wait_for 30 "the main window with the linked state file" window_shown A
  # The start-up synchronisation has settled before the folder goes.
  wait_for 30 "the first computer's start-up synchronisation" requests_quiet_for 2
  state_refuse A
  mark=$(request_lines)
  xdo windowactivate "$(main_window B)"
  wait_for 5 "the second computer's window to be active" window_active B
  keys ctrl+n
  sleep 1 # the contact sheet opens with the focus in its name field
  type_text "Made Elsewhere"
  keys ctrl+s
  wait_for 5 "the new contact on the second computer" has_contact_named B "Made Elsewhere"
  contact=$(contact_named B "Made Elsewhere")
  wait_for 20 "the second computer's upload of the contact" accepted_upload_since "$mark" "$contact"
  # The second computer goes to the tray, so that nothing it does (it synchronises when it comes
  # forward) changes the account until the first computer has started again. The first computer
  # takes the contact in when it comes forward; the disk refuses it.
  mark=$(request_lines)
  keys ctrl+w
  wait_for 5 "the second computer's window to hide" window_hidden B
  xdo windowactivate "$(main_window A)"
  wait_for 5 "the first computer's window to be active" window_active A
  wait_for 20 "the first computer's download" state_downloaded_since "$mark"
  text="Sent while the disk said no"
  click_composer A
  send_message A "$text"
  wait_for 30 "the upload of the message and the contact" accepted_upload_since "$mark" "$contact" "$text"
  # The disk took neither: the folder is away.
  [ ! -e "$(state_file A)" ] || fail "the state file's folder is still there"
  shot state-folder-away
  kill -KILL "$(pid_of A)"
  wait_for 10 "the killed program to end" test -f "$work/A/verbly.rc"
  state_accept A
  has_message A USER "$text" && fail "the message reached the disk although the folder was away"
  mark=$(request_lines)
  verbly_start A
  wait_for 30 "the main window after the kill" window_shown A
  wait_for 20 "a download after the start" state_downloaded_since "$mark"
  # Its start-up synchronisation, and an upload of what it merged, have settled.
  wait_for 40 "the first computer's synchronisation to settle" requests_quiet_for 7
  held=$(service_state) || fail "the service's state could not be read"
  jq -e --arg t "$text" '[.messages[]? | select(.text == $t)] | length > 0' <<<"$held" >/dev/null ||
    fail "the account lost the message sent while the disk refused it"
  jq -e --arg c "$contact" '[.bots[]? | select(.id == $c)] | length > 0' <<<"$held" >/dev/null ||
    fail "the account lost the contact made on the second computer"
  wait_for 20 "the message back in the state file" has_message A USER "$text"
  has_contact A "$contact" || fail "the contact is not in the state file"
  # The second computer, brought forward by a second start, still has both.
  mark=$(request_lines)
  verbly_env B timeout 30 "$verbly" >"$work/B/second-2.log" 2>&1 || fail "the second start of the second computer failed"
  wait_for 5 "the second computer's window to be active" window_active B
  wait_for 20 "the second computer's download" state_downloaded_since "$mark"
  wait_for 40 "the second computer's synchronisation to settle" requests_quiet_for 7
  has_message B USER "$text" || fail "the second computer lacks the message"
  has_contact B "$contact" || fail "the second computer lost the contact it made"
  ;;
screen-reader)
  # A third computer used only through what a screen reader sees: every step finds its object
  # by role and accessible name over AT-SPI (pyatspi), acts through the object's own actions,
  # and types into the object that the screen reader gave the focus.
  act() { verbly_env C timeout 10 /usr/bin/python3 "$here/atspi-act.py" "$(pid_of C)" "$@"; }
  # A service of its own: the account is new, so this computer goes through onboarding too.
  mkdir -p "$work/C"
  "$E2E_SERVICE" --reply-delay 500 --request-log "$work/C/requests.jsonl" \
    --reply '{"message":"¡Hola! Encantada. ¿Qué te gusta hacer?","language":"Spanish","level":"A2","remember":""}' \
    >"$work/C/service.out" 2>"$work/C/service.log" &
  echo $! >"$work/C/service.pid"
  wait_for 10 "the service of the screen reader's computer" grep -q '^review-code=' "$work/C/service.out"
  api=$(sed -n 's/^url=//p' "$work/C/service.out")
  code=$(sed -n 's/^review-code=//p' "$work/C/service.out")
  verbly_start C
  wait_for 30 "the sign-in screen over AT-SPI" act shows "push button" "Reviewer access"
  act do "push button" "Reviewer access" Press || fail "Reviewer access did not take Press"
  wait_for 10 "the code field" act shows text "Access code from the store console"
  act focus text "Access code from the store console" || fail "the code field took no focus"
  type_text "$code"
  act do "push button" "Sign in" Press || fail "Sign in did not take Press"
  wait_for 20 "onboarding" act shows "push button" "Start chatting"
  act focus text "Your name" || fail "the name field took no focus"
  type_text "Noa"
  wait_for 5 "the Spanish suggestion" act shows "check box" "Spanish"
  act do "check box" "Spanish" Toggle || fail "the Spanish suggestion did not take Toggle"
  wait_for 5 "Spanish to be chosen" act checked "check box" "Spanish" yes
  act do "push button" "Start chatting" Press || fail "Start chatting did not take Press"
  wait_for 20 "the set-up account" signed_in_and_set_up C
  [ "$(state C '.profile.displayName')" = Noa ] || fail "the typed name was not kept: $(state C '.profile.displayName')"
  [ "$(state C '[.bots[] | .targetLanguage] | join(",")')" = Spanish ] || fail "not one Spanish contact"
  shot screen-reader-main
  # The new contact's row in the chat list opens its conversation; the composer is found by its name.
  wait_for 10 "the new contact's row" act shows "list item" "*, Say hi in Spanish"
  act shows text "Type a message to *" || act do "list item" "*, Say hi in Spanish" Press || fail "the contact's row did not take Press"
  wait_for 10 "the composer" act shows text "Type a message to *"
  act focus text "Type a message to *" || fail "the composer took no focus"
  replies=$(assistant_count C)
  type_text "Hola, soy Noa"
  keys Return
  wait_for 5 "the message in the state file" has_message C USER "Hola, soy Noa"
  wait_for 20 "the contact's reply" count_is_more "assistant_count C" "$replies"
  # The reply is read through the message's own text.
  reply=$(state C '[.messages[] | select(.role == "ASSISTANT")] | last | .text')
  wait_for 10 "the reply to be readable" act reads "$reply"
  shot screen-reader-reply
  # Settings: Dark, and "Grow difficulty slowly" off with the Toggle action.
  act do "push button" "Settings (Ctrl+,)" Press || fail "Settings did not take Press"
  wait_for 10 "the settings sheet" act shows "radio button" "Dark"
  act do "radio button" "Dark" Press || fail "Dark did not take Press"
  wait_for 5 "the dark theme in the state file" test "$(state C '.theme')" = DARK
  act checked "radio button" "Dark" yes || fail "Dark does not read as chosen"
  act checked "check box" "Grow difficulty slowly" yes || fail "Grow difficulty slowly does not read as on"
  act do "check box" "Grow difficulty slowly" Toggle || fail "the switch did not take Toggle"
  wait_for 5 "the switch off in the state file" test "$(state C '.profile.progressiveDifficulty')" = false
  act checked "check box" "Grow difficulty slowly" no || fail "the switch still reads as on"
  shot screen-reader-settings
  act do "push button" "Done" Press || fail "Done did not take Press"
  sheet_closed() { ! act shows "push button" "Done"; }
  wait_for 5 "the sheet to close" sheet_closed
  keys ctrl+q
  verbly_ended_cleanly C 30
  [ "$(state C '.theme')" = DARK ] && [ "$(state C '.profile.progressiveDifficulty')" = false ] ||
    fail "the settings were not kept at the quit"
  kill "$(cat "$work/C/service.pid")"
  ;;
edit-kill-after-write)
  # An edit that reached the disk is kept when the program is killed (SIGKILL) right after its
  # write, before the session file names the new state file: after the next start the edit is
  # on the screen, in the state file and in the account on the service. Once for a contact
  # renamed in its editor, once for the profile's name changed in the settings, each after a
  # clean start. Computer D, with an account of its own on a service of its own.
  own_service D --reply-delay 300
  verbly_start D
  sign_in_with_code D "$code"
  set_up_profile D "Dora Example" Spanish
  wait_for 10 "the composer" shows D "Type a message to "
  click_composer D
  send_message D "Hola, soy Dora"
  wait_for 20 "the contact's reply" count_is_more "assistant_count D" 0
  contact=$(state D '.bots[0].id')
  problems=()
  for round in contact profile; do
    for try in 1 2 3 4; do
      clean_start D
      if [ $round = contact ]; then
        old=$(contact_name D "$contact") new="Renamed Rita $try"
        rename_contact D "$old" "$new"
        shot edit-kill-after-write-contact-typed
        kill_on_write D "$new" keys ctrl+s
      else
        old=$(state D '.profile.displayName') new="Profile Pia $try"
        keys ctrl+comma
        wait_for 10 "the settings" can_click_in_dialog D Settings "push button" Done
        scroll_to D Settings text Name
        click_in_dialog D Settings text Name
        keys ctrl+a
        type_text "$new"
        wait_for 5 "the typed name" test "$(field_text D Name)" = "$new"
        shot edit-kill-after-write-profile-typed
        kill_on_write D "$new" click_in_dialog D Settings "push button" Done
      fi
      say "$round, try $try: killed $(cat "$work/D/watch.out")"
      grep -q 'session=recorded' "$work/D/watch.out" || break
      # The session already named the new file: the kill came too late to show anything, and
      # the next try follows another clean start. (A program that names the file before it
      # writes it leaves no such moment: the checks then follow the last try.)
      if [ $try = 4 ]; then
        say "the session named the new state file at each of 4 kills; the checks follow the last one"
        break
      fi
      verbly_start D
      wait_for 30 "the main window after a kill that came too late" window_shown D
    done
    # The next start, and its synchronisation with the service.
    mark=$(own_log_lines D)
    verbly_start D
    wait_for 30 "the main window after the kill" window_shown D
    wait_for 20 "the download after the start" own_download_since D "$mark"
    wait_for 40 "the synchronisation to settle" own_log_quiet_for D 7
    held=$(own_service_state D "$code") || fail "the service's state could not be read"
    last=$(own_accepted_uploads D "$mark" | tail -n1 | cut -f2)
    [ -n "$last" ] || last={}
    lost=()
    if [ $round = contact ]; then
      what="the contact renamed from \"$old\" to \"$new\" in its editor"
      in_file=$(contact_name D "$contact")
      on_service=$(jq -r --arg c "$contact" '.bots[]? | select(.id == $c) | .displayName' <<<"$held")
      uploaded=$(jq -r --arg c "$contact" '.bots[]? | select(.id == $c) | .displayName' <<<"$last")
      screen=$(shown D)
      awk -F'\t' -v n="$new" '$2 == n {f = 1} END{exit !f}' <<<"$screen" ||
        lost+=("the screen does not show \"$new\" (the chat list reads \"$(awk -F'\t' '$1 == "list item" {print $2; exit}' <<<"$screen")\")")
      shot edit-kill-after-write-contact
    else
      what="the profile's name changed from \"$old\" to \"$new\" in the settings"
      in_file=$(state D '.profile.displayName')
      on_service=$(jq -r '.profile.displayName' <<<"$held")
      uploaded=$(jq -r '.profile.displayName // empty' <<<"$last")
      keys ctrl+comma
      wait_for 10 "the settings" can_click_in_dialog D Settings "push button" Done
      scroll_to D Settings text Name
      on_screen=$(field_text D Name)
      shot edit-kill-after-write-profile
      [ "$on_screen" = "$new" ] || lost+=("the settings show the name \"$on_screen\"")
      click_in_dialog D Settings "push button" Done
    fi
    [ "$in_file" = "$new" ] || lost+=("the state file says \"$in_file\"")
    [ "$on_service" = "$new" ] ||
      lost+=("the account on the service holds \"$on_service\" (the last upload it accepted after the start: \"${uploaded:-none}\")")
    [ ${#lost[@]} -eq 0 ] || problems+=("$what, killed right after its write, is lost after the next start: $(printf '%s; ' "${lost[@]}" | sed 's/; $//')")
  done
  xdo windowactivate "$(main_window D)"
  keys ctrl+q
  verbly_ended_cleanly D 30
  kill "$(cat "$work/D/service.pid")"
  if [ ${#problems[@]} -gt 0 ]; then
    printf '  %s\n' "${problems[@]}" >&2
    E2E_DUMP=0 fail "${#problems[@]} of 2 edits were lost after a kill right after their write"
  fi
  ;;
sign-out-disk-refuses)
  # Signed in with a contact and a conversation, the state file a link into a folder that goes
  # away, the user signs out: told that the state could not be saved, quits (Quit anyway when
  # asked), the folder comes back, the program starts on an empty sign-in screen, and another
  # account signed in then gets nothing of the first one. Computer E, a service of its own.
  sign_out_while_disk_refuses E quit
  ;;
sign-out-disk-refuses-kill)
  # The same, but the program is killed (SIGKILL) after the sign-out instead of quitting.
  # Computer F, a service of its own.
  sign_out_while_disk_refuses F kill
  ;;
sign-out-other-account-kill)
  # The first account signs out while the disk refuses, the second signs in without a restart and
  # writes a message, the disk comes back, and a kill follows as that state lands: after the start
  # the message is there and nothing of the first account is. Computer G, a service of its own.
  other_account_lands_after_refused_sign_out G
  ;;
sign-in-kill)
  # The first account signs out and in again, and the program is killed as the first state file of
  # that sign-in lands: after the start the account is signed in with its state, or signed out
  # with nothing of it on disk, and the second account signing in next gets nothing of it.
  # Computer I, a service of its own.
  sign_in_killed_as_state_lands I
  ;;
two-computers-rename)
  # Two computers online: the second opens an unread chat (its read marks go up), the first, one
  # upload behind, renames a contact and synchronises: the rename holds everywhere. Computers J
  # and K, a service of their own.
  rename_survives_other_computers_read_marks J K
  ;;
two-computers-deleted-written)
  # Two computers online: the second writes to a contact and gets its reply, the first, one upload
  # behind, deletes that contact and synchronises: the contact comes back with its whole
  # conversation everywhere. Computers L and M, a service of their own.
  conversation_keeps_contact_deleted_behind L M
  ;;
state-write-retried)
  # The support folder read-only for 4 s while a message is sent and uploaded: the state write is
  # tried again and lands, and SIGTERM ends the program with status 0 and both files current.
  # Computer H, a service of its own.
  state_write_retried_after_read_only H
  ;;
finish)
  for c in A B C D E F G H I J K L M; do
    if running "$c"; then
      kill -TERM "$(pid_of "$c")"
      verbly_ended_cleanly "$c" 30
    elif [ -d "$work/$c" ]; then
      sanitizer_clean "$c"
    fi
  done
  ;;
*)
  fail "no such scenario: $scenario"
  ;;
esac
exit 0
