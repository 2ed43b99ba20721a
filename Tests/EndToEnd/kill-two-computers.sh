#!/usr/bin/env bash
# Two computers on one account, the first one killed (SIGKILL) again and again: nothing the
# service ever held may be lost by the account or by either computer, an edit that reached the
# disk holds, a deleted contact stays deleted, and nothing of an account that signed out
# reaches the next one.
#
#   kill-two-computers.sh VERBLY LOCAL_SERVICE SCREENSHOT_DIR
#
# The built program runs as two computers, A and B (a home, a session bus and a keyring each),
# signed in with the review code to one account (reviewer@verbly.local) on the local service,
# under X with openbox (the display of $DISPLAY, or one of its own); the service has a second
# account (other@verbly.local, its own review code). A's state file is a link into a folder
# beside its support folder. Then, VERBLY_KILLS times (default 50), A starts and follows a
# plan, driven from outside as a person does (keys, clicks, AT-SPI actions; its files are only
# read), and is killed. B keeps running, mostly minimised, as a computer not in use.
#
# The plans come from a seeded generator: the seed is printed first, and VERBLY_KILL_SEED=<seed>
# plans the same kills again (the moments depend on the machine's pace, the plans do not).
# VERBLY_KILL_PLAN=<list> (e.g. "2" or "1,3" or "random", or "4:switch" for one way of window 4)
# aims every plan at the windows listed instead of the usual mix; VERBLY_KILL_GO_ON=1 notes a
# window's failed check and goes on (the run still fails at the end), so that one run shows every
# window. Of N kills, N*5/50 plans (rounded down; 5 of 50) are aimed at each of four windows, the
# rest are random plans; the order is drawn too:
#
#   random  A sends a message (its contact replies), is minimised and brought forward (which
#           synchronises it), has its state file refused (the link's folder taken away) and
#           sometimes given back, while B comes forward and makes a contact or sends a message;
#           A is killed after a time, or just after its n-th session or state file write, or a
#           moment (0-300 ms) after the service accepted the upload carrying its message.
#   1       A's upload accepted with its state folder away: A starts, its start-up
#           synchronisation settles, the folder goes, A sends a message; A is killed 0-300 ms
#           after the request log shows the upload carrying it (PUT /v1/state answered 200).
#           Hit: the kill came after that line, with the folder away at the line and at the kill.
#   2       An edit's state write: A renames a contact in its editor, changes the profile name in
#           Settings or deletes a contact; A is killed as soon as the next state file is put in
#           place (now and then up to 30 ms later). Hit: the file on disk after the kill holds
#           the edit, and no later state file was put in place before the kill. B sleeps
#           (SIGSTOP) from the plan's start until the edit is on the service: the merge takes
#           the service's contacts and profile over a local edit not uploaded yet, so B's
#           periodic refresh uploading in between would undo the edit by the merge's own rules.
#   3       A deletion taken in from B: B deletes a contact that B made and wrote to before the
#           kills (the contact replied) and that A holds, and uploads; meanwhile A waits
#           minimised; A's state folder goes (9 in 10 plans), A comes forward (it synchronises),
#           and A is killed 0-300 ms (right away when the folder stayed) after its session file
#           holds the synchronisation marks of the state it took in (newer marks than before B's
#           deletion). Hit: the kill came after those marks were written.
#   4       A signs out (Settings, "Sign out"): killed right after its session file says signed
#           out (kill, 1 in 20: the signed-out state file is mostly in place by then, with nothing
#           at stake), or so with its state folder away (kill-away, 4 in 20), or quit with the
#           folder away (quit-away, 6 in 20; Ctrl+Q and "Quit anyway"); A then starts
#           and signs in with the other account's code (its first sign-in sets the account up).
#           Hit: A's session file was signed out at the kill (or the quit), and the other
#           account's sign-in followed. Or (switch, 9 in 20) A signs out with the folder away and,
#           in the same run, signs in to the other account, which writes a message that the
#           service takes; the folder comes back and A is killed as the first state file is put
#           in place (the state write tried again: up to 30 s later). Hit: the kill came as that
#           file landed, no later one before it. A then starts with the service unreachable (so
#           that nothing but its start's reading of the file can put the message there), and
#           again once the service is back. In half of these plans A then deletes the other
#           account (Settings, "Delete account"), is killed as its session goes signed out,
#           starts and signs in to the first account.
# A kills as the write lands: an inotify watch (kill-watch.py, with real-time priority where the
# system allows it) sends SIGKILL a fraction of a millisecond after the file is put in place.
#
# After a kill aimed at a window (and the end of that plan's checks) A starts again and
# synchronises, and what the window could lose is checked: the service and A still hold every
# id of the upload accepted before the kill (1); the edit holds on A and on the service (2); the
# deleted contact and its messages are gone from A and the service (3); no upload of the other
# account since that sign-in and not A's state file then holds a contact id, a message id or the
# profile name of the first account; after a switch, the other account's message is in A's state
# file right after the start, with the service unreachable, and A starts signed in to the other
# account (4; A then signs out of the other account, or deletes it, and signs back into the first
# account, whose uploads since and A's state file must then hold nothing of the other account).
# A then quits (Ctrl+Q).
#
# Each kill aimed at a window prints whether something was at stake, i.e. whether the state file
# on disk then held what the window can lose (or lacked what only the service held): it lacked
# ids of the accepted upload (1); it held the edit, which the service did not hold yet (2); it
# still held the deleted contact (3); it still held the first account's contacts, or after a
# switch the other account's message (4). It prints too what session.json said then: whether it
# held the upload's marks and whether a record of its "stateFiles" (the state files it vouches
# for, each named by the Base64 BLAKE2b-256 fingerprint of its bytes, with whose state it holds
# and the marks it holds) named the older state file on disk (1), whether one named the file
# holding the edit (2), and which owner the record of the switch's file names (4). The run fails
# unless each window was hit with something at stake at least half as often as plans were aimed
# at it, rounded up (3 of 5 in a run of 50 kills; the ways that mostly leave nothing at stake, a
# kill with the folder there in windows 3 and 4, are drawn seldom for that); the counts (window
# 4's by way too), and the seconds a plan of each kind took, are printed at the end. A run of 50
# kills takes about 10 minutes on an 8-processor machine.
#
# A failing check prints what failed, the seed, the kill and the window (and what it found: the
# ids lost, the uploads at fault) and writes them to the file E2E_SUMMARY names, when set, which
# scripts/test prints at the very end of its output; while the run goes on, that file says where
# it is, for a run ended from outside.
#
# At the end A starts cleanly, both computers are brought forward until the service sees no
# more requests, and both quit (Ctrl+Q, status 0). Every upload the service accepts must carry
# every message and contact id of the account's upload before it, except the contacts deleted on
# purpose and their messages; a deleted contact never comes back; an edit, once uploaded, is
# never undone by a later upload; at the end the service's state and both state files hold
# every id that any accepted upload of the first account carried (but the deleted ones) and the
# newest edits (kill-check.py). A failure names the window and the kill, the lost or returned ids
# and the upload, and the seed; the work folder is then kept (E2E_KEEP=1 keeps it always; its
# timeline file has the time of each step). Every program's output (each start's verbly-N.log)
# is checked for sanitizer reports (a killed program writes none) and for Qt's warning that
# QApplication was not created in the main() thread (the run fails on it, naming the start).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ $# -lt 3 ]; then echo "usage: $0 VERBLY LOCAL_SERVICE SCREENSHOT_DIR" >&2; exit 2; fi
verbly=$1
service_program=$2
E2E_SHOTS=$3
mkdir -p "$E2E_SHOTS"
kills=${VERBLY_KILLS:-50}
seed=${VERBLY_KILL_SEED:-$(($(od -An -N2 -tu2 /dev/urandom)))}
aims=${VERBLY_KILL_PLAN:-}
RANDOM=$seed
work=$(mktemp -d "${TMPDIR:-/tmp}/verbly-kill.XXXXXX")
first_account=reviewer@verbly.local
other_account=other@verbly.local
other_code=LOCAL-ELSEWHERE
api=""
code=""
k=0
phase=""
own_x=0
failed=0

source "$here/e2e-helpers.sh"

