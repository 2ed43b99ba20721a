#!/usr/bin/env bash
# Two computers on one account, the first one killed (SIGKILL) again and again: nothing the
# service ever held may be lost by the account or by either computer.
#
#   kill-two-computers.sh VERBLY LOCAL_SERVICE SCREENSHOT_DIR
#
# The built program runs as two computers, A and B (a home, a session bus and a keyring each),
# signed in with the review code to one account on the local service, under X with openbox
# (the display of $DISPLAY, or one of its own). A's state file is a link into a folder beside
# its support folder. Then, VERBLY_KILLS times (default 50), A starts (and downloads) and
# follows a plan drawn at random (see "the kills" below): it sends a message (its contact
# replies), is minimised and brought forward again (which synchronises it), has its state file
# refused (the link's folder taken away) and sometimes given back, while B, which keeps running
# (mostly minimised, as a computer not in use), comes forward and makes a contact or sends a
# message, which it uploads after its quiet time; A is killed at a random moment, after a time
# or just after it wrote its session file (the synchronisation marks) or its state file. The
# folder comes back before the next start.
# The plans come from a seeded generator: the seed is printed first, and VERBLY_KILL_SEED=<seed>
# plans the same kills again (the moments depend on the machine's pace, the plans do not). At
# the end A starts cleanly, both computers are brought forward until the service sees no more
# requests, and both quit (Ctrl+Q, status 0). Nothing is deleted, so every upload the service
# accepts (PUT /v1/state answered 200, in its request log) must carry every message and contact
# id of the one it accepted before, and at the end the service's state and both state files
# must hold every id that any accepted upload carried. A failure names the lost ids, the upload
# that left each out and the kill before it, and the seed; the work folder is then kept
# (E2E_KEEP=1 keeps it always). Every program's output (each start's verbly-N.log) is checked
# for sanitizer reports (a killed program writes none).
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
RANDOM=$seed
work=$(mktemp -d "${TMPDIR:-/tmp}/verbly-kill.XXXXXX")
api=""
code=""
k=0
own_x=0
failed=0

source "$here/e2e-helpers.sh"

