#!/usr/bin/env python3
"""Fails when a module includes a module that sits above it (or a peer on its own layer).

Reads the layer order from layers.txt beside this script, every library folder (a folder with a CMakeLists.txt
outside tests/, tools/, bench/ and fuzz/) from the tree, and every quoted #include of the files outside tests/,
tools/, bench/ and fuzz/. Prints one line per offending include and exits 1; prints nothing and exits 0 when the
tree keeps its layers.

Usage: check_layers.py [--root DIR] [--layers FILE]
"""
import argparse
import os
import re
import sys

EXCLUDED = re.compile(r"(^|/)(tests|tools|bench|fuzz|build[^/]*|node_modules)(/|$)")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c", ".cc", ".inc")


def read_layers(path):
    """Returns {module prefix: layer number} and a problem list for repeated names."""
    rank, problems = {}, []
    layer = 0
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            for word in words:
                if word in rank:
                    problems.append(f"{path}:{number}: {word} is listed twice")
                rank[word] = layer
            layer += 1
    return rank, problems


def library_folders(root):
    found = []
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        if rel == "." or EXCLUDED.search(rel):
            continue
        if "CMakeLists.txt" in files:
            found.append(rel)
    return found


def owner(path, prefixes):
    """The listed module a tree path belongs to: the longest matching prefix."""
    best = None
    for prefix in prefixes:
        if (path == prefix or path.startswith(prefix + "/")) and (best is None or len(prefix) > len(best)):
            best = prefix
    return best


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(here)))
    parser.add_argument("--layers", default=os.path.join(here, "layers.txt"))
    args = parser.parse_args()
    root = os.path.abspath(args.root)

    rank, problems = read_layers(args.layers)
    prefixes = list(rank)
    for folder in library_folders(root):
        if owner(folder, prefixes) is None:
            problems.append(f"{folder}: library folder on no line of {os.path.relpath(args.layers, root)}")

    tops = {p.split("/", 1)[0] for p in prefixes}
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        if rel_folder != "." and EXCLUDED.search(rel_folder):
            dirs[:] = []
            continue
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            rel = os.path.normpath(os.path.join(rel_folder, name))
            source = owner(rel, prefixes)
            if source is None:
                continue
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    if target.split("/", 1)[0] not in tops:
                        # A path relative to the including file's folder.
                        target = os.path.normpath(os.path.join(rel_folder, target))
                    dest = owner(target, prefixes)
                    if dest is None or dest == source:
                        continue
                    if rank[dest] > rank[source]:
                        problems.append(f"{rel}:{number}: {source} includes {match.group(1)} of {dest}, "
                                        "which sits above it")
                    elif rank[dest] == rank[source]:
                        problems.append(f"{rel}:{number}: {source} includes {match.group(1)} of its peer {dest}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
