#!/usr/bin/env python3
"""Live heap bytes of a process by structure, from a jemalloc heap profile (heap_v2 format).

  heap_sites.py PROFILE ENTRIES [--sites N]

Each sampled stack is scaled back to the bytes it stands for (jemalloc samples one allocation in
about every 2^lg_prof_sample bytes), symbolised with addr2line, and filed under the first frame of
our own code that is not a container's or the allocator's; those sites are then summed into the
structures named in GROUPS. Prints "group MB B/entry" lines, then with --sites the N largest sites.
"""
import collections
import math
import re
import subprocess
import sys

# (structure, pattern of the site's function names); the first match wins.
GROUPS = [
    ("entry records (slots)", r"CoreData::add_drive$|walk_drive|DriveBuilder"),
    ("views", r"IndexView::|build_.*view|view_order"),
    ("inode index", r"InodeIndex::"),
    ("path resolver", r"UnixPaths::"),
    ("name arena lookup set", r"name_arena::"),
    ("trigram prefilter and scan tables", r"search::matcher::"),
    ("folder watcher", r"watcher::|ntfs_cache::live::"),
    ("content index", r"com::content::|textrix::"),
    ("HTTP server", r"server::|http::"),
    ("other of our code", r"vandrelle::"),
]
SKIP = re.compile(r"^(std::|__gnu_cxx::|operator new|void\* operator|malloc|je_|tbb::|_M_|__|\?\?)")


def read_profile(path):
    lines = open(path).read().split("\n")
    rate = int(lines[0].split("/")[1])
    stacks, maps, bases = [], [], {}
    cur, in_maps = None, False
    for ln in lines[1:]:
        if ln.startswith("MAPPED_LIBRARIES"):
            in_maps = True
            continue
        if in_maps:
            m = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+) ([0-9a-f]+) \S+ \d+\s+(/\S+)", ln)
            if not m:
                continue
            lo, hi, off, f = int(m.group(1), 16), int(m.group(2), 16), int(m.group(4), 16), m.group(5)
            if off == 0:
                bases.setdefault(f, lo)
            if "x" in m.group(3):
                maps.append((lo, hi, f))
            continue
        if ln.startswith("@"):
            cur = [int(a, 16) for a in ln[1:].split()]
        elif ln.startswith("  t*:") and cur is not None:
            m = re.match(r"\s+t\*: (\d+): (\d+)", ln)
            n, b = int(m.group(1)), int(m.group(2))
            if n:
                stacks.append((cur, b / (1.0 - math.exp(-(b / n) / rate))))
            cur = None
    return stacks, maps, bases


def symbolise(stacks, maps, bases):
    want = collections.defaultdict(set)
    for st, _ in stacks:
        for a in st:
            for lo, hi, f in maps:
                if lo <= a < hi and f in bases:
                    want[f].add(a - 1)  # a return address points past its call
                    break
    names = {}
    for f, addrs in want.items():
        addrs = sorted(addrs)
        out = subprocess.run(["addr2line", "-f", "-C", "-i", "-a", "-e", f] + [hex(a - bases[f]) for a in addrs],
                             capture_output=True, text=True).stdout.split("\n")
        at, i = None, 0
        while i < len(out):
            ln = out[i]
            if ln.startswith("0x"):
                at = int(ln, 16) + bases[f]
                names[at] = []
            elif ln and at is not None:
                names[at].append(ln)
                i += 1  # the file:line that follows each function name
            i += 1
    return names


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: heap_sites.py PROFILE ENTRIES [--sites N]")
    entries = int(sys.argv[2])
    top = int(sys.argv[sys.argv.index("--sites") + 1]) if "--sites" in sys.argv else 0
    stacks, maps, bases = read_profile(sys.argv[1])
    names = symbolise(stacks, maps, bases)
    sites = collections.Counter()
    for st, b in stacks:
        chain = []
        for a in st:
            for fn in names.get(a - 1, []):
                if "vandrelle::" in fn and not SKIP.match(fn):
                    short = re.sub(r"\(.*", "", fn)
                    if not chain or chain[-1] != short:
                        chain.append(short)
        sites[" < ".join(chain[:2]) if chain else "(libraries)"] += b
    groups = collections.Counter()
    for site, b in sites.items():
        first = site.split(" < ")[0]
        group = next((g for g, pat in GROUPS if re.search(pat, first)), "libraries")
        groups[group] += b
    total = sum(groups.values())
    for g, b in groups.most_common():
        print(f"heap {g}: {b / 1e6:.1f} MB, {b / entries:.1f} B/entry")
    print(f"heap total (sampled, scaled): {total / 1e6:.1f} MB, {total / entries:.1f} B/entry")
    for site, b in sites.most_common(top):
        print(f"  site {b / 1e6:8.2f} MB  {site[:160]}")


main()
