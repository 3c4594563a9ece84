#!/usr/bin/env python3
"""Fails when the documented API routes and the daemon's route table differ, either way.

The route table is core/daemon/route_table.cpp: every `ApiRoute::get|post|put|del("path", ...)` and
`ApiRoute::make(http::Method::NAME, "path", ...)` is one route "METHOD /api/path". A route is
documented by a line holding it in backquotes, `` `POST /api/search` ``, in a README.md of a module
folder or in a comment of a header (the route header beside its handlers). Prints one line per
route that is in one list only and exits 1; prints nothing and exits 0 when both lists agree.

Usage: check_routes.py [--root DIR] [--list]   (--list prints the table's routes with their files)
"""
import argparse
import os
import re
import sys

TABLE = os.path.join("core", "daemon", "route_table.cpp")
TABLE_ROUTE = re.compile(
    r'ApiRoute::(?:(get|post|put|del)\(\s*"([^"]*)"|make\(\s*http::Method::(\w+)\s*,\s*"([^"]*)")')
METHODS = {"get": "GET", "post": "POST", "put": "PUT", "del": "DELETE", "head": "HEAD", "patch": "PATCH",
           "options": "OPTIONS"}
DOC_ROUTE = re.compile(r"`(GET|POST|PUT|DELETE|HEAD|PATCH|OPTIONS) (/api/[^`\s]*)`")
SKIPPED = re.compile(r"(^|/)(build[^/]*|node_modules|\.[^/]*)(/|$)")


def table_routes(text):
    """{"METHOD /api/path"} of a route table's source text."""
    routes = set()
    for match in TABLE_ROUTE.finditer(text):
        method = match.group(1) or match.group(3)
        path = match.group(2) if match.group(1) else match.group(4)
        routes.add(f"{METHODS[method.lower()]} /api/{path}")
    return routes


def documented_routes(root):
    """{"METHOD /api/path": [file, ...]} of the READMEs and headers below `root`."""
    found = {}
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if not SKIPPED.search(os.path.normpath(os.path.join(rel_folder, d)))]
        for name in files:
            if name != "README.md" and not name.endswith(".hpp"):
                continue
            if rel_folder == "." and name == "README.md":
                continue  # the tree's own README says how to run, not what is served
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if name.endswith(".hpp") and not line.lstrip().startswith("//"):
                        continue
                    for match in DOC_ROUTE.finditer(line):
                        found.setdefault(f"{match.group(1)} {match.group(2)}", []).append(
                            os.path.relpath(path, root))
    return found


def compare(table, documented):
    """The problem lines: routes served but not documented, and documented but not served."""
    problems = [f"{route}: served by {TABLE} but documented nowhere" for route in sorted(table - documented.keys())]
    for route in sorted(documented.keys() - table):
        problems.append(f"{route}: documented in {', '.join(sorted(set(documented[route])))} but not served")
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(here)))
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    with open(os.path.join(root, TABLE), encoding="utf-8") as f:
        table = table_routes(f.read())
    if args.list:
        for route in sorted(table, key=lambda r: r.split(" ", 1)[1]):
            print(route)
        return 0
    problems = compare(table, documented_routes(root))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
