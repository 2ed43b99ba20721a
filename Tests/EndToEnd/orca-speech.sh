#!/usr/bin/env bash
# What a screen reader user hears: the built program under the Orca screen reader, driven from
# the keyboard alone (xdotool), against the local service. Orca runs without a synthesizer and
# writes down every utterance; the checks read that transcript, nothing inside the program.
#
#   orca-speech.sh VERBLY LOCAL_SERVICE OUTPUT_DIR
#
# Uses the X display of $DISPLAY (scripts/test's session), or starts one of its own. The program,
# Orca and the accessibility bus share a session bus, a home and a keyring of their own. After
# signing in and setting up from the keyboard, these are checked, each on its own, so that one
# that fails does not hide the others:
#   arrivals onboarding after the sign-in and the messenger after "Start chatting" are spoken with
#            the control that has the keyboard ("Your name"; the composer, "Type a message to
#            <contact>"); opening a chat speaks that composer, whose name says whose chat it is:
#            Return in the search on the chat open already, a new contact saved, and Return in
#            the search on another chat
#   reply    a reply is spoken as "<contact>: <text>" once, while the focus stays in the composer
#   message  Shift+Tab from the composer reaches the message list and Up reads a message with its
#            sender and time
#   words    on the reply, Right and Right again speak its first and second word with the meaning
#            its tooltip shows; the Menu key opens the message's menu, whose "Translate Message"
#            speaks the translation (or why there is none) when it comes; Escape closes it and the
#            focus is still on the message (where am I)
#   card     with the window hidden (Ctrl+W) while a reply is on its way, the reply's card is
#            spoken as a notification of the contact, with the message once; Ctrl+Shift+Space
#            brings the window back
#   notice   with the service unreachable, the failure notice is spoken, and spoken again when
#            its sentence changes while it shows
#   choice   in Settings, Appearance is spoken with its question and Right chooses within it
#   sheets   opening Settings is spoken without a long description (no utterance of more than 20
#            words); Orca+Return pressed right after opening leaves the sheet open, 5 times of 5;
#            Orca's own commands (Orca+O, I, U, K) type nothing into the composer
#   rows     in Settings, Return on a contact's row (a push button, reached with Tab) opens that
#            contact's editor in the settings' place, and Return on a language's row opens it in
#            place while the sheet stays (the focus goes to its "Level" choices, which Orca says)
#   row-close in Settings, Space on an open language row closes it and Orca says "collapsed"; where
#            am I (Orca+Return) right afterwards says the row is collapsed; the same with Return
#   no-match a search that matches no contact is spoken ("No chats match") once; the window hidden
#            (Ctrl+W) and brought back (Ctrl+Shift+Space) does not speak it again, nor any other
#            notification said before it went (the last reply, the last word's meaning)
#   toggle   in the chat of the second contact (Japanese, a language with readings), Shift+Tab from
#            the composer reaches the pronunciation switch, a check box; Space speaks its new state
#            ("checked" / "not checked") and Space again the other
#   returning a start whose keyring holds no session comes to the sign-in screen's "Continue with
#            Google" and Orca says "Your session ended. Sign in as <e-mail> to pick up where you left
#            off." once: not again when Tab leaves the button and comes back
#   keyring-locked a start with the keyring locked: its unlock prompt dismissed (Escape), Orca says
#            once that the keyring is locked, with the e-mail
#   keyring-unlocked then the keyring unlocked, the window put away and brought forward: the account
#            is back without a sign-in, Orca in the conversation's composer
#   sign-out signing out from Settings with the keyboard lands on the sign-in screen's "Continue
#            with Google", which Orca speaks as the control with the keyboard
# Every check prints PASS or FAIL with what Orca said meanwhile. The whole transcript goes to
# OUTPUT_DIR/orca-speech.txt (and Orca's debug log to OUTPUT_DIR/orca-debug.log). The exit
# status is 0 when every check passed; Orca that does not start fails the test at once.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ $# -ne 3 ]; then echo "usage: $0 VERBLY LOCAL_SERVICE OUTPUT_DIR" >&2; exit 2; fi
verbly=$1
service=$2
out=$3
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/verbly-orca.XXXXXX")
pids=()
own_x=0
started=$SECONDS

log() { echo "orca-speech: $*"; [[ $1 != FAIL* ]] || last_fail=$*; }
last_fail=""
[ -z "${E2E_SUMMARY:-}" ] || rm -f "$E2E_SUMMARY"
# alive PID: the process runs (one that has ended but was not yet waited for does not). Its status
# is read once: the shell may reap an ended process between two reads, and a status that could not
# be read then would count as running.
alive() {
  local status
  status=$(cat "/proc/$1/status" 2>/dev/null) && [ -n "$status" ] && ! grep -q '^State:[[:space:]]*Z' <<<"$status"
}
# stop PID: ends a process started here, by its id, and waits for it (10 s, then SIGKILL).
stop() {
  forget "$1"
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do alive "$1" || break; sleep 0.1; done
  alive "$1" && kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}
# forget PID: a process that has ended leaves the list the end stops (its number may be reused).
forget() {
  local kept=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  pids=("${kept[@]}")
}
cleanup() {
  local rc=$? i
  # A run that failed before its checks: its failure, for the end of scripts/test's output.
  if [ $rc != 0 ] && [ -n "${E2E_SUMMARY:-}" ] && [ ! -s "$E2E_SUMMARY" ]; then
    mkdir -p "$(dirname "$E2E_SUMMARY")"
    echo "e2e_screen_reader_speech: ${last_fail:-ended with status $rc}" >"$E2E_SUMMARY"
  fi
  # In the reverse order of their start: the program, Orca, the service, the keyring, the bus.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop "${pids[i]}"; done
  [ -f "$work/orca/debug.log" ] && cp "$work/orca/debug.log" "$out/orca-debug.log"
  [ $own_x -eq 1 ] && x11_stop
  if [ "${ORCA_KEEP:-0}" = 1 ]; then log "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  source "$root/scripts/x11-session.sh"
  x11_start || exit 1
  own_x=1
fi

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds; 1 when the time is up.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}
# not COMMAND...: succeeds when COMMAND fails (for wait_for).
not() { ! "$@"; }

