#!/usr/bin/python3
"""Reads a program's window as a screen reader does, over AT-SPI (Debian's python3-pyatspi).

  atspi_reader.py tree PID     every object of the program, one a line:
                               depth|role|name|description|states|value|actions|text
                               (actions: the names of its actions; text: its text, if it has
                               one)
  atspi_reader.py listen PID   prints "ready", then each event the program sends of a changed
                               value, name, description or focus, one a line:
                               event|role|name|detail
                               (detail: the value read after a value change, the new state for
                               a change of state)
                               until it is terminated (each line is flushed as it comes).
  atspi_reader.py runs PID ROLE NAME
                               the formatting run at each offset of that object's text, one a
                               line: "offset start end"; exits 1 when there is no such object.
  atspi_reader.py act PID ROLE NAME ACTION
                               does the action named ACTION (in any case) of the first object
                               with that role and name; exits 1 when there is none.

The accessibility bus is the one of the session bus in DBUS_SESSION_BUS_ADDRESS.
"""
import sys

import pyatspi

EVENTS = [
    "object:property-change:accessible-value",
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
    "object:value-changed",
    "object:state-changed:focused",
    "object:state-changed:showing",
]


def field(text):
    return (text or "").replace("|", "/").replace("\n", " ")


def find_program(pid):
    for program in pyatspi.Registry.getDesktop(0):
        if program is not None and program.get_process_id() == pid:
            return program
    return None


def value_of(accessible):
    try:
        return "%g" % accessible.queryValue().currentValue
    except NotImplementedError:
        return ""


def actions_of(accessible):
    try:
        action = accessible.queryAction()
    except NotImplementedError:
        return ""
    return ",".join(action.getName(i) for i in range(action.nActions))


def text_of(accessible):
    try:
        text = accessible.queryText()
    except NotImplementedError:
        return ""
    return text.getText(0, text.characterCount)


def tree(pid):
    program = find_program(pid)
    if program is None:
        return 1

    def walk(accessible, depth):
        states = sorted(pyatspi.stateToString(s) for s in accessible.getState().getStates())
        print("|".join([str(depth), accessible.getRoleName(), field(accessible.name),
                        field(accessible.description), ",".join(states), value_of(accessible),
                        field(actions_of(accessible)), field(text_of(accessible))]))
        for child in accessible:
            if child is not None:
                walk(child, depth + 1)

    walk(program, 0)
    return 0


def find_object(accessible, role, name):
    if accessible.getRoleName() == role and accessible.name == name:
        return accessible
    for child in accessible:
        if child is not None:
            found = find_object(child, role, name)
            if found is not None:
                return found
    return None


def runs(pid, role, name):
    program = find_program(pid)
    target = program and find_object(program, role, name)
    if target is None:
        return 1
    text = target.queryText()
    for offset in range(text.characterCount):
        _, start, end = text.getAttributeRun(offset, False)
        print(offset, start, end, flush=True)
    return 0


def act(pid, role, name, wanted):
    program = find_program(pid)
    target = program and find_object(program, role, name)
    if target is None:
        return 1
    action = target.queryAction()
    for i in range(action.nActions):
        if action.getName(i).lower() == wanted.lower():
            return 0 if action.doAction(i) else 1
    return 1


def listen(pid):
    def on_event(event):
        source = event.source
        try:
            if source is None or source.get_process_id() != pid:
                return
            detail = event.any_data if event.type.endswith("value") else event.detail1
            if event.type.startswith("object:property-change:accessible-value"):
                detail = value_of(source)
            print("|".join([event.type, source.getRoleName(), field(source.name),
                            field(str(detail))]), flush=True)
        except Exception:  # an object gone before it was read
            pass

    pyatspi.Registry.registerEventListener(on_event, *EVENTS)
    print("ready", flush=True)
    pyatspi.Registry.start()
    return 0


if __name__ == "__main__":
    command, pid = sys.argv[1], int(sys.argv[2])
    if command == "runs":
        sys.exit(runs(pid, *sys.argv[3:5]))
    if command == "act":
        sys.exit(act(pid, *sys.argv[3:6]))
    sys.exit(tree(pid) if command == "tree" else listen(pid))