cleanup() {
  end_noted_programs "$work"
  [ $own_x -eq 1 ] && x11_stop
  if [ $failed = 1 ] || [ "${E2E_KEEP:-0}" = 1 ]; then
    echo "kill: work folder kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

fail() {
  failed=1
  echo "kill: FAILED: $*" >&2
  local when="at kill $k of $kills"
  [ "$k" = end ] && when="at the end, after $kills kills"
  echo "kill: seed $seed, $when (VERBLY_KILL_SEED=$seed VERBLY_KILLS=$kills replays the plans)" >&2
  import -window root "$E2E_SHOTS/e2e-kill-two-computers-failed.png" 2>/dev/null || true
  exit 1
}

if [ -z "${DISPLAY:-}" ]; then
  source "$root/scripts/x11-session.sh"
  x11_start || exit 1
  own_x=1
fi

echo "kill: seed $seed, $kills kills"
start_all=$SECONDS
"$service_program" --reply-delay 300 --daily-limit 1000000 --request-log "$work/requests.jsonl" \
  >"$work/service.out" 2>"$work/service.log" &
echo $! >"$work/service.pid"
wait_for 10 "the local service" grep -q '^review-code=' "$work/service.out"
api=$(sed -n 's/^url=//p' "$work/service.out")
code=$(sed -n 's/^review-code=//p' "$work/service.out")

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
seconds() { printf '%d.%d s' $(($1 / 1000)) $(($1 % 1000 / 100)); }
# The inode of a file: a new one for every write, as each write puts a new file in place.
inode() { stat -L -c %i "$1" 2>/dev/null || echo none; }
active_is() { [ "$(xdo getactivewindow 2>/dev/null)" = "$1" ]; }

# ---- A signs in and sets up as a person does; B signs in to the same account.
verbly_start A
wait_for 60 "A's window" window_shown A
wait_for 20 "the sign-in screen" can_click A "push button" "Reviewer access"
shown A | awk -F'\t' '$1 == "push button" && $2 == "Reviewer access" {print $2 "\t" $3}' >"$work/sign-in-buttons"
click_on A "push button" "Reviewer access"
wait_for 10 "the code sheet" can_click A "push button" "Sign in"
type_text "$code"
keys Return
wait_for 20 "onboarding" can_click A "push button" "Start chatting"
click_on A text "Languages to practice"
type_text "Spanish"
keys Return
wait_for 20 "A's main view" signed_in_and_set_up A
# Where the composer is in the window, for B (whose program is not reached over AT-SPI from
# here when two sessions share the display) and for A's later starts.
wait_for 10 "the composer" shows A "Type a message to "
read -r wx wy _ _ < <(geometry "$(main_window A)")
IFS=, read -r cx cy cw ch < <(shown A | awk -F'\t' '$1 == "text" {b = $3} END{print b}')
composer_x=$((cx + cw / 2 - wx)) composer_y=$((cy + ch / 2 - wy))
# And the first row of the chat list: a message goes to the chat at the top, so that one whose
# contact went meanwhile does not leave the composer out of sight.
IFS=, read -r cx cy cw ch < <(shown A | awk -F'\t' '$1 == "list item" {print $3; exit}')
first_chat_x=$((cx + cw / 2 - wx)) first_chat_y=$((cy + ch / 2 - wy))
wait_for 20 "the upload of A's set-up" accepted_upload_since 0 '"setupCompleted":true'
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
echo "kill: both computers signed in ($((SECONDS - start_all)) s)"

# ---- B's doings, through its keyboard.
b_acts() { # b_acts contact|message minimise-after(0|1)
  local try
  for try in 1 2 3; do
    xdo windowactivate "$b_window"
    wait_for 5 "B's window to be active" active_is "$b_window"
    sleep 0.2 # a window that was minimised takes its keyboard focus back as it maps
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

# ---- the kills
# Each run of A follows a plan, all of it drawn before A starts (so that a seed plans the same):
# times are in ms from A's start, or from the moment its window shows (S).
#   send     at S + 300: a message to the chat at the top of the list (its contact replies)
#   bounce   at S + 600 .. 3600: minimised and brought forward again, which synchronises it
#   refuse   at 300 .. 3500: the state file's folder goes; sometimes it comes back later
#   B        at S + 500 .. 6500: B comes forward and makes a contact or sends a message
#   kill     after a time (200 .. 9000), or just after A's n-th session or state file write,
#            or just after the first session write after A sent (the marks of its upload); a
#            kill waiting for a write that does not come comes at 8 s
: >"$work/cycles"
session_file="$work/A/data/VerblyMac/session.json"
for ((k = 1; k <= kills; k++)); do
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
  echo "$k $(request_lines)" >>"$work/cycles"
  session_inode=$(inode "$session_file") state_inode=$(inode "$(state_file A)")
  session_writes=0 state_writes=0 writes_after_send=0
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
    if [ "$n" != "$session_inode" ]; then
      session_inode=$n session_writes=$((session_writes + 1))
      [ $sent = 1 ] && writes_after_send=$((writes_after_send + 1))
    fi
    n=$(inode "$(state_file A)")
    [ "$n" != "$state_inode" ] && [ "$n" != none ] && state_inode=$n && state_writes=$((state_writes + 1))
    if [ -z "$triggered" ]; then
      case $kill_on in
      session) [ $session_writes -ge $kill_nth ] && triggered="$kill_after ms after session write $kill_nth" ;;
      state) [ $state_writes -ge $kill_nth ] && triggered="$kill_after ms after state write $kill_nth" ;;
      upload) [ $writes_after_send -ge 1 ] && triggered="$kill_after ms after the first session write after sending" ;;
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
  kill -KILL "$(pid_of A)" 2>/dev/null
  for _ in $(seq 500); do [ -f "$work/A/verbly.rc" ] && break; sleep 0.02; done
  [ -f "$work/A/verbly.rc" ] || fail "A did not end after the kill"
  state_accept A
  line="kill $k/$kills at $(seconds $t) (${triggered:-timed})"
  [ $refused_from -ge 0 ] && line+="; folder away from $(seconds $refused_from)"
  [ $refused_to -ge 0 ] && line+=" to $(seconds $refused_to)"
  [ $shown_at -ge 0 ] && line+="; window at $(seconds $shown_at)"
  [ $sent = 1 ] && line+="; A sent"
  [ $bounced = 1 ] && line+="; A brought forward"
  [ $b_done = 1 ] && line+="; B: $b_plan$([ $b_away = 1 ] && echo ", minimised")"
  echo "$line"
