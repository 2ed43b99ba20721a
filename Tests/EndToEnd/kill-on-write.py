#!/usr/bin/python3
# Kills a program with SIGKILL the moment a file it writes holds a text: the state file is read
# every millisecond (it is replaced whole at each write, so every read is one whole version),
# and the kill follows the first read that holds the text. Then says whether the session file
# already vouched for that state file, i.e. whether a record of its "stateFiles" (or, in a session
# file of an older version, its "stateFileFingerprint" or "pendingStateFileFingerprint") has the
# fingerprint (the Base64 BLAKE2b-256 of the bytes) of the state file left on disk.
#
#   kill-on-write.py PID STATE_FILE SESSION_FILE TEXT READY_FILE [SECONDS]
#
# READY_FILE is made once the watch has begun (the caller waits for it before the step that
# writes). Prints one line "seen-after-ms=N killed-after-us=N session=recorded|older|missing
# owner=EMAIL|none|unknown" (recorded: a record names the file, and owner is whose state the
# record says it holds, unknown for an older session file; older: the session file names other
# files only; missing: no session file, or one that names no state file) and exits 0 when it
# killed the program; 1 when the text did not appear within SECONDS
# (default 20) or the program ended first; 3 when the file held the text before the watch
# began; 2 on a wrong call.
import base64
import hashlib
import json
import os
import signal
import sys
import time


def read(path):
    try:
        with open(path, 'rb') as f:
            return f.read()
    except OSError:
        return None


def fingerprint(data):
    return base64.b64encode(hashlib.blake2b(data, digest_size=32).digest()).decode('ascii')


def vouching(session_bytes, on_disk):
    """(verdict, owner) of the session file's records for the state file whose fingerprint is on_disk."""
    try:
        session = json.loads(session_bytes or b'{}')
    except ValueError:
        session = None
    if not isinstance(session, dict):
        return 'missing', 'unknown'
    records = [r for r in session.get('stateFiles') or [] if isinstance(r, dict)]
    named = [r.get('fingerprint') for r in records]
    named += [session.get(k) for k in ('stateFileFingerprint', 'pendingStateFileFingerprint')]
    named = [f for f in named if isinstance(f, str)]
    if not named:
        return 'missing', 'unknown'
    for record in records:
        if record.get('fingerprint') == on_disk:
            return 'recorded', record.get('owner') or 'none'
    if on_disk in named:
        return 'recorded', 'unknown'
    return 'older', 'unknown'


def main(argv):
    if len(argv) < 6:
        return 2
    pid, state_path, session_path, text = int(argv[1]), argv[2], argv[3], argv[4].encode('utf-8')
    ready = argv[5]
    limit = float(argv[6]) if len(argv) > 6 else 20.0
    if text in (read(state_path) or b''):
        print(f'{state_path} held the text before the watch began', file=sys.stderr)
        return 3
    with open(ready, 'w'):
        pass
    start = time.monotonic()
    last = None
    while time.monotonic() - start < limit:
        try:
            st = os.stat(state_path)
            mark = (st.st_ino, st.st_mtime_ns, st.st_size)
        except OSError:
            mark = None
        if mark is not None and mark != last:
            last = mark
            data = read(state_path)
            if data is not None and text in data:
                seen = time.monotonic()
                os.kill(pid, signal.SIGKILL)
                killed = time.monotonic()
                # The program is gone: what is on disk now is what the next start finds.
                on_disk = fingerprint(read(state_path) or b'')
                verdict, owner = vouching(read(session_path), on_disk)
                print(f'seen-after-ms={int((seen - start) * 1000)} killed-after-us={int((killed - seen) * 1e6)} '
                      f'session={verdict} owner={owner}')
                return 0
        try:
            os.kill(pid, 0)
        except OSError:
            print('the program ended before the text reached the file', file=sys.stderr)
            return 1
        time.sleep(0.001)
    print(f'the text did not reach {state_path} within {limit} s', file=sys.stderr)
    return 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
