#!/usr/bin/python3
"""The peer of inspect_controls_bench: the same reads through pyatspi, in the same order.

  pyatspi_controls.py controls PID          the window's controls (depth first, 3000 objects)
  pyatspi_controls.py scope PID X Y         the container above the point and its rows

Prints one line of figures; the clock starts once the application is found.
"""
import sys
import time

import pyatspi

CONTAINERS = {"panel", "frame", "filler", "window", "section"}


def application(pid):
    for _ in range(100):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.get_process_id() == pid:
                return app
        time.sleep(0.1)
    raise SystemExit("application not found")


def children(acc):
    return [acc.getChildAtIndex(i) for i in range(acc.childCount)]


def controls(window):
    rows = visited = 0
    stack = [(c, 1) for c in reversed(children(window))]
    while stack and visited < 3000 and rows < 3000:
        acc, depth = stack.pop()
        if depth > 64 or acc is None:
            continue
        visited += 1
        name = (acc.name or "").strip()
        role = acc.getRoleName()
        state = acc.getState()
        interfaces = acc.get_interfaces()
        kids = children(acc)
        shown = state.contains(pyatspi.STATE_SHOWING) and state.contains(pyatspi.STATE_VISIBLE)
        focusable = state.contains(pyatspi.STATE_FOCUSABLE)
        if shown and "Component" in interfaces and (focusable or name or role.lower() not in CONTAINERS):
            acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            acc.description
            rows += 1
        if depth < 64:
            stack.extend((k, depth + 1) for k in reversed(kids))
    return visited, rows


def read_node(acc):
    return (acc.name, acc.getRole(), acc.getState(), children(acc), acc.description,
            acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))


def scope(window, x, y):
    at = window
    for _ in range(64):
        nxt = at.queryComponent().getAccessibleAtPoint(x, y, pyatspi.DESKTOP_COORDS)
        if nxt is None or nxt == at:
            break
        at = nxt
    chain = []
    while at is not None and at != window and len(chain) < 64:
        chain.append(at)
        at = at.parent
    nodes = [read_node(a) for a in reversed(chain)]
    lists = {pyatspi.ROLE_LIST, pyatspi.ROLE_LIST_BOX, pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE,
             pyatspi.ROLE_TREE}
    container = next((a for a in chain if a.getRole() in lists), None)
    first_scope = time.monotonic()
    rows = visited = 0
    stack = [container] if container is not None else []
    while stack and rows < 3000 and visited < 5000:
        acc = stack.pop()
        visited += 1
        name, _, state, kids, description, _ = read_node(acc)
        if state.contains(pyatspi.STATE_FOCUSABLE) or name or description:
            rows += 1
        stack.extend(reversed(kids))
    return len(nodes), first_scope, visited, rows


def main():
    what, pid = sys.argv[1], int(sys.argv[2])
    app = application(pid)
    start = time.monotonic()
    window = app.getChildAtIndex(0)
    if what == "controls":
        visited, rows = controls(window)
        print(f"visited={visited} rows={rows} ms={(time.monotonic() - start) * 1000:.1f}")
    else:
        chain, first_scope, visited, rows = scope(window, int(sys.argv[3]), int(sys.argv[4]))
        end = time.monotonic()
        print(f"ancestors={chain} first_scope_ms={(first_scope - start) * 1000:.1f} visited={visited} "
              f"rows={rows} ms={(end - start) * 1000:.1f}")


if __name__ == "__main__":
    main()