# ---------------------------------------------------------------- the computer
mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/runtime" "$work/orca"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
       XDG_RUNTIME_DIR="$work/runtime" LANG=C.UTF-8 LC_ALL=C.UTF-8 QT_FONT_DPI=96
unset QT_QPA_PLATFORM QT_LINUX_ACCESSIBILITY_ALWAYS_ON AT_SPI_BUS_ADDRESS VERBLY_SUPPORT_DIR
setsid dbus-daemon --session --nofork --nopidfile --print-address=3 --address="unix:path=$work/runtime/bus" \
  3>"$work/bus.address" 2>"$work/bus.log" </dev/null &
pids+=($!)
wait_for 10 test -s "$work/bus.address" || { log "FAIL: the session bus did not start"; exit 1; }
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus.address")
# The accessibility bus, activated later, has to know the display (or the registry cannot see
# the keyboard).
dbus-update-activation-environment DISPLAY XDG_RUNTIME_DIR HOME
# The keyring, unlocked as at a login (or locked, as at a login that did not unlock it); its pid is
# the daemon's.
keyring_pid=""
keyring_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
keyring_start() { # keyring_start locked|unlocked
  if [ "$1" = unlocked ]; then
    printf %s orca-password | setsid gnome-keyring-daemon --foreground --unlock --components=secrets \
      >>"$work/keyring.out" 2>>"$work/keyring.log" &
  else
    setsid gnome-keyring-daemon --foreground --components=secrets </dev/null >>"$work/keyring.out" 2>>"$work/keyring.log" &
  fi
  keyring_pid=$!
  pids+=($keyring_pid)
  wait_for 10 keyring_owned
}
# The pid of what holds the keyring's name (also a daemon the bus started by itself for a caller).
keyring_owner() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null | awk '{print $NF}'
}
keyring_stop() {
  local owner
  stop "$keyring_pid"
  owner=$(keyring_owner)
  [ -z "$owner" ] || kill "$owner" 2>/dev/null
  wait_for 10 not keyring_owned
}
keyring_start unlocked || { log "FAIL: the keyring did not start"; exit 1; }

# ---------------------------------------------------------------- the service
# Replies come after a short while (the contact is seen typing); two replies a day are allowed
# (the first reply and the card's), so that the message after them is refused at once with the
# daily-limit sentence.
first_reply="Me encanta leer novelas."
"$service" --reply-delay 1500 --daily-limit 2 --request-log "$work/requests.jsonl" \
  --reply "{\"message\":\"$first_reply\",\"language\":\"Spanish\",\"level\":\"A2\",\"remember\":\"\"}" \
  >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
pids+=($service_pid)
wait_for 10 grep -q '^review-code=' "$work/service.out" || { log "FAIL: the local service did not start"; exit 1; }
api=$(sed -n 's/^url=//p' "$work/service.out")
code=$(sed -n 's/^review-code=//p' "$work/service.out")

# ---------------------------------------------------------------- Orca
speech="$work/orca/speech.log"
/usr/bin/python3 "$here/orca-headless.py" "$work/orca" >"$work/orca.out" 2>&1 &
pids+=($!)
if ! wait_for 30 grep -q "Screen reader on" "$speech"; then
  log "FAIL: Orca did not start (it never said \"Screen reader on.\")"
  tail -n 30 "$work/orca.out" >&2
  tail -n 30 "$work/orca/debug.log" >&2 2>/dev/null
  exit 1
fi
log "Orca is up ($((SECONDS - started)) s)"

# ---------------------------------------------------------------- speaking and listening
# The transcript: "SPEECH OUTPUT: '...'" lines, one per utterance.
said_count() { wc -l <"$speech"; }
said_since() { tail -n +$(($1 + 1)) "$speech" | sed -e "s/^SPEECH OUTPUT: '//" -e "s/'\$//"; }
# heard MARK REGEX: an utterance after MARK matches (extended regular expression).
heard() { said_since "$1" | grep -q -E -- "$2"; }
wait_heard() { wait_for "$1" heard "$2" "$3"; }
# Keys one at a time, with a pause for Orca to take each (the program hands a key on when the
# screen reader has not answered within 100 ms, and Orca's own keys must reach Orca).
keys() {
  local k
  for k in "$@"; do timeout 10 xdotool key --clearmodifiers "$k"; sleep 0.4; done
}
type_text() { timeout 20 xdotool type --delay 40 "$1"; sleep 0.3; }
# tab_to REGEX MAX [KEY]: presses Tab (or KEY) until Orca says something that matches, at most MAX
# times; tab_mark is then where the speech of the last press begins.
tab_mark=0
tab_to() {
  local i
  for ((i = 0; i < $2; i++)); do
    tab_mark=$(said_count)
    keys "${3:-Tab}"
    # Whatever Orca says for the new focus comes together; a moment more for its last part.
    wait_for 3 count_above said_count "$tab_mark"
    sleep 0.3
    heard "$tab_mark" "$1" && return 0
  done
  return 1
}

