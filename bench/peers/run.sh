#!/usr/bin/env bash
# Forwarding to another instance side by side with nginx on loopback. B is a daemon serving a file;
# A is a daemon that has B registered and forwards requests naming B in "x-proxy"; nginx proxies to
# the same B (proxy_pass over TLS, proxy_buffering off). Three ways to the same bytes:
#  - throughput: download of one FILE_MIB file (MiB/s, best of 3): B direct, A -> B, nginx -> B;
#  - latency: GET of a 4 KiB file with wrk (p50 and p99), and the p50 each proxy adds to B direct;
#  - memory: A's resident set before, at its peak during and after a MEM_MIB download through it.
# Files are sparse (holes read at memory speed and take no disk).
# Needs nginx, wrk and curl (installed for the bench only, not by scripts/setup).
# Usage: bash bench/peers/run.sh BUILD_DIR [FILE_MIB] [MEM_MIB] [SECONDS]
set -euo pipefail
build=$(realpath "${1:?build dir with the vandrelle binary}")
mib=${2:-1024}
mem_mib=${3:-2048}
seconds=${4:-10}
work=$(mktemp -d /tmp/vandrelle-peers-bench.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; nginx -c "$work/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start_daemon() {  # NAME -> prints "HTTP_PORT TLS_PORT"; the daemon's pid goes to $work/NAME.pid
  local name=$1 http tls
  http=$(free_port); tls=$(free_port)
  mkdir -p "$work/$name/config" "$work/$name/drive"
  cat > "$work/$name/config/config.json" <<JSON
{"server_name":"$name","username":"root","password":"bench","last_password_change":0,"port_https":$tls,
 "port_http":$http,"drive_list":["$work/$name/drive"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
  (cd "$work/$name" && VANDRELLE_LAUNCH_CWD="$work/$name" exec "$build/vandrelle" --mode daemon >"$work/$name/daemon.log" 2>&1) &
  echo $! > "$work/$name.pid"
  for _ in $(seq 300); do curl -sf "http://127.0.0.1:$http/api/ver" >/dev/null && break; sleep 0.1; done
  echo "$http $tls"
}
login() { curl -sf -H 'Content-Type: application/json' -d '{"username":"root","password":"bench"}' \
  "http://127.0.0.1:$1/api/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])'; }

read -r b_http b_tls < <(start_daemon beta); pids+=("$(cat "$work/beta.pid")")
read -r a_http _ < <(start_daemon alpha); pids+=("$(cat "$work/alpha.pid")")
a_pid=$(cat "$work/alpha.pid")
ta=$(login "$a_http"); tb=$(login "$b_http")
curl -sf -H "Authorization: $ta" -H 'Content-Type: application/json' \
  -d '{"remote_servers":[{"name":"beta","base_url":"https://127.0.0.1:'"$b_tls"'","protocol":2,"username":"root","password":"bench"}]}' \
  "http://127.0.0.1:$a_http/api/login_remote" | grep -q '"beta":{' || { echo "alpha could not log in to beta"; exit 1; }

nginx_port=$(free_port)
chmod 755 "$work"
cat > "$work/nginx.conf" <<CONF
user root;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  upstream beta { server 127.0.0.1:$b_tls; keepalive 32; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass https://beta;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Authorization "$tb";
      proxy_ssl_verify off;
      proxy_ssl_session_reuse on;
      proxy_buffering off;
      proxy_request_buffering off;
    }
  }
}
CONF
nginx -c "$work/nginx.conf"
sleep 0.5

truncate -s "$((mib << 20))" "$work/beta/drive/big.bin"
truncate -s "$((mem_mib << 20))" "$work/beta/drive/mem.bin"
head -c 4096 /dev/urandom > "$work/beta/drive/small.bin"
enc() { python3 -c 'import sys,urllib.parse as u; print(u.quote(u.quote(sys.argv[1], safe=""), safe=""))' "$1"; }
route() { echo "/api/download/$(enc "$work/beta/drive/$1")"; }

best_speed() {  # the best of three curl runs, MiB/s
  local best=0 s
  for _ in 1 2 3; do
    s=$(curl -s -o /dev/null -w '%{speed_download}\n' "$@" | awk '{ printf "%.0f", $1 / 1048576 }') || s=0
    if [ "${s:-0}" -gt "$best" ]; then best=$s; fi
  done
  echo "$best"
}
latency() {  # prints "req/s p50 p99"
  local out
  out=$(wrk -t2 -c8 -d"${seconds}s" --latency "$@")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(awk '$1=="50%" {print $2}' <<<"$out") $(awk '$1=="99%" {print $2}' <<<"$out")"
}
to_us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else print n * 1000000 }'; }

echo "== download of ${mib} MiB (MiB/s, best of 3)"
printf '%-28s %8s\n' "B direct (HTTP)" "$(best_speed -H "Authorization: $tb" "http://127.0.0.1:$b_http$(route big.bin)")"
printf '%-28s %8s\n' "B direct (TLS)" "$(best_speed -k -H "Authorization: $tb" "https://127.0.0.1:$b_tls$(route big.bin)")"
printf '%-28s %8s\n' "A -> B (x-proxy, TLS)" "$(best_speed -H "Authorization: $ta" -H 'x-proxy: beta' "http://127.0.0.1:$a_http$(route big.bin)")"
printf '%-28s %8s\n' "nginx -> B (TLS)" "$(best_speed "http://127.0.0.1:$nginx_port$(route big.bin)")"

echo "== GET of a 4 KiB file (wrk, ${seconds}s, 8 connections): req/s, p50, p99, p50 added to B over TLS"
read -r d_rps d_p50 d_p99 < <(latency -H "Authorization: $tb" "https://127.0.0.1:$b_tls$(route small.bin)")
read -r a_rps a_p50 a_p99 < <(latency -H "Authorization: $ta" -H 'x-proxy: beta' "http://127.0.0.1:$a_http$(route small.bin)")
read -r n_rps n_p50 n_p99 < <(latency "http://127.0.0.1:$nginx_port$(route small.bin)")
d_us=$(to_us "$d_p50")
printf '%-28s %10s %10s %10s\n' "B direct (TLS)" "$d_rps" "$d_p50" "$d_p99"
printf '%-28s %10s %10s %10s %+8.0fus\n' "A -> B (x-proxy)" "$a_rps" "$a_p50" "$a_p99" "$(awk -v a="$(to_us "$a_p50")" -v d="$d_us" 'BEGIN{print a-d}')"
printf '%-28s %10s %10s %10s %+8.0fus\n' "nginx -> B" "$n_rps" "$n_p50" "$n_p99" "$(awk -v a="$(to_us "$n_p50")" -v d="$d_us" 'BEGIN{print a-d}')"

echo "== A's resident memory around a ${mem_mib} MiB download through it (MiB)"
rss() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$a_pid/status"; }
before=$(rss); peak=$before
curl -s -o /dev/null -H "Authorization: $ta" -H 'x-proxy: beta' "http://127.0.0.1:$a_http$(route mem.bin)" &
curl_pid=$!
while kill -0 "$curl_pid" 2>/dev/null; do r=$(rss); [ "$r" -gt "$peak" ] && peak=$r; sleep 0.05; done
printf 'before %s   peak %s   after %s\n' "$before" "$peak" "$(rss)"