cleanup() {
  [ "$b_asleep" = 1 ] && b_wakes
  end_noted_programs "$work"
  [ $own_x -eq 1 ] && x11_stop
  if [ $failed = 1 ] || [ "${E2E_KEEP:-0}" = 1 ]; then
    echo "kill: work folder kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# Where the run is: the kill, the plan and the seed that replays it.
where_now() {
  local when="at kill $k of $kills" replay="VERBLY_KILL_SEED=$seed VERBLY_KILLS=$kills"
  [ -n "$phase" ] && when+=", $phase"
  [ "$k" = 0 ] && when="before the first kill"
  [ "$k" = end ] && when="at the end, after $kills kills"
  [ -n "$aims" ] && replay+=" VERBLY_KILL_PLAN=$aims"
  echo "seed $seed, $when ($replay replays the plans)"
}
# Lines on standard input that tell what a failing check found (the ids lost, the uploads at
# fault), indented, on standard error and kept for the failure's summary.
detail() { sed 's/^/  /' | tee -a "$work/details" >&2; }
fail() {
  failed=1
  echo "kill: FAILED: $*" >&2
  echo "kill: $(where_now)" >&2
  import -window root "$E2E_SHOTS/e2e-kill-two-computers-failed.png" 2>/dev/null || true
  # The failing check, for the end of scripts/test's output: what failed, where (the seed, the kill,
  # the window), and what it found.
  { echo "e2e_kill_two_computers: FAILED: $*"
    echo "  $(where_now)"
    [ -s "$work/details" ] && tail -n 40 "$work/details"
    echo "  (the work folder is kept: $work; the screen: $E2E_SHOTS/e2e-kill-two-computers-failed.png)"
  } | e2e_summary --replace
  exit 1
}
# Until the run ends, the summary says where it is, for a run ended from outside (CTest's time limit),
# with the window checks that failed so far when VERBLY_KILL_GO_ON=1 went on after them.
running_summary() {
  { echo "e2e_kill_two_computers: ended from outside, $(where_now)"
    [ -s "$work/window-failures" ] && sed 's/^/  failed before: /' "$work/window-failures"
  } | e2e_summary --replace
}

# ---- the plans, drawn before anything runs
plans=()
if [ -n "$aims" ]; then
  IFS=, read -ra kinds <<<"$aims"
  for kind in "${kinds[@]}"; do
    case $kind in 1 | 2 | 3 | 4 | 4:kill | 4:kill-away | 4:quit-away | 4:switch | random) ;;
    *) echo "VERBLY_KILL_PLAN: no window \"$kind\" (1, 2, 3, 4, 4:kill, 4:kill-away, 4:quit-away, 4:switch or random)" >&2; exit 2 ;;
    esac
  done
  for ((i = 0; i < kills; i++)); do plans+=("${kinds[i % ${#kinds[@]}]}"); done
else
  per=$((kills * 5 / 50))
  for w in 1 2 3 4; do for ((i = 0; i < per; i++)); do plans+=("$w"); done; done
  while [ ${#plans[@]} -lt "$kills" ]; do plans+=(random); done
fi
for ((i = kills - 1; i > 0; i--)); do
  j=$((RANDOM % (i + 1)))
  t=${plans[i]} plans[i]=${plans[j]} plans[j]=$t
done
declare -A planned=() hits=() at_stake=() noted=() plan_way=() way_plans=() way_hits=() way_stake=()
account_deletions=0 deletions_open=0
# A plan "4:<way>" is a plan of window 4 that goes that way (plan_way, by the kill's number).
for ((i = 0; i < kills; i++)); do
  if [[ ${plans[i]} == *:* ]]; then plan_way[$((i + 1))]=${plans[i]#*:} plans[i]=${plans[i]%%:*}; fi
done
for p in "${plans[@]}"; do planned[$p]=$((${planned[$p]:-0} + 1)); done
window_name=([1]="A's upload accepted with its state folder away" [2]="an edit's state write"
             [3]="a deletion taken in from B" [4]="a sign-out, then the other account")

if [ -z "${DISPLAY:-}" ]; then
  source "$root/scripts/x11-session.sh"
  x11_start || exit 1
  own_x=1
fi

running_summary
echo "kill: seed $seed, $kills kills (aimed at window 1: ${planned[1]:-0}, 2: ${planned[2]:-0}, 3: ${planned[3]:-0}, 4: ${planned[4]:-0}; random: ${planned[random]:-0})"
start_all=$SECONDS
"$service_program" --reply-delay 300 --daily-limit 1000000 --other-review-code "$other_code" \
  --request-log "$work/requests.jsonl" >"$work/service.out" 2>"$work/service.log" &
echo $! >"$work/service.pid"
wait_for 10 "the local service" grep -q '^review-code=' "$work/service.out"
api=$(sed -n 's/^url=//p' "$work/service.out")
code=$(sed -n 's/^review-code=//p' "$work/service.out")
: >"$work/faults-told" && : >"$work/deleted" && : >"$work/edits" && : >"$work/owned" && : >"$work/account-deletions" && : >"$work/kills"

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
# The steps' times, for a run that is slower than it should be (work folder, timeline).
step() { echo "$(now_ms) kill $k: $*" >>"$work/timeline"; }
seconds() { printf '%d.%d s' $(($1 / 1000)) $(($1 % 1000 / 100)); }
# The inode of a file: a new one for every write, as each write puts a new file in place.
inode() { stat -L -c %i "$1" 2>/dev/null || echo none; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
active_is() { [ "$(xdo getactivewindow 2>/dev/null)" = "$1" ]; }
# The fingerprint the session keeps of a state file: BLAKE2b-256 of its bytes, in Base64.
fp() {
  /usr/bin/python3 -c 'import sys, hashlib, base64
print(base64.b64encode(hashlib.blake2b(open(sys.argv[1], "rb").read(), digest_size=32).digest()).decode())' "$1" 2>/dev/null
}
session_file="$work/A/data/VerblyMac/session.json"
session() { jq -r "$1" "$session_file" 2>/dev/null; }
signed_out_session() { [ "$(session 'has("account")')" = false ]; }
session_account_is() { [ "$(session '.account.email // ""')" = "$1" ]; }
# The state file the next start of A reads: the one in the link's folder, also while that is away.
disk_state() { local f; f=$(state_folder A); [ -d "$f.away" ] && f="$f.away"; echo "$f/state.json"; }
disk() { jq -r "$1" "$(disk_state)" 2>/dev/null; }
disk_without_contacts() { [ "$(disk '.bots | length')" = 0 ]; }
# A record of the session's "stateFiles" (the file in place, or the one about to take its name) names
# the state file on disk (see session_record_of).
session_names_disk_state() { session_record_of "$session_file" "$(fp "$(disk_state)")" >/dev/null; }
# The ids of a state on standard input, less the contacts deleted on purpose and their messages.
ids_kept() {
  jq -r --rawfile del "$work/deleted" '
    ($del | split("\n") | map(split(" ")[0] | select(. != ""))) as $d
    | (.messages[]? | select(.botId as $b | $d | index([$b]) | not) | "message " + .id),
      (.bots[]? | select(.id as $i | $d | index([$i]) | not) | "contact " + .id)' | sort -u
}
# An upload of ACCOUNT accepted after line N of the request log (that holds TEXT).
accepted_upload_by_since() { # accepted_upload_by_since ACCOUNT N [TEXT]
  requests_since "$2" | jq -e -n --arg a "$1" --arg t "${3:-}" \
    '[inputs | select(.method == "PUT" and .path == "/v1/state" and .status == 200 and .account == $a
                      and (.body | tostring | contains($t)))] | length > 0' >/dev/null
}
# An upload accepted after line N holds a message of the contact from its assistant (the reply).
upload_with_reply_since() { # upload_with_reply_since N CONTACT
  requests_since "$1" | jq -e -n --arg c "$2" '[inputs | select(.method == "PUT" and .path == "/v1/state" and .status == 200)
      | .body.state | select(any(.bots[]?; .id == $c) and any(.messages[]?; .botId == $c and .role == "ASSISTANT"))] | length > 0' >/dev/null
}
upload_without_since() { # upload_without_since N CONTACT
  requests_since "$1" | jq -e -n --arg c "$2" '[inputs | select(.method == "PUT" and .path == "/v1/state" and .status == 200)
      | .body.state | select(all(.bots[]?; .id != $c))] | length > 0' >/dev/null
}
# B asleep and awake again (SIGSTOP, SIGCONT).
b_sleeps() { kill -STOP "$(pid_of B)" 2>/dev/null; b_asleep=1; }
b_wakes() { kill -CONT "$(pid_of B)" 2>/dev/null; b_asleep=0; }
# B wakes and catches up (it comes forward, which synchronises it, and goes back), so that what it
# does next builds on the service's newest state.
b_wakes_up_to_date() {
  b_wakes
  local try
  b_stamp=$(service_stamp_for "$code") || fail "the service's stamp could not be read"
  for try in 1 2 3; do
    b_forward
    wait_for_quietly 15 b_caught_up && break
    xdo windowminimize "$b_window"
    sleep 0.6
  done
  b_caught_up || fail "B did not take in the service's state after it woke"
  wait_for 40 "B's synchronisation after it woke" quiet_for_ms 2000
  xdo windowminimize "$b_window"
}
b_caught_up() { [ "$(jq -r '.syncedAt // 0' "$(session_file B)" 2>/dev/null)" -ge "$b_stamp" ]; }
b_asleep=0
# No request for MS milliseconds.
quiet_for_ms() {
  local n end; n=$(request_lines) end=$(($(now_ms) + $1))
  while [ "$(now_ms)" -lt $end ]; do [ "$(request_lines)" = "$n" ] || return 1; sleep 0.1; done
}
# The account's state stamp on the service now, asked with a session of its own.
service_stamp_for() { # service_stamp_for CODE
  local token
  token=$(curl -sf -X POST -H 'Content-Type: application/json' \
            -d "$(jq -cn --arg c "$1" '{reviewCode: $c}')" "$api/v1/session" | jq -r .sessionToken) || return 1
  curl -sf -H "Authorization: Bearer $token" "$api/v1/state?since=0" | jq -r '.updatedAt // 0'
}
# The account's state as the service holds it now, asked with a session of its own.
service_state_for() { # service_state_for CODE
  local token
  token=$(curl -sf -X POST -H 'Content-Type: application/json' \
            -d "$(jq -cn --arg c "$1" '{reviewCode: $c}')" "$api/v1/session" | jq -r .sessionToken) || return 1
  curl -sf -H "Authorization: Bearer $token" "$api/v1/state?since=0" | jq -c '.state // {}'
}

