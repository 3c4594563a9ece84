#!/usr/bin/env bash
# What the name index costs in memory per entry: the daemon's resident memory after start on an
# empty drive and on generated trees of the given sizes, split into anonymous memory (the index and
# everything else the program allocates) and file-backed pages (the program's own code and the
# libraries' pages), and the cost of each further entry, (anon(N) - anon(empty)) / N, which leaves
# out what a daemon holds whatever it indexes (thread stacks, allocator arenas, the web assets).
#   bench/search/memory.sh BUILD_DIR [ENTRIES...]      (default 1000000)
set -euo pipefail
build=$(realpath "${1:?usage: memory.sh BUILD_DIR [ENTRIES...]}")
shift
sizes=("${@:-1000000}")
work=$(mktemp -d /tmp/vandrelle-name-memory.XXXXXX)
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Prints "anon_kb file_kb entries" of a daemon started on the folder $1.
measure() {
  local tree=$1 dir="$work/run" http_port https_port
  rm -rf "$dir" && mkdir -p "$dir/config"
  http_port=$(free_port)
  https_port=$(free_port)
  cat >"$dir/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$tree"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
  VANDRELLE_LAUNCH_CWD="$dir" "$build/vandrelle" --mode daemon >"$dir/daemon.log" 2>&1 &
  pid=$!
  until curl -sf "http://127.0.0.1:$http_port/api/ver" >/dev/null; do sleep 0.05; done
  sleep "${SETTLE_SECONDS:-15}"  # the allocator returns freed pages over about ten seconds
  local anon file indexed
  anon=$(awk '/^RssAnon/ {print $2}' "/proc/$pid/status")
  file=$(awk '/^RssFile/ {print $2}' "/proc/$pid/status")
  indexed=$(grep -E "Total object" "$dir/daemon.log" | sed 's/.*Total object: //' | head -1)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  echo "$anon $file ${indexed:-0}"
}

mkdir -p "$work/empty"
read -r anon0 file0 _ < <(measure "$work/empty")
echo "| entries | anonymous | file-backed | anonymous per entry | each further entry |"
echo "|---|---|---|---|---|"
awk -v a="$anon0" -v f="$file0" 'BEGIN { printf "| empty drive | %.1f MiB | %.1f MiB | | |\n", a / 1024, f / 1024 }'
for n in "${sizes[@]}"; do
  tree="$work/drive-$n"
  "$build/bench/nameindex/nameindex_gen_tree" "$tree" "$n" 42 >/dev/null
  read -r anon file indexed < <(measure "$tree")
  awk -v a="$anon" -v f="$file" -v a0="$anon0" -v n="$indexed" 'BEGIN {
    printf "| %d | %.1f MiB | %.1f MiB | %.1f B | %.1f B |\n", n, a / 1024, f / 1024, a * 1024 / n, (a - a0) * 1024 / n }'
  rm -rf "$tree"
done
