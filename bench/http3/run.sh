#!/usr/bin/env bash
# Builds and runs the HTTP/3 bench; with wrk installed also HTTP/1.1 over TLS on kept connections, and
# with h2load (nghttp2-client) HTTP/2 on kept connections, against the same in-process server. The
# h2load and wrk runs take the shapes of the bench's kept HTTP/3 rows: one connection with one request
# at a time, and 16 connections with one request at a time each.
# NO_BUILD=1 runs what is built already (for a build folder that another build holds).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD:-$root/build-bench}
if [[ -z ${NO_BUILD:-} ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDRELLE_BUILD_BENCH=ON >/dev/null
  nice cmake --build "$build" -j6 --target http3_bench h3get >/dev/null
fi
requests=${1:-300}
"$build/bench/http3/http3_bench" "$requests"
if command -v wrk >/dev/null || command -v h2load >/dev/null; then
  log=$(mktemp)
  "$build/bench/http3/http3_bench" --serve 300 >"$log" &
  server=$!
  for _ in $(seq 100); do grep -q serving "$log" && break; sleep 0.1; done
  url=$(grep -o 'https://[^ ]*' "$log")
  # Kept connections, both clients outside this process and at the same moment: h3get -n (one QUIC
  # connection, requests one after another) against h2load -m 1, alternated three times, since the
  # machine's load moves between runs.
  h3get=$build/tools/h3get
  h3_rate() {  # path count clients: requests per second over `clients` h3get processes
    local start end pids=()
    start=$(date +%s.%N)
    for _ in $(seq "$3"); do
      "$h3get" -n "$2" "$url$1" >/dev/null &
      pids+=($!)
    done
    wait "${pids[@]}"
    end=$(date +%s.%N)
    echo "$2 $3 $start $end" | awk '{printf "%.0f", $1 * $2 / ($4 - $3)}'
  }
  if command -v h2load >/dev/null; then
    for path in /api/ver /file; do
      count=$requests
      [[ $path == /file ]] && count=$((requests / 3))
      for clients in 1 16; do
        for round in 1 2 3; do
          h2=$(h2load -n $((count * clients)) -c "$clients" -m 1 "$url$path" | awk '/finished in/ {print $4}')
          h3=$(h3_rate "$path" "$count" "$clients")
          echo "same moment, round $round, $clients kept connection(s), $path: HTTP/3 (h3get) $h3 req/s, HTTP/2 (h2load) $h2 req/s"
        done
      done
    done
  fi
  if command -v h2load >/dev/null; then
    for path in /api/ver /file; do
      count=$requests
      [[ $path == /file ]] && count=$((requests / 3))
      for clients in 1 16; do
        echo "h2load, HTTP/2, $clients kept connection(s), one request at a time each, $path:"
        h2load -n $((count * clients)) -c "$clients" -m 1 "$url$path" | grep -E 'finished in|time for request|succeeded'
      done
    done
    echo "h2load, HTTP/2, 16 kept connections, 10 streams each, /api/ver:"
    h2load -n 20000 -c 16 -m 10 "$url/api/ver" | grep -E 'finished in|time for request'
  fi
  if command -v wrk >/dev/null; then
    for path in /api/ver /file; do
      echo "wrk, HTTP/1.1 over TLS, 1 kept connection, $path:"; wrk -t1 -c1 -d5s "$url$path" | grep -E 'Requests/sec|Latency'
      echo "wrk, HTTP/1.1 over TLS, 16 kept connections, $path:"; wrk -t2 -c16 -d5s "$url$path" | grep -E 'Requests/sec|Latency'
    done
  fi
  kill "$server" 2>/dev/null || true
  rm -f "$log"
fi
