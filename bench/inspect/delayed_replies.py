#!/usr/bin/python3
"""The pyatspi peer of inspect_bench's walk: the fixture window's tree breadth first, every node's
name, role, states, children (at most 5000 per node, as the walk keeps), description and extents,
one call after another as a pyatspi client makes them.

  delayed_replies.py PID LABEL

Prints "walk.LABEL nodes=… total_ms=… nodes_per_s=… ms_to_3000=…"; the clock starts once the
application's window is found.
"""
import collections
import sys
import time

import pyatspi

MAX_CHILDREN = 5000


def window_of(pid):
    for _ in range(200):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.get_process_id() == pid and app.childCount > 0:
                return app.getChildAtIndex(0)
        time.sleep(0.1)
    raise SystemExit("application not found")


def read(acc):
    """The node's reads; its children, or none when the node cannot be read."""
    try:
        acc.name
        acc.getRole()
        acc.getState()
        count = acc.childCount
        acc.description
    except Exception:
        return []
    try:
        acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except Exception:
        pass
    kids = []
    for i in range(min(count, MAX_CHILDREN)):
        try:
            kids.append(acc.getChildAtIndex(i))
        except Exception:
            pass
    return kids


def main():
    pid, label = int(sys.argv[1]), sys.argv[2]
    window = window_of(pid)
    start = time.monotonic()
    at_3000 = 0.0
    nodes = 0
    todo = collections.deque([window])
    while todo:
        acc = todo.popleft()
        nodes += 1
        if acc is not None:
            todo.extend(read(acc))
        if nodes == 3000:
            at_3000 = (time.monotonic() - start) * 1000
    total = (time.monotonic() - start) * 1000
    print(f"walk.{label} nodes={nodes} total_ms={total:.1f} nodes_per_s={nodes * 1000 / total:.0f} "
          f"ms_to_3000={at_3000:.1f}", flush=True)


if __name__ == "__main__":
    main()