# Where the focus is, as Orca was told (its debug log): "role | name" of the newest focused object.
# Only for finding the way: Orca 43 does not speak a text field that Tab reaches (Qt reports the
# caret before the focus, and Orca takes the field in silently).
focus_count() { grep -c 'EVENT MANAGER: object:state-changed:focused for .*(1, 0, ' "$work/orca/debug.log"; }
focused() {
  grep 'EVENT MANAGER: object:state-changed:focused for .*(1, 0, ' "$work/orca/debug.log" | tail -n1 |
    sed -e 's/.*focused for \[//' -e 's/\] in \[application.*//'
}
focused_is() { focused | grep -q -E -- "$1"; }
# focus_to REGEX MAX [KEY]: unless the focus is there already, presses Tab (or KEY) until the
# focus is on an object whose "role | name" matches, at most MAX times.
focus_to() {
  local i f
  focused_is "$1" && return 0
  for ((i = 0; i < $2; i++)); do
    f=$(focus_count)
    keys "${3:-Tab}"
    wait_for 3 count_above focus_count "$f"
    focused_is "$1" && return 0
  done
  return 1
}

state_file="$work/data/VerblyMac/state.json"
state() { jq -r "$1" "$state_file" 2>/dev/null; }
assistant_count() { state '[.messages[]? | select(.role == "ASSISTANT")] | length'; }
count_above() { [ "$(eval "$1")" -gt "$2" ]; }
# quiet SECONDS: returns once Orca has said nothing new for that long (at most 10 s more).
quiet() {
  local count last=$SECONDS limit=$((SECONDS + 10)) now
  count=$(said_count)
  while [ $SECONDS -lt $limit ]; do
    sleep 0.5
    now=$(said_count)
    if [ "$now" != "$count" ]; then
      count=$now
      last=$SECONDS
    elif [ $((SECONDS - last)) -ge "$1" ]; then
      return 0
    fi
  done
}
state_is() { [ "$(state "$1")" = "$2" ]; } # state_is JQ-PATH VALUE

# ---------------------------------------------------------------- checks
results=()
excerpts="$work/excerpts"
: >"$excerpts"
# check NAME MARK STATUS MESSAGE: notes a check's outcome and what Orca said since MARK.
check() {
  local name=$1 mark=$2 status=$3 message=$4
  results+=("$status $name")
  log "$status $name ($((SECONDS - started)) s)"
  {
    echo "---- $status $name: $message"
    said_since "$mark" | sed 's/^/  Orca: /'
  } >>"$excerpts"
}

verbly_pid=""
# Under a screen reader, Qt 6.4's accessibility bridge keeps a copy of every key until the reader
# has answered, and never frees one whose window closed meanwhile (Escape on a sheet) or that still
# waits when the program ends: the program's own leaks are checked by the journey (e2e.sh), here
# only the other sanitizer reports.
start_verbly() {
  env VERBLY_API_URL="$api" BROWSER=true \
    ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0}:detect_leaks=0" \
    LSAN_OPTIONS="suppressions=$root/Tests/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    setsid "$verbly" >"$work/verbly.log" 2>&1 </dev/null &
  verbly_pid=$!
  pids+=($verbly_pid)
}
running() { alive "$verbly_pid"; }

finish() {
  # The transcript of the whole run, as Orca said it.
  said_since 0 >"$out/orca-speech.txt"
  cp "$excerpts" "$out/orca-checks.txt"
  echo
  log "what Orca said, check by check (also in $out/orca-checks.txt; the whole run in $out/orca-speech.txt):"
  cat "$excerpts"
  # The program quits as on SIGTERM; its sanitizer reports come at the end.
  if running; then
    kill -TERM "$verbly_pid"
    for _ in $(seq 300); do running || break; sleep 0.1; done
    if running; then
      results+=("FAIL the program did not end on SIGTERM")
    else
      wait "$verbly_pid"
      rc=$?
      [ $rc -eq 0 ] || results+=("FAIL the program ended with status $rc on SIGTERM")
    fi
  fi
  if grep -q -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$work/verbly.log" 2>/dev/null; then
    sed -n '/ERROR: \(AddressSanitizer\|LeakSanitizer\)\|runtime error:/,$p' "$work/verbly.log" | head -60 >&2
    results+=("FAIL sanitizer")
  fi
  local failed=0 r
  for r in "${results[@]}"; do
    log "$r"
    [[ $r == FAIL* ]] && failed=1
  done
  log "$((SECONDS - started)) s"
  # The failing checks, for the end of scripts/test's output (E2E_SUMMARY, named by CTest): each
  # with its message and the first lines Orca said meanwhile.
  if [ $failed = 1 ] && [ -n "${E2E_SUMMARY:-}" ]; then
    mkdir -p "$(dirname "$E2E_SUMMARY")"
    { for r in "${results[@]}"; do
        [[ $r == FAIL* ]] || continue
        echo "e2e_screen_reader_speech: $r"
        awk -v h="---- $r:" 'index($0, h) == 1 {on = 1; n = 0; print "  " substr($0, 6); next}
                             /^---- / {on = 0} on && n++ < 6 {print}' "$excerpts"
      done
      echo "  (all of what Orca said: $out/orca-checks.txt)"
    } >"$E2E_SUMMARY"
  fi
  exit $failed
}

# A step the later checks need; when it fails, the rest cannot run.
need() { # need WHAT COMMAND...
  local what=$1; shift
  if ! "$@"; then
    results+=("FAIL $what")
    log "FAIL: $what; the checks after it cannot run"
    tail -n 40 "$work/verbly.log" >&2
    said_since 0 | tail -n 30 | sed 's/^/  Orca: /' >&2
    finish
  fi
}

