#!/usr/bin/env python3
"""Remote disks between two real daemons on 127.0.0.1: A mounts B's name index with follow on.

B's drive is a tree made by nameindex_gen_tree (or one given with --tree), plus one marker file only
B has; A's drive is a small folder of its own. A logs in to B over plain HTTP on loopback. For the
latency and burst jobs A logs in again through a byte relay of this script and mounts again, which
is how the script learns A's mount session and can read B's callback report for it (the relay
carries A's calls to B only; callbacks go from B to A directly). Jobs (--jobs, comma separated):
  mount    POST /api/mount on A until A's POST /api/search first finds the marker, over HTTP;
           A's added resident bytes and B's resident bytes beside it
  latency  SAMPLES changes on B (a create, a rename of it, its delete, in turn, each after a seeded
           pause of 0-1 s so the samples fall anywhere in the sender's one-second batching), each
           timed from the file call on B to the first search reply on A that shows it
  burst    RATE changes a second on B for SECONDS (60% creates, 20% renames, 20% deletes across 50
           folders, plus one probe file every 0.5 s); while it runs, the probes' change-to-hit on A,
           B's callback report (pending batches, failed attempts, errors) and both sides' row counts;
           after it, the seconds until B's and A's rows for the burst equal the expected set
The mount job runs first whatever the order (the others need it). Prints one figure per line.
Only the daemons this script started are stopped; its temporary folder is deleted (a given tree
is left alone).

  bench/remote_disk/follow.py BUILD_DIR [--entries N | --tree DIR] [--jobs mount,latency,burst]
                              [--samples 102] [--rate 10000] [--seconds 10]
"""
import argparse
import http.client
import json
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PASS = "bench-pass-1"
MARKER = "rdmarker_only_on_b.txt"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Relay:
    """Copies bytes between a client and 127.0.0.1:target; keeps what the client sent."""

    def __init__(self, target):
        self.target = target
        self.sent = bytearray()
        self.mu = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self.pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, False), daemon=True).start()

    def pump(self, src, dst, keep):
        try:
            while True:
                data = src.recv(1 << 16)
                if not data:
                    break
                if keep:
                    with self.mu:
                        self.sent += data[:65536]
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def last_session(self):
        with self.mu:
            found = re.findall(rb'"mount_session_id":\s*"([0-9A-Za-z_-]+)"', bytes(self.sent))
        return found[-1].decode() if found else None


class Daemon:
    def __init__(self, binary, work, name, drive):
        self.name = name
        self.dir = os.path.join(work, name)
        for sub in ("config", "home"):
            os.makedirs(os.path.join(self.dir, sub))
        self.drive = drive
        self.http, self.tls = free_port(), free_port()
        config = {
            "server_name": name, "username": "root", "password": PASS, "last_password_change": 1734922433,
            "port_https": self.tls, "port_http": self.http, "drive_list": [drive], "hot_keys": None,
            "open_link_after_boot": False, "max_batch": 500, "native_log_enabled": False,
            "instance_policy": {"allow_multi_vandrelle": True, "allow_multi_native": False},
            "boot_root_autostart_enabled": False, "gpu_enabled": False,
        }
        with open(os.path.join(self.dir, "config", "config.json"), "w") as f:
            json.dump(config, f)
        self.log = open(os.path.join(self.dir, "daemon.log"), "wb")
        # Its own HOME: the daemon reads no browser profile or cache of the user running the bench.
        env = dict(os.environ, VANDRELLE_LAUNCH_CWD=self.dir, HOME=os.path.join(self.dir, "home"))
        self.proc = subprocess.Popen([binary, "--mode", "daemon"], cwd=self.dir, env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.token = ""
        self.local = threading.local()

    def wait_ready(self, limit_s=900):
        deadline = time.monotonic() + limit_s
        while True:
            if self.proc.poll() is not None:
                sys.exit(f"daemon {self.name} ended; see {self.dir}/daemon.log")
            try:
                self.token = self.call("POST", "/api/login", {"username": "root", "password": PASS})["access_token"]
                return
            except Exception:
                if time.monotonic() > deadline:
                    sys.exit(f"daemon {self.name} did not answer")
                time.sleep(0.25)

    def call(self, method, path, body=None, timeout=600):
        """One request on this thread's kept connection (opened again after a failure)."""
        for attempt in (0, 1):
            conn = getattr(self.local, "conn", None)
            if conn is None:
                conn = self.local.conn = http.client.HTTPConnection("127.0.0.1", self.http, timeout=timeout)
            try:
                data = None if body is None else json.dumps(body).encode()
                conn.request(method, path, body=data,
                             headers={"Content-Type": "application/json", "Authorization": self.token})
                r = conn.getresponse()
                payload = r.read()
                if r.status != 200:
                    raise RuntimeError(f"{method} {path}: {r.status} {payload[:200]!r}")
                return json.loads(payload or b"null")
            except (http.client.HTTPException, OSError):
                conn.close()
                self.local.conn = None
                if attempt:
                    raise

    def search(self, text, end=1):
        return self.call("POST", "/api/search", {
            "mode": "wildcard", "search_content": text, "case_sensitive": False, "kind": 0,
            "search_by": "name", "sort_by": "name", "sort_asc": True, "start": 0, "end": end})

    def rss_bytes(self, key="VmRSS"):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def rows_of(reply, server):
    return {r["full_path"] for r in reply.get("data", []) if r.get("server_name") == server}


def wait_until(done, limit_s, poll_s=0.005):
    """Seconds until done() held, or None after limit_s."""
    t0 = time.monotonic()
    while True:
        if done():
            return time.monotonic() - t0
        if time.monotonic() - t0 > limit_s:
            return None
        time.sleep(poll_s)


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, max(0, int(round(p / 100 * len(s) + 0.5)) - 1))]


