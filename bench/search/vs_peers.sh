#!/usr/bin/env bash
# The name index beside plocate (and its updatedb) and fd, on the same tree and the same cores:
#   walk + five views   nameindex --stats   against fdfind -uu (list every entry) and updatedb
#   searches over HTTP  POST /api/search (the cache reset before each) against plocate -c
# Runs alternate ours / peer RUNS times; medians and their ratio ours / peer are printed, with both
# totals (they must agree). Needs plocate and fd-find (Debian), curl and python3.
# Usage: bash bench/search/vs_peers.sh BUILD_DIR [ENTRIES] [RUNS]
#   TREE=DIR uses an existing tree instead of generating one (ROOT of the real file system: TREE=/).
#   CPUS (default 0-7) are the cores every timed command runs on.
#   WALK=0 leaves out the walk rows (plocate's database is then built once, untimed).
set -euo pipefail
build=$(realpath "${1:?usage: vs_peers.sh BUILD_DIR [ENTRIES] [RUNS]}")
entries=${2:-1000000}
runs=${3:-7}
cpus=${CPUS:-0-7}
work=$(mktemp -d /tmp/vandrelle-vs-peers.XXXXXX)
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
if [[ -n "${TREE:-}" ]]; then
  tree=$TREE
else
  tree="$work/drive"
  echo "entries_generated $("$build/bench/nameindex/nameindex_gen_tree" "$tree" "$entries" 42)"
fi
pin() { taskset -c "$cpus" "$@"; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
timed_ms() {  # wall milliseconds of one run of "$@", output dropped
  # The clock is read in this shell: a command substitution around it would count a fork and an
  # awk start (about 12 ms on a loaded machine) into every peer's time.
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", (b - a) * 1000 }'
}

# Walk and views against listing the tree and building plocate's database.
updatedb_cmd=(updatedb -U "$tree" -o "$work/plocate.db" -l 0)
[[ "$tree" == "/" ]] && updatedb_cmd=(updatedb -o "$work/plocate.db" -l 0)
ours_walk=() fd_walk=() udb_walk=()
pin "$build/tools/nameindex" --stats "$tree" >/dev/null 2>&1  # warm the caches
if [[ "${WALK:-1}" == 0 ]]; then
  pin "${updatedb_cmd[@]}"
  runs_walk=0
else
  runs_walk=$runs
fi
for ((i = 0; i < runs_walk; i++)); do
  ours_walk+=("$(timed_ms pin "$build/tools/nameindex" --stats "$tree")")
  fd_walk+=("$(timed_ms pin fdfind -uu --one-file-system . "$tree")")
  udb_walk+=("$(timed_ms pin "${updatedb_cmd[@]}")")
done
echo
echo "| job | ours | peer | ours/peer |"
echo "|---|---|---|---|"
if ((runs_walk > 0)); then
  w=$(printf '%s\n' "${ours_walk[@]}" | median)
  f=$(printf '%s\n' "${fd_walk[@]}" | median)
  u=$(printf '%s\n' "${udb_walk[@]}" | median)
  awk -v w="$w" -v f="$f" 'BEGIN { printf "| walk + five views | %.1f ms | fdfind -uu %.1f ms | %.2f |\n", w, f, w / f }'
  awk -v w="$w" -v u="$u" 'BEGIN { printf "| walk + five views | %.1f ms | updatedb %.1f ms | %.2f |\n", w, u, w / u }'
fi

# The daemon on the same tree, pinned like the peers.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port); https_port=$(free_port)
mkdir -p "$work/config"
cat >"$work/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$tree"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
# Not through the pin function: a function run in the background is a subshell, and $! would be
# its pid, so the daemon would outlive the trap's kill.
VANDRELLE_LAUNCH_CWD="$work" taskset -c "$cpus" "$build/vandrelle" --mode daemon >"$work/daemon.log" 2>&1 &
pid=$!
base="http://127.0.0.1:$http_port"
until curl -sf "$base/api/ver" >/dev/null; do sleep 0.05; done
token=$(curl -sf -H 'Content-Type: application/json' -d '{"username":"root","password":"bench"}' "$base/api/login" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
body() { echo "{\"mode\":\"wildcard\",\"search_content\":\"$1\",\"case_sensitive\":true,\"kind\":0,\"search_by\":\"full_path\",\"sort_by\":\"name\",\"sort_asc\":true,\"start\":0,\"end\":49}"; }
http_ms() {  # the search's own time over HTTP (curl's total), after a cache reset
  curl -sf -o /dev/null -H "Authorization: $token" -H 'Content-Type: application/json' \
    -d '{"scope":"search"}' "$base/api/search_cache/reset"
  curl -s -o /dev/null -w '%{time_total}\n' -H "Authorization: $token" -H 'Content-Type: application/json' \
    -d "$(body "$1")" "$base/api/search" | awk '{ printf "%.2f", $1 * 1000 }'
}
http_total() {
  curl -s -H "Authorization: $token" -H 'Content-Type: application/json' -d "$(body "$1")" "$base/api/search" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])'
}
search_row() {  # label, our query, plocate's patterns...
  local label=$1 query=$2
  shift 2
  local ours=() peer=()
  for ((i = 0; i < runs; i++)); do
    ours+=("$(http_ms "$query")")
    peer+=("$(timed_ms pin plocate -d "$work/plocate.db" -c "$@")")
  done
  local o p
  o=$(printf '%s\n' "${ours[@]}" | median)
  p=$(printf '%s\n' "${peer[@]}" | median)
  awk -v l="$label" -v o="$o" -v p="$p" -v ot="$(http_total "$query")" -v pt="$(plocate -d "$work/plocate.db" -c "$@")" \
    'BEGIN { printf "| %s | %.2f ms (%s hits) | plocate %.2f ms (%s hits) | %.3f |\n", l, o, ot, p, pt, o / p }'
}
search_row "rare word \"budget_final\"" "budget_final" budget_final
search_row "two words across folders \"meeting-1/ budget\"" "meeting-1/<and>budget" meeting-1/ budget
search_row "rare words across folders \"budget_final release\"" "budget_final<and>release" budget_final release
search_row "a folder and a separator \"summary_meeting-87/\"" "summary_meeting-87/" summary_meeting-87/
search_row "common word \"report\"" "report" report
echo "cores $(nproc), pinned to $cpus"
uptime