# Operates a computer's program through AT-SPI (atspi-act.py). Qt registers a program on its
# session's accessibility bus or on the one named on the display's root window (the bus started
# last, of either computer, or of an earlier test on the display): each computer's bus is started
# before its program's first start, and the bus that answered last is tried first.
a11y_bus_up() { # a11y_bus_up NAME
  computer_up "$1"
  verbly_env "$1" dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
    org.a11y.Bus.GetAddress >/dev/null 2>&1 || fail "the accessibility bus of $1 did not start"
}
declare -A act_bus=()
act() { # act NAME atspi-act.py-ARGUMENTS...
  local who=$1; shift
  local first=${act_bus[$who]:-$who} second=A bus rc
  [ "$first" = A ] && second=B
  for bus in "$first" "$second"; do
    [ -f "$work/$bus/bus.address" ] || continue
    verbly_env "$bus" timeout 10 /usr/bin/python3 "$here/atspi-act.py" "$(pid_of "$who")" "$@" 2>>"$work/act.log"
    rc=$?
    [ $rc = 1 ] && continue
    act_bus[$who]=$bus
    return $rc
  done
  return 1
}

# Qt's warning of a QApplication made outside the main() thread, once per start that printed it.
qt_thread_check() {
  local f n c
  for c in A B; do
    for f in "$work/$c"/verbly-*.log; do
      [ -f "$f" ] || continue
      grep -q -F "QApplication was not created in the main() thread" "$f" || continue
      grep -q -F -x "$f" "$work/qt-thread.seen" 2>/dev/null && continue
      echo "$f" >>"$work/qt-thread.seen"
      n=${f##*/verbly-} n=${n%.log}
      echo "start $n of $c ($f)" >>"$work/qt-thread"
      echo "kill: start $n of $c printed Qt's warning: QApplication was not created in the main() thread" >&2
    done
  done
}

# Kills A (SIGKILL) when kill-watch.py sees what it waits for; with real-time priority when the
# system allows it, so that the kill follows the write by a fraction of a millisecond.
rt=()
chrt -f 50 true 2>/dev/null && rt=(chrt -f 50)
watches=0
watch_start() { # watch_start DELAY_MS TIMEOUT_MS WHAT ARGS...
  watches=$((watches + 1))
  w_report="$work/watch-$watches"
  KILL_WATCH_KEEP=$session_file "${rt[@]}" /usr/bin/python3 "$here/kill-watch.py" "$(pid_of A)" "$1" "$2" "$w_report" \
    "${@:3}" 2>>"$work/watch.log" &
  w_pid=$!
  wait_for 10 "the kill watch" grep -q '^ready' "$w_report"
}
watch_end() {
  wait "$w_pid"
  w_fired=$(sed -n 's/^fired //p' "$w_report") w_killed=$(sed -n 's/^killed //p' "$w_report")
  w_line=$(sed -n 's/^line //p' "$w_report") w_later=$(sed -n 's/^later //p' "$w_report")
  w_missed=$(grep -x -E 'timeout|ended' "$w_report")
}
# A is dead: killed now unless the watch killed it; noted with the request log's length.
a_gone() {
  kill -KILL "$(pid_of A)" 2>/dev/null
  for _ in $(seq 500); do [ -f "$work/A/verbly.rc" ] && break; sleep 0.02; done
  [ -f "$work/A/verbly.rc" ] || fail "A did not end after the kill"
  echo "$k $(request_lines)" >>"$work/kills"
  step "A killed"
}

a_start() {
  state_accept A
  a_mark=$(request_lines)
  verbly_start A
  a_t0=$(now_ms)
  step "A started"
  wait_for 60 "A's window" window_shown A
  step "A's window"
  # (xwininfo without an id would wait for a click.)
  a_window=""
  for _ in $(seq 100); do a_window=$(main_window A) && [ -n "$a_window" ] && break; sleep 0.1; done
  [ -n "$a_window" ] || fail "A's window showed and went"
  read -r ax ay _ _ < <(geometry "$a_window")
  qt_thread_check
}
# A's start-up synchronisation (the account check, a download, an upload if it holds more) is over.
a_settled() {
  wait_for 40 "A's start-up download" state_downloaded_since "$a_mark"
  wait_for 40 "A's synchronisation to settle" quiet_for_ms 1000
  step "A settled"
}
a_activate() {
  active_is "$a_window" || xdo windowactivate "$a_window"
  wait_for 5 "A's window to be active" active_is "$a_window"
}
# Minimised and brought forward: away long enough to count as away (300 ms), it synchronises.
a_bounce() {
  xdo windowminimize "$a_window"
  sleep 0.6
  xdo windowactivate "$a_window"
}
a_send() { # a_send TEXT: to the chat at the top of the list
  a_activate
  xdo mousemove $((ax + first_chat_x)) $((ay + first_chat_y)) click 1
  xdo mousemove $((ax + composer_x)) $((ay + composer_y)) click 1
  send_message A "$1"
}
open_settings() { # open_settings NAME
  act "$1" do "push button" "Settings (Ctrl+,)" Press || fail "$1's Settings button did not take Press"
  wait_for 10 "$1's settings" act "$1" shows "push button" "Done"
}
sign_in_with() { # sign_in_with CODE: on A's sign-in screen
  a_activate
  act A do "push button" "Reviewer access" Press || fail "Reviewer access did not take Press"
  wait_for 10 "the code sheet" act A shows "push button" "Sign in"
  act A focus text "Access code from the store console" || fail "the code field took no focus"
  type_text "$1"
  keys Return
}
sign_out_a() { # Settings, "Sign out", and the question's "Sign out" (its default button, Return)
  a_activate
  open_settings A
  act A do "push button" "Sign out" Press || fail "Sign out did not take Press"
  wait_for 10 "the sign-out question" act A shows dialog "Sign out?"
}
quit() { # quit NAME WINDOW: Ctrl+Q, pressed once more if the first one is not seen to end it
  local try
  step "$1 quits"
  for try in 1 2; do
    xdo windowactivate "$2"
    wait_for 5 "$1's window to be active" active_is "$2"
    keys ctrl+q
    for _ in $(seq 150); do [ -f "$work/$1/verbly.rc" ] && break; sleep 0.1; done
    [ -f "$work/$1/verbly.rc" ] && break
    echo "kill: note: Ctrl+Q did not end $1 within 15 s (active window $(xdo getactivewindow), $1's $2)" >&2
    import -window root "$E2E_SHOTS/e2e-kill-two-computers-quit-$1.png" 2>/dev/null || true
  done
  verbly_ended_cleanly "$1" 30
  step "$1 ended"
}
# A window's check that failed: the run ends here, or with VERBLY_KILL_GO_ON=1 it is noted and
# the run goes on (and fails at the end), so that one run shows every window.
window_fail() {
  [ "${VERBLY_KILL_GO_ON:-0}" = 1 ] || fail "$@"
  echo "kill: FAILED (going on): $*" >&2
  echo "kill $k: $*" >>"$work/window-failures"
}
# The request log's invariants so far (kill-check.py log).
check_log() {
  local faults
  faults=$(/usr/bin/python3 "$here/kill-check.py" log "$work" "$first_account")
  [ -z "$faults" ] && return 0
  # Each fault once.
  faults=$(grep -v -x -F -f "$work/faults-told" <<<"$faults")
  [ -z "$faults" ] && return 0
  echo "$faults" >>"$work/faults-told"
  { echo "uploads that the service accepted:"; sed 's/^/  /' <<<"$faults"; } | detail
  window_fail "${1:-the request log shows uploads that lost, brought back or undid what they must not}"
}

# ---- A signs in and sets up as a person does; B signs in to the same account.
a11y_bus_up A
verbly_start A
wait_for 60 "A's window" window_shown A
wait_for 20 "the sign-in screen" can_click A "push button" "Reviewer access"
shown A | awk -F'\t' '$1 == "push button" && $2 == "Reviewer access" {print $2 "\t" $3}' >"$work/sign-in-buttons"
click_on A "push button" "Reviewer access"
wait_for 10 "the code sheet" can_click A "push button" "Sign in"
type_text "$code"
keys Return
wait_for 20 "onboarding" can_click A "push button" "Start chatting"
click_on A text "Your name"
type_text "Ana Reviewer"
click_on A text "Languages to practice"
type_text "Spanish, Japanese"
keys Return
wait_for 20 "A's main view" signed_in_and_set_up A
# Where the composer is in the window, for B's keyboard plans and for A's later starts.
wait_for 10 "the composer" shows A "Type a message to "
read -r wx wy _ _ < <(geometry "$(main_window A)")
IFS=, read -r cx cy cw ch < <(shown A | awk -F'\t' '$1 == "text" {b = $3} END{print b}')
composer_x=$((cx + cw / 2 - wx)) composer_y=$((cy + ch / 2 - wy))
# And the first row of the chat list: a message goes to the chat at the top, so that one whose
# contact went meanwhile does not leave the composer out of sight.
IFS=, read -r cx cy cw ch < <(shown A | awk -F'\t' '$1 == "list item" {print $3; exit}')
first_chat_x=$((cx + cw / 2 - wx)) first_chat_y=$((cy + ch / 2 - wy))
wait_for 20 "the upload of A's set-up" accepted_upload_since 0 '"setupCompleted":true'
a11y_bus_up B
verbly_start B
wait_for 60 "B's window" window_shown B
wait_for 10 "B's window to be active" window_active B
click_sign_in_button "Reviewer access"
sleep 1 # the code sheet opens with the focus in its field
type_text "$code"
keys Return
wait_for 30 "B's account state" signed_in_and_set_up B
# B's window stays where it is while B runs.
b_window=$(main_window B)
read -r bx by _ _ < <(geometry "$b_window")
# B waits minimised, as a computer not in use does: it comes forward (and synchronises) only
# when it is used, not whenever A's window goes.
xdo windowminimize "$b_window"
# A's state file goes into a folder beside its support folder, behind a link.
xdo windowactivate "$(main_window A)"
wait_for 5 "A's window to be active" window_active A
keys ctrl+q
verbly_ended_cleanly A 30
state_link A
qt_thread_check
echo "kill: both computers signed in ($((SECONDS - start_all)) s)"

# ---- B's doings, through its keyboard and AT-SPI.
b_forward() {
  xdo windowactivate "$b_window"
  wait_for 5 "B's window to be active" active_is "$b_window"
  sleep 0.2 # a window that was minimised takes its keyboard focus back as it maps
}
b_acts() { # b_acts contact|message minimise-after(0|1)
  local try
  for try in 1 2 3; do
    b_forward
    if [ "$1" = contact ]; then
      keys ctrl+n
      holds_for 3 sh -c "! xdotool search --onlyvisible --pid $(pid_of B) --name '^New contact\$' | grep -q ." && continue
      sleep 0.3 # the sheet gives its name field the focus as it opens
      type_text "Contact $k"
      keys ctrl+s
      holds_for 3 sh -c "! jq -e '.bots[] | select(.displayName == \"Contact $k\")' '$(state_file B)' >/dev/null" || break
      keys Escape
    else
      xdo mousemove $((bx + first_chat_x)) $((by + first_chat_y)) click 1
      xdo mousemove $((bx + composer_x)) $((by + composer_y)) click 1
      send_message B "B says $k"
      holds_for 2 sh -c "! jq -e '.messages[] | select(.text == \"B says $k\")' '$(state_file B)' >/dev/null" || break
      keys ctrl+a BackSpace
    fi
  done
  [ "$1" = contact ] && { has_contact_named B "Contact $k" || fail "B did not make its contact"; }
  [ "$1" = message ] && { has_message B USER "B says $k" || fail "B did not send its message"; }
  [ "$2" = 1 ] && xdo windowminimize "$b_window"
}
b_make_contact() { # b_make_contact NAME MESSAGE: a new contact, and a message to it
  b_forward
  act B do "push button" "New contact (Ctrl+N)" Press || fail "B's New contact button did not take Press"
  wait_for 10 "B's contact sheet" act B shows label "New contact"
  act B focus text "Name" || fail "B's contact name field took no focus"
  type_text "$1"
  wait_for 5 "the name in B's contact sheet" act B reads "$1"
  keys ctrl+s
  wait_for 10 "B's new contact" has_contact_named B "$1"
  wait_for 10 "the new contact's composer" act B shows text "Type a message to $1"
  act B focus text "Type a message to $1" || fail "B's composer took no focus"
  send_message B "$2"
  wait_for 10 "B's message" has_message B USER "$2"
  xdo windowminimize "$b_window"
}
b_delete_contact() { # b_delete_contact ID NAME: in its editor, "Delete contact", and "Delete"; B stays forward
  b_forward
  open_settings B
  act B do "push button" "$2" Press || fail "B's row of \"$2\" did not take Press"
  wait_for 10 "B's contact editor" act B shows label "Edit contact"
  act B do "push button" "Delete contact" Press || fail "B's Delete contact did not take Press"
  wait_for 10 "B's question" act B shows dialog "Delete $2?"
  act B do "push button" "Delete" Press || fail "B's Delete did not take Press"
  wait_for 10 "the contact gone from B" sh -c "! jq -e --arg c '$1' '.bots[] | select(.id == \$c)' '$(state_file B)' >/dev/null"
}

# The contacts that the deletion plans (window 3) delete: made on B, each with a message and its
# reply, before the kills, so that each plan finds one on both computers and on the service.
victims=()
if [ "${planned[3]:-0}" -gt 0 ]; then
  mark=$(request_lines)
  for ((i = 1; i <= planned[3]; i++)); do
    b_make_contact "Doomed $i" "B writes to Doomed $i"
    victims+=("$(contact_named B "Doomed $i")")
  done
  for v in "${victims[@]}"; do wait_for 40 "B's upload of the contacts to delete" upload_with_reply_since "$mark" "$v"; done
  echo "kill: B made ${#victims[@]} contacts to delete ($((SECONDS - start_all)) s)"
fi

# ---- the random plans
# Each run of A follows a plan, all of it drawn before A starts (so that a seed plans the same):
# times are in ms from A's start, or from the moment its window shows (S).
#   send     at S + 300: a message to the chat at the top of the list (its contact replies)
#   bounce   at S + 600 .. 3600: minimised and brought forward again, which synchronises it
#   refuse   at 300 .. 3500: the state file's folder goes; sometimes it comes back later
#   B        at S + 500 .. 6500: B comes forward and makes a contact or sends a message
#   kill     after a time (200 .. 9000), or just after A's n-th session or state file write, or
#            0-300 ms after the request log shows the accepted upload of A's message; a kill
#            waiting for something that does not come comes at 8 s
plan_random() {
  phase="a random plan"
  send=$((RANDOM % 100 < 70))
  bounce_at=-1
  [ $((RANDOM % 100)) -lt 50 ] && bounce_at=$((600 + RANDOM % 3000))
  refuse_at=-1 accept_at=-1
  if [ $((RANDOM % 100)) -lt 40 ]; then
    refuse_at=$((300 + RANDOM % 3200))
    [ $((RANDOM % 100)) -lt 25 ] && accept_at=$((refuse_at + 500 + RANDOM % 4000))
  fi
  r=$((RANDOM % 10))
  b_plan=none
  [ $r -lt 2 ] && b_plan=contact
  [ $r -ge 2 ] && [ $r -lt 4 ] && b_plan=message
  b_at=$((500 + RANDOM % 6000))
  b_away=$((RANDOM % 100 < 70))
  r=$((RANDOM % 20))
  kill_on=time kill_after=$((200 + RANDOM % 8800)) kill_nth=1
  if [ $r -ge 7 ] && [ $r -lt 12 ]; then
    kill_on=session kill_nth=$((1 + RANDOM % 4)) kill_after=$((RANDOM % 200))
  elif [ $r -ge 12 ] && [ $r -lt 15 ]; then
    kill_on=state kill_nth=$((1 + RANDOM % 2)) kill_after=$((RANDOM % 50))
  elif [ $r -ge 15 ]; then
    kill_on=upload kill_after=$((RANDOM % 300))
    [ $send = 1 ] || kill_on=session
  fi
  # A triggered kill that finds no such write comes at the latest after 8 s.
  deadline=8000 triggered=""
  [ $kill_on = time ] && deadline=$kill_after

  state_accept A
  session_inode=$(inode "$session_file") state_inode=$(inode "$(state_file A)")
  session_writes=0 state_writes=0 log_offset=$(size_of "$work/requests.jsonl")
  sent=0 bounced=0 b_done=0 refused_from=-1 refused_to=-1 shown_at=-1
  verbly_start A
  t0=$(now_ms)
  while :; do
    t=$(($(now_ms) - t0))
    if [ -f "$work/A/verbly.rc" ]; then
      sanitizer_clean A
      fail "A ended by itself with status $(cat "$work/A/verbly.rc")"
    fi
    n=$(inode "$session_file")
    [ "$n" != "$session_inode" ] && session_inode=$n session_writes=$((session_writes + 1))
    n=$(inode "$(state_file A)")
    [ "$n" != "$state_inode" ] && [ "$n" != none ] && state_inode=$n && state_writes=$((state_writes + 1))
    if [ -z "$triggered" ]; then
      case $kill_on in
      session) [ $session_writes -ge $kill_nth ] && triggered="$kill_after ms after session write $kill_nth" ;;
      state) [ $state_writes -ge $kill_nth ] && triggered="$kill_after ms after state write $kill_nth" ;;
      upload)
        [ $sent = 1 ] && tail -c +$((log_offset + 1)) "$work/requests.jsonl" | grep -F '"method":"PUT"' |
          grep -F '"status":200' | grep -q -F "\"A says $k\"" &&
          triggered="$kill_after ms after the service accepted the upload of A's message"
        ;;
      esac
      [ -n "$triggered" ] && deadline=$((t + kill_after))
    fi
    [ $t -ge $deadline ] && break
    if [ $refuse_at -ge 0 ] && [ $refused_from -lt 0 ] && [ $t -ge $refuse_at ]; then
      state_refuse A
      refused_from=$t
    fi
    if [ $accept_at -ge 0 ] && [ $refused_from -ge 0 ] && [ $refused_to -lt 0 ] && [ $t -ge $accept_at ]; then
      state_accept A
      refused_to=$t
    fi
    if [ $shown_at -lt 0 ]; then
      a_window=$(main_window A)
      [ -n "$a_window" ] && shown_at=$t && read -r ax ay _ _ < <(geometry "$a_window")
    fi
    if [ $shown_at -ge 0 ]; then
      if [ $send = 1 ] && [ $sent = 0 ] && [ $t -ge $((shown_at + 300)) ]; then
        active_is "$a_window" || xdo windowactivate "$a_window"
        xdo mousemove $((ax + first_chat_x)) $((ay + first_chat_y)) click 1
        xdo mousemove $((ax + composer_x)) $((ay + composer_y)) click 1
        send_message A "A says $k"
        sent=1
      fi
      if [ $bounce_at -ge 0 ] && [ $bounced = 0 ] && [ $t -ge $((shown_at + bounce_at)) ]; then
        xdo windowminimize "$a_window"
        xdo windowactivate "$a_window"
        bounced=1
      fi
      if [ $b_plan != none ] && [ $b_done = 0 ] && [ $t -ge $((shown_at + b_at)) ]; then
        b_acts "$b_plan" "$b_away"
        b_done=1
      fi
    fi
    sleep 0.02
  done
  a_gone
  state_accept A
  line="kill $k/$kills at $(seconds $t) (${triggered:-timed})"
  [ $refused_from -ge 0 ] && line+="; folder away from $(seconds $refused_from)"
  [ $refused_to -ge 0 ] && line+=" to $(seconds $refused_to)"
  [ $shown_at -ge 0 ] && line+="; window at $(seconds $shown_at)"
  [ $sent = 1 ] && line+="; A sent"
  [ $bounced = 1 ] && line+="; A brought forward"
  [ $b_done = 1 ] && line+="; B: $b_plan$([ $b_away = 1 ] && echo ", minimised")"
  echo "$line"
}

