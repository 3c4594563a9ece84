#!/usr/bin/env bash
# Where the daemon's start-up goes on one generated tree of ENTRIES entries (default 1,000,000):
#  1. system calls of the walk and its views (strace -c -f of nameindex --stats) by kind, per entry,
#     against the floor of one metadata read per directory record plus open, two listings and close
#     per folder;
#  2. the same for the daemon from start to its first answer (DAEMON_STRACE=0 skips it: strace
#     slows the walk many times over, so only its counts mean anything);
#  3. the time from start to first answer, split at the daemon's own log lines (program loaded,
#     index built, content service up, serving), and the folder watches' set-up measured on its own
#     as nameindex --watch minus nameindex --stats on the same tree;
#  4. resident memory SETTLE seconds after the first answer (default 15): by kind of mapping
#     (/proc/PID/smaps: thread stacks, other anonymous memory, file pages), the allocator's totals
#     and the slack in its small-object pages (jemalloc statistics, read through gdb), and the live
#     heap by structure (a jemalloc heap profile, symbolised by heap_sites.py), next to the index's
#     own split from nameindex --stats. The heap figures are allocated bytes: a reserved tail that
#     was never written (the slots' headroom for later changes) is in them but not resident.
#   bench/search/startup_profile.sh BUILD_DIR [ENTRIES]
# BUILD_DIR must hold vandrelle, tools/nameindex and bench/nameindex/nameindex_gen_tree; TREE=DIR
# uses an existing tree instead of generating one. Needs strace, gdb, addr2line, curl, python3.
set -euo pipefail
build=$(realpath "${1:?usage: startup_profile.sh BUILD_DIR [ENTRIES]}")
entries=${2:-1000000}
settle=${SETTLE:-15}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d /tmp/vandrelle-startup-profile.XXXXXX)
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
if [[ -n "${TREE:-}" ]]; then
  tree=$(realpath "$TREE")
else
  tree="$work/drive"
  echo "entries_generated $("$build/bench/nameindex/nameindex_gen_tree" "$tree" "$entries" 42)"
fi
records=$(find "$tree" | wc -l)
folders=$(find "$tree" -type d | wc -l)
echo "directory_records $records"
echo "folders $folders"

# 1. The walk's calls.
strace -c -f -o "$work/walk.strace" "$build/tools/nameindex" --stats "$tree" >"$work/stats.txt"
indexed=$(awk '$1 == "entries" {print $2}' "$work/stats.txt")
calls_table() {  # strace -c summary -> "kind calls per_entry" lines and the total
  awk -v n="$indexed" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {
      name = $NF; calls = $4; total += calls
      if (calls / n >= 0.001) printf "  %-18s %9d  %.3f per entry\n", name, calls, calls / n }
    END { printf "  %-18s %9d  %.3f per entry\n", "total", total, total / n }' "$1"
}
echo
echo "== walk + views (nameindex --stats): system calls by kind, $indexed entries"
calls_table "$work/walk.strace"
awk -v r="$records" -v f="$folders" -v n="$indexed" 'BEGIN {
  printf "  floor: %d metadata reads + 4 x %d folders (open, two listings, close) = %d, %.3f per entry\n",
    r, f, r + 4 * f, (r + 4 * f) / n }'

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Prepares a daemon folder; prints its HTTP port.
daemon_dir() {
  local dir=$1 http_port https_port
  rm -rf "$dir" && mkdir -p "$dir/config"
  http_port=$(free_port)
  https_port=$(free_port)
  cat >"$dir/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$tree"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
  echo "$http_port"
}
wait_answer() { until curl -sf "http://127.0.0.1:$1/api/ver" >/dev/null; do sleep 0.02; done; }

# 2. The daemon's calls from start to first answer.
if [[ "${DAEMON_STRACE:-1}" != 0 ]]; then
  port=$(daemon_dir "$work/traced")
  VANDRELLE_LAUNCH_CWD="$work/traced" strace -c -f -o "$work/daemon.strace" "$build/vandrelle" --mode daemon \
    >"$work/traced/daemon.log" 2>&1 &
  tracer=$!
  wait_answer "$port"
  kill "$(pgrep -P "$tracer")"
  wait "$tracer" 2>/dev/null || true
  echo
  echo "== daemon, start to first answer: system calls by kind"
  calls_table "$work/daemon.strace"
fi

# 3. The walk and the watches' set-up untraced, while no daemon holds watches (the limit on
# inotify watches is per user, so a running daemon would leave the tool fewer to set).
s0=$EPOCHREALTIME
"$build/tools/nameindex" --stats "$tree" >"$work/stats-untraced.txt"
s1=$EPOCHREALTIME
echo | "$build/tools/nameindex" --watch "$tree" >/dev/null 2>"$work/watch.txt"
s2=$EPOCHREALTIME

# 3 and 4. One daemon, timed by its log lines, then profiled at rest.
port=$(daemon_dir "$work/run")
mkfifo "$work/run/out"
while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done <"$work/run/out" >"$work/run/log.txt" &
t0=$EPOCHREALTIME
MALLOC_CONF="prof:true,lg_prof_sample:17,prof_prefix:$work/run/heap" VANDRELLE_LAUNCH_CWD="$work/run" \
  "$build/vandrelle" --mode daemon >"$work/run/out" 2>&1 &
