#!/usr/bin/env python3
"""Where each daemon's peak resident set goes during peers.py's jobs of ours.

  bench/sync/peak_by_mapping.py BUILD_DIR/vandrelle WORK_DIR [--job first|edits|rename] [--files N]
      [--total-mib M] [--top K]

Runs peers.py's jobs of ours once (the same tree, daemons and runs) and, whenever a daemon's VmRSS
passes its peak so far, reads its /proc/PID/smaps: at the end, for the job asked, each daemon's
resident set at its peak by mapping (a file by its name, anonymous mappings as "anon rw" for the
heaps and "anon stack" for the 8 MiB thread stacks, which also hold each thread's static TLS), with
its anonymous, private clean and shared clean parts, and the number of threads then. Reading smaps
takes a few milliseconds a time, so the job runs a little slower than in peers.py. WORK_DIR is
removed.
"""
import argparse
import collections
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

STACK_KIB = (8188, 8192, 8196)


def by_mapping(pid):
    rows = collections.defaultdict(collections.Counter)
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and ":" not in parts[0]:
                start, end = (int(x, 16) for x in parts[0].split("-"))
                path = parts[5] if len(parts) > 5 else ""
                if path.startswith("["):
                    name = path
                elif path:
                    name = path.rsplit("/", 1)[-1]
                else:
                    kib = (end - start) >> 10
                    name = "anon stack" if kib in STACK_KIB else ("anon rw" if "w" in parts[1] else "anon " + parts[1])
                rows[name]["maps"] += 1
            elif parts[0] in ("Rss:", "Anonymous:", "Private_Clean:", "Shared_Clean:"):
                rows[name][parts[0][:-1]] += int(parts[1])
    return rows


def show(side, rss, rows, threads, top):
    total = collections.Counter()
    for r in rows.values():
        total.update(r)
    print(f"{side}: peak VmRSS {rss} MiB, threads {threads}; smaps Rss {total['Rss'] / 1024:.1f} MiB, anonymous "
          f"{total['Anonymous'] / 1024:.1f}, file pages {(total['Rss'] - total['Anonymous']) / 1024:.1f}")
    print(f"  {'mapping':40} {'Rss':>7} {'anon':>7} {'privcl':>7} {'shcl':>7} maps")
    for n, r in sorted(rows.items(), key=lambda kv: -kv[1]["Rss"])[:top]:
        print(f"  {n[:40]:40} {r['Rss'] / 1024:7.2f} {r['Anonymous'] / 1024:7.2f} {r['Private_Clean'] / 1024:7.2f} "
              f"{r['Shared_Clean'] / 1024:7.2f} {r['maps']}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("work")
    p.add_argument("--job", default="first", choices=peers.JOBS)
    p.add_argument("--files", type=int, default=10000)
    p.add_argument("--total-mib", type=int, default=1024)
    p.add_argument("--top", type=int, default=16)
    args = p.parse_args()
    peaks = []  # per job: the pids (A's, B's) and {pid: (rss MiB, rows, threads)}

    class PeakSampler(peers.Sampler):
        def __init__(self, pids):
            self.job = len(peaks)
            peaks.append((list(pids), {}))
            super().__init__(pids)

        def loop(self):
            while not self.done:
                for pid in self.pids:
                    try:
                        with open(f"/proc/{pid}/status") as f:
                            fields = dict(line.split(":", 1) for line in f)
                        rss = int(fields["VmRSS"].split()[0]) // 1024
                        self.anon[pid] = max(self.anon[pid], int(fields["RssAnon"].split()[0]) // 1024)
                        if rss > self.peak[pid]:
                            self.peak[pid] = rss
                            peaks[self.job][1][pid] = (rss, by_mapping(pid), len(os.listdir(f"/proc/{pid}/task")))
                    except (FileNotFoundError, ProcessLookupError, KeyError):
                        pass
                time.sleep(0.05)

    peers.Sampler = PeakSampler
    os.makedirs(args.work)
    try:
        src = os.path.join(args.work, "src")
        os.makedirs(src)
        rng = random.Random(83)
        peers.make_tree(src, args.files, args.total_mib, rng)
        plan = peers.edit_plan(src, 100, rng)
        subprocess.run(["bash", "-c", f"find '{src}' -type f -print0 | xargs -0 cat > /dev/null"])
        print(f"# load {os.getloadavg()[0]:.1f}")
        got = peers.ours(os.path.realpath(args.binary), args.work, src, plan)
        for job, (wall, cpu, rss) in zip(peers.JOBS, got):
            print(f"# {job}: {wall:.2f} s wall, {cpu:.2f} s cpu, peak RSS A/B {rss} MiB")
        pids, at_peak = peaks[peers.JOBS.index(args.job)]
        for side, pid in zip("AB", pids):
            if pid in at_peak:
                show(side, *at_peak[pid], args.top)
    finally:
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
