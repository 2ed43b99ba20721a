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
# when it ends. The exit status is 0 when every scenario passed.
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
               screen-reader)
  fi
  declare -A limit=([service-unreachable]=150 [state-from-elsewhere]=120 [two-computers]=90 [state-folder-away]=150
                    [screen-reader]=120)
  failed=()
  start_all=$SECONDS
  for s in "${scenarios[@]}"; do
    t0=$SECONDS
    echo "e2e: ---- $s"
    timeout -k 5 "${limit[$s]:-60}" bash "$0" --scenario "$s"
    rc=$?
    if [ $rc -eq 0 ]; then
      echo "e2e: PASS $s ($((SECONDS - t0)) s)"
    else
      [ $rc -eq 124 ] && echo "e2e: $s ran out of time" >&2
      # What the screen showed when it went wrong.
      import -window root "$E2E_SHOTS/e2e-$s-failed.png" 2>/dev/null || true
      echo "e2e: FAIL $s ($((SECONDS - t0)) s)"
      failed+=("$s")
    fi
  done
  # The last programs end, and their sanitizer reports are read.
  bash "$0" --scenario finish || failed+=(finish)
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
  verbly_env B timeout 30 "$verbly" >"$work/B/second.log" 2>&1 || fail "the second start of the second computer failed"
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
finish)
  for c in A B C; do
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
