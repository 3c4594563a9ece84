#!/usr/bin/env bash
# Latency of POST /api/search on a daemon that indexed a generated tree of ENTRIES entries
# (default 1,000,000): median and p99 from wrk for one word, a three-term boolean and a regex, each
# as fresh scans (a distinct cache key per request) and as cache hits, then a typing simulation
# (r, re, rep, repo, repor, report, 100 ms apart) timed with curl. One figure per line.
#   bench/search/run_bench.sh BUILD_DIR [ENTRIES] [SECONDS_PER_RUN]
# BUILD_DIR must hold the vandrelle binary and bench/nameindex/nameindex_gen_tree
# (configure with -DVANDRELLE_BUILD_BENCH=ON).
set -euo pipefail
build=$(realpath "${1:?usage: run_bench.sh BUILD_DIR [ENTRIES] [SECONDS]}")
entries=${2:-1000000}
seconds=${3:-10}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/vandrelle-search-bench.XXXXXX)
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
echo "entries_generated $("$build/bench/nameindex/nameindex_gen_tree" "$work/drive" "$entries" 42)"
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
export SEARCH_TOKEN="$token"

run_wrk() {  # name mode query fresh
  local out
  out=$(SEARCH_MODE="$2" SEARCH_QUERY="$3" SEARCH_FRESH="$4" wrk -t2 -c4 -d"${seconds}s" --latency \
        -s "$here/search.lua" "$base" 2>&1)
  echo "$1_p50 $(awk '$1 == "50%" {print $2}' <<<"$out")"
  echo "$1_p99 $(awk '$1 == "99%" {print $2}' <<<"$out")"
  echo "$1_requests_per_s $(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  if grep -q "Non-2xx" <<<"$out"; then echo "$1_non_2xx $(awk '/Non-2xx/ {print $NF}' <<<"$out")"; fi
}
for kind in 1:scan 0:cached; do
  fresh=${kind%%:*}; label=${kind##*:}
  run_wrk "word_${label}" wildcard "report" "$fresh"
  run_wrk "boolean_${label}" wildcard "report<and>final<or>draft" "$fresh"
  run_wrk "regex_${label}" regex "^rep.*\\\\.pdf$" "$fresh"
done

# Typing: each keystroke 100 ms after the previous answer; the cache starts empty.
curl -sf -o /dev/null -H "Authorization: $token" -H 'Content-Type: application/json' \
     -d '{"scope":"search"}' "$base/api/search_cache/reset"
for text in r re rep repo repor report; do
  body='{"mode":"wildcard","search_content":"'$text'","case_sensitive":false,"kind":0,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":49}'
  seconds_taken=$(curl -s -o "$work/reply.json" -w '%{time_total}' -H "Authorization: $token" \
                  -H 'Content-Type: application/json' -d "$body" "$base/api/search")
  total=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["total"])' "$work/reply.json")
  awk -v t="$text" -v s="$seconds_taken" -v n="$total" 'BEGIN { printf "typing_%s_ms %.2f (total %d)\n", t, s * 1000, n }'
  sleep 0.1
done
echo "cores $(nproc)"
