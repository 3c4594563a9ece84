#!/usr/bin/env bash
# HTTP serving side by side with nginx, on the same cores, wrk -t4 -c64 on other cores:
#   GET /api/ver                      (no peer)
#   GET /index.html, precompressed    nginx gzip_static on the same static folder
#   GET the largest script bundle     nginx gzip_static on the same file
#   POST /api/search, a cached page   nginx serving the same reply bytes from a file
# Pairs run in turn ROUNDS times (the machine is shared), and the medians are printed with the ratio
# ours / nginx in requests per second.
# Needs wrk and nginx (Debian's nginx-light or nginx; installed for the bench only).
# Usage: bash bench/http/run.sh BUILD_DIR [SECONDS] [ROUNDS]
#   BUILD_DIR configured with -DVANDRELLE_BUILD_BENCH=ON (the search page's tree comes from
#   nameindex_gen_tree). SERVER_CPUS (default 0-7) and CLIENT_CPUS (default 8-15) pick the cores.
set -euo pipefail
export PATH="$PATH:/usr/sbin"  # nginx lives there, outside an ordinary user's PATH
build=$(realpath "${1:?build dir with the vandrelle binary}")
seconds=${2:-5}
rounds=${3:-5}
server_cpus=${SERVER_CPUS:-0-7}
client_cpus=${CLIENT_CPUS:-8-15}
work=$(mktemp -d /tmp/vandrelle-http-bench.XXXXXX)
daemon_pid=
trap 'kill $daemon_pid 2>/dev/null || true; nginx -c "$work/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port); https_port=$(free_port); nginx_port=$(free_port)
mkdir -p "$work/config"
"$build/bench/nameindex/nameindex_gen_tree" "$work/drive" 20000 42 >/dev/null
cat > "$work/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$work/drive"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
VANDRELLE_LAUNCH_CWD="$work" taskset -c "$server_cpus" "$build/vandrelle" --mode daemon >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 300); do curl -sf "http://127.0.0.1:$http_port/api/ver" >/dev/null && break; sleep 0.1; done
token=$(curl -sf -H 'Content-Type: application/json' -d '{"username":"root","password":"bench"}' \
  "http://127.0.0.1:$http_port/api/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')

# The served copy of the interface, and nginx's own copy of the search page's bytes.
bundle=$(cd "$work/static" && find . -name '*.js.gz' -printf '%s %P\n' | sort -n | tail -1 | cut -d' ' -f2)
bundle=${bundle%.gz}
body='{"mode":"wildcard","search_content":"report","case_sensitive":false,"kind":0,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":49}'
mkdir -p "$work/nginx-root"
cp -r "$work/static/." "$work/nginx-root/"
curl -sf -H 'Content-Type: application/json' -H "Authorization: $token" -d "$body" \
  "http://127.0.0.1:$http_port/api/search" > "$work/nginx-root/search-page.json"
cat > "$work/search.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "$token"
LUA

cat > "$work/nginx.conf" <<CONF
worker_processes 8;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  gzip_static on;
  types { application/json json; application/javascript js; text/html html; }
  server { listen 127.0.0.1:$nginx_port; root $work/nginx-root; }
}
CONF
taskset -c "$server_cpus" nginx -c "$work/nginx.conf"
sleep 0.5

# Requests per second of one wrk run.
rps() {
  taskset -c "$client_cpus" wrk -t4 -c64 -d"${seconds}s" -H 'Accept-Encoding: gzip' "$@" |
    awk '/Requests\/sec/ {print $2}'
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

ours_url="http://127.0.0.1:$http_port"
peer_url="http://127.0.0.1:$nginx_port"
declare -A ours peer
for r in $(seq "$rounds"); do
  ours[ver]+="$(rps "$ours_url/api/ver") "
  ours[index]+="$(rps "$ours_url/index.html") "
  peer[index]+="$(rps "$peer_url/index.html") "
  ours[bundle]+="$(rps "$ours_url/$bundle") "
  peer[bundle]+="$(rps "$peer_url/$bundle") "
  ours[search]+="$(rps -s "$work/search.lua" "$ours_url/api/search") "
  peer[search]+="$(rps "$peer_url/search-page.json") "
done
bundle_bytes=$(stat -c %s "$work/static/$bundle.gz")
page_bytes=$(stat -c %s "$work/nginx-root/search-page.json")
printf 'server cores %s, wrk cores %s, %s s a run, %s rounds, medians\n' "$server_cpus" "$client_cpus" "$seconds" "$rounds"
printf '%-40s %12s req/s\n' "vandrelle GET /api/ver" "$(tr ' ' '\n' <<<"${ours[ver]}" | grep . | median)"
for job in index bundle search; do
  o=$(tr ' ' '\n' <<<"${ours[$job]}" | grep . | median)
  p=$(tr ' ' '\n' <<<"${peer[$job]}" | grep . | median)
  case $job in
    index) what="GET /index.html (gzip)" ;;
    bundle) what="GET /$bundle (gzip, $bundle_bytes B)" ;;
    search) what="cached search page ($page_bytes B)" ;;
  esac
  awk -v w="$what" -v o="$o" -v p="$p" 'BEGIN { printf "%-40s ours %10.0f  nginx %10.0f  ratio %.2f\n", w, o, p, o / p }'
done