done

# ---- the end: A starts cleanly, both synchronise until the service is quiet, both quit.
k=end
state_accept A
echo "$((kills + 1)) $(request_lines)" >>"$work/cycles"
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
quit() { # quit NAME WINDOW: Ctrl+Q, pressed once more if the first one is not seen to end it
  local try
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
}
quit A "$a_window"
quit B "$b_window"
held=$(service_state) || fail "the service's state could not be read"

# ---- what the service ever held, and where it is now
{ accepted_ids; ids_of_state <<<"$held"; } | sort -u >"$work/ids-ever"
ids_of_state <<<"$held" >"$work/ids-service"
state A . | ids_of_state >"$work/ids-A"
state B . | ids_of_state >"$work/ids-B"
# Nothing is deleted here, so every upload the service accepts carries every id of the one it
# accepted before. "line kind id" for each id that one left out (the first time).
jq -n -r '
  reduce (inputs | select(.method == "PUT" and .path == "/v1/state" and .status == 200)
          | {line: input_line_number,
             ids: ([.body.state.messages[]?.id | "message " + .] + [.body.state.bots[]?.id | "contact " + .])}) as $u
    ({seen: {}, out: []};
     ($u.ids | map({(.): true}) | add // {}) as $has
     | .out += [.seen | keys[] | select($has[.] | not) | "\($u.line) \(.)"]
     | .seen = (.seen | with_entries(select($has[.key]))) + $has)
  | .out[]' "$work/requests.jsonl" >"$work/left-out"
# What an id is: the message's sender and text, or the contact's name.
describe() {
  jq -r --arg id "$1" 'select(.method == "PUT" and .status == 200) | .body.state |
      ((.messages[]? | select(.id == $id) | "\(.role) \"\(.text)\""), (.bots[]? | select(.id == $id) | "\"\(.displayName)\""))' \
    "$work/requests.jsonl" | head -n1
}
# Which kill came last before line N of the request log (0: none yet).
kill_before() { awk -v line="$1" '$2 < line {k = $1} END{print k - 1}' "$work/cycles"; }
lost=0
if [ -s "$work/left-out" ]; then
  lost=1
  echo "kill: uploads that the service accepted left out ids it held:" >&2
  while read -r line kind id; do
    echo "  request $line, after kill $(kill_before "$line"): $kind $id $(describe "$id")" >&2
  done <"$work/left-out"
fi
for where in service A B; do
  missing=$(comm -23 "$work/ids-ever" "$work/ids-$where")
  [ -z "$missing" ] && continue
  lost=1
  echo "kill: missing at the end on $where ($(wc -l <<<"$missing") of $(wc -l <"$work/ids-ever")):" >&2
  while read -r kind id; do
    echo "  $kind $id $(describe "$id")" >&2
  done <<<"$missing"
done
sanitizer_clean A
sanitizer_clean B
[ $lost = 0 ] || fail "ids that the service held were lost"
echo "kill: PASS: $kills kills, $(wc -l <"$work/ids-ever") ids on the service and on both computers ($((SECONDS - start_all)) s)"