# ---- the plans aimed at a window
# Each one ends with A started again, its synchronisation settled, the window's own check, the
# request log's invariants, and a quit.
# A kill that came in the window; at stake (1) when the state file on disk then held what the
# window can lose (only those count towards the floor), noted (1) for the window's own count.
hit() { # hit WINDOW AT-STAKE(0|1) [NOTED(0|1)]
  hits[$1]=$((${hits[$1]:-0} + 1))
  [ "$2" = 1 ] && at_stake[$1]=$((${at_stake[$1]:-0} + 1))
  [ "${3:-0}" = 1 ] && noted[$1]=$((${noted[$1]:-0} + 1))
  return 0
}
# A hit of window 4, counted by its way (how) too.
hit_4() { # hit_4 AT-STAKE(0|1)
  hit 4 "$1" "$1"
  way_hits[$how]=$((${way_hits[$how]:-0} + 1))
  [ "$1" = 1 ] && way_stake[$how]=$((${way_stake[$how]:-0} + 1))
  return 0
}
yes_no() { [ "$1" = 1 ] && echo yes || echo no; }
after_kill() { echo "$(($1 - a_t0)) ms after A's start"; }

plan_upload_away() { # window 1
  phase="window 1, ${window_name[1]}"
  local text="A says $k" delay=$((RANDOM % 300)) held="" moved=0 vouched=0 is_hit=0 lacking="" stake=0
  a_start
  a_settled
  state_refuse A
  watch_start "$delay" 30000 upload "$work/requests.jsonl" "$(request_lines)" "$text"
  a_send "$text"
  watch_end
  a_gone
  if [ -n "$w_line" ] && state_refused A; then
    is_hit=1
    # The marks moved on to the upload before the kill; the session vouched for the older file.
    [ "$(jq -r .syncedAt "$w_report.kept" 2>/dev/null)" != "$(session .syncedAt)" ] && moved=1
    session_names_disk_state && vouched=1
    held=$(sed -n "${w_line}p" "$work/requests.jsonl" | jq -c '.body.state' | ids_kept)
    # At stake: what the upload carried that only the service held, the state file on disk lacking it.
    lacking=$(comm -23 <(echo "$held") <(disk . | ids_kept))
    [ -n "$lacking" ] && stake=1
    hit 1 $stake "$moved"
  fi
  echo "kill $k/$kills [window 1] $(after_kill "$w_killed"), $((w_killed - w_fired)) ms after the service accepted A's upload of \"$text\" (request ${w_line:-none}) with the folder away: hit $(yes_no $is_hit); the state file on disk lacked $(grep -c . <<<"$lacking") ids of the upload: $(yes_no $stake); the session held the upload's marks: $(yes_no $moved); a record of the session named the older state file on disk: $(yes_no $vouched)"
  [ $is_hit = 1 ] || { echo "kill: note: window 1 missed at kill $k (the watch: ${w_missed:-no upload})" >&2; state_accept A; return; }
  state_accept A
  phase="window 1, the start after kill $k"
  a_start
  a_settled
  local now lost where
  for where in service A; do
    if [ $where = service ]; then now=$(service_state_for "$code" | ids_kept) || fail "the service's state could not be read"
    else now=$(state A . | ids_kept); fi
    lost=$(comm -23 <(echo "$held") <(echo "$now"))
    [ -z "$lost" ] && continue
    { echo "after the restart, the ids of A's upload before kill $k (request $w_line) that $where lacks:"
      sed 's/^/  /' <<<"$lost"; } | detail
    check_log "window 1: after kill $k (upload accepted, folder away, session named the older file: $(yes_no $vouched)) A's restart lost what its accepted upload held"
    window_fail "window 1: after kill $k (upload accepted, folder away, session named the older file: $(yes_no $vouched)) $where lost $(wc -l <<<"$lost") ids of the upload accepted before the kill"
  done
  check_log
  quit A "$a_window"
}

