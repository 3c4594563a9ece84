#!/usr/bin/env bash
# The name-search comparison table on one generated tree of ENTRIES entries (default 1,000,000):
# each search in process (the distinct-name scan, and the entry-by-entry scan it replaced), over
# HTTP on a running daemon with the search cache reset before every request, and by the peer, GNU
# grep, over a file that lists every full path of the same tree (or every name); then the walk
# with its views against find -printf, and the daemon's resident memory per entry. Ratios are ours
# divided by the peer's (below 1: faster). Every figure is the best of RUNS runs (default 5).
#   bench/search/run_table.sh BUILD_DIR [ENTRIES] [RUNS]
# BUILD_DIR must hold vandrelle, tools/nameindex, bench/nameindex/nameindex_gen_tree and
# bench/nameindex/nameindex_search_bench (configure with -DVANDRELLE_BUILD_BENCH=ON).
set -euo pipefail
build=$(realpath "${1:?usage: run_table.sh BUILD_DIR [ENTRIES] [RUNS]}")
entries=${2:-1000000}
runs=${3:-5}
work=$(mktemp -d /tmp/vandrelle-name-table.XXXXXX)
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
tree="$work/drive"
echo "entries_generated $("$build/bench/nameindex/nameindex_gen_tree" "$tree" "$entries" 42)"
find "$tree" -printf '%p\n' >"$work/paths.txt"
find "$tree" -printf '%f\n' >"$work/names.txt"

# Output goes to a file, not /dev/null: GNU grep sees /dev/null and stops at the first match.
best_ms() {  # best wall milliseconds of $runs runs (after one warm-up) of the command in "$@"
  local best="" t0 t1
  "$@" >"$work/out.txt" 2>&1 || true
  for ((i = 0; i < runs; i++)); do
    t0=$EPOCHREALTIME
    "$@" >"$work/out.txt" 2>&1 || true
    t1=$EPOCHREALTIME
    best=$(awk -v a="$t0" -v b="$t1" -v best="$best" 'BEGIN { s = (b - a) * 1000; if (best == "" || s < best) best = s; printf "%.2f", best }')
  done
  echo "$best"
}

# In process: "<case> new_ms=.. old_ms=.. matches=..".
"$build/bench/nameindex/nameindex_search_bench" "$tree" "$runs" >"$work/inproc.txt"
field() { awk -v c="$1" -v k="$2" '$1 == c { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] } }' "$work/inproc.txt"; }

# The daemon, for the searches over HTTP and its memory.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port); https_port=$(free_port)
mkdir -p "$work/config"
cat >"$work/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$tree"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
t0=$EPOCHREALTIME
VANDRELLE_LAUNCH_CWD="$work" "$build/vandrelle" --mode daemon >"$work/daemon.log" 2>&1 &
pid=$!
base="http://127.0.0.1:$http_port"
until curl -sf "$base/api/ver" >/dev/null; do sleep 0.05; done
t1=$EPOCHREALTIME
sleep 2  # let the allocator's background threads settle
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
# VmRSS counts the program's file pages too (about 100 MiB whatever the tree); memory.sh and
# startup_profile.sh split them off and wait for the allocator's purge.
anon_kb=$(awk '/^RssAnon/ {print $2}' "/proc/$pid/status")
indexed=$(grep -E "Total object" "$work/daemon.log" | sed 's/.*Total object: //' | head -1)
token=$(curl -sf -H 'Content-Type: application/json' -d '{"username":"root","password":"bench"}' "$base/api/login" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
http_search() {  # mode text by case_sensitive
  curl -sf -o /dev/null -H "Authorization: $token" -H 'Content-Type: application/json' \
       -d '{"scope":"search"}' "$base/api/search_cache/reset"
  local body="{\"mode\":\"$1\",\"search_content\":\"$2\",\"case_sensitive\":$4,\"kind\":0,\"search_by\":\"$3\",\"sort_by\":\"name\",\"sort_asc\":true,\"start\":0,\"end\":49}"
  curl -s -o /dev/null -w '%{time_total}\n' -H "Authorization: $token" -H 'Content-Type: application/json' \
       -d "$body" "$base/api/search"
}
http_best() {
  local best=""
  for ((i = 0; i <= runs; i++)); do
    s=$(http_search "$@")
    best=$(awk -v s="$s" -v best="$best" 'BEGIN { ms = s * 1000; if (best == "" || ms < best) best = ms; printf "%.2f", best }')
  done
  echo "$best"
}

row() {  # label case peer_label peer_ms http_ms
  local new old matches
  new=$(field "$2" new_ms); old=$(field "$2" old_ms); matches=$(field "$2" matches)
  awk -v l="$1" -v n="$new" -v o="$old" -v m="$matches" -v pl="$3" -v p="$4" -v h="$5" 'BEGIN {
    printf "| %s (%s hits) | %s ms | %s ms | %s ms | %s %s ms | %.3f | %.3f | %.2f |\n", l, m, n, h, o, pl, p, n / p, h / p, o / p }'
}
grep_count() { echo "$(grep "$@" 2>/dev/null || true)"; }

