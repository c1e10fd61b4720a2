# SPDX-License-Identifier: GPL-3.0-or-later
"""Prints the accessible tree of a running program's windows the way a screen reader reads it,
over AT-SPI: one line per object, "role<TAB>name<TAB>states", indented by depth.
Usage: atspi_tree.py APPLICATION_NAME WINDOW_NAME"""
import sys

import pyatspi


STATES = ((pyatspi.STATE_EDITABLE, "editable"), (pyatspi.STATE_READ_ONLY, "read-only"),
          (pyatspi.STATE_FOCUSABLE, "focusable"))


def walk(obj, depth, out):
    try:
        states = obj.getState().getStates()
        shown = ",".join(name for state, name in STATES if state in states)
        out.append("%s%s\t%s\t%s" % ("  " * depth, obj.getRoleName(), obj.name, shown))
        for i in range(obj.childCount):
            child = obj.getChildAtIndex(i)
            if child is not None:
                walk(child, depth + 1, out)
    except Exception as e:  # an object that went away while it was read
        out.append("%s(gone: %s)" % ("  " * depth, e))


def main():
    app_name, window_name = sys.argv[1], sys.argv[2]
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or app.name != app_name:
            continue
        for j in range(app.childCount):
            window = app.getChildAtIndex(j)
            if window is not None and window.name == window_name:
                out = []
                walk(window, 0, out)
                print("\n".join(out))
                return 0
    return 1


sys.exit(main())
