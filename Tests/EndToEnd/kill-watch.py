#!/usr/bin/python3
# Kills a program (SIGKILL) a given time after something it does is seen on disk, as soon as the
# kernel tells of it (inotify), for kill-two-computers.sh: a shell loop that polls misses windows
# of a few milliseconds.
#
#   kill-watch.py PID DELAY_MS TIMEOUT_MS REPORT WHAT ARGS...
#
# WHAT is one of
#   write DIR NAME                   the first new file NAME put in place in DIR (not read: the
#                                    kill follows the rename as closely as it can)
#   session-without FILE ID          FILE (the session) put in place with synchronisation marks
#                                    whose contact ids leave out ID
#   session-past FILE STAMP          FILE (the session) put in place with synchronisation marks
#                                    newer than STAMP (its syncedAt greater)
#   signed-out FILE                  FILE (the session) put in place without an account
#   upload LOG LINES TEXT            a line after the first LINES lines of the request log LOG:
#                                    an upload (PUT /v1/state) answered 200 whose body holds TEXT
# REPORT gets "ready" once the watch is in place, then "fired MS", "killed MS" (epoch
# milliseconds), "killed-after-us N" (from the event read to the kill), for `upload` "line N"
# (the request log's line) and for `write` "later N" (how many more such files were put in
# place between the firing and the kill); or "timeout" when
# the time ran out first, or "ended" when the program ended by itself. Nothing is killed then.
# With KILL_WATCH_KEEP=FILE in the environment, FILE is copied to REPORT.kept as it is when the
# watch fires (before the delay).
import ctypes
import json
import os
import select
import signal
import struct
import sys
import time

IN_CLOSE_WRITE = 0x008
IN_MODIFY = 0x002
IN_MOVED_TO = 0x080


def now_ms():
    return time.time_ns() // 1_000_000


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie is as good as gone.
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except OSError:
        return False


def read_json(path):
    try:
        with open(path, 'rb') as f:
            return json.loads(f.read())
    except (OSError, ValueError):
        return None


def main(argv):
    if len(argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    pid, delay, timeout, report, what, args = int(argv[1]), int(argv[2]), int(argv[3]), argv[4], argv[5], argv[6:]
    libc = ctypes.CDLL('libc.so.6', use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0:
        print('inotify_init1 failed', file=sys.stderr)
        return 2

    def watch(path, mask):
        if libc.inotify_add_watch(fd, os.fsencode(path), mask) < 0:
            raise OSError(ctypes.get_errno(), f'cannot watch {path}')

    # What is watched, and the test applied to each event: (directory name or None, test).
    line_found = None
    if what == 'write':
        folder, name = args
        watch(folder, IN_MOVED_TO | IN_CLOSE_WRITE)

        def holds(event_name):
            return event_name == name
    elif what in ('session-without', 'session-past', 'signed-out'):
        path = args[0]
        watch(os.path.dirname(path), IN_MOVED_TO | IN_CLOSE_WRITE)
        base = os.path.basename(path)

        def session_holds():
            session = read_json(path)
            if not isinstance(session, dict):
                return False
            if what == 'signed-out':
                return 'account' not in session
            if what == 'session-past':
                at = session.get('syncedAt')
                return isinstance(at, int) and at > int(args[1])
            ids = session.get('syncedContactIds')
            return isinstance(ids, list) and args[1] not in ids

        def holds(event_name):
            return event_name in (base, None) and session_holds()
    elif what == 'upload':
        log, skip, text = args[0], int(args[1]), args[2]
        watch(log, IN_MODIFY)
        state = {'offset': 0, 'lines': 0, 'rest': b''}

        def holds(event_name):
            nonlocal line_found
            with open(log, 'rb') as f:
                f.seek(state['offset'])
                data = f.read()
            state['offset'] += len(data)
            data = state['rest'] + data
            *lines, state['rest'] = data.split(b'\n')
            for raw in lines:
                state['lines'] += 1
                if state['lines'] <= skip:
                    continue
                try:
                    request = json.loads(raw)
                except ValueError:
                    continue
                if (request.get('method') == 'PUT' and request.get('path') == '/v1/state'
                        and request.get('status') == 200 and text in json.dumps(request.get('body'), ensure_ascii=False)):
                    line_found = state['lines']
                    return True
            return False
    else:
        print(f'no such watch: {what}', file=sys.stderr)
        return 2

    with open(report, 'w') as f:
        f.write('ready\n')
    started = now_ms()
    # What may have happened before the watch was in place.
    fired = what != 'write' and holds(None)
    buffer = b''
    seen = []  # (ms, mask, name) of the events read, for the report
    while not fired:
        if now_ms() - started >= timeout:
            with open(report, 'a') as f:
                f.write('timeout\n')
            return 1
        if not alive(pid):
            with open(report, 'a') as f:
                f.write('ended\n')
            return 1
        ready, _, _ = select.select([fd], [], [], 0.05)
        if not ready:
            continue
        try:
            buffer += os.read(fd, 65536)
        except BlockingIOError:
            continue
        while len(buffer) >= 16 and not fired:
            _wd, mask, _cookie, length = struct.unpack_from('iIII', buffer)
            event = buffer[16:16 + length].split(b'\0', 1)[0].decode(errors='replace')
            buffer = buffer[16 + length:]
            seen.append((now_ms(), mask, event))
            fired = holds(event)
    fired_at = now_ms()
    fired_ns = time.monotonic_ns()
    keep = os.environ.get('KILL_WATCH_KEEP')
    if keep:
        try:
            with open(keep, 'rb') as src, open(report + '.kept', 'wb') as dst:
                dst.write(src.read())
        except OSError:
            pass
    if delay > 0:
        time.sleep(delay / 1000)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    killed_at = now_ms()
    killed_after_us = (time.monotonic_ns() - fired_ns) // 1000
    later = 0
    if what == 'write':
        # The files put in place before the kill took effect: the events already queued.
        time.sleep(0.05)
        try:
            buffer += os.read(fd, 65536)
        except BlockingIOError:
            pass
        while len(buffer) >= 16:
            _wd, mask, _cookie, length = struct.unpack_from('iIII', buffer)
            event = buffer[16:16 + length].split(b'\0', 1)[0].decode(errors='replace')
            buffer = buffer[16 + length:]
            seen.append((now_ms(), mask, event))
            if holds(event):
                later += 1
    with open(report, 'a') as f:
        f.write(f'fired {fired_at}\nkilled {killed_at}\nkilled-after-us {killed_after_us}\n')
        if line_found is not None:
            f.write(f'line {line_found}\n')
        if what == 'write':
            f.write(f'later {later}\n')
        for at, mask, event in seen:
            f.write(f'event {at} {mask:#x} {event}\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
