#!/usr/bin/env python3
"""Folder sync beside unison, rsync and tar, on the same tree, in one run.

  bench/sync/peers.py BUILD_DIR/vandrelle WORK_DIR [--files N] [--total-mib M] [--edits E] [--repeat R]

Makes a tree of N files of M MiB in all in WORK_DIR (sizes from 1 KiB to 64 MiB: a few large files
and many small ones), then, R times in turn, for each tool a first sync of the tree into an empty
folder, afterwards E edits of small files synchronised again, and then a rename of a folder of 1,000
files (the tree's first group, "g00"):
  ours    two daemons on 127.0.0.1, A's folder linked to B's and B's to A's (a long scan interval
          keeps the schedulers' own runs out); a job is runs of A's link until B lists A's tree and
          a run then moves nothing more
  unison  `unison -socket PORT` serving B's side, the client syncing A's folder to it over TCP
  rsync   `rsync --daemon` on 127.0.0.1, `rsync -a --delete` of A's folder into its module
  tar     `tar c | tar x` through a TCP connection on 127.0.0.1 (first sync only: the raw content speed)
Prints per tool and job the median wall seconds, CPU seconds and peak resident memory (of both
daemons for ours, sampled during the job), then ours/unison and ours/rsync ratios of the medians
and ours' content rate beside tar's. Every job of ours is bounded (MAX_RUNS runs of A's link, each
run within converge.RUN_LIMIT_SECS): a job that does not converge ends the bench with the reason.
WORK_DIR is emptied at the end; only processes this script started are stopped. BENCH_PERF=FILE records a perf profile of the daemons during a job
(BENCH_PERF_SIDE=a or b for one of them, BENCH_PERF_JOB=first or edits, BENCH_PERF_ARGS="-g" more options); BENCH_LOGS=DIR keeps their logs.
"""
import argparse
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import converge  # noqa: E402  (the daemons, the link runs and the tar floor)

MIB = 1 << 20
JOBS = ("first", "edits", "rename")
# Runs of A's link one job may take: 10,000 files need about 20 (500 records a page, several pages a
# run); more means the sides do not converge, and the bench stops instead of looping for ever.
MAX_RUNS = 60


def make_tree(root, files, total_mib, rng):
    """`files` files of `total_mib` MiB in all in folders of 100: 24 of 4-64 MiB, the rest small."""
    large = [64, 48, 40, 32, 32, 24, 24, 20, 20, 16, 16, 16, 12, 12, 12, 10, 10, 8, 8, 8, 6, 6, 4, 4]
    scale = min(1.0, total_mib / 2 / sum(large))
    large = [max(1, int(m * scale)) * MIB for m in large]
    small_total = total_mib * MIB - sum(large)
    n = files - len(large)
    weights = [2 ** rng.uniform(10, 18) for _ in range(n)]  # log-uniform 1-256 KiB before scaling
    factor = small_total / sum(weights)
    sizes = [max(1024, int(w * factor)) for w in weights]
    sizes[-1] += small_total - sum(sizes)
    sizes = large + sizes
    rng.shuffle(sizes)
    for i, size in enumerate(sizes):
        # Folders of 100 files in groups of 1,000: the rename job moves one group.
        d = os.path.join(root, f"g{i // 1000:02d}", f"d{i // 100:03d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
            while size > 0:
                part = min(size, 8 * MIB)
                f.write(rng.randbytes(part))
                size -= part
    return sum(sizes)


def edit_plan(root, count, rng):
    """`count` small files and the new content of each."""
    names = sorted(k for k, v in converge.listing(root).items() if v < MIB) or sorted(converge.listing(root))
    return [(rel, rng.randbytes(rng.randint(1024, 65536))) for rel in rng.sample(names, min(count, len(names)))]


def apply_edits(root, plan):
    for rel, data in plan:
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)


RENAMED = ("g00", "g00-moved")