# ---------------------------------------------------------------- sign in and set up, by keyboard
m=$(said_count)
start_verbly
need "the sign-in screen spoken" wait_heard 30 "$m" "Reviewer access|Continue with Google"
need "Reviewer access reached with Tab" tab_to "Reviewer access" 12
m=$(said_count)
keys space
need "the code sheet spoken" wait_heard 10 "$m" "[Cc]ode"
type_text "$code"
# (arrivals: what Orca says from here until the first key on onboarding)
arrive_signin=$(said_count)
keys Return
need "the session after the sign-in" wait_for 30 test -s "$work/data/VerblyMac/session.json"
# Onboarding gives the name field the focus.
wait_for 10 focused_is "^text \| Your name"
wait_heard 10 "$arrive_signin" "Your name"
said_on_onboarding=$(said_since "$arrive_signin")
need "the name field reached with Tab" focus_to "^text \| Your name" 12
type_text "Noa"
need "the languages field reached with Tab" focus_to "^text \| Languages to practice" 12
# Two languages, two contacts: the first (Spanish) is the one most checks talk to; the second
# (Japanese) has readings, and so the pronunciation switch.
type_text "Spanish, Japanese"
m=$(said_count)
arrive_start=$m
keys Return
need "the set-up account" wait_for 20 state_is .profile.setupCompleted true
need "the main view" wait_for 20 sh -c "jq -e '.bots | length == 2' '$state_file'"
contact=$(state '.bots[0].displayName')
second=$(state '.bots[1].displayName')
log "signed in and set up: two contacts, $contact and $second ($((SECONDS - started)) s)"

# ---------------------------------------------------------------- arrivals
# open_chat NAME KEYS...: after the keys, Orca names the composer of NAME's chat.
arrivals_failed=()
open_chat() {
  local name=$1 o
  shift
  o=$(said_count)
  keys "$@"
  wait_heard 10 "$o" "Type a message to $name"
}
grep -q "Your name" <<<"$said_on_onboarding" || arrivals_failed+=("onboarding came without \"Your name\"")
wait_heard 10 "$arrive_start" "Type a message to $contact" ||
  arrivals_failed+=("the messenger came without \"Type a message to $contact\"")
# The search (Ctrl+K), then Return on the one chat, which is open already.
keys ctrl+k
type_text "${contact:0:3}"
open_chat "$contact" Return || arrivals_failed+=("Return on the open chat did not say \"Type a message to $contact\"")
# A new contact (Ctrl+N), saved (Ctrl+S) with its name typed: its chat opens.
keys ctrl+n
if wait_for 10 focused_is "^text \| Name"; then
  type_text "Bruno"
  open_chat Bruno ctrl+s || arrivals_failed+=("the new contact's chat opened without \"Type a message to Bruno\"")
else
  arrivals_failed+=("the new contact's editor did not take the keyboard")
  keys Escape