plan_edit() { # window 2
  phase="window 2, ${window_name[2]}"
  # B sleeps (a computer that is off) until A's edit is on the service: a merge takes the service's
  # contacts and profile over a local edit not uploaded yet, so an upload of B's in between (its
  # periodic refresh) would undo A's edit by the synchronisation's own rules, kill or no kill.
  b_sleeps
  local r=$((RANDOM % 4)) pick=$RANDOM delay=0 kind=rename id="" name="" new="" holds=0 named=0 is_hit=0 what
  local on_service_at_kill=0 stake=0
  [ $((RANDOM % 4)) = 0 ] && delay=$((1 + RANDOM % 30))
  [ $r = 2 ] && kind=profile
  [ $r = 3 ] && kind=delete
  a_start
  a_settled
  # A contact whose name no other contact has (the settings list it by its name).
  local rows=()
  mapfile -t rows < <(state A '.bots as $b | $b[] | select(.displayName as $n | [$b[] | select(.displayName == $n)] | length == 1)
                               | "\(.id)\t\(.displayName)"')
  if [ $kind = delete ]; then
    # Not one of the contacts kept for the deletion plans.
    [ ${#victims[@]} -gt 0 ] && mapfile -t rows < <(printf '%s\n' "${rows[@]}" | grep -v -F -f <(printf '%s\n' "${victims[@]}"))
    [ "$(state A '.bots | length')" -lt 3 ] && kind=rename
  fi
  [ $kind = delete ] && [ ${#rows[@]} -eq 0 ] && kind=rename
  [ $kind = rename ] && mapfile -t rows < <(state A '.bots as $b | $b[] | select(.displayName as $n | [$b[] | select(.displayName == $n)] | length == 1)
                               | "\(.id)\t\(.displayName)"')
  [ ${#rows[@]} -eq 0 ] && kind=profile
  if [ $kind != profile ]; then
    id=${rows[pick % ${#rows[@]}]%%$'\t'*} name=${rows[pick % ${#rows[@]}]#*$'\t'}
  fi
  a_activate
  open_settings A
  local mark; mark=$(request_lines)
  case $kind in
  rename)
    new="Renamed $k" what="contact \"$name\" renamed \"$new\""
    act A do "push button" "$name" Press || fail "the row of \"$name\" did not take Press"
    wait_for 10 "the contact editor" act A shows label "Edit contact"
    act A focus text "Name" || fail "the contact's name field took no focus"
    keys ctrl+a
    type_text "$new"
    wait_for 5 "the new name in the editor" act A reads "$new"
    watch_start "$delay" 15000 write "$(state_folder A)" state.json
    keys ctrl+s
    ;;
  profile)
    new="Profile $k" what="profile name \"$new\""
    act A focus text "Name" || fail "the profile's name field took no focus"
    keys ctrl+a
    type_text "$new"
    wait_for 5 "the new name in Settings" act A reads "$new"
    watch_start "$delay" 15000 write "$(state_folder A)" state.json
    act A do "push button" "Done" Press || fail "Done did not take Press"
    ;;
  delete)
    what="contact \"$name\" deleted"
    act A do "push button" "$name" Press || fail "the row of \"$name\" did not take Press"
    wait_for 10 "the contact editor" act A shows label "Edit contact"
    act A do "push button" "Delete contact" Press || fail "Delete contact did not take Press"
    wait_for 10 "the question" act A shows dialog "Delete $name?"
    watch_start "$delay" 15000 write "$(state_folder A)" state.json
    act A do "push button" "Delete" Press || fail "Delete did not take Press"
    ;;
  esac
  watch_end
  a_gone
  case $kind in
  rename) [ "$(disk "[.bots[] | select(.id == \"$id\") | .displayName] | first // \"\"")" = "$new" ] && holds=1 ;;
  profile) [ "$(disk '.profile.displayName')" = "$new" ] && holds=1 ;;
  delete) [ "$(disk "[.bots[] | select(.id == \"$id\")] | length")" = 0 ] && holds=1 ;;
  esac
  session_names_disk_state && named=1
  if [ $holds = 1 ]; then
    # The edit reached the disk: it must hold from now on.
    case $kind in
    rename) echo "contact $id $mark $k $new" >>"$work/edits" ;;
    profile) echo "profile $first_account $mark $k $new" >>"$work/edits" ;;
    delete) echo "$id $mark $k" >>"$work/deleted" ;;
    esac
    # What the service held at the kill (A is gone and B asleep: it holds the same now). At stake:
    # an edit that only the state file on disk held.
    local now_held
    now_held=$(service_state_for "$code") || fail "the service's state could not be read"
    case $kind in
    rename) [ "$(jq -r --arg c "$id" '[.bots[]? | select(.id == $c) | .displayName] | first // ""' <<<"$now_held")" = "$new" ] && on_service_at_kill=1 ;;
    profile) [ "$(jq -r '.profile.displayName // ""' <<<"$now_held")" = "$new" ] && on_service_at_kill=1 ;;
    delete) [ "$(jq -r --arg c "$id" '[.bots[]? | select(.id == $c)] | length' <<<"$now_held")" = 0 ] && on_service_at_kill=1 ;;
    esac
    stake=$((1 - on_service_at_kill))
    if [ -n "$w_fired" ] && [ "${w_later:-0}" = 0 ]; then is_hit=1; hit 2 $stake $((1 - named)); fi
  fi
  echo "kill $k/$kills [window 2] $(after_kill "${w_killed:-$(now_ms)}"), $([ -n "$w_fired" ] && echo "$((w_killed - w_fired)) ms after the first state write after the $kind" || echo "no state write after the $kind"): the file on disk holds the $what: $(yes_no $holds); later writes: ${w_later:-0}; hit $(yes_no $is_hit); the service held the edit already: $(yes_no $on_service_at_kill); a record of session.json's stateFiles named that file: $(yes_no $named)"
  [ $holds = 1 ] || { echo "kill: note: window 2 missed at kill $k (the watch: ${w_missed:-fired})" >&2; b_wakes_up_to_date; return; }
  phase="window 2, the start after kill $k"
  a_start
  a_settled
  local held on_a on_s
  held=$(service_state_for "$code") || fail "the service's state could not be read"
  case $kind in
  rename)
    on_a=$(state A "[.bots[] | select(.id == \"$id\") | .displayName] | first // \"(no such contact)\"")
    on_s=$(jq -r "[.bots[] | select(.id == \"$id\") | .displayName] | first // \"(no such contact)\"" <<<"$held")
    [ "$on_a" = "$new" ] || window_fail "window 2: the rename of \"$name\" to \"$new\" is gone on A after the restart: A's state file names contact $id \"$on_a\" (the state file held the rename at kill $k; session.json named that file: $(yes_no $named))"
    [ "$on_s" = "$new" ] || window_fail "window 2: the rename of \"$name\" to \"$new\" did not reach the service after the restart: it names contact $id \"$on_s\" (session.json named the file at kill $k: $(yes_no $named))"
    ;;
  profile)
    on_a=$(state A '.profile.displayName') on_s=$(jq -r '.profile.displayName' <<<"$held")
    [ "$on_a" = "$new" ] || window_fail "window 2: the profile name \"$new\" is gone on A after the restart: A's state file says \"$on_a\" (the state file held it at kill $k; session.json named that file: $(yes_no $named))"
    [ "$on_s" = "$new" ] || window_fail "window 2: the profile name \"$new\" did not reach the service after the restart: it says \"$on_s\" (session.json named the file at kill $k: $(yes_no $named))"
    ;;
  delete)
    on_a=$(state A "[.bots[] | select(.id == \"$id\")] | length")
    on_s=$(jq -r "[.bots[] | select(.id == \"$id\")] | length" <<<"$held")
    local msgs_a msgs_s
    msgs_a=$(state A "[.messages[] | select(.botId == \"$id\")] | length")
    msgs_s=$(jq -r "[.messages[]? | select(.botId == \"$id\")] | length" <<<"$held")
    [ "$on_a" = 0 ] && [ "$msgs_a" = 0 ] || window_fail "window 2: the contact \"$name\" ($id) that A deleted is back on A after the restart, with $msgs_a messages (the state file lacked it at kill $k; session.json named that file: $(yes_no $named))"
    [ "$on_s" = 0 ] && [ "$msgs_s" = 0 ] || window_fail "window 2: the contact \"$name\" ($id) that A deleted is on the service after the restart, with $msgs_s messages (session.json named the file at kill $k: $(yes_no $named))"
    ;;
  esac
  check_log
  quit A "$a_window"
  b_wakes_up_to_date
}

