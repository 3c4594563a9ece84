#!/usr/bin/env python3
"""Folder sync between two real daemons on 127.0.0.1, beside copying the same tree locally.

Starts daemons A and B in a temporary folder, pairs A's sync folder with B's (an empty one) and
runs the two links back to back through POST /api/sync/run until B holds A's tree. Jobs:
  converge  N files of 1-64 KiB moved into A's folder at once, time until B's tree equals A's
  rescan    one more run of each link with nothing changed (each side rescans its N files)
  changes   C changes on each side at once (edits, deletions and new files, A's in one half of the
            converged tree and B's in the other), time until both trees equal the expected one
  large     K files of M MiB moved into A's folder, time until B holds them (throughput)
Each job prints its wall seconds, the CPU seconds of both daemons and each daemon's peak RSS during
the job (the peak is reset before each job; the idle RSS before the first job is printed too).
The floor beside them copies the same trees with `cp -a` and with `tar c | tar x` through a TCP
connection on 127.0.0.1, and lists the tree with `find -printf` for the rescan (the least a rescan
reads), and for the changes sends each side's edited and new files to the other with tar over TCP.
Only daemons this script started are stopped; the temporary folder is deleted.

  bench/sync/converge.py BUILD_DIR/vandrelle [--files N] [--changes C] [--large-files K] [--large-mib M]
                         [--paced]
"""
import argparse
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