echo
echo "| job | new, in process | new, over HTTP | before (entry by entry) | peer | new/peer | HTTP/peer | before/peer |"
echo "|---|---|---|---|---|---|---|---|"
row "one word in names \"report\"" word_in_names "grep -c -F (names) $(grep_count -c -F report "$work/names.txt") hits," \
    "$(best_ms grep -c -F report "$work/names.txt")" "$(http_best wildcard report name true)"
row "one word in full paths \"report\"" word_in_paths "grep -c -F $(grep_count -c -F report "$work/paths.txt") hits," \
    "$(best_ms grep -c -F report "$work/paths.txt")" "$(http_best wildcard report full_path true)"
row "caseless in full paths \"REPORT\"" caseless_in_paths "grep -c -i -F $(grep_count -c -i -F REPORT "$work/paths.txt") hits," \
    "$(best_ms grep -c -i -F REPORT "$work/paths.txt")" "$(http_best wildcard REPORT full_path false)"
row "rare word in full paths \"budget_final\"" rare_in_paths "grep -c -F $(grep_count -c -F budget_final "$work/paths.txt") hits," \
    "$(best_ms grep -c -F budget_final "$work/paths.txt")" "$(http_best wildcard budget_final full_path true)"
# The request body is JSON text: the pattern's one backslash is written there as two.
row "regex in full paths rep.*t\\.pdf\$" regex_in_paths "grep -c -E $(grep_count -c -E 'rep.*t\.pdf$' "$work/paths.txt") hits," \
    "$(best_ms grep -c -E 'rep.*t\.pdf$' "$work/paths.txt")" "$(http_best regex 'rep.*t\\.pdf$' full_path true)"

kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; pid=""
echo
"$build/tools/nameindex" --stats "$tree" >"$work/stats.txt"
walk=$(best_ms "$build/tools/nameindex" --stats "$tree")
find_ms=$(best_ms find "$tree" -printf '%s %T@ %p\n')
awk -v w="$walk" -v f="$find_ms" 'BEGIN { printf "| walk + five views | %s ms (nameindex --stats) | find -printf %s ms | %.2f |\n", w, f, w / f }'
awk -v kb="$rss_kb" -v akb="$anon_kb" -v n="${indexed:-$entries}" -v s="$t0" -v e="$t1" 'BEGIN {
  printf "| daemon: start to first answer | %.0f ms |\n| daemon: resident after start | %.1f B/entry, anonymous %.1f B/entry (%d entries) |\n", (e - s) * 1000, kb * 1024 / n, akb * 1024 / n, n }'
sed 's/^/nameindex_/' "$work/stats.txt"
grep prefilter "$work/inproc.txt"
echo "cores $(nproc)"
uptime
