#!/usr/bin/env bash
# Time from starting the daemon to its first answer of GET /api/ver with a generated drive of ENTRIES
# entries, and the daemon's resident memory then.
# Usage: bash bench/http/daemon_start.sh BUILD_DIR [ENTRIES]   (BUILD_DIR configured with -DVANDRELLE_BUILD_BENCH=ON)
set -euo pipefail
build=$(realpath "${1:?build dir}")
entries=${2:-1000000}
work=$(mktemp -d /tmp/vandrelle-start-bench.XXXXXX)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
echo "entries_generated $("$build/bench/nameindex/nameindex_gen_tree" "$work/drive" "$entries" 42)"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port); https_port=$(free_port)
mkdir -p "$work/config"
cat > "$work/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$work/drive"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
sync
t0=$EPOCHREALTIME
VANDRELLE_LAUNCH_CWD="$work" "$build/vandrelle" --mode daemon >"$work/daemon.log" 2>&1 &
pid=$!
until curl -sf "http://127.0.0.1:$http_port/api/ver" >/dev/null; do sleep 0.02; done
t1=$EPOCHREALTIME
awk -v a="$t0" -v b="$t1" 'BEGIN { printf "seconds_to_first_answer %.3f\n", b - a }'
grep -E "Loading Time|Total object" "$work/daemon.log"
rss_kb=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
objects=$(awk '/Total object/ {print $3}' "$work/daemon.log")
echo "resident_mib $((rss_kb / 1024))"
awk -v r="$rss_kb" -v n="$objects" 'BEGIN { printf "resident_bytes_per_entry %.1f\n", r * 1024 / n }'
sleep 15
rss_kb=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
echo "resident_mib_after_15s $((rss_kb / 1024))"
awk -v r="$rss_kb" -v n="$objects" 'BEGIN { printf "resident_bytes_per_entry_after_15s %.1f\n", r * 1024 / n }'
