#!/usr/bin/env bash
# Content search over HTTP: the daemon indexes the bench's documents (content_search_bench
# --write-only), then wrk posts content searches to POST /api/content_search for a fixed time:
# phrase and prefix queries cycled (every request runs its query: the hit cache holds one entry),
# and one phrase query repeated (pages served from the hit cache), over one connection and over
# sixteen; the cycled queries also without snippets over the same connections, and the ratio of
# the 99th percentiles with and without them. Prints requests per second and the 50th and 99th
# percentile latency of each. Not a test.
# Usage: bash bench/content_search/http.sh BUILD_DIR CORPUS [DOCS] [SECONDS] [DOC_KIB]
#        (BUILD_DIR configured with -DVANDRELLE_BUILD_BENCH=ON; CORPUS from bench/engine/make-corpus;
#        DOC_KIB as content_search_bench's --doc-kib: 0 keeps every text whole, default 2)
set -euo pipefail
build=$(realpath "${1:?build dir}")
corpus=$(realpath "${2:?corpus file}")
docs=${3:-100000}
seconds=${4:-10}
doc_kib=${5:-2}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d /tmp/vandrelle-csearch-http.XXXXXX)
daemon_pid=
trap '[[ -n $daemon_pid ]] && kill $daemon_pid 2>/dev/null; rm -rf "$work"' EXIT

"$build/bench/content_search/content_search_bench" "$corpus" "$work/bench" --docs "$docs" --doc-kib "$doc_kib" --queries 200 --write-only 1 \
  >"$work/queries.tsv"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port); https_port=$(free_port)
mkdir -p "$work/config"
cat > "$work/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$work/bench/drive"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
cat > "$work/config/rules.json" <<'JSON'
{"rules":[{"mode":"wildcard","search_content":"*.txt","case_sensitive":false,"search_by":"name","sort_by":"name",
 "sort_asc":true,"start":0,"end":0,"kind":2}],"ext_handler_map":[{"ext":"txt","handler":"text_handler"}]}
JSON
VANDRELLE_LAUNCH_CWD="$work" "$build/vandrelle" --mode daemon >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 600); do curl -sf "http://127.0.0.1:$http_port/api/ver" >/dev/null && break; sleep 0.1; done
token=$(curl -sf -X POST -H 'Content-Type: application/json' -d '{"username":"root","password":"bench"}' \
  "http://127.0.0.1:$http_port/api/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
t0=$EPOCHREALTIME
for _ in $(seq 3600); do
  status=$(curl -sf -X POST -H "Authorization: $token" "http://127.0.0.1:$http_port/api/content_status")
  if grep -q '"indexing":false' <<<"$status" && grep -q "\"searchable_files\":$docs[,}]" <<<"$status"; then break; fi
  sleep 0.5
done
awk -v a="$t0" -v b="$EPOCHREALTIME" -v n="$docs" 'BEGIN { printf "daemon_index_docs_per_s %.0f\n", n / (b - a) }'

# One Lua script for every run: the bodies of the kind asked for, cycled per connection.
cat > "$work/post.lua" <<'LUA'
local bodies = {}
function init(args)
  local kind, mode, only, snippet = args[1], args[2], tonumber(args[3] or "0"), args[4]
  for line in io.lines(args[5]) do
    local k, text = line:match("^(%w+)\t(.*)$")
    if k == kind then
      bodies[#bodies + 1] = string.format(
        '{"mode":"%s","search_content":"%s","sort_by":"score","score_top_k":20,"sort_asc":false,"snippet":%s,"start":0,"end":19}',
        mode, text, snippet)
      if only == 1 then break end
    end
  end
  counter = math.random(#bodies)
end
function request()
  counter = counter % #bodies + 1
  return wrk.format("POST", nil, nil, bodies[counter])
end
LUA
run() {
  local name=$1 connections=$2; shift 2
  local out rps p50 p99
  out=$(wrk -t"$connections" -c"$connections" -d"${seconds}s" --latency -s "$work/post.lua" -H "Authorization: $token" \
    -H 'Content-Type: application/json' "http://127.0.0.1:$http_port/api/content_search" -- "$@" "$work/queries.tsv")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-46s %10s req/s   p50 %8s   p99 %8s\n' "$name" "$rps" "$p50" "$p99"
  last_p99=$p99
}
# wrk's latency ("850.00us", "4.61ms", "1.20s") in milliseconds.
in_ms() { awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /[0-9]s$/) v *= 1000; print v }'; }
# A cycled run with snippets, then the same without them, and the ratio of their 99th percentiles.
pair() {
  local name=$1 connections=$2 kind=$3 mode=$4 with without
  run "$name, $connections conn." "$connections" "$kind" "$mode" 0 true
  with=$(in_ms "$last_p99")
  run "$name, $connections conn., no snippets" "$connections" "$kind" "$mode" 0 false
  without=$(in_ms "$last_p99")
  awk -v a="$with" -v b="$without" -v n="$name, $connections conn." \
    'BEGIN { printf "%-46s p99 with / without snippets %.2fx\n", n, (b > 0 ? a / b : 0) }'
}
last_p99=
# One connection: the latency of a request alone; sixteen: what the route serves under load.
pair "phrase, cycled" 1 phrase regular
pair "prefix, cycled" 1 prefix prefix
run "phrase, cached, 1 connection" 1 phrase regular 1 true
pair "phrase, cycled" 16 phrase regular
pair "prefix, cycled" 16 prefix prefix