pid=$!
wait_answer "$port"
t1=$EPOCHREALTIME
echo
echo "== daemon, start to first answer: $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f ms", (b - a) * 1000 }')"
awk -v t0="$t0" '
  / daemon starting/ && !a { printf "  %-44s at %6.0f ms\n", "program loaded, daemon starting", ($1 - t0) * 1000; a = 1 }
  / Loading Time:/ && !b { printf "  %-44s at %6.0f ms\n", "walk, views, prefilter done (" $NF ")", ($1 - t0) * 1000; b = 1 }
  / #Target number/ && !c { printf "  %-44s at %6.0f ms\n", "content service started", ($1 - t0) * 1000; c = 1 }
  / UI page:/ && !d { printf "  %-44s at %6.0f ms\n", "watches set, serving", ($1 - t0) * 1000; d = 1 }
  / watcher error:.*watch_limit/ && !e { print "  (the folder watches hit the per-user limit on inotify watches)"; e = 1 }' "$work/run/log.txt"
awk '$1 ~ /_ms$/ {printf "  nameindex --stats %s %s\n", $1, $2}' "$work/stats-untraced.txt"
grep -q watch_limit "$work/watch.txt" && echo "  (nameindex --watch hit the watch limit too)"
awk -v a="$s0" -v b="$s1" -v c="$s2" 'BEGIN {
  printf "  folder watches set-up alone: nameindex --watch %.0f ms - nameindex --stats %.0f ms = %.0f ms\n",
    (c - b) * 1000, (b - a) * 1000, ((c - b) - (b - a)) * 1000 }'

sleep "$settle"
n=$(grep -m1 "Total object" "$work/run/log.txt" | sed 's/.*Total object: //')
watches=$(cat /proc/"$pid"/fdinfo/* 2>/dev/null | grep -c '^inotify wd:' || true)
echo "  inotify watches the daemon holds: $watches of /proc/sys/fs/inotify/max_user_watches $(cat /proc/sys/fs/inotify/max_user_watches) for the user; folders $folders"
gdb -p "$pid" -batch -nx -iex "set auto-load off" -ex 'call (int)mallctl("prof.dump",0,0,0,0)' \
  -ex 'call (void)malloc_stats_print(0,0,"a")' >"$work/gdb.txt" 2>&1 || { cat "$work/gdb.txt"; exit 1; }
sleep 1
echo
echo "== resident memory ${settle} s after the first answer, $n entries"
python3 - "$pid" "$n" <<'PY'
import collections, re, sys
pid, n = sys.argv[1], int(sys.argv[2])
groups = collections.defaultdict(lambda: [0, 0])
cur = None
for ln in open(f"/proc/{pid}/smaps"):
    m = re.match(r"[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ (\d+)\s*(.*)", ln)
    if m:
        cur = {"inode": m.group(1), "name": m.group(2).strip()}
        continue
    key, _, val = ln.partition(":")
    if key == "Size":
        cur["size"] = int(val.split()[0])
    elif key == "Rss":
        cur["rss"] = int(val.split()[0])
    elif key == "Anonymous":
        anon = int(val.split()[0])
        if cur["inode"] != "0":
            kind = "file-backed (program and libraries)"
        elif cur["size"] == 8192:
            kind = "thread stacks (8 MiB mappings)"
        else:
            kind = "other anonymous (allocator, name arena blocks)"
        g = groups[kind]
        g[0] += 1
        g[1] += anon if cur["inode"] == "0" else cur["rss"]
for kind, (count, kb) in sorted(groups.items(), key=lambda x: -x[1][1]):
    print(f"  {kind:48s} {kb / 1024:7.1f} MiB {kb * 1024 / n:6.1f} B/entry ({count} mappings)")
PY
awk -v n="$n" '
  { sub(/^[0-9.]+ /, "") }  # the time stamp the log reader put in front
  /^Allocated:/ && !t { gsub(",", ""); printf "  allocator: allocated %.1f MB (%.1f B/entry), active %.1f MB, metadata %.1f MB (%.1f B/entry), resident at most %.1f MB\n",
    $2 / 1e6, $2 / n, $4 / 1e6, $6 / 1e6, $6 / n, $10 / 1e6; t = 1 }
  /Merged arenas stats/ { m = 1 }
  m && /^bins:/ { b = 1; next }
  b && /^large:/ { b = 0; m = 0; printf "  allocator small objects: %.1f MB live in %.1f MB of slabs: %.1f MB slack (%.1f B/entry)\n", live / 1e6, slabs / 1e6, (slabs - live) / 1e6, (slabs - live) / n }
  b && NF > 15 && $1 ~ /^[0-9]+$/ { live += $3; slabs += $12 * $15 * 4096 }' "$work/run/log.txt"
python3 "$here/heap_sites.py" "$(ls "$work"/run/heap.*.heap | head -1)" "$n" --sites "${SITES:-0}" | sed 's/^/  /'
echo "  name index alone (nameindex --stats, its own allocator):"
grep -E "bytes_per_entry|record_bytes" "$work/stats.txt" | sed 's/^/    /'
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null || true
pid=""
echo "cores $(nproc)"
uptime
