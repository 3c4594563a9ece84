#!/usr/bin/env python3
"""Every name of the program's own that a module (the desktop program's, text recognition's) leaves to the
executable is one the executable exports. A name missing there makes the module fail to load, on every
machine: desktop mode at start, text recognition at the first picture.

Usage: desktop_module_names.py EXECUTABLE MODULE
"""
import subprocess
import sys


def dynamic_names(path, *options):
    out = subprocess.run(["nm", "-D", *options, path], capture_output=True, text=True, check=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


def main():
    executable, module = sys.argv[1:3]
    needed = {name for name in dynamic_names(module, "--undefined-only") if "9vandrelle" in name}
    missing = sorted(needed - dynamic_names(executable, "--defined-only"))
    if not needed:
        print(f"{module} takes nothing from the executable: not a module of the program?")
        return 1
    if missing:
        shown = subprocess.run(["c++filt"], input="\n".join(missing), capture_output=True, text=True).stdout
        print(f"{len(missing)} names the module needs are not exported by {executable}:\n{shown}")
        print("Link the file that defines each into the executable (app/CMakeLists.txt, --undefined=<name>).")
        return 1
    print(f"all {len(needed)} names the module takes from the executable are exported")
    return 0


if __name__ == "__main__":
    sys.exit(main())
