#!/usr/bin/python3
# Operates the program with the given pid as a screen reader's user does, over AT-SPI with
# pyatspi: every object is found by its role and accessible name (or its text), never by a
# position. Run with the program's session bus in DBUS_SESSION_BUS_ADDRESS. Exits 0 when the
# object was found and the step done (a "*" in NAME stands for any text), 1 when it was not found (the caller waits and tries
# again), 2 on a wrong call.
#
#   atspi-act.py PID shows ROLE NAME          the object is showing
#   atspi-act.py PID do ROLE NAME ACTION      runs the named action (Press, Toggle, ...)
#   atspi-act.py PID focus ROLE NAME          gives it the keyboard focus
#   atspi-act.py PID checked ROLE NAME yes|no  its checked state is as said
#   atspi-act.py PID reads TEXT               some showing object reads exactly TEXT, through
#                                             its Text interface
import fnmatch
import os
import subprocess
import sys

# The accessibility bus of this session, not the one named on the X display's root window.
try:
    out = subprocess.run(['dbus-send', '--session', '--print-reply=literal', '--dest=org.a11y.Bus',
                          '/org/a11y/bus', 'org.a11y.Bus.GetAddress'],
                         capture_output=True, text=True, timeout=5).stdout.strip()
    if out:
        os.environ['AT_SPI_BUS_ADDRESS'] = out
except Exception:
    pass

import gi  # noqa: E402

gi.require_version('Atspi', '2.0')
import pyatspi  # noqa: E402


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def named(node, name):
    # A name with "*" in it is a pattern ("*" stands for any text).
    if '*' in name:
        return fnmatch.fnmatchcase(node.name or '', name)
    return node.name == name


def find(app, role, name):
    for node in walk(app):
        try:
            if node.getRoleName() == role and named(node, name) and showing(node):
                return node
        except Exception:
            continue
    return None


def text_of(node):
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return None


def main(argv):
    if len(argv) < 3:
        return 2
    pid, command, rest = int(argv[1]), argv[2], argv[3:]
    app = application(pid)
    if app is None:
        return 1
    if command == 'reads' and len(rest) == 1:
        for node in walk(app):
            if node is not app and showing(node) and text_of(node) == rest[0]:
                return 0
        return 1
    if len(rest) < 2:
        return 2
    node = find(app, rest[0], rest[1])
    if node is None:
        return 1
    if command == 'shows':
        return 0
    if command == 'do' and len(rest) == 3:
        action = node.queryAction()
        for i in range(action.nActions):
            if action.getName(i) == rest[2]:
                return 0 if action.doAction(i) else 1
        print(f'no action {rest[2]}; offered: {[action.getName(i) for i in range(action.nActions)]}',
              file=sys.stderr)
        return 2
    if command == 'focus':
        return 0 if node.queryComponent().grabFocus() else 1
    if command == 'checked' and len(rest) == 3:
        checked = node.getState().contains(pyatspi.STATE_CHECKED)
        return 0 if checked == (rest[2] == 'yes') else 1
    return 2


# Run as a command; the window tests load it for its lookups alone.
if __name__ == '__main__':
    sys.exit(main(sys.argv))