PASS = "bench-pass-1"
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Daemon:
    def __init__(self, binary, work, name):
        self.name = name
        self.dir = os.path.join(work, name)
        # The sync folder sits beside the daemon's working folder: sync refuses a root inside it.
        self.sync = os.path.join(work, name + "-sync")
        for sub in ("config", "drive"):
            os.makedirs(os.path.join(self.dir, sub))
        os.makedirs(self.sync)
        self.http, self.tls = free_port(), free_port()
        config = {
            "server_name": name, "username": "root", "password": PASS, "last_password_change": 1734922433,
            "port_https": self.tls, "port_http": self.http, "drive_list": [os.path.join(self.dir, "drive")],
            "hot_keys": None, "open_link_after_boot": False, "max_batch": 500, "ffmpeg_max_parallelism": None,
            "ocr_max_parallelism": None, "hide_console_on_startup": False,
            "hide_desktop_window_on_startup": False, "native_log_enabled": False,
            "instance_policy": {"allow_multi_vandrelle": True, "allow_multi_native": False},
            "boot_root_autostart_enabled": False, "saved_system_password": "",
            "desktop_window_low_memory_when_visible": True, "desktop_window_suspend_when_hidden": True,
            "gpu_enabled": False,
        }
        with open(os.path.join(self.dir, "config", "config.json"), "w") as f:
            json.dump(config, f)
        self.log = open(os.path.join(self.dir, "daemon.log"), "wb")
        env = dict(os.environ, VANDRELLE_LAUNCH_CWD=self.dir)
        self.proc = subprocess.Popen([binary, "--mode", "daemon"], cwd=self.dir, env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.token = ""

    def wait_ready(self):
        import ssl
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        for url, kw in ((f"http://127.0.0.1:{self.http}/api/ver", {}),
                        (f"https://127.0.0.1:{self.tls}/api/ver", {"context": ctx})):
            for _ in range(240):
                if self.proc.poll() is not None:
                    sys.exit(f"daemon {self.name} ended; see its log")
                try:
                    urllib.request.urlopen(url, timeout=2, **kw).read()
                    break
                except Exception:
                    time.sleep(0.25)
            else:
                sys.exit(f"daemon {self.name} did not answer {url}")
        self.token = self.call("POST", "/api/login", {"username": "root", "password": PASS})["access_token"]

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.http}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json", "Authorization": self.token})
        with urllib.request.urlopen(req, timeout=600) as r:
            return json.loads(r.read() or b"null")

    def proc_status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) // 1024  # MiB
        return 0

    def cpu_secs(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def reset_peak(self):
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def configure(side, root_id, link_id, remote_root_id, remote, interval):
    """Saves one root and one link; a refused configuration ends the bench (urllib raises on 4xx)."""
    side.call("POST", "/api/sync/config", {
        "current_password": PASS, "scan_interval_secs": interval,
        "roots": [{"root_id": root_id, "name": "", "path": side.sync}],
        "links": [{"link_id": link_id, "local_root_id": root_id, "remote_device": remote,
                   "remote_root_id": remote_root_id}]})


# The longest one run of a link may take here (the largest job moves a few GiB on loopback); a link
# that never starts (refused, unknown) or a run that never ends stops the bench instead of hanging.
RUN_LIMIT_SECS = 900


def run_link(side, link):
    """One finished run of the link (a run the scheduler started is waited for first)."""
    deadline = time.monotonic() + RUN_LIMIT_SECS
    while True:
        started = side.call("POST", "/api/sync/run", {"link_ids": [link]}).get("started", [])
        if link in started:
            break
        if time.monotonic() > deadline:
            sys.exit(f"{side.name}: link {link} never started: {side.call('GET', '/api/sync/status')}")
        time.sleep(0.02)
    while True:
        st = side.call("GET", f"/api/sync/status?link_id={link}")["statuses"][0]
        if not st["running"]:
            if st.get("last_error"):
                print(f"# {link} run error: {st['last_error']}", file=sys.stderr)
            return st
        if time.monotonic() > deadline:
            sys.exit(f"{side.name}: the run of {link} did not end in {RUN_LIMIT_SECS} s")
        time.sleep(0.02)


def listing(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        if dirpath == root and ".vandrelle-sync" in dirnames:
            dirnames.remove(".vandrelle-sync")
        for name in filenames:
            p = os.path.join(dirpath, name)
            try:
                out[os.path.relpath(p, root)] = os.stat(p).st_size
            except FileNotFoundError:  # a run moved it meanwhile (paced jobs list while runs go on)
                pass
    return out


def converge(a, b, want, limit_rounds=100):
    """Runs A's link then B's until B lists every file of `want` with its size; returns runs."""
    runs = 0
    for _ in range(limit_rounds):
        for side, link in ((a, "ab"), (b, "ba")):
            run_link(side, link)
            runs += 1
            got = listing(b.sync)
            if all(got.get(k) == v for k, v in want.items()):
                return runs
    sys.exit("no convergence")


def converge_both(a, b, want, limit_rounds=100):
    """Runs A's link then B's until both trees list exactly `want` (path -> size); returns runs."""
    runs = 0
    for _ in range(limit_rounds):
        for side, link in ((a, "ab"), (b, "ba")):
            run_link(side, link)
            runs += 1
            if listing(a.sync) == want and listing(b.sync) == want:
                return runs
    sys.exit("no convergence")


def make_changes(root, names, count, tag, rng):
    """`count` changes among `names` (paths relative to root): 60% edits, 20% deletions and 20% new
    files beside them. Answers the paths whose content the other side must receive."""
    picked = rng.sample(names, count - count // 5)
    edits, deletes = picked[:count * 3 // 5], picked[count * 3 // 5:]
    sent = []
    for rel in edits:
        path = os.path.join(root, rel)
        size = rng.randint(1024, 65536)
        if size == os.stat(path).st_size:  # the listings compare sizes: every edit shows in them
            size += 1
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))
        sent.append(rel)
    for rel in deletes:
        os.remove(os.path.join(root, rel))
    for i in range(count // 5):
        rel = os.path.join(os.path.dirname(rng.choice(edits)), f"new-{tag}-{i:05d}.bin")
        with open(os.path.join(root, rel), "wb") as f:
            f.write(rng.randbytes(rng.randint(1024, 65536)))
        sent.append(rel)
    return sent


def changes_on_both_sides(a, b, count, rng):
    """Makes `count` changes on each side, A's in the first half of the tree and B's in the second;
    answers the tree both must end with and the paths each side must send."""
    names = sorted(k for k in listing(a.sync) if k.startswith("small" + os.sep))
    half = len(names) // 2
    sent_a = make_changes(a.sync, names[:half], count, "a", rng)
    sent_b = make_changes(b.sync, names[half:], count, "b", rng)
    b_part = set(names[half:]) | set(sent_b)
    want = {k: v for k, v in listing(a.sync).items() if k not in b_part}
    want.update({k: v for k, v in listing(b.sync).items() if k in b_part})
    return want, sent_a, sent_b


def settle(a, b, limit_rounds=40):
    """Runs both links until a round moves nothing either way; returns the runs."""
    for i in range(limit_rounds):
        moved = 0
        for side, link in ((a, "ab"), (b, "ba")):
            st = run_link(side, link)
            moved += st["pulled"] + st["pushed"] + st["conflicts"]
        if moved == 0:
            return 2 * (i + 1)
    sys.exit("links never quiet")


def measure(daemons, job):
    for d in daemons:
        d.reset_peak()
    cpu0 = sum(d.cpu_secs() for d in daemons)
    t0 = time.monotonic()
    extra = job()
    wall = time.monotonic() - t0
    cpu = sum(d.cpu_secs() for d in daemons) - cpu0
    return wall, cpu, [d.proc_status("VmHWM") for d in daemons], extra


def child_run(cmd):
    """Wall seconds, CPU seconds and peak RSS (MiB) of a shell command and the children it waits for
    (measured by /usr/bin/time, so the peak is not this script's own memory carried over a fork)."""
    fd, out = tempfile.mkstemp()
    os.close(fd)
    t0 = time.monotonic()
    status = subprocess.run(["/usr/bin/time", "-o", out, "-f", "%U %S %M", "bash", "-c", cmd]).returncode
    wall = time.monotonic() - t0
    with open(out) as f:
        user, system, rss_kib = f.read().split()[-3:]
    os.unlink(out)
    if status != 0:
        sys.exit(f"peer failed: {cmd}")
    return wall, float(user) + float(system), int(rss_kib) // 1024


def tar_over_tcp(src, dst, names=None):
    """tar c of src (or only of `names`, relative to it) sent over a TCP connection on 127.0.0.1 into
    tar x at dst."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    os.makedirs(dst)
    fd, rx_out = tempfile.mkstemp()
    os.close(fd)

    def receive():
        conn, _ = listener.accept()
        tar = subprocess.Popen(["/usr/bin/time", "-o", rx_out, "-f", "%U %S %M", "tar", "x", "-C", dst],
                               stdin=subprocess.PIPE)
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        while n := conn.recv_into(buf):
            tar.stdin.write(view[:n])
        tar.stdin.close()
        tar.wait()
        conn.close()

    t = threading.Thread(target=receive)
    t.start()
    t0 = time.monotonic()
    what = "."
    if names is not None:
        fd, list_file = tempfile.mkstemp()
        with os.fdopen(fd, "wb") as f:
            f.write(b"\0".join(n.encode() for n in names) + b"\0")
        what = f"--null -T '{list_file}'"
    wall, cpu, rss = child_run(f"tar c -C '{src}' {what} > /dev/tcp/127.0.0.1/{port}")
    if names is not None:
        os.unlink(list_file)
    t.join()
    wall = time.monotonic() - t0
    listener.close()
    with open(rx_out) as f:
        user, system, rss_kib = f.read().split()[-3:]
    os.unlink(rx_out)
    return wall, cpu + float(user) + float(system), max(rss, int(rss_kib) // 1024)


def make_small_tree(root, n, rng):
    for i in range(n):
        d = os.path.join(root, f"d{i // 100:03d}")
        if i % 100 == 0:
            os.makedirs(d)
        with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
            f.write(rng.randbytes(rng.randint(1024, 65536)))


def make_large_tree(root, k, mib, rng):
    os.makedirs(root)
    for i in range(k):
        with open(os.path.join(root, f"big{i:02d}.bin"), "wb") as f:
            for _ in range(mib):
                f.write(rng.randbytes(1 << 20))


def changes_job(a, b, daemons, count, rng, work):
    """`count` changes on each side at once, until both trees are the expected one; the floor sends
    each side's edited and new files to the other with tar over TCP."""
    settle(a, b)
    want, sent_a, sent_b = changes_on_both_sides(a, b, count, rng)
    wall, cpu, rss, runs = measure(daemons, lambda: converge_both(a, b, want))
    row(f"ours changes {count}+{count}", wall, cpu, f"{rss[0]}/{rss[1]}",
        f"runs={runs} changes/s={2 * count / wall:.0f}")
    quiet_runs = settle(a, b)
    if subprocess.run(["diff", "-rq", "--exclude=.vandrelle-sync", a.sync, b.sync]).returncode != 0:
        sys.exit("trees differ after the changes")
    print(f"# changes: quiet after {quiet_runs} more runs; trees equal by content")
    wall = cpu = rss = 0
    for side, sent, name in ((a, sent_a, "a"), (b, sent_b, "b")):
        w, c, r = tar_over_tcp(side.sync, f"{work}/tar-changes-{name}", sent)
        wall, cpu, rss = wall + w, cpu + c, max(rss, r)
        shutil.rmtree(f"{work}/tar-changes-{name}")
    row("tar|tcp|tar changes", wall, cpu, rss, f"({len(sent_a)}+{len(sent_b)} files sent, deletions free)")


def row(job, wall, cpu, rss, note=""):
    print(f"{job:<28} {wall:9.2f} {cpu:9.2f} {rss:>12} {note}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--changes", type=int, default=0,
                    help="changes on each side at once in the converged tree (at most half of --files)")
    ap.add_argument("--large-files", type=int, default=4)
    ap.add_argument("--large-mib", type=int, default=100)
    ap.add_argument("--paced", action="store_true",
                    help="also move a second tree of N files into A and wait for the scheduler alone "
                         "(scan interval 5 s) to bring it to B")
    args = ap.parse_args()
    if args.changes * 2 > args.files:
        sys.exit("--changes is at most half of --files (each side changes its own half)")
    rng = random.Random(45)
    work = tempfile.mkdtemp(prefix="vandrelle-sync-bench-")
    daemons = []
    try:
        stage = os.path.join(work, "stage")
        os.makedirs(stage)
        make_small_tree(os.path.join(stage, "small"), args.files, rng)
        if args.large_files:
            make_large_tree(os.path.join(stage, "large"), args.large_files, args.large_mib, rng)
        small_bytes = sum(listing(os.path.join(stage, "small")).values())

        a = Daemon(os.path.realpath(args.binary), work, "alpha")
        b = Daemon(os.path.realpath(args.binary), work, "beta")
        daemons = [a, b]
        a.wait_ready()
        b.wait_ready()
        for side, other, name in ((a, b, "beta"), (b, a, "alpha")):
            side.call("POST", "/api/login_remote", {"remote_servers": [{
                "name": name, "base_url": f"https://127.0.0.1:{other.tls}", "protocol": 2,
                "username": "root", "password": PASS}]})
        # A long scan interval keeps the scheduler's periodic runs out of the back-to-back jobs.
        configure(a, "ra", "ab", "rb", "beta", 86400)
        configure(b, "rb", "ba", "ra", "alpha", 86400)
        run_link(a, "ab")
        run_link(b, "ba")
        print(f"# scale: {args.files} files of 1-64 KiB ({small_bytes / 1048576:.1f} MiB), "
              f"{args.large_files} files of {args.large_mib} MiB; cpus {os.cpu_count()}, "
              f"load {os.getloadavg()[0]:.1f}")
        print(f"# daemon pids: alpha {a.proc.pid}, beta {b.proc.pid}", flush=True)
        print(f"# idle daemon RSS MiB: alpha {a.proc_status('VmRSS')}, beta {b.proc_status('VmRSS')}")
        print(f"{'job':<28} {'wall_s':>9} {'cpu_s':>9} {'peak_rss_MiB':>12}")

        def small_job():
            os.rename(os.path.join(stage, "small"), os.path.join(a.sync, "small"))
            return converge(a, b, {os.path.join("small", k): v
                                   for k, v in listing(os.path.join(a.sync, "small")).items()})

        wall, cpu, rss, runs = measure(daemons, small_job)
        row(f"ours converge {args.files}", wall, cpu, f"{rss[0]}/{rss[1]}",
            f"runs={runs} files/s={args.files / wall:.0f}")
        small_src = os.path.join(a.sync, "small")
        if subprocess.run(["diff", "-rq", small_src, os.path.join(b.sync, "small")]).returncode != 0:
            sys.exit("trees differ after convergence")

        wall, cpu, rss, runs = measure(daemons, lambda: settle(a, b))
        row("ours until quiet", wall, cpu, f"{rss[0]}/{rss[1]}", f"runs={runs} until a round moves nothing")
        wall, cpu, rss, _ = measure(daemons, lambda: (run_link(a, "ab"), run_link(b, "ba")))
        row(f"ours rescan {args.files} (A+B)", wall, cpu, f"{rss[0]}/{rss[1]}")
        wall, cpu, rss, _ = measure(daemons, lambda: run_link(a, "ab"))
        row(f"ours rescan {args.files} (A)", wall, cpu, f"{rss[0]}")

        subprocess.run(["sync"])
        w, c, r = child_run(f"cp -a '{small_src}' '{work}/cp-small'")
        row(f"cp -a {args.files}", w, c, r)
        w, c, r = tar_over_tcp(small_src, f"{work}/tar-small")
        row(f"tar|tcp|tar {args.files}", w, c, r)
        w, c, r = child_run(f"find '{small_src}' -type f -printf '%s %T@ %p\\n' > /dev/null")
        row(f"find listing {args.files}", w, c, r, "(rescan floor)")
        shutil.rmtree(f"{work}/cp-small")
        shutil.rmtree(f"{work}/tar-small")

        if args.changes:
            changes_job(a, b, daemons, args.changes, rng, work)

        if args.large_files:
            total = args.large_files * args.large_mib

            def large_job():
                os.rename(os.path.join(stage, "large"), os.path.join(a.sync, "large"))
                want = {os.path.join("small", k): v for k, v in listing(small_src).items()}
                want.update({os.path.join("large", k): v
                             for k, v in listing(os.path.join(a.sync, "large")).items()})
                return converge(a, b, want)

            wall, cpu, rss, runs = measure(daemons, large_job)
            row(f"ours large {args.large_files}x{args.large_mib}MiB", wall, cpu, f"{rss[0]}/{rss[1]}",
                f"runs={runs} MiB/s={total / wall:.0f}")
            settle(a, b)
            large_src = os.path.join(a.sync, "large")
            if subprocess.run(["cmp", "-s", os.path.join(large_src, "big00.bin"),
                               os.path.join(b.sync, "large", "big00.bin")]).returncode != 0:
                sys.exit("large file differs after convergence")
            w, c, r = child_run(f"cp -a '{large_src}' '{work}/cp-large'")
            row(f"cp -a large", w, c, r, f"MiB/s={total / w:.0f}")
            w, c, r = tar_over_tcp(large_src, f"{work}/tar-large")
            row(f"tar|tcp|tar large", w, c, r, f"MiB/s={total / w:.0f}")

        if args.paced:
            settle(a, b)
            make_small_tree(os.path.join(stage, "paced"), args.files, rng)
            configure(a, "ra", "ab", "rb", "beta", 5)
            configure(b, "rb", "ba", "ra", "alpha", 5)

            def paced_job():
                os.rename(os.path.join(stage, "paced"), os.path.join(a.sync, "paced"))
                want = {os.path.join("paced", k): v for k, v in listing(os.path.join(a.sync, "paced")).items()}
                for _ in range(6000):
                    got = listing(b.sync)
                    if all(got.get(k) == v for k, v in want.items()):
                        return
                    time.sleep(0.1)
                sys.exit("paced: no convergence in 10 minutes")

            wall, cpu, rss, _ = measure(daemons, paced_job)
            row(f"ours paced {args.files}", wall, cpu, f"{rss[0]}/{rss[1]}", "(scheduler only, interval 5 s)")
            if args.changes:
                settle(a, b)
                want, _, _ = changes_on_both_sides(a, b, args.changes, rng)

                def paced_changes_job():
                    for _ in range(6000):
                        if listing(a.sync) == want and listing(b.sync) == want:
                            return
                        time.sleep(0.1)
                    sys.exit("paced changes: no convergence in 10 minutes")

                wall, cpu, rss, _ = measure(daemons, paced_changes_job)
                row(f"ours paced changes {args.changes}+{args.changes}", wall, cpu, f"{rss[0]}/{rss[1]}",
                    "(scheduler only, interval 5 s)")
    finally:
        for d in daemons:
            d.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
