#!/usr/bin/python3
"""The peer of `ctxdialog snapshot`: the same breadth-first walk of a window through pyatspi.

  pyatspi_walk.py APP_NAME WINDOW_NAME RUNS

Reads each node's role, accessible id and name and, unless it is a list, table, tree or tree
table, its children, in the same order as the dialog snapshot. Prints "nodes N" and the p50.
"""
import sys
import time

import pyatspi

NOT_ENTERED = {pyatspi.ROLE_LIST, pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE}


def window(app_name, title):
    for _ in range(100):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == app_name:
                for w in app:
                    if w is not None and w.name == title:
                        return w
        time.sleep(0.1)
    raise SystemExit("window not found")


def walk(root):
    queue, seen, count = [root], 1, 0
    while queue:
        node = queue.pop(0)
        role = node.getRole()
        _ = (node.accessibleId, node.name)
        count += 1
        if role in NOT_ENTERED:
            continue
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                queue.append(child)
                seen += 1
    return count


def main():
    app_name, title, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    root = window(app_name, title)
    times, count = [], 0
    for _ in range(runs):
        t0 = time.perf_counter()
        count = walk(root)
        times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    print(f"nodes {count}")
    print(f"pyatspi p50 {times[len(times) // 2]:.1f} ms")


main()