def b_report(b, session):
    if not session:
        return {}
    return b.call("GET", f"/api/remote_instance_internal?mount_session_id={session}")


def log_in(a, port):
    a.call("POST", "/api/login_remote", {"remote_servers": [{
        "name": "B", "base_url": f"http://127.0.0.1:{port}", "protocol": 1, "username": "root",
        "password": PASS}]})


def mount(a):
    reply = a.call("POST", "/api/mount", {
        "server_names": [{"name": "B", "monitor": True, "auto_mount": False}],
        "call_back": {"protocol": 1, "base_url": f"http://127.0.0.1:{a.http}"}})
    rows = [r for r in reply.get("server_names", []) if r.get("name") == "B"]
    if not rows or rows[0].get("status") != "mounted":
        sys.exit(f"mount failed: {reply}")


def mount_job(a, b):
    time.sleep(3)  # A's start-up settles before its memory is taken as the base
    before = a.rss_bytes()
    t0 = time.monotonic()
    mount(a)
    replied = time.monotonic() - t0
    hit = wait_until(lambda: MARKER in json.dumps(a.search(MARKER, 9)), 600, 0.01)
    total = time.monotonic() - t0
    print(f"mount_http_reply_s {replied:.3f}")
    print(f"mount_until_first_hit_s {total:.3f}" if hit is not None else "mount_until_first_hit_s none")
    print(f"a_added_rss_bytes {a.rss_bytes() - before}")
    print(f"a_peak_rss_bytes {a.rss_bytes('VmHWM')}")
    print(f"b_rss_bytes {b.rss_bytes()}", flush=True)


def latency_job(a, b, samples, rng):
    folder = os.path.join(b.drive, "rdlatency")
    os.makedirs(folder)
    time.sleep(2)  # the folder itself reaches A before the samples start
    found = lambda n: any(p.endswith("/" + n) for p in rows_of(a.search(n, 9), "B"))
    times = {"create": [], "rename": [], "delete": []}
    misses = 0
    current = None
    for i in range(samples):
        kind = ("create", "rename", "delete")[i % 3]
        time.sleep(rng.uniform(0, 1.0))
        if kind == "create":
            current = f"rdlat_{i}.txt"
            t0 = time.monotonic()
            with open(os.path.join(folder, current), "w") as f:
                f.write("x")
            done = lambda n=current: found(n)
        elif kind == "rename":
            new = f"rdlat_{i}_renamed.txt"
            t0 = time.monotonic()
            os.rename(os.path.join(folder, current), os.path.join(folder, new))
            current = new
            done = lambda n=new: found(n)
        else:
            t0 = time.monotonic()
            os.unlink(os.path.join(folder, current))
            done = lambda n=current: not found(n)
        while not done():
            if time.monotonic() - t0 > 30:
                misses += 1
                break
            time.sleep(0.005)
        else:
            times[kind].append(time.monotonic() - t0)
    every = times["create"] + times["rename"] + times["delete"]
    print(f"change_to_hit_samples {len(every)}")
    print(f"change_to_hit_missed_after_30s {misses}")
    print(f"change_to_hit_p50_s {statistics.median(every):.3f}")
    print(f"change_to_hit_p99_s {percentile(every, 99):.3f}")
    print(f"change_to_hit_max_s {max(every):.3f}")
    for kind, values in times.items():
        if values:
            print(f"{kind}_to_hit_p50_s {statistics.median(values):.3f}")
    sys.stdout.flush()