plan_deletion_from_b() { # window 3
  phase="window 3, ${window_name[3]}"
  local victim text="B writes to Doomed $k" away=$((RANDOM % 10 < 9)) delay=0 vid="" mark is_hit=0 open=0
  [ $away = 1 ] && delay=$((RANDOM % 300))
  # One of the contacts made for it, or, when none is left, a new one.
  while [ ${#victims[@]} -gt 0 ]; do
    vid=${victims[0]} victims=("${victims[@]:1}")
    has_contact B "$vid" && break
    vid=""
  done
  if [ -z "$vid" ]; then
    victim="Doomed $k" mark=$(request_lines)
    b_make_contact "$victim" "$text"
    vid=$(contact_named B "$victim")
    step "B made $victim"
    wait_for 30 "B's upload of \"$victim\" with its reply" upload_with_reply_since "$mark" "$vid"
    step "B uploaded $victim"
  fi
  victim=$(state B "[.bots[] | select(.id == \"$vid\") | .displayName] | first")
  # A starts after B's upload and takes the contact in, so that A has nothing of its own left to
  # upload when B deletes it: an upload of A in between would meet B's with a conflict, and B's
  # merge would take the service's contacts, the deleted one among them, back.
  a_start
  a_settled
  a_knows() { [ "$(session "[.syncedContactIds[]? | select(. == \"$vid\")] | length")" = 1 ] && has_contact A "$vid"; }
  if ! a_knows; then
    a_activate
    a_bounce
    wait_for 20 "A to take in \"$victim\"" a_knows
    wait_for 40 "A's upload after taking it in" quiet_for_ms 6000
  fi
  # B deletes it and stays forward until its upload is in; A waits minimised meanwhile (a sheet of
  # B that closes could give the focus to A's window, which would synchronise as it comes and
  # upload first) and comes forward only then.
  xdo windowminimize "$a_window"
  mark=$(request_lines)
  local synced_before; synced_before=$(session '.syncedAt')
  b_delete_contact "$vid" "$victim"
  echo "$vid $mark $k" >>"$work/deleted"
  step "B deleted $victim"
  b_upload_or_back() { upload_without_since "$mark" "$vid" || has_contact B "$vid"; }
  wait_for 30 "B's upload without \"$victim\"" b_upload_or_back
  step "B uploaded the deletion"
  if ! upload_without_since "$mark" "$vid"; then
    sed -i "/^$vid /d" "$work/deleted"
    a_gone
    xdo windowminimize "$b_window"
    echo "kill $k/$kills [window 3]: B's upload of the deletion of \"$victim\" met another upload first, and B took the contact back from the service (the merge takes the service's contacts): no hit"
    state_accept A
    return
  fi
  [ $away = 1 ] && state_refuse A
  # The marks move on only as A takes B's upload in (A has nothing of its own to send). While the
  # state file lags behind them, the session keeps the contact ids of the earlier marks too, the
  # deleted one among them, so the marks' stamp tells when A took the deletion in.
  watch_start "$delay" 20000 session-past "$session_file" "$synced_before"
  # (Not waited for: the kill may come before the window is seen active.)
  xdo windowactivate "$a_window"
  watch_end
  a_gone
  [ -n "$w_fired" ] && is_hit=1
  [ "$(disk "[.bots[] | select(.id == \"$vid\")] | length")" = 1 ] && open=1
  [ $is_hit = 1 ] && hit 3 $open $open
  xdo windowminimize "$b_window"
  echo "kill $k/$kills [window 3] $(after_kill "${w_killed:-$(now_ms)}"), $([ -n "$w_fired" ] && echo "$((w_killed - w_fired)) ms after A's session took in the deletion of \"$victim\"" || echo "A's session never took in the deletion of \"$victim\""), the folder $([ $away = 1 ] && echo away || echo there): hit $(yes_no $is_hit); the state file on disk still held the contact: $(yes_no $open)"
  state_accept A
  [ $is_hit = 1 ] || echo "kill: note: window 3 missed at kill $k (the watch: ${w_missed:-})" >&2
  phase="window 3, the start after kill $k"
  a_start
  a_settled
  local held on_a on_s msgs_a msgs_s
  held=$(service_state_for "$code") || fail "the service's state could not be read"
  on_a=$(state A "[.bots[] | select(.id == \"$vid\")] | length")
  msgs_a=$(state A "[.messages[] | select(.botId == \"$vid\")] | length")
  on_s=$(jq -r "[.bots[]? | select(.id == \"$vid\")] | length" <<<"$held")
  msgs_s=$(jq -r "[.messages[]? | select(.botId == \"$vid\")] | length" <<<"$held")
  [ "$on_a" = 0 ] && [ "$msgs_a" = 0 ] || window_fail "window 3: \"$victim\" ($vid), deleted on B and taken in by A before kill $k, is back on A after the restart with $msgs_a messages (the state file on disk still held it at the kill: $(yes_no $open))"
  [ "$on_s" = 0 ] && [ "$msgs_s" = 0 ] || window_fail "window 3: \"$victim\" ($vid), deleted on B, is back on the service after A's restart with $msgs_s messages (the state file on disk still held it at kill $k: $(yes_no $open))"
  check_log
  quit A "$a_window"
}

# What A holds of the account it is signed in to, noted as that account's (kill-check.py's owned).
own_what_a_holds() { # own_what_a_holds ACCOUNT FILE
  jq -r --arg a "$1" '(.bots[]?.id | "\($a) contact " + .), (.messages[]?.id | "\($a) message " + .),
                      ("\($a) name " + (.profile.displayName // ""))' "$2" 2>/dev/null >>"$work/owned"
}
# After A signed in to ACCOUNT (at line MARK of the request log): nothing of another account in
# ACCOUNT's uploads since then, nor in A's state file.
no_leak_since() { # no_leak_since ACCOUNT MARK WHAT
  local leak
  leak=$(/usr/bin/python3 "$here/kill-check.py" log "$work" "$first_account" |
           awk -v m="$2" -v a="($1)" '$1 == "request" && $2 + 0 > m && index($0, a)')
  if [ -n "$leak" ]; then
    detail <<<"$leak"
    window_fail "$3: $1's uploads since A signed in carry what another account held"
  fi
  leak=$(/usr/bin/python3 "$here/kill-check.py" leak "$work" "$1" "$(state_file A)")
  if [ -n "$leak" ]; then
    detail <<<"$leak"
    window_fail "$3: A's state file, signed in to $1, holds what another account held"
  fi
}
# A quits with its state folder away: Ctrl+Q, and "Quit anyway" to the question about the
# change that could not be saved, as a person who wants to quit answers.
quit_refused() {
  a_activate
  keys ctrl+q
  for _ in $(seq 150); do
    [ -f "$work/A/verbly.rc" ] && break
    act A do "push button" "Quit anyway" Press && break
    sleep 0.1
  done
  for _ in $(seq 300); do [ -f "$work/A/verbly.rc" ] && break; sleep 0.1; done
  [ -f "$work/A/verbly.rc" ] || fail "A did not end within 30 s of Ctrl+Q (and \"Quit anyway\") with its state folder away"
  sanitizer_clean A
  echo "$k $(request_lines)" >>"$work/kills"
  step "A quit"
}

# A, on its sign-in screen, signs in to the other account and goes through onboarding when it
# comes (that account's first sign-in); mark is the request log's length before the sign-in. Only
# the screen, the session file and the service are read: the state file's folder may be away.
a_main_view() { act A shows "push button" "Settings (Ctrl+,)"; }
a_signs_in_to_other() {
  mark=$(request_lines)
  sign_in_with "$other_code"
  wait_for 30 "A signed in to the other account" session_account_is "$other_account"
  step "A signed in to the other account"
  local onboarding=0
  for _ in $(seq 100); do
    act A shows "push button" "Start chatting" && { onboarding=1; break; }
    a_main_view && break
    sleep 0.2
  done
  if [ $onboarding = 1 ]; then
    act A focus text "Your name" || fail "the name field took no focus"
    keys ctrl+a
    type_text "Olga Other"
    act A focus text "Languages to practice" || fail "the languages field took no focus"
    type_text "Spanish"
    keys Return
    wait_for 20 "the other account's main view" a_main_view
    wait_for 30 "the upload of the other account's set-up" accepted_upload_by_since "$other_account" "$mark" '"setupCompleted":true'
  fi
  wait_for 40 "A's synchronisation to settle" quiet_for_ms 1500
  step "A settled on the other account (onboarding: $onboarding)"
}

# Window 4 without a restart: signed out with the state folder away, A signs in to the other
# account in the same run (onboarding on its first sign-in), which writes a message that the
# service takes; the folder comes back and A is killed as the first state file of the other
# account is put in place. A then starts with the service unreachable, so that what it shows is
# what its start made of that file: the other account's message must be in A's state file, and
# nothing of the first account; with the service back, A synchronises and the other account's
# uploads since its sign-in carry nothing of the first account.
service_says() { grep -c -x -F "$1" "$work/service.log"; }
plan_switch_after_sign_out() {
  local text="Other says $k" landed=0 holds_text=0 named=0 owner="" before kept=0 leak
  echo "kill $k/$kills [window 4, the other account in the same run] signed out with the folder away: $(yes_no $signed_out); the state file on disk still held the first account's $(disk '.bots | length') contacts"
  [ $signed_out = 1 ] || fail "A's sign-out with the folder away did not reach its session file"
  wait_for 30 "the sign-in screen after the sign-out" act A shows "push button" "Reviewer access"
  a_signs_in_to_other
  a_send "$text"
  wait_for 30 "the other account's upload of \"$text\"" accepted_upload_by_since "$other_account" "$mark" "$text"
  wait_for 40 "A's synchronisation to settle" quiet_for_ms 1500
  state_refused A || fail "A's state folder came back before its time"
  # The watch is on the folder itself: it follows it back into place.
  # (A write that failed is tried again after a wait that doubles, up to 30 s.)
  watch_start 0 45000 write "$(state_folder A).away" state.json
  state_accept A
  step "A's state folder is back"
  watch_end
  a_gone
  [ -n "$w_fired" ] && [ "${w_later:-0}" = 0 ] && landed=1
  jq -e --arg t "$text" '[.messages[]? | select(.text == $t)] | length > 0' "$(disk_state)" >/dev/null 2>&1 && holds_text=1
  owner=$(session_record_of "$session_file" "$(fp "$(disk_state)")" | jq -r '.owner // "unknown"')
  [ -n "$owner" ] && named=1
  own_what_a_holds "$other_account" "$(disk_state)"
  echo "kill $k/$kills [window 4, the other account in the same run] $(after_kill "${w_killed:-$(now_ms)}"), $([ -n "$w_fired" ] && echo "$((w_killed - w_fired)) ms after the first state file put in place once the folder came back" || echo "no state file put in place after the folder came back (the watch: ${w_missed:-})"): later writes: ${w_later:-0}; the file on disk holds the other account's \"$text\": $(yes_no $holds_text); a record of session.json's stateFiles named that file: $(yes_no $named)$([ $named = 1 ] && echo " (owner $owner)")"
  phase="window 4, the start after kill $k (killed as the other account's state landed), the service unreachable"
  before=$(service_says unreachable)
  kill -USR1 "$(cat "$work/service.pid")"
  wait_for 5 "the service to be unreachable" count_is_more "service_says unreachable" "$before"
  a_start
  # What the start made of the file, for 2 s: the service cannot give anything back meanwhile.
  if [ $holds_text = 1 ]; then
    holds_for 2 has_message A USER "$text" && kept=1
    [ $kept = 1 ] || window_fail "window 4: the other account's message \"$text\", in the state file on disk when A was killed as it landed (kill $k, after a sign-out of the first account with the folder away), is not in A's state file after the start (the session's record named the file: $(yes_no $named), owner ${owner:-none}; the file holds $(state A '.messages | length') messages and $(state A '.bots | length') contacts)"
  fi
  leak=$(/usr/bin/python3 "$here/kill-check.py" leak "$work" "$other_account" "$(state_file A)")
  if [ -n "$leak" ]; then
    detail <<<"$leak"
    window_fail "window 4: after kill $k, as the other account's state landed, A's state file after the start holds what the first account held"
  fi
  session_account_is "$other_account" || window_fail "window 4: A started after kill $k signed in as \"$(session '.account.email // "nobody"')\", not as the other account that was signed in when it was killed"
  before=$(service_says "reachable again")
  kill -USR2 "$(cat "$work/service.pid")"
  wait_for 5 "the service to be back" count_is_more "service_says 'reachable again'" "$before"
  phase="window 4, after kill $k (killed as the other account's state landed), the service back"
  # Brought forward, A synchronises.
  a_bounce
  a_settled
  wait_for 20 "the other account's message on A" has_message A USER "$text"
  [ $landed = 1 ] && [ $signed_out = 1 ] && is_hit=1 && hit_4 $holds_text
  [ $is_hit = 1 ] || echo "kill: note: window 4 (the other account in the same run) missed at kill $k (the watch: ${w_missed:-fired}; later writes: ${w_later:-0})" >&2
  no_leak_since "$other_account" "$mark" "window 4: after the other account's state landed at kill $k"
}

plan_sign_out() { # window 4
  phase="window 4, ${window_name[4]}"
  local r=$((RANDOM % 20)) how=kill delay=$((RANDOM % 20)) open=0 is_hit=0 signed_out=0 mark rc="" stake=0
  [ $r -ge 1 ] && how=kill-away delay=$((RANDOM % 300))
  [ $r -ge 5 ] && how=quit-away
  [ $r -ge 11 ] && how=switch
  # Half of the plans leave the other account by deleting it, killed as it goes (the same way out).
  local delete_other=$((RANDOM % 2)) delete_delay=$((RANDOM % 5))
  # VERBLY_KILL_PLAN can name the way (4:kill, 4:kill-away, 4:quit-away, 4:switch).
  [ -n "${plan_way[$k]:-}" ] && how=${plan_way[$k]} && [ $how = kill ] && delay=$((delay % 20))
  way_plans[$how]=$((${way_plans[$how]:-0} + 1))
  a_start
  a_settled
  # What of the first account A holds: none of it may reach the other account.
  own_what_a_holds "$first_account" "$(state_file A)"
  [ $how != kill ] && state_refuse A
  sign_out_a
  w_killed="" w_fired=""
  case $how in
  quit-away)
    keys Return
    wait_for 20 "A's sign-out" signed_out_session
    quit_refused
    rc=$(cat "$work/A/verbly.rc")
    w_killed=$(now_ms) w_fired=$w_killed
    ;;
  switch)
    keys Return
    wait_for 20 "A's sign-out" signed_out_session
    ;;
  *)
    watch_start "$delay" 20000 signed-out "$session_file"
    keys Return
    watch_end
    a_gone
    ;;
  esac
  signed_out_session && signed_out=1
  [ "$(disk '.bots | length')" != 0 ] && open=1
  own_what_a_holds "$first_account" "$(disk_state)"
  if [ $how = switch ]; then
    plan_switch_after_sign_out
  else
    echo "kill $k/$kills [window 4] $(after_kill "${w_killed:-$(now_ms)}"), $([ $how = quit-away ] && echo "quit (status $rc) after the sign-out with the folder away" || echo "$((${w_killed:-0} - ${w_fired:-0})) ms after the session went signed out, the folder $([ $how = kill ] && echo there || echo away)"): signed out: $(yes_no $signed_out); the state file on disk still held the first account's $(disk '.bots | length') contacts: $(yes_no $open)"
    state_accept A
    [ $signed_out = 1 ] || { echo "kill: note: window 4 missed at kill $k (the watch: ${w_missed:-})" >&2; }
    phase="window 4, the start after kill $k and the other account's sign-in"
    a_start
    if [ $signed_out = 0 ]; then
      # Killed before the sign-out took: it is signed out now, cleanly.
      wait_for 30 "A's main view" signed_in_and_set_up A
      a_settled
      sign_out_a
      keys Return
      wait_for 20 "A's sign-out" signed_out_session
    fi
    wait_for 30 "the sign-in screen after the sign-out" act A shows "push button" "Reviewer access"
    a_signs_in_to_other
    # At stake: the first account's state, still in the file on disk at the kill.
    [ $signed_out = 1 ] && is_hit=1 && hit_4 $open
    no_leak_since "$other_account" "$mark" "window 4: after the sign-out at kill $k (the state file on disk still held the first account's contacts: $(yes_no $open))"
  fi
  check_log
  # Back to the first account: signed out cleanly, or the other account deleted and A killed as
  # its session goes signed out.
  phase="window 4, back to the first account after kill $k"
  local deleted_open=0 deleted_out=0
  if [ $delete_other = 1 ]; then
    own_what_a_holds "$other_account" "$(state_file A)"
    a_activate
    open_settings A
    act A do "push button" "Delete account" Press || fail "Delete account did not take Press"
    wait_for 10 "the deletion question" act A shows dialog "Delete your account?"
    watch_start "$delete_delay" 20000 signed-out "$session_file"
    act A do "push button" "Delete" Press || fail "the question's Delete did not take Press"
    watch_end
    a_gone
    echo "$other_account $(request_lines)" >>"$work/account-deletions"
    signed_out_session && deleted_out=1
    [ "$(disk '.bots | length')" != 0 ] && deleted_open=1
    own_what_a_holds "$other_account" "$(disk_state)"
    echo "kill $k/$kills [window 4] and A deleted the other account, killed $([ -n "$w_fired" ] && echo "$((w_killed - w_fired)) ms after its session went signed out" || echo "with its session never signed out"): signed out: $(yes_no $deleted_out); the state file on disk still held the other account's $(disk '.bots | length') contacts: $(yes_no $deleted_open)"
    [ $deleted_out = 1 ] && account_deletions=$((account_deletions + 1)) && deletions_open=$((deletions_open + deleted_open))
    a_start
    if [ $deleted_out = 0 ]; then
      wait_for 30 "A's main view" signed_in_and_set_up A
      a_settled
      sign_out_a
      keys Return
      wait_for 20 "A's sign-out" signed_out_session
    fi
  else
    sign_out_a
    keys Return
    wait_for 20 "A's sign-out of the other account" signed_out_session
    wait_for 20 "the signed-out state file" disk_without_contacts
    step "A signed out of the other account"
  fi
  wait_for 20 "the sign-in screen" act A shows "push button" "Reviewer access"
  mark=$(request_lines)
  sign_in_with "$code"
  wait_for 30 "A signed in to the first account again" session_account_is "$first_account"
  wait_for 30 "the first account's state on A" signed_in_and_set_up A
  step "A signed in to the first account"
  wait_for 40 "A's synchronisation to settle" quiet_for_ms 1500
  [ $delete_other = 1 ] && no_leak_since "$first_account" "$mark" "window 4: after the other account's deletion at kill $k (the state file on disk still held its contacts: $(yes_no $deleted_open))"
  check_log
  quit A "$a_window"
}

# ---- the kills
declare -A plan_seconds=()
for ((k = 1; k <= kills; k++)); do
  plan_start=$SECONDS
  phase="plan ${plans[k - 1]}${plan_way[$k]:+:${plan_way[$k]}}" && running_summary
  case ${plans[k - 1]} in
  random) plan_random ;;
  1) plan_upload_away ;;
  2) plan_edit ;;
  3) plan_deletion_from_b ;;
  4) plan_sign_out ;;
  esac
  plan_seconds[${plans[k - 1]}]=$((${plan_seconds[${plans[k - 1]}]:-0} + SECONDS - plan_start))
  qt_thread_check
