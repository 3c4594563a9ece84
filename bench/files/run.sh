#!/usr/bin/env bash
# The file routes side by side with nginx on loopback:
#  - download of one large file (MiB/s, best of 3) and the latency of "Range: bytes=0-8191" (wrk, p50/p99);
#  - upload of the same file: the daemon's multipart route against nginx writing the request body to a
#    file (WebDAV PUT, client_body_in_file_only), on the same file system (MiB/s, best of 3);
#  - the folder preview of a folder of ENTRIES names against `ls -f | head -80` (seconds, best of 3),
#    which stops reading after 80 names, and `ls -f | wc -l`, which reads them all as the preview must
#    to count them.
# Everything lives in a tmpfs under /dev/shm, so both sides read and write memory, not a disk.
# Needs nginx, wrk and curl (scripts/setup installs them).
# Usage: bash bench/files/run.sh BUILD_DIR [FILE_MIB] [ENTRIES] [SECONDS]
set -euo pipefail
build=$(realpath "${1:?build dir with the vandrelle binary}")
mib=${2:-1024}
entries=${3:-1000000}
seconds=${4:-10}
work=$(mktemp -d /dev/shm/vandrelle-files-bench.XXXXXX)
trap 'kill $daemon_pid 2>/dev/null || true; nginx -c "$work/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port); https_port=$(free_port); nginx_port=$(free_port)
# The daemon's working folder is a folder of its own: the file routes refuse paths inside it.
home="$work/daemon"
mkdir -p "$home/config" "$work/drive" "$work/files" "$work/up-vandrelle" "$work/up-nginx" "$work/nginx-body"
cat > "$home/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$work/drive"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
VANDRELLE_LAUNCH_CWD="$home" "$build/vandrelle" --mode daemon >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 300); do curl -sf "http://127.0.0.1:$http_port/api/ver" >/dev/null && break; sleep 0.1; done
token=$(curl -sf -H 'Content-Type: application/json' -d '{"username":"root","password":"bench"}' \
  "http://127.0.0.1:$http_port/api/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')

chmod 755 "$work"
cat > "$work/nginx.conf" <<CONF
user root;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  client_max_body_size 0;
  client_body_temp_path $work/nginx-body;
  server {
    listen 127.0.0.1:$nginx_port;
    location /files/ { root $work; }
    location /up/ {
      alias $work/up-nginx/;
      client_body_in_file_only on;
      dav_methods PUT;
      create_full_put_path on;
    }
  }
}
CONF
nginx -c "$work/nginx.conf"
sleep 0.5

head -c "$((mib << 20))" /dev/urandom > "$work/files/big.bin"
enc() { python3 -c 'import sys,urllib.parse as u; print(u.quote(u.quote(sys.argv[1], safe=""), safe=""))' "$1"; }
big_url="http://127.0.0.1:$http_port/api/download/$(enc "$work/files/big.bin")"

best_speed() {  # the best of three curl runs, MiB/s
  local best=0 s
  for _ in 1 2 3; do
    s=$("$@" -s -o /dev/null -w '%{speed_download} %{speed_upload}\n' | awk '{ v = $1 > $2 ? $1 : $2; printf "%.0f", v / 1048576 }') || s=0
    if [ "${s:-0}" -gt "$best" ]; then best=$s; fi
  done
  echo "$best"
}
range_latency() {
  local out
  out=$(wrk -t2 -c8 -d"${seconds}s" --latency -H 'Range: bytes=0-8191' "$@")
  printf 'req/s %s   p50 %s   p99 %s' "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1=="50%" {print $2}' <<<"$out")" "$(awk '$1=="99%" {print $2}' <<<"$out")"
}

echo "== download of ${mib} MiB (MiB/s, best of 3)"
printf '%-34s %8s\n' "vandrelle /api/download" "$(best_speed curl -H "Authorization: $token" "$big_url")"
printf '%-34s %8s\n' "nginx static (sendfile)" "$(best_speed curl "http://127.0.0.1:$nginx_port/files/big.bin")"
echo "== Range: bytes=0-8191 (wrk, ${seconds}s, 8 connections)"
printf '%-34s %s\n' "vandrelle /api/download" "$(range_latency -H "Authorization: $token" "$big_url")"
printf '%-34s %s\n' "nginx static" "$(range_latency "http://127.0.0.1:$nginx_port/files/big.bin")"

echo "== upload of ${mib} MiB (MiB/s, best of 3)"
up_daemon() {
  rm -rf "$work/up-vandrelle"/*
  curl -H "Authorization: $token" -F "files=@$work/files/big.bin;filename=big.bin" \
    "http://127.0.0.1:$http_port/api/upload/$(enc "$work/up-vandrelle")" "$@"
}
up_nginx() {
  rm -rf "$work/up-nginx"/*
  curl -T "$work/files/big.bin" "http://127.0.0.1:$nginx_port/up/big.bin" "$@"
}
printf '%-34s %8s\n' "vandrelle multipart /api/upload" "$(best_speed up_daemon)"
cmp -s "$work/files/big.bin" "$work/up-vandrelle/big.bin" || echo "vandrelle upload differs"
printf '%-34s %8s\n' "nginx PUT, body in a file" "$(best_speed up_nginx)"
rm -rf "$work/up-vandrelle"/* "$work/up-nginx"/* "$work/files/big.bin"

echo "== folder of ${entries} names (seconds, best of 3)"
python3 - "$work/many" "$entries" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
fd = os.open(root, os.O_RDONLY)
for i in range(n):
    os.close(os.open(f"Name_{i:07d}.txt", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
for i in range(20):
    os.mkdir(f"folder_{i:02d}", dir_fd=fd)
os.close(fd)
PY
best_time() {
  local best=999999 t
  for _ in 1 2 3; do
    t=$( { TIMEFORMAT=%R; time "$@" >/dev/null; } 2>&1 )
    best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (b < a ? b : a) }')
  done
  echo "$best"
}
preview() {
  curl -s -H "Authorization: $token" -H 'Content-Type: application/json' \
    -d "{\"path\":\"$work/many\",\"limit\":80}" "http://127.0.0.1:$http_port/api/folder_preview"
}
ls_head() { ls -f "$work/many" | head -80; }
ls_all() { ls -f "$work/many" | wc -l; }
printf '%-34s %8s\n' "vandrelle /api/folder_preview" "$(best_time preview)"
printf '%-34s %8s\n' "ls -f | head -80" "$(best_time ls_head)"
printf '%-34s %8s\n' "ls -f | wc -l (whole listing)" "$(best_time ls_all)"
preview | python3 -c 'import json,sys; r=json.load(sys.stdin); print("total_children", r["total_children"], "first", r["children"][0]["name"])'