def burst_job(a, b, rate, seconds, rng, relay):
    root = os.path.join(b.drive, "rdburst")
    folders = [os.path.join(root, f"d{k}") for k in range(50)]
    for f in folders:
        os.makedirs(f)
    time.sleep(2)
    session = relay.last_session()
    live = []  # paths of burst files that exist now
    counter = 0
    probes = []  # (name, time created)
    stop = threading.Event()
    probe_lag = []
    samples = []  # (t, a_total, b_total, report)

    def probe_watcher():
        i = 0
        while not stop.is_set() or i < len(probes):
            if i >= len(probes):
                time.sleep(0.01)
                continue
            name, t0 = probes[i]
            if any(p.endswith("/" + name) for p in rows_of(a.search(name, 9), "B")):
                probe_lag.append(time.monotonic() - t0)
                i += 1
            elif time.monotonic() - t0 > 120:
                i += 1
            else:
                time.sleep(0.01)

    def sampler():
        while not stop.is_set():
            t = time.monotonic()
            try:
                samples.append((t, a.search("rdb_", 1)["total"], b.search("rdb_", 1)["total"], b_report(b, session)))
            except Exception as e:  # noqa: BLE001 - a failed sample is reported, not fatal
                samples.append((t, None, None, {"error": str(e)}))
            time.sleep(0.5)

    threads = [threading.Thread(target=probe_watcher), threading.Thread(target=sampler)]
    for t in threads:
        t.start()
    done = 0
    creates = renames = deletes = 0
    t_start = time.monotonic()
    next_probe = t_start
    while True:
        now = time.monotonic()
        elapsed = now - t_start
        if elapsed >= seconds:
            break
        if now >= next_probe:
            name = f"rdprobe_{len(probes)}.txt"
            open(os.path.join(root, name), "w").close()
            probes.append((name, time.monotonic()))
            next_probe += 0.5
            done += 1
        target = int(rate * elapsed)
        while done < target:
            roll = rng.random()
            if roll < 0.6 or len(live) < 100:
                path = os.path.join(folders[counter % 50], f"rdb_{counter}.txt")
                counter += 1
                os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))
                live.append(path)
                creates += 1
            elif roll < 0.8:
                k = rng.randrange(len(live))
                path = os.path.join(os.path.dirname(live[k]), f"rdb_{counter}.txt")
                counter += 1
                os.rename(live[k], path)
                live[k] = path
                renames += 1
            else:
                k = rng.randrange(len(live))
                os.unlink(live[k])
                live[k] = live[-1]
                live.pop()
                deletes += 1
            done += 1
        time.sleep(0.001)
    t_end = time.monotonic()
    want = set(live)
    print(f"burst_changes {done}")
    print(f"burst_creates_renames_deletes {creates} {renames} {deletes}")
    print(f"burst_rate_per_s {done / (t_end - t_start):.0f}")
    print(f"burst_expected_rows {len(want)}", flush=True)

    def caught_up(d):
        return lambda: d.search("rdb_", 1)["total"] == len(want) and rows_of(d.search("rdb_", len(want) + 10), "B") == want

    b_after = wait_until(caught_up(b), 300, 0.1)
    a_after = wait_until(caught_up(a), 300, 0.1)
    stop.set()
    for t in threads:
        t.join()
    print(f"burst_b_rows_equal_expected_after_end_s {'none' if b_after is None else f'{b_after:.2f}'}")
    print(f"burst_a_rows_equal_expected_after_end_s "
          f"{'none' if a_after is None else f'{(b_after or 0) + a_after:.2f}'}")
    lags = [s[2] - s[1] for s in samples if s[1] is not None and s[2] is not None and s[0] <= t_end]
    pending = [s[3].get("callback_pending_batches") or 0 for s in samples]
    failed = [s[3].get("callback_failed_attempts") or 0 for s in samples]
    errors = sorted({s[3].get("callback_last_error") or s[3].get("error") for s in samples} - {None})
    print(f"burst_rows_a_behind_b_max {max(lags) if lags else 'none'}")
    print(f"burst_probe_to_hit_p50_s {statistics.median(probe_lag):.3f}" if probe_lag else "burst_probe_to_hit_p50_s none")
    print(f"burst_probe_to_hit_max_s {max(probe_lag):.3f}" if probe_lag else "burst_probe_to_hit_max_s none")
    print(f"burst_probes_seen {len(probe_lag)} of {len(probes)}")
    print(f"burst_pending_batches_max {max(pending) if pending else 'none'}")
    print(f"burst_failed_attempts_max {max(failed) if failed else 'none'}")
    print(f"burst_callback_errors {json.dumps(errors)}")
    ok_after = wait_until(lambda: b_report(b, session).get("callback_ok") is True, 60, 0.1)
    print(f"burst_b_callback_ok_after_a_caught_up_s {'none' if ok_after is None else f'{ok_after:.2f}'}")
    report = {k: v for k, v in b_report(b, session).items() if k.startswith("callback_")}
    print(f"burst_b_report_after {json.dumps(report, separators=(',', ':'))}")
    rows = [r for r in a.call("GET", "/api/mount")["server_names"] if r.get("name") == "B"]
    print(f"burst_a_mount_status_after {rows[0]['status'] if rows else 'none'}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--entries", type=int, default=100000)
    ap.add_argument("--tree", help="B's drive: an existing tree instead of a generated one")
    ap.add_argument("--jobs", default="mount,latency,burst")
    ap.add_argument("--samples", type=int, default=102)
    ap.add_argument("--rate", type=int, default=10000)
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    jobs = set(args.jobs.split(","))
    build = os.path.realpath(args.build)
    rng = random.Random(46)
    work = tempfile.mkdtemp(prefix="vandrelle-remote-follow-")
    daemons = []
    try:
        if args.tree:
            drive_b = os.path.realpath(args.tree)
        else:
            drive_b = os.path.join(work, "drive_b")
            made = subprocess.run([f"{build}/bench/nameindex/nameindex_gen_tree", drive_b, str(args.entries), "42"],
                                  check=True, capture_output=True, text=True).stdout.strip()
            print(f"entries_generated {made}")
        with open(os.path.join(drive_b, MARKER), "w") as f:
            f.write("b")
        drive_a = os.path.join(work, "drive_a")
        os.makedirs(drive_a)
        with open(os.path.join(drive_a, "only_on_a.txt"), "w") as f:
            f.write("a")
        print(f"# cpus {os.cpu_count()}, load {os.getloadavg()[0]:.1f}", flush=True)
        a = Daemon(f"{build}/vandrelle", work, "A", drive_a)
        b = Daemon(f"{build}/vandrelle", work, "B", drive_b)
        daemons = [a, b]
        t0 = time.monotonic()
        b.wait_ready()
        print(f"b_ready_s {time.monotonic() - t0:.1f}")
        a.wait_ready()
        log_in(a, b.http)
        mount_job(a, b)
        if jobs & {"latency", "burst"}:
            # Again through the relay, which carries only A's calls to B (callbacks go from B to A
            # directly): the mount session is read from it.
            relay = Relay(b.http)
            log_in(a, relay.port)
            mount(a)
        if "latency" in jobs:
            latency_job(a, b, args.samples, rng)
        if "burst" in jobs:
            burst_job(a, b, args.rate, args.seconds, rng, relay)
    finally:
        for d in daemons:
            d.stop()
        if args.tree:  # what the jobs added to a given tree goes again
            for extra in (MARKER, "rdlatency", "rdburst"):
                path = os.path.join(args.tree, extra)
                if os.path.isdir(path):
                    shutil.rmtree(path, ignore_errors=True)
                elif os.path.exists(path):
                    os.unlink(path)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