done

# ---- the end: A starts cleanly, both synchronise until the service is quiet, both quit.
k=end phase=""
running_summary
state_accept A
verbly_start A
wait_for 60 "A's window after the last kill" window_shown A
a_window=$(main_window A)
for round in 1 2 3 4 5; do
  xdo windowactivate "$b_window"
  wait_for 5 "B's window to be active" active_is "$b_window"
  # A has to be away a moment to count as away (activationSettle, 300 ms): only then does it
  # synchronise as it comes back, and so take in what B uploaded after A's start.
  sleep 1
  xdo windowactivate "$a_window"
  wait_for 5 "A's window to be active" active_is "$a_window"
  wait_for 90 "the synchronisations to settle" requests_quiet_for 7
  held=$(service_state) || fail "the service's state could not be read"
  ids_of_state <<<"$held" >"$work/ids-service"
  state A . | ids_of_state >"$work/ids-A"
  state B . | ids_of_state >"$work/ids-B"
  [ -z "$(comm -23 "$work/ids-service" "$work/ids-A")" ] && [ -z "$(comm -23 "$work/ids-service" "$work/ids-B")" ] && break
done
shot kill-two-computers
quit A "$a_window"
quit B "$b_window"
held=$(service_state) || fail "the service's state could not be read"
echo "$held" >"$work/state-service.json"

