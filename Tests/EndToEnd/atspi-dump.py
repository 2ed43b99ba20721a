#!/usr/bin/python3
# Prints what the program with the given pid shows, as a screen reader sees it over AT-SPI: one
# line per showing object, "role<TAB>name<TAB>x,y,w,h" (screen coordinates). Run with the
# program's session bus in DBUS_SESSION_BUS_ADDRESS; exits 1 when the program is not found.
#   atspi-dump.py PID
import os
import subprocess
import sys

import gi

# The accessibility bus of this session, not the one named on the X display's root window (which
# is the first session's when several run on one display).
try:
    out = subprocess.run(['dbus-send', '--session', '--print-reply=literal', '--dest=org.a11y.Bus',
                          '/org/a11y/bus', 'org.a11y.Bus.GetAddress'],
                         capture_output=True, text=True, timeout=5).stdout.strip()
    if out:
        os.environ['AT_SPI_BUS_ADDRESS'] = out
except Exception:
    pass

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    app = None
    for i in range(desktop.get_child_count()):
        a = desktop.get_child_at_index(i)
        try:
            if a is not None and a.get_process_id() == pid:
                app = a
                break
        except Exception:
            continue
    if app is None:
        return 1
    for node in walk(app):
        try:
            states = node.get_state_set()
            if node is not app and not states.contains(Atspi.StateType.SHOWING):
                continue
            name = (node.get_name() or '').replace('\n', ' ').replace('\t', ' ')
            role = node.get_role_name()
            try:
                r = node.get_extents(Atspi.CoordType.SCREEN)
                box = f'{r.x},{r.y},{r.width},{r.height}'
            except Exception:
                box = ''
            text = ''
            if role == 'text':
                try:
                    t = node.get_text_iface() if hasattr(node, 'get_text_iface') else node
                    text = Atspi.Text.get_text(t, 0, Atspi.Text.get_character_count(t)).replace('\n', ' ')
                except Exception:
                    text = ''
            print(f'{role}\t{name}\t{box}\t{text}')
        except Exception:
            continue
    return 0


sys.exit(main())
