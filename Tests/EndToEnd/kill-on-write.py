#!/usr/bin/python3
# Kills a program with SIGKILL the moment a file it writes holds a text: the state file is read
# every millisecond (it is replaced whole at each write, so every read is one whole version),
# and the kill follows the first read that holds the text. Then says whether the session file
# already named that state file, i.e. whether its "stateFileFingerprint" (the Base64 BLAKE2b-256
# of the state file's bytes) matches the state file left on disk.
#
#   kill-on-write.py PID STATE_FILE SESSION_FILE TEXT READY_FILE [SECONDS]
#
# READY_FILE is made once the watch has begun (the caller waits for it before the step that
# writes). Prints one line "seen-after-ms=N killed-after-us=N session=recorded|older|missing"
# and exits 0 when it killed the program; 1 when the text did not appear within SECONDS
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
                on_disk = read(state_path) or b''
                try:
                    recorded = json.loads(read(session_path) or b'{}').get('stateFileFingerprint')
                except ValueError:
                    recorded = None
                verdict = 'missing' if recorded is None else (
                    'recorded' if recorded == fingerprint(on_disk) else 'older')
                print(f'seen-after-ms={int((seen - start) * 1000)} killed-after-us={int((killed - seen) * 1e6)} '
                      f'session={verdict}')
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
