#!/usr/bin/env bash
# Builds and runs the HTTP/3 bench; with wrk installed also HTTP/1.1 over TLS on kept connections, and
# with h2load (nghttp2-client) HTTP/2 on kept connections, against the same in-process server.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDRELLE_BUILD_BENCH=ON >/dev/null
nice cmake --build "$build" -j6 --target http3_bench h3get >/dev/null
"$build/bench/http3/http3_bench" "${1:-300}"
if command -v wrk >/dev/null || command -v h2load >/dev/null; then
  log=$(mktemp)
  "$build/bench/http3/http3_bench" --serve 40 >"$log" &
  server=$!
  for _ in $(seq 100); do grep -q serving "$log" && break; sleep 0.1; done
  url=$(grep -o 'https://[^ ]*' "$log")
  if command -v wrk >/dev/null; then
    echo "wrk, HTTP/1.1 over TLS, kept connections, /api/ver:"; wrk -t2 -c16 -d5s "$url/api/ver" | grep -E 'Requests/sec|Latency'
    echo "wrk, HTTP/1.1 over TLS, kept connections, 1 MiB:"; wrk -t2 -c16 -d5s "$url/file" | grep -E 'Requests/sec|Latency'
  fi
  if command -v h2load >/dev/null; then
    echo "h2load, HTTP/2, kept connections, /api/ver:"; h2load -n 20000 -c 16 -m 10 "$url/api/ver" | grep -E 'finished in|time for request'
  fi
  kill "$server" 2>/dev/null || true
  rm -f "$log"
fi
