#!/usr/bin/env bash
# HTTP serving side by side: the daemon's GET /api/ver and one precompressed static asset, and nginx
# serving the same file with gzip_static, each driven by wrk on loopback for a fixed time.
# Needs wrk and nginx (installed for the bench only, not by scripts/setup).
# Usage: bash bench/http/run.sh BUILD_DIR [SECONDS]
set -euo pipefail
export PATH="$PATH:/usr/sbin"  # nginx lives there, outside an ordinary user's PATH
build=$(realpath "${1:?build dir with the vandrelle binary}")
seconds=${2:-10}
work=$(mktemp -d /tmp/vandrelle-http-bench.XXXXXX)
trap 'kill $daemon_pid 2>/dev/null || true; nginx -c "$work/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port); https_port=$(free_port); nginx_port=$(free_port)
mkdir -p "$work/config" "$work/drive"
cat > "$work/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$work/drive"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
VANDRELLE_LAUNCH_CWD="$work" "$build/vandrelle" --mode daemon >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$http_port/api/ver" >/dev/null && break; sleep 0.1; done

cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  gzip_static on;
  server { listen 127.0.0.1:$nginx_port; root $work/static; }
}
CONF
nginx -c "$work/nginx.conf"
sleep 0.5

run() {
  local name=$1 url=$2
  local out
  out=$(wrk -t4 -c64 -d"${seconds}s" --latency -H 'Accept-Encoding: gzip' "$url")
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-28s %12s req/s   p50 %8s   p99 %8s\n' "$name" "$rps" "$p50" "$p99"
}
run "vandrelle GET /api/ver" "http://127.0.0.1:$http_port/api/ver"
run "vandrelle GET /index.html" "http://127.0.0.1:$http_port/index.html"
run "nginx gzip_static index.html" "http://127.0.0.1:$nginx_port/index.html"