# ---- how often each window was hit
short=""
for w in 1 2 3 4; do
  [ "${planned[$w]:-0}" = 0 ] && continue
  need=$(((planned[$w] + 1) / 2))
  case $w in
  1) stake="the state file on disk lacked ids of the accepted upload"
     open="the session held the upload's marks at ${noted[1]:-0} of them" ;;
  2) stake="the state file on disk held the edit and the service did not yet"
     open="no record of session.json's stateFiles named the state file holding the edit yet at ${noted[2]:-0} of them" ;;
  3) stake="the state file on disk still held the deleted contact"
     open="" ;;
  4) stake="the state file on disk still held the first account's contacts (or, with the other account signed in the same run, its message)"
     open="by way: $(for way in kill kill-away quit-away switch; do
                       [ "${way_plans[$way]:-0}" = 0 ] || printf '%s %d plans, %d hits, %d at stake; ' "$way" "${way_plans[$way]}" "${way_hits[$way]:-0}" "${way_stake[$way]:-0}"
                     done)A deleted the other account and was killed as its session went signed out $account_deletions times, the state file on disk still holding the other account's contacts at $deletions_open of them" ;;
  esac
  echo "kill: window $w (${window_name[$w]}): ${planned[$w]} plans, ${hits[$w]:-0} hits, ${at_stake[$w]:-0} of them with something at stake ($stake; at least $need needed)${open:+; $open}; $((plan_seconds[$w] / planned[$w])) s a plan" |
    tee -a "$work/floor"
  [ "${at_stake[$w]:-0}" -ge $need ] || short+=" $w"
done

[ "${planned[random]:-0}" = 0 ] || echo "kill: random plans: ${planned[random]}, $((plan_seconds[random] / planned[random])) s a plan"

# ---- what the service ever held, and where it is now
qt_thread_check
check_log
faults=$(/usr/bin/python3 "$here/kill-check.py" final "$work" "$first_account" "$work/state-service.json" \
           "$(state_file A)" "$(state_file B)")
if [ -n "$faults" ]; then
  detail <<<"$faults"
  fail "the service or a computer lost an id, kept a deleted contact or lost an edit at the end"
fi
sanitizer_clean A
sanitizer_clean B
if [ -s "$work/window-failures" ]; then
  detail <"$work/window-failures"
  fail "$(wc -l <"$work/window-failures") check(s) of the windows failed (VERBLY_KILL_GO_ON=1 went on after each)"
fi
if [ -n "$short" ]; then
  sed 's/^/  /' "$work/floor" >>"$work/details"
  fail "window(s)$short were hit with something at stake less often than needed"
fi
if [ -s "$work/qt-thread" ]; then
  detail <"$work/qt-thread"
  fail "Qt warned that QApplication was not created in the main() thread at $(wc -l <"$work/qt-thread") start(s)"
fi
[ -z "${E2E_SUMMARY:-}" ] || rm -f "$E2E_SUMMARY"
echo "kill: PASS: $kills kills, $(sort -u "$work/ids-service" | wc -l) ids on the service and on both computers ($((SECONDS - start_all)) s)"