def rename_group(root):
    """The rename job: the first group of 1,000 files moved to a new name."""
    os.rename(os.path.join(root, RENAMED[0]), os.path.join(root, RENAMED[1]))


def same_tree(a, b):
    return converge.listing(a) == converge.listing(b)


def wait_port(port):
    for _ in range(200):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    sys.exit(f"nothing answers on port {port}")


class Sampler:
    """Peak resident memory of processes, read every 50 ms while a job runs: all of it (VmRSS) and its
    anonymous part (RssAnon: the heap and the stacks, without the program's and libraries' file pages)."""

    def __init__(self, pids):
        self.pids, self.done = pids, False
        self.peak = {p: 0 for p in pids}
        self.anon = {p: 0 for p in pids}
        self.thread = threading.Thread(target=self.loop)
        self.thread.start()

    def loop(self):
        while not self.done:
            for p in self.pids:
                try:
                    with open(f"/proc/{p}/status") as f:
                        for line in f:
                            if line.startswith("VmRSS:"):
                                self.peak[p] = max(self.peak[p], int(line.split()[1]) // 1024)
                            elif line.startswith("RssAnon:"):
                                self.anon[p] = max(self.anon[p], int(line.split()[1]) // 1024)
                except FileNotFoundError:
                    pass
            time.sleep(0.05)

    def stop(self):
        self.done = True
        self.thread.join()
        return [self.peak[p] for p in self.pids]

    def anonymous(self):
        return [self.anon[p] for p in self.pids]


def ours(binary, work, src, plan):
    """First sync of `src` from A to an empty B, then the edits on A; [(wall, cpu, rss)] of both."""
    base = os.path.join(work, "ours")
    a, b = converge.Daemon(binary, base, "a"), converge.Daemon(binary, base, "b")
    try:
        for d in (a, b):
            d.wait_ready()
        for d, other in ((a, b), (b, a)):
            d.call("POST", "/api/login_remote", {"remote_servers": [{
                "name": other.name, "base_url": f"https://127.0.0.1:{other.tls}", "protocol": 2,
                "username": "root", "password": converge.PASS}]})
        converge.configure(b, "rb", "ba", "ra", "a", 3600)
        converge.configure(a, "ra", "ab", "rb", "b", 3600)
        # The runs that saving the settings starts (two seconds later) end before the jobs begin.
        time.sleep(3)
        for d, link in ((a, "ab"), (b, "ba")):
            converge.run_link(d, link)
        print(f"# ours idle RSS MiB: A {a.proc_status('VmRSS')} (anonymous {a.proc_status('RssAnon')}), "
              f"B {b.proc_status('VmRSS')} (anonymous {b.proc_status('RssAnon')})", flush=True)
        shutil.copytree(src, os.path.join(a.sync, "data"), symlinks=True)
        out = []
        for job in JOBS:
            if job == "edits":
                apply_edits(os.path.join(a.sync, "data"), plan)
            if job == "rename":
                rename_group(os.path.join(a.sync, "data"))
            sampler = Sampler([a.proc.pid, b.proc.pid])
            # BENCH_PERF=FILE records a profile of both daemons during the first sync.
            perf = None
            if job == os.environ.get("BENCH_PERF_JOB", "first") and os.environ.get("BENCH_PERF"):
                pids = {"a": str(a.proc.pid), "b": str(b.proc.pid)}.get(os.environ.get("BENCH_PERF_SIDE", ""),
                                                                     f"{a.proc.pid},{b.proc.pid}")
                perf = subprocess.Popen(["perf", "record", "-F", "500", *os.environ.get("BENCH_PERF_ARGS", "").split(),
                                         "-o", os.environ["BENCH_PERF"], "-p", pids],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(1)
            cpu0 = a.cpu_secs() + b.cpu_secs()
            wall = 0.0
            # The first sync lasts until B lists A's tree and a run of A's link then finds nothing more
            # to move (the records B stored come back once in A's next pull: they belong to the first
            # sync, not to the edits); the edits until B lists A's tree. The runs are timed, not the
            # comparison of the trees between them.
            for runs in range(1, MAX_RUNS + 1):
                t0 = time.monotonic()
                st = converge.run_link(a, "ab")
                wall += time.monotonic() - t0
                if same_tree(a.sync, b.sync) and (job != "first" or (st["pulled"] == 0 and st["pushed"] == 0)):
                    break
            else:
                sys.exit(f"ours: {job} did not converge in {MAX_RUNS} runs of A's link")
            rss = "/".join(map(str, sampler.stop()))
            print(f"# ours {job}: {runs} runs of A's link; peak anonymous MiB A/B "
                  f"{'/'.join(map(str, sampler.anonymous()))}", flush=True)
            out.append((wall, a.cpu_secs() + b.cpu_secs() - cpu0, rss))
            if perf:
                perf.send_signal(2)
                perf.wait()
        return out
    finally:
        for d in (a, b):
            d.stop()
            if os.environ.get("BENCH_LOGS"):  # BENCH_LOGS=DIR keeps the daemons' logs there
                shutil.copy(os.path.join(d.dir, "daemon.log"), os.path.join(os.environ["BENCH_LOGS"], f"{d.name}.log"))
        shutil.rmtree(base, ignore_errors=True)


def unison(work, src, plan):
    base = os.path.join(work, "unison")
    a, b = os.path.join(base, "a"), os.path.join(base, "b")
    os.makedirs(b)
    shutil.copytree(src, a, symlinks=True)
    port = converge.free_port()
    env = dict(os.environ, UNISON=os.path.join(base, "server-state"))
    server = subprocess.Popen(["unison", "-socket", str(port)], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        cmd = (f"UNISON='{base}/client-state' unison '{a}' 'socket://127.0.0.1:{port}/{b}' -batch -times "
               f"-perms 0 -ui text -silent > /dev/null 2>&1")
        out = []
        for job in JOBS:
            if job == "edits":
                apply_edits(a, plan)
            if job == "rename":
                rename_group(a)
            sampler = Sampler([server.pid])
            wall, cpu, rss = converge.child_run(cmd)
            server_cpu = 0  # the server's CPU is read from /proc below
            with open(f"/proc/{server.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            server_cpu = (int(fields[11]) + int(fields[12])) / converge.TICK
            out.append((wall, cpu, f"{sampler.stop()[0]}/{rss}", server_cpu))
            if not same_tree(a, b):
                sys.exit("unison left the trees different")
        # The server's CPU is cumulative: each job gets what it added.
        before, jobs = 0, []
        for wall, cpu, rss, server_cpu in out:
            jobs.append((wall, cpu + server_cpu - before, rss))
            before = server_cpu
        return jobs
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(base, ignore_errors=True)


def rsync(work, src, plan):
    base = os.path.join(work, "rsync")
    a, b = os.path.join(base, "a"), os.path.join(base, "b")
    os.makedirs(b)
    shutil.copytree(src, a, symlinks=True)
    port = converge.free_port()
    conf = os.path.join(base, "rsyncd.conf")
    with open(conf, "w") as f:
        f.write(f"use chroot = no\npid file = {base}/rsyncd.pid\n[dst]\n  path = {b}\n  read only = no\n"
                "  uid = root\n  gid = root\n")
    daemon = subprocess.Popen(["rsync", "--daemon", "--no-detach", "--address=127.0.0.1", f"--port={port}",
                               f"--config={conf}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        out = []
        for job in JOBS:
            if job == "edits":
                apply_edits(a, plan)
            if job == "rename":
                rename_group(a)
            wall, cpu, rss = converge.child_run(f"rsync -a --delete '{a}/' rsync://127.0.0.1:{port}/dst/")
            out.append((wall, cpu, str(rss)))
            if not same_tree(a, b):
                sys.exit("rsync left the trees different")
        return out
    finally:
        daemon.terminate()
        daemon.wait()
        shutil.rmtree(base, ignore_errors=True)


def tar(work, src):
    dst = os.path.join(work, "tar")
    try:
        wall, cpu, rss = converge.tar_over_tcp(src, dst)
        return [(wall, cpu, str(rss))]
    finally:
        shutil.rmtree(dst, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("work")
    p.add_argument("--files", type=int, default=10000)
    p.add_argument("--total-mib", type=int, default=1024)
    p.add_argument("--edits", type=int, default=100)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--only", default="ours,unison,rsync,tar", help="the tools to run, comma-separated")
    args = p.parse_args()
    args.binary = os.path.realpath(args.binary)
    rng = random.Random(83)
    src = os.path.join(args.work, "src")
    os.makedirs(src)
    try:
        total = make_tree(src, args.files, args.total_mib, rng)
        plan = edit_plan(src, args.edits, rng)
        subprocess.run(["bash", "-c", f"find '{src}' -type f -print0 | xargs -0 cat > /dev/null"])
        print(f"# tree: {args.files} files, {total / MIB:.0f} MiB; edits: {args.edits}; load "
              f"{os.getloadavg()[0]:.1f}")
        moved = sum(converge.listing(os.path.join(src, RENAMED[0])).values())
        print(f"# rename: {RENAMED[0]}, {len(converge.listing(os.path.join(src, RENAMED[0])))} files, "
              f"{moved / MIB:.1f} MiB")
        results = {k: {j: [] for j in JOBS} for k in ("ours", "unison", "rsync", "tar")}
        for r in range(args.repeat):
            for name, job in (("ours", lambda: ours(args.binary, args.work, src, plan)),
                              ("unison", lambda: unison(args.work, src, plan)),
                              ("rsync", lambda: rsync(args.work, src, plan)), ("tar", lambda: tar(args.work, src))):
                if name not in args.only.split(","):
                    continue
                got = job()
                for kind, figures in zip(JOBS, got):
                    results[name][kind].append(figures)
                    print(f"# run {r + 1} {name} {kind}: {figures[0]:.2f} s wall, {figures[1]:.2f} s cpu, "
                          f"rss {figures[2]} MiB", flush=True)
        if args.only != "ours,unison,rsync,tar":
            return
        med = {n: {k: statistics.median(f[0] for f in v) for k, v in j.items() if v} for n, j in results.items()}
        cpu = {n: {k: statistics.median(f[1] for f in v) for k, v in j.items() if v} for n, j in results.items()}
        nan = float("nan")
        print("| tool | first sync s | its cpu s | edits s | their cpu s | rename s | its cpu s "
              "| peak RSS MiB, first sync | peak RSS MiB, rename |")
        print("|---|---|---|---|---|---|---|---|---|")
        for n in ("ours", "unison", "rsync", "tar"):
            print(f"| {n} | {med[n]['first']:.2f} | {cpu[n]['first']:.2f} | "
                  f"{med[n].get('edits', nan):.2f} | {cpu[n].get('edits', nan):.2f} | "
                  f"{med[n].get('rename', nan):.2f} | {cpu[n].get('rename', nan):.2f} | "
                  f"{', '.join(f[2] for f in results[n]['first'])} | "
                  f"{', '.join(f[2] for f in results[n]['rename'])} |")
        for peer in ("unison", "rsync"):
            print(f"ours/{peer} first sync {med['ours']['first'] / med[peer]['first']:.2f}x, "
                  f"edits {med['ours']['edits'] / med[peer]['edits']:.2f}x, "
                  f"rename {med['ours']['rename'] / med[peer]['rename']:.2f}x")
        print(f"content rate: ours {total / MIB / med['ours']['first']:.0f} MiB/s, tar over TCP "
              f"{total / MIB / med['tar']['first']:.0f} MiB/s ({med['tar']['first'] / med['ours']['first']:.2f}x)")
    finally:
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