fi
# The search again: Return opens the first chat in place of the new one.
keys ctrl+k
type_text "${contact:0:3}"
open_chat "$contact" Return || arrivals_failed+=("Return in the search opened the chat without \"Type a message to $contact\"")
if [ ${#arrivals_failed[@]} -eq 0 ]; then
  check arrivals "$arrive_signin" PASS "each arrival spoke the control with the keyboard, each chat opened named its contact"
else
  check arrivals "$arrive_signin" FAIL "$(printf '%s; ' "${arrivals_failed[@]}")"
fi

# ---------------------------------------------------------------- reply
# The new contact's conversation opens with the focus in the composer.
wait_for 10 focused_is "^text \| Type a message"
need "the composer reached" focus_to "^text \| Type a message" 30
m=$(said_count)
replies=$(assistant_count)
type_text "Hola, soy Noa"
keys Return
if wait_for 30 count_above assistant_count "$replies" && wait_heard 10 "$m" "$first_reply"; then
  # Where am I (Orca+Return) tells where the focus is now.
  w=$(said_count)
  keys Insert+Return
  wait_heard 5 "$w" "." || true
  spoken=$(said_since "$m" | grep -c -F -- "$contact: $first_reply")
  if ! heard "$m" "^notification $contact: $first_reply"; then
    check reply "$m" FAIL "the reply was not spoken as a notification \"$contact: $first_reply\""
  elif [ "$spoken" -ne 1 ]; then
    check reply "$m" FAIL "the reply was spoken $spoken times"
  elif heard "$m" "notification.*Hola, soy Noa"; then
    check reply "$m" FAIL "the user's own message was announced"
  elif ! said_since "$w" | grep -q "Type a message"; then
    check reply "$m" FAIL "the focus is no longer in the composer"
  else
    check reply "$m" PASS "the reply spoken once as it came, the focus still in the composer"
  fi
else
  check reply "$m" FAIL "no reply was spoken within 40 s"
fi

# ---------------------------------------------------------------- message
# Shift+Tab from the composer goes to the message list; Up reads the message before the focused
# one with its sender and a time.
m=$(said_count)
keys shift+Tab
sleep 0.5
u=$(said_count)
keys Up
# What was said after Up, as one text (the sender and time may come in utterances of their own):
# a message of the conversation, and beside its text a sender and a time.
message_read() {
  local said rest
  said=$(said_since "$u" | tr '\n' ' ')
  grep -q -E -- "Hola, soy Noa|$first_reply" <<<"$said" || return 1
  rest=${said//Hola, soy Noa/}
  rest=${rest//"$first_reply"/}
  grep -q -E -- "$contact|You|Noa" <<<"$rest" && grep -q -E '[0-9]{1,2}:[0-9]{2}' <<<"$rest"
}
if wait_for 5 message_read; then
  check message "$m" PASS "a message read with its sender and time"
else
  check message "$m" FAIL "no message was read with its sender and time after Shift+Tab and Up"
fi
# ---------------------------------------------------------------- words
# End goes to the reply (the last message). Right highlights its first word: its tooltip's word
# and meaning are spoken as a notification, the focus staying on the message; Right again, the
# next word. Without the web translator (no outside host here) the meaning is "No translation
# right now.", which the tooltip shows as well.
m=$(said_count)
keys End
sleep 0.5
reply_words=(${first_reply%.})
words_problem=""
for word in "${reply_words[0]}" "${reply_words[1]}"; do
  w=$(said_count)
  keys Right
  if ! wait_heard 25 "$w" "^notification $word: ."; then
    words_problem="Right did not speak the word \"$word\" with a meaning"
    break
  fi
done
if [ -z "$words_problem" ]; then
  # The Menu key: the message's menu; Down to "Translate Message", Return.
  w=$(said_count)
  keys Menu
  if ! wait_heard 5 "$w" "Copy Message|Translate Message"; then
    words_problem="the Menu key opened no menu that Orca spoke"
  elif ! { heard "$w" "Translate Message" || tab_to "Translate Message" 3 Down; }; then
    words_problem="\"Translate Message\" was not reached in the menu"
  else
    t=$(said_count)
    keys Return
    if ! wait_heard 25 "$t" "^notification ."; then
      words_problem="the translation of the message was not spoken"
    else
      # Escape closes the panel; where am I (Orca+Return) says the focus is on the message.
      keys Escape
      e=$(said_count)
      keys Insert+Return
      if ! wait_heard 5 "$e" "$first_reply|$contact"; then
        words_problem="after Escape the focus was not on the message"
      fi
    fi
  fi
fi
if [ -z "$words_problem" ]; then
  check words "$m" PASS "word by word with meanings, the menu's translation spoken, Escape back on the message"
else
  check words "$m" FAIL "$words_problem"
fi
# Back to the composer.
focus_to "^text \| Type a message" 12 || focus_to "^text \| Type a message" 30 shift+Tab || true

# ---------------------------------------------------------------- card
# A message, and Ctrl+W as soon as it has gone to the service: the reply comes while the window
# is hidden, as a card, which Orca speaks by itself (a notification) with the message once.
# Ctrl+Shift+Space, the program's hot key, brings the window back.
main_window_shown() { timeout 5 xdotool search --onlyvisible --name '^Verbly$' >/dev/null 2>&1; }
reply_requests() { grep -c '"path":"/v1/reply"' "$work/requests.jsonl" 2>/dev/null; }
m=$(said_count)
replies=$(assistant_count)
requests=$(reply_requests)
type_text "Y tu, que haces hoy?"
keys Return
if wait_for 10 count_above reply_requests "$requests" && keys ctrl+w && wait_for 5 not main_window_shown; then
  if wait_for 20 count_above assistant_count "$replies"; then
    card_text=$(state '[.messages[]? | select(.role == "ASSISTANT")] | last | .text')
    # The card is spoken as "notification <contact>." and then its texts; a reply shown in the
    # window would be "notification <contact>: <message>".
    if wait_heard 10 "$m" "^notification $contact[.]?\$"; then
      sleep 2
      spoken=$(said_since "$m" | grep -o -F -- "$card_text" | wc -l)
      if [ "$spoken" -ne 1 ]; then
        check card "$m" FAIL "the card's message \"$card_text\" was spoken $spoken times"
      else
        check card "$m" PASS "the card spoken by itself as a notification of $contact, its message once"
      fi
    else
      check card "$m" FAIL "the card of \"$card_text\" was not spoken as a notification of $contact"
    fi
  else
    check card "$m" FAIL "no reply came while the window was hidden"
  fi
else
  check card "$m" FAIL "the window was not hidden while the reply was on its way"
fi
main_window_shown || keys ctrl+shift+space
wait_for 5 main_window_shown || true
focus_to "^text \| Type a message" 12 || true

# ---------------------------------------------------------------- notice
m=$(said_count)
kill -USR1 "$service_pid"
if wait_for 5 grep -q '^unreachable' "$work/service.log"; then
  type_text "Sigues ahi?"
  keys Return
  unreachable="Couldn't reach Verbly. Check your connection and try again."
  limit="You've used today's replies. More arrive tomorrow."
  # Every try fails; after the last one the notice shows (about a minute and a half).
  if wait_heard 120 "$m" "notification $unreachable"; then
    # While it shows, a message that the day's allowance refuses at once changes its sentence.
    kill -USR2 "$service_pid"
    wait_for 5 grep -q '^reachable again' "$work/service.log"
    n=$(said_count)
    type_text "Ya estoy"
    keys Return
    if wait_heard 10 "$n" "notification $limit"; then
      # Whether the first sentence still showed (for 6 s) when the second came, from the times
      # in Orca's log.
      gap=$(grep -E "SPEECH OUTPUT: 'notification ($unreachable|$limit)" "$work/orca/debug.log" | tail -n 2 |
            awk '{split($1, t, ":"); s[NR] = t[1] * 3600 + t[2] * 60 + t[3]} END {printf "%.1f", s[2] - s[1]}')
      check notice "$m" PASS "the notice spoken as it appeared and again for its new sentence ($gap s later; it shows for 6 s)"
    else
      check notice "$m" FAIL "the notice's new sentence was not spoken"
    fi
  else
    check notice "$m" FAIL "the failure notice was not spoken"
  fi
  kill -USR2 "$service_pid" 2>/dev/null
else
  check notice "$m" FAIL "the service did not become unreachable"
fi

# ---------------------------------------------------------------- choice
# Settings (Ctrl+,); Tab to the appearance choices: the group is spoken with its question; Right
# chooses the next one.
m=$(said_count)
keys ctrl+comma
# The appearance choices are in the last section but one: backwards from the top, or forwards.
if wait_heard 10 "$m" "Settings|Done" && { tab_to "Automatic" 30 shift+Tab || tab_to "Automatic" 60; }; then
  if ! said_since "$tab_mark" | grep -q "Appearance"; then
    check choice "$m" FAIL "the appearance choice was spoken without its question \"Appearance\""
  else
    r=$(said_count)
    keys Right
    if wait_heard 3 "$r" "Light" && wait_for 5 state_is .theme LIGHT &&
       ! heard "$r" "not selected"; then
      check choice "$m" PASS "the question spoken with the choice, and Right chose Light"
    else
      check choice "$m" FAIL "Right did not choose Light within the group (theme: $(state '.theme'))"
    fi
  fi
  keys Escape
else
  check choice "$m" FAIL "the settings' appearance choices were not reached"
fi

# ---------------------------------------------------------------- sheets
# What Orca says when Settings opens, and that no utterance of it is long (Orca 43 speaks every
# loose text of a dialog as its description).
settings_shown() { timeout 5 xdotool search --onlyvisible --name '^Settings$' >/dev/null 2>&1; }
longest_since() { said_since "$1" | awk '{ if (NF > n) n = NF } END { print n + 0 }'; }
m=$(said_count)
wait_for 5 not settings_shown || true
keys ctrl+comma
if wait_for 10 settings_shown && wait_heard 10 "$m" "Settings|Done"; then
  sleep 2
  opening_words=$(longest_since "$m")
  keys Escape
  wait_for 10 not settings_shown
  # Orca+Return (where am I) at once after the sheet's shortcut, before Orca has taken the
  # sheet in: the sheet stays open.
  kept=0
  for i in 1 2 3 4 5; do
    timeout 10 xdotool key --clearmodifiers ctrl+comma
    wait_for 10 settings_shown || break
    timeout 10 xdotool key --clearmodifiers Insert+Return
    sleep 2
    settings_shown && kept=$((kept + 1))
    keys Escape
    wait_for 10 not settings_shown
  done
  # Orca's flat review keys in the composer, then Return: whatever reached the composer would be
  # sent, and would show in the state file as a message of the user's.
  focus_to "^text \| Type a message" 12 || focus_to "^text \| Type a message" 30 shift+Tab || true
  user_count() { state '[.messages[]? | select(.role == "USER")] | length'; }
  sent_before=$(user_count)
  keys Insert+o Insert+i Insert+u Insert+k Insert+o
  keys Return
  sleep 3
  sent_after=$(user_count)
  leaked=$(state '[.messages[]? | select(.role == "USER")] | last | .text // ""')
  if [ "$opening_words" -gt 20 ]; then
    check sheets "$m" FAIL "opening Settings was spoken with an utterance of $opening_words words"
  elif [ "$kept" -ne 5 ]; then
    check sheets "$m" FAIL "Orca+Return right after opening closed the sheet ($kept of 5 kept it open)"
  elif [ "$sent_after" != "$sent_before" ]; then
    check sheets "$m" FAIL "an Orca command reached the composer (sent: \"$leaked\")"
  else
    errors=$(grep -c 'keyEventError' "$work/verbly.log" 2>/dev/null)
    check sheets "$m" PASS "opening spoken in at most $opening_words words a line; the sheet stayed open 5 of 5; no Orca command typed (key errors so far: ${errors:-0})"
  fi
else
  check sheets "$m" FAIL "the settings sheet did not open"
fi

# ---------------------------------------------------------------- rows
# Settings; Tab to the first contact's row: Return presses it as Space would, and the contact's
# editor takes the settings' place; Escape closes it. Settings again; Tab to the first language's
# row: Return opens it in place, the focus goes to its level choices, and the sheet stays; Escape
# closes the sheet.
editor_shown() { timeout 5 xdotool search --onlyvisible --name '^Edit contact$' >/dev/null 2>&1; }
m=$(said_count)
wait_for 5 not settings_shown || true
keys ctrl+comma
if wait_for 10 settings_shown && wait_heard 10 "$m" "Settings|Done" && tab_to "^$contact push button" 12; then
  keys Return
  if wait_for 10 editor_shown && wait_for 5 not settings_shown; then
    keys Escape
    wait_for 10 not editor_shown
    l=$(said_count)
    keys ctrl+comma
    if wait_for 10 settings_shown && wait_heard 10 "$l" "Settings|Done" && tab_to "^Spanish (collapsed )?push button" 20; then
      e=$(said_count)
      keys Return
      if wait_heard 5 "$e" "^Level panel" && sleep 1 && settings_shown; then
        check rows "$m" PASS "Return on $contact's row opened the contact's editor; Return on Spanish's row opened it in place"
      else
        check rows "$m" FAIL "Return on Spanish's row did not open it in place (the sheet is $(settings_shown && echo open || echo closed))"
      fi
    else
      check rows "$m" FAIL "Spanish's row was not reached in Settings"
    fi
  else
    check rows "$m" FAIL "Return on $contact's row opened no contact editor (the settings sheet is $(settings_shown && echo open || echo closed))"
  fi
else
  check rows "$m" FAIL "$contact's row was not reached in Settings"
fi

# ---------------------------------------------------------------- row-close
# Where "rows" left the focus (in Spanish's open row), Shift+Tab comes back to the row, spoken as
# expanded. Space closes it: Orca says "collapsed", and where am I (Orca+Return) right afterwards
# says the row is collapsed. Return opens it again (the focus goes into it), and back on the row,
# Return closes it the same way.
m=$(said_count)
editor_shown && keys Escape
if ! settings_shown; then
  keys ctrl+comma
  wait_for 10 settings_shown && wait_heard 10 "$m" "Settings|Done"
fi
spanish_row="^Spanish (expanded |collapsed )?push button"
row_close_problem=""
# back_to_row: Shift+Tab from inside the open row reaches the row, which Orca says is expanded.
back_to_row() {
  tab_to "$spanish_row" 3 shift+Tab && heard "$tab_mark" "^Spanish expanded push button"
}
# close_by KEY: on the open row, KEY closes it; Orca says "collapsed", and where am I right
# afterwards says the row is collapsed.
close_by() {
  local c w
  c=$(said_count)
  keys "$1"
  if ! wait_heard 5 "$c" "collapsed" || heard "$c" "expanded"; then
    row_close_problem="$1 on the open row closed it without Orca saying \"collapsed\""
    return 1
  fi
  w=$(said_count)
  keys Insert+Return
  if ! wait_heard 5 "$w" "^Spanish collapsed push button" || heard "$w" "expanded"; then
    row_close_problem="where am I right after $1 closed the row did not say \"Spanish collapsed push button\""
    return 1
  fi
}
if settings_shown && { tab_to "$spanish_row" 3 shift+Tab || tab_to "$spanish_row" 25; }; then
  # (Opened here when "rows" could not open it.)
  if ! heard "$tab_mark" "^Spanish expanded push button"; then
    o=$(said_count)
    keys Return
    wait_heard 5 "$o" "^Level panel"
    back_to_row || row_close_problem="the opened row was not spoken as expanded"
  fi
  if [ -z "$row_close_problem" ] && close_by space; then
    o=$(said_count)
    keys Return
    if ! wait_heard 5 "$o" "^Level panel"; then
      row_close_problem="Return on the closed row did not open it"
    elif ! back_to_row; then
      row_close_problem="Shift+Tab from the opened row did not come back to it, spoken as expanded"
    else
      close_by Return
    fi
  fi
  if [ -z "$row_close_problem" ]; then
    check row-close "$m" PASS "Space and Return on the open row spoken as collapsed, and so was where am I afterwards"
  else
    check row-close "$m" FAIL "$row_close_problem"
  fi
else
  check row-close "$m" FAIL "Spanish's row was not reached in Settings"
fi
settings_shown && keys Escape
editor_shown && keys Escape

# ---------------------------------------------------------------- no-match
# A search that matches no contact is spoken once, as it is typed. Ctrl+W hides the window and
# Ctrl+Shift+Space brings it back: nothing asked for it again, so it is not spoken again, and
# neither is anything else told before the window went (the reply, the word's meaning).
m=$(said_count)
wait_for 5 not settings_shown || true
keys ctrl+k
type_text "zzq"
if wait_heard 5 "$m" "No chats match"; then
  keys ctrl+w
  if wait_for 5 not main_window_shown; then
    b=$(said_count)
    keys ctrl+shift+space
    if wait_for 5 main_window_shown; then
      # What Orca says for the window coming back comes together; a moment more for the rest.
      sleep 2
      spoken=$(said_since "$m" | grep -c -F -- "No chats match")
      if heard "$b" "No chats match"; then
        check no-match "$m" FAIL "\"No chats match\" was spoken again when the window came back"
      elif heard "$b" "^notification "; then
        again=$(said_since "$b" | grep "^notification " | head -n1)
        check no-match "$m" FAIL "the window came back with an old \"$again\""
      elif [ "$spoken" -ne 1 ]; then
        check no-match "$m" FAIL "\"No chats match\" was spoken $spoken times for one search"
      else
        check no-match "$m" PASS "spoken once as the search was typed, not again when the window came back"
      fi
    else
      check no-match "$m" FAIL "Ctrl+Shift+Space did not bring the window back"
    fi
  else
    check no-match "$m" FAIL "Ctrl+W did not hide the window"
  fi
else
  check no-match "$m" FAIL "a search that matches no contact was not spoken as \"No chats match\""
fi
main_window_shown || keys ctrl+shift+space
wait_for 5 main_window_shown || true
# The search emptied again.
keys ctrl+k BackSpace

# ---------------------------------------------------------------- toggle
# The second contact's chat (Japanese has readings): Shift+Tab from its composer reaches the
# header's pronunciation switch. Space switches the readings of Japanese, and Orca says the new
# state; Space again, the other.
readings_on() { state '.profile.languages[] | select(.language == "Japanese") | .showsRomanization'; }
m=$(said_count)
keys ctrl+k
type_text "${second:0:4}"
if open_chat "$second" Return && focus_to "^[a-z ]+ \| Pronunciation above words\$" 10 shift+Tab; then
  toggle_problem=""
  for press in 1 2; do
    was=$(readings_on)
    if [ "$was" = true ]; then now=false expected="not checked"; else now=true expected="checked"; fi
    p=$(said_count)
    keys space
    if ! wait_for 5 state_is '.profile.languages[] | select(.language == "Japanese") | .showsRomanization' "$now"; then
      toggle_problem="Space ($press) did not switch the readings (still $was)"
      break
    fi
    if ! wait_heard 5 "$p" "^$expected\$"; then
      toggle_problem="Space ($press) turned the readings $([ "$now" = true ] && echo on || echo off) without Orca saying \"$expected\""
      break
    fi
  done
  if [ -z "$toggle_problem" ]; then
    check toggle "$m" PASS "the switch spoken as a check box, Space said its new state each time"
  else
    check toggle "$m" FAIL "$toggle_problem"
  fi
else
  check toggle "$m" FAIL "the pronunciation switch of $second's chat was not reached from its composer"
fi

# ---------------------------------------------------------------- returning
# The program ends (SIGTERM) and starts again with a keyring that holds no session (a new, empty
# one in place of the user's): the sign-in screen comes with the keyboard on "Continue with Google",
# and Orca says the line above it, "Your session ended. Sign in as <e-mail> to pick up where you
# left off.", once; Tab away and back to the button does not say it again.
returning_line="Your session ended. Sign in as reviewer@verbly.local to pick up where you left off."
locked_line="Your keyring is locked. Unlock it to pick up where you left off as reviewer@verbly.local, or sign in again."
# times_said MARK TEXT: how many utterances since MARK hold TEXT.
times_said() { said_since "$1" | grep -c -F -- "$2"; }
# said_once NAME MARK FROM LINE: Tab leaves the sign-in button and comes back; the check NAME passes
# when LINE was said exactly once since FROM (at the arrival, and not again at the button).
said_once() {
  local said
  if ! tab_to "Reviewer access" 12 || ! tab_to "^Continue with Google push button" 12; then
    check "$1" "$2" FAIL "Tab did not leave \"Continue with Google\" and come back to it"
    return
  fi
  quiet 2
  said=$(times_said "$3" "$4")
  if [ "$said" = 1 ]; then
    check "$1" "$2" PASS "\"$4\" said once: at the arrival, not again at the button"
  else
    check "$1" "$2" FAIL "Orca said \"$4\" $said times (arrival, Tab away and back to the button)"
  fi
}
end_verbly() { # ends the program with SIGTERM: gone within 30 s, with status 0
  local rc
  kill -TERM "$verbly_pid"
  wait_for 30 not running || return 1
  wait "$verbly_pid"
  rc=$?
  forget "$verbly_pid"
  [ $rc = 0 ]
}
restart_verbly() { end_verbly && start_verbly; }
# The way back to the messenger: the review code from the sign-in screen's keyboard focus.
sign_in_again() {
  tab_to "Reviewer access" 12 || return 1
  keys space
  wait_for 10 sh -c "timeout 5 xdotool search --onlyvisible --name '^Reviewer access\$' >/dev/null" || return 1
  type_text "$code"
  keys Return
  wait_for 30 sh -c "jq -e '.account != null' '$work/data/VerblyMac/session.json'"
}
m=$(said_count)
need "the keyring stopped" keyring_stop
need "the user's keyring put away" mv "$work/data/keyrings" "$work/data/keyrings.user"
need "a new keyring started" keyring_start unlocked
if restart_verbly && wait_heard 30 "$m" "Continue with Google push button"; then
  wait_heard 5 "$m" "$returning_line"
  said_once returning "$m" "$m" "$returning_line"
else
  check returning "$m" FAIL "the start without the session's token did not come to the sign-in screen's button"
fi

# ---------------------------------------------------------------- keyring-locked
# The user's keyring, locked as at a login that did not unlock it: its prompt comes at the start and
# is dismissed (Escape); the sign-in screen says, once, that the keyring is locked. Unlocked then,
# and the window brought forward, the account is back without a sign-in.
m=$(said_count)
need "the program ended on SIGTERM with status 0" end_verbly
need "the keyring stopped" keyring_stop
rm -rf "$work/data/keyrings"
need "the user's keyring put back" mv "$work/data/keyrings.user" "$work/data/keyrings"
need "the user's keyring started" keyring_start unlocked
# Signed in again (the expired start forgot the account), then ended with the keyring locked.
start_verbly
if wait_heard 30 "$m" "Continue with Google push button" && sign_in_again; then
  need "the program ended on SIGTERM with status 0" end_verbly
  need "the keyring stopped" keyring_stop
  need "the keyring started locked" keyring_start locked
  m=$(said_count)
  start_verbly
  prompt() { timeout 5 xdotool search --onlyvisible --name '^Unlock Login Keyring$' 2>/dev/null | head -n1; }
  if wait_for 30 sh -c '[ -n "$(timeout 5 xdotool search --onlyvisible --name "^Unlock Login Keyring\$" 2>/dev/null)" ]'; then
    timeout 10 xdotool windowactivate --sync "$(prompt)" 2>/dev/null
    sleep 0.5
    p=$(said_count)
    keys Escape
    if wait_heard 20 "$p" "$locked_line"; then
      said_once keyring-locked "$m" "$p" "$locked_line"
    else
      check keyring-locked "$m" FAIL "the prompt dismissed, Orca did not say \"$locked_line\""
    fi
  else
    check keyring-locked "$m" FAIL "no unlock prompt came at the start with the keyring locked"
  fi
  # Unlocked while the program runs; the window put away and brought forward: the account is back
  # without a sign-in, the keyboard in the conversation's composer.
  need "the keyring stopped" keyring_stop
  need "the keyring started unlocked" keyring_start unlocked
  keys ctrl+w
  u=$(said_count)
  keys ctrl+shift+space
  if wait_heard 30 "$u" "Type a message to"; then
    check keyring-unlocked "$u" PASS "the keyring unlocked and the window brought forward, the conversation is back"
  else
    check keyring-unlocked "$u" FAIL "the keyring unlocked and the window brought forward, Orca did not come to the conversation's composer"
  fi
else
  check keyring-locked "$m" FAIL "the account could not be signed in again for the locked keyring's check"
fi

# ---------------------------------------------------------------- sign-out
# Settings; Shift+Tab from "Done" reaches "Sign out" (the sheet's last controls); Space asks and
# Return confirms. The sign-in screen comes with the keyboard on "Continue with Google".
m=$(said_count)
wait_for 5 not settings_shown || true
keys ctrl+comma
if wait_for 10 settings_shown && wait_heard 10 "$m" "Done" && tab_to "^Sign out push button" 6 shift+Tab; then
  q=$(said_count)
  keys space
  if wait_heard 10 "$q" "Sign out\?"; then
    s=$(said_count)
    keys Return
    if ! wait_for 20 sh -c "jq -e '.account == null' '$work/data/VerblyMac/session.json'"; then
      check sign-out "$m" FAIL "the account was not signed out"
    elif wait_heard 10 "$s" "^Continue with Google push button"; then
      check sign-out "$m" PASS "signed out, the keyboard on \"Continue with Google\" as Orca said"
    else
      active=$(timeout 5 xdotool getactivewindow getwindowname 2>/dev/null || echo none)
      check sign-out "$m" FAIL "after signing out Orca did not say \"Continue with Google push button\" (the active window: $active)"
    fi
  else
    check sign-out "$m" FAIL "Space on \"Sign out\" asked nothing that Orca spoke"
  fi
else
  check sign-out "$m" FAIL "\"Sign out\" was not reached in Settings"
fi

running || results+=("FAIL the program ended on its own")
finish
