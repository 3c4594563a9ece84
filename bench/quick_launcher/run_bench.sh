#!/usr/bin/env bash
# Quick-launcher latency per keystroke on a daemon that indexed a generated tree of ENTRIES entries
# (default 1,000,000), side by side in the same run with a ranked grep over a file of the same full
# paths (caseless fixed-string match, shortest paths first: the launcher's tier order without its
# categories) and with POST /api/search for the same words: by name in name order ("search", the
# name search the aims compare with) and by full path in modified order ("search_path", the
# launcher's own request without the ranking). Each round clears the result caches, then types r,
# re, rep, repo, repor, report 100 ms apart; p50 and p99 per word over ROUNDS rounds. Then the hit
# count of each word per series and what the result cache keeps per hit (launcher_cache_bytes, in
# process over the same tree). One figure per line.
#   bench/quick_launcher/run_bench.sh BUILD_DIR [ENTRIES] [ROUNDS]
# BUILD_DIR must hold the vandrelle binary, bench/nameindex/nameindex_gen_tree and
# bench/quick_launcher/launcher_cache_bytes (configure with -DVANDRELLE_BUILD_BENCH=ON).
set -euo pipefail
build=$(realpath "${1:?usage: run_bench.sh BUILD_DIR [ENTRIES] [ROUNDS]}")
entries=${2:-1000000}
rounds=${3:-20}
work=$(mktemp -d /tmp/vandrelle-launcher-bench.XXXXXX)
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
echo "entries_generated $("$build/bench/nameindex/nameindex_gen_tree" "$work/drive" "$entries" 42)"
find "$work/drive" >"$work/paths.txt"
echo "paths_for_grep $(wc -l <"$work/paths.txt")"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port); https_port=$(free_port)
mkdir -p "$work/config"
cat > "$work/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$work/drive"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
VANDRELLE_LAUNCH_CWD="$work" "$build/vandrelle" --mode daemon >"$work/daemon.log" 2>&1 &
pid=$!
base="http://127.0.0.1:$http_port"
until curl -sf "$base/api/ver" >/dev/null; do sleep 0.1; done
grep -E "Total object" "$work/daemon.log" | sed 's/Total object: /entries_indexed /'
token=$(curl -sf -H 'Content-Type: application/json' -d '{"username":"root","password":"bench"}' "$base/api/login" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')

words="r re rep repo repor report"
post_ms() {  # route body -> milliseconds
  curl -s -o /dev/null -w '%{time_total}' -H "Authorization: $token" -H 'Content-Type: application/json' \
       -d "$2" "$base$1" | awk '{ printf "%.3f", $1 * 1000 }'
}
# The request bodies of the three series for a word.
launcher_body() {
  echo '{"mode":"wildcard","search_content":"'$1'","case_sensitive":false,"search_by":"full_path","sort_by":"modified","sort_asc":false,"start":0,"end":19,"kind":0,"content_plugin":[""]}'
}
search_body() {
  echo '{"mode":"wildcard","search_content":"'$1'","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":19,"kind":0}'
}
search_path_body() {
  echo '{"mode":"wildcard","search_content":"'$1'","case_sensitive":false,"search_by":"full_path","sort_by":"modified","sort_asc":false,"start":0,"end":19,"kind":0}'
}
reset() {
  for scope in quick_launcher search; do
    curl -sf -o /dev/null -H "Authorization: $token" -H 'Content-Type: application/json' \
         -d "{\"scope\":\"$scope\"}" "$base/api/search_cache/reset"
  done
}
: >"$work/times.txt"
for ((round = 0; round < rounds; round++)); do
  reset
  for text in $words; do
    echo "launcher $text $(post_ms /api/quick_launcher "$(launcher_body "$text")")" >>"$work/times.txt"
    sleep 0.1
  done
  reset
  for text in $words; do
    echo "search $text $(post_ms /api/search "$(search_body "$text")")" >>"$work/times.txt"
    sleep 0.1
  done
  reset
  for text in $words; do
    echo "search_path $text $(post_ms /api/search "$(search_path_body "$text")")" >>"$work/times.txt"
    sleep 0.1
  done
  for text in $words; do
    started=$(date +%s%N)
    grep -i -F -- "$text" "$work/paths.txt" | awk '{ print length($0) "\t" $0 }' | LC_ALL=C sort -n -k1,1 >/dev/null
    echo "grep $text $(( ($(date +%s%N) - started) / 1000 ))" | awk '{ printf "%s %s %.3f\n", $1, $2, $3 / 1000 }' >>"$work/times.txt"
  done
done
python3 - "$work/times.txt" <<'PY'
import sys, collections
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    who, word, ms = line.split()
    rows[(who, word)].append(float(ms))
def pct(v, p):
    v = sorted(v); return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]
for word in "r re rep repo repor report".split():
    got = {who: (pct(rows[(who, word)], 50), pct(rows[(who, word)], 99))
           for who in ("launcher", "search", "search_path", "grep")}
    for who, (p50, p99) in got.items():
        print(f"{who}_{word}_p50_ms {p50:.2f}")
        print(f"{who}_{word}_p99_ms {p99:.2f}")
    print(f"ratio_launcher_to_grep_{word}_p50 {got['launcher'][0] / got['grep'][0]:.3f}")
    print(f"ratio_launcher_to_grep_{word}_p99 {got['launcher'][1] / got['grep'][1]:.3f}")
    print(f"ratio_launcher_to_search_{word}_p50 {got['launcher'][0] / got['search'][0]:.3f}")
    print(f"ratio_launcher_to_search_path_{word}_p50 {got['launcher'][0] / got['search_path'][0]:.3f}")
PY
# How many hits each series ranks or orders per word: the launcher and search_path match full paths,
# so a folder whose name holds the word brings its whole subtree.
total_of() {
  curl -s -H "Authorization: $token" -H 'Content-Type: application/json' -d "$2" "$base$1" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])'
}
for text in $words; do
  echo "hits_launcher_$text $(total_of /api/quick_launcher "$(launcher_body "$text")")"
  echo "hits_search_$text $(total_of /api/search "$(search_body "$text")")"
  echo "hits_grep_$text $(grep -c -i -F -- "$text" "$work/paths.txt" || true)"
done
# The daemon's memory is not needed for the in-process measurement.
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
"$build/bench/quick_launcher/launcher_cache_bytes" "$work/drive"
