#!/usr/bin/env bash
# The chat relay side by side with curl reading the provider directly: a stand-in provider streams
# N server-sent events (each stamped with the time it was written); once read directly with
# `curl -N`, once through the daemon's POST /api/llm_chat. Prints throughput and per-event latency
# of both, the daemon's resident memory over the stream, and its peak while it parses and forwards
# a 15 MiB picture chat request.
# Usage: bash bench/llm_relay/run.sh BUILD_DIR [EVENTS]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
build=$(realpath "${1:?build dir with the vandrelle binary}")
events=${2:-100000}
work=$(mktemp -d /tmp/vandrelle-llm-bench.XXXXXX)
trap 'kill $daemon_pid $stand_pid 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port); https_port=$(free_port)
mkdir -p "$work/config" "$work/drive"
cat > "$work/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench-pass","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$work/drive"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
python3 "$here/stand_in.py" "$work/port" "$events" & stand_pid=$!
VANDRELLE_LAUNCH_CWD="$work" "$build/vandrelle" --mode daemon >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$http_port/api/ver" >/dev/null && [ -s "$work/port" ] && break; sleep 0.1; done
provider="http://127.0.0.1:$(cat "$work/port")"
base="http://127.0.0.1:$http_port"
tok=$(curl -sf -H 'Content-Type: application/json' -d '{"username":"root","password":"bench-pass"}' "$base/api/login" |
      python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
curl -sf -H "Authorization: $tok" -H 'Content-Type: application/json' "$base/api/llm_config" -d "{\"profiles\":[
  {\"id\":\"o\",\"name\":\"o\",\"provider\":\"openai\",\"base_url\":\"$provider\",\"model\":\"m\",\"api_token\":\"bench\"},
  {\"id\":\"l\",\"name\":\"l\",\"provider\":\"ollama\",\"base_url\":\"$provider\",\"model\":\"m\",\"stream\":false}]}" >/dev/null
rss() { awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status"; }

row() { printf '%-34s %8s %8s %10s %9s %9s\n' "$@"; }
direct() {  # events model
  curl -sN -H 'Content-Type: application/json' -d "{\"model\":\"$2\",\"stream\":true,\"max_tokens\":$1,\"messages\":[]}" \
       "$provider/v1/chat/completions" | python3 "$here/reader.py"
}
relayed() {  # events model
  curl -sN -H "Authorization: $tok" -H 'Content-Type: application/json' \
       -d "{\"profile_id\":\"o\",\"model\":\"$2\",\"max_tokens\":$1,\"messages\":[{\"role\":\"user\",\"content\":\"go\"}]}" \
       "$base/api/llm_chat" | python3 "$here/reader.py"
}
row path events seconds events/s p50_ms p99_ms
# Throughput: the stand-in writes as fast as it can; the latency columns then measure queues.
relayed "$events" m >/dev/null  # warm-up: the client library, TLS tables, worker threads and their heaps exist afterwards
row "curl -N direct, flood" $(direct "$events" m)
(while kill -0 $daemon_pid 2>/dev/null; do rss; sleep 0.05; done) > "$work/rss" & sampler=$!
row "daemon /api/llm_chat, flood" $(relayed "$events" m)
kill $sampler
sort -n "$work/rss" | awk 'NR==1 {lo=$1} {hi=$1} END {printf "daemon RSS over the flood: min %d KiB, max %d KiB, spread %d KiB\n", lo, hi, hi-lo}'
# Latency: one event every 200 microseconds (as paced by the stand-in), arrival minus writing time.
paced=$(( events / 5 ))
row "curl -N direct, paced" $(direct "$paced" pace-200)
row "daemon /api/llm_chat, paced" $(relayed "$paced" pace-200)

# A 15 MiB picture as a base64 data URL in one chat request, forwarded to the Ollama-style endpoint.
python3 - "$work/picture.json" <<'PY'
import base64, os, sys
data = base64.b64encode(os.urandom(15 * 1024 * 1024)).decode()
with open(sys.argv[1], "w") as f:
    f.write('{"profile_id":"l","messages":[{"role":"user","content":[{"type":"text","text":"what?"},'
            '{"type":"image_url","image_url":{"url":"data:image/png;base64,' + data + '"}}]}]}')
PY
before=$(rss)
(while kill -0 $daemon_pid 2>/dev/null; do rss; sleep 0.01; done) > "$work/rss2" & sampler=$!
curl -sf -H "Authorization: $tok" -H 'Content-Type: application/json' --data-binary "@$work/picture.json" "$base/api/llm_chat" >/dev/null
sleep 0.2; kill $sampler
size=$(stat -c %s "$work/picture.json")
sort -n "$work/rss2" | tail -1 | awk -v b="$before" -v s="$size" '{printf "picture request %d bytes: RSS before %d KiB, peak %d KiB, growth %.2fx the request\n", s, b, $1, ($1-b)*1024/s}'
