#!/usr/bin/env bash
# HTTP serving side by side with nginx, on the same cores, wrk -t4 -c64 on other cores:
#   GET /api/ver                      (no peer)
#   GET /index.html, precompressed    nginx gzip_static on the same static folder
#   GET the largest script bundle     nginx gzip_static on the same file
#   POST /api/search, a cached page   nginx serving the same reply bytes from a file
# Pairs run in turn ROUNDS times (the machine is shared), and the medians are printed with the ratio
# ours / nginx in requests per second, and beside it each server's CPU time per request (user and
# system, all its threads): on a loaded machine the rate swings with the other work, the CPU per
# request much less. The search page is also served as one of our static files, which separates
# the route's own cost from the transport's.
# Needs wrk and nginx (Debian's nginx-light or nginx; installed for the bench only).
# Usage: bash bench/http/run.sh BUILD_DIR [SECONDS] [ROUNDS]
#   BUILD_DIR configured with -DVANDRELLE_BUILD_BENCH=ON (the search page's tree comes from
#   nameindex_gen_tree). SERVER_CPUS (default 0-7) and CLIENT_CPUS (default 8-15) pick the cores;
#   LOG_DIR=DIR puts the daemon's log in DIR (default /dev/shm, see below).
set -euo pipefail
export PATH="$PATH:/usr/sbin"  # nginx lives there, outside an ordinary user's PATH
build=$(realpath "${1:?build dir with the vandrelle binary}")
seconds=${2:-5}
rounds=${3:-5}
server_cpus=${SERVER_CPUS:-0-7}
client_cpus=${CLIENT_CPUS:-8-15}
work=$(mktemp -d /tmp/vandrelle-http-bench.XXXXXX)
# The daemon's log goes to a file system it does not watch: it follows the tree's whole file system
# (one fanotify mark), so a log file there makes each of its writes an event that the kernel queues
# and the daemon then reads and resolves, about a third more CPU per logged search request. A
# user's daemon logs to a terminal or the journal.
log_dir=$work
if [[ -n "${LOG_DIR:-}" ]]; then
  log_dir=$(mktemp -d "$LOG_DIR/vandrelle-http-bench.XXXXXX")
elif [[ -d /dev/shm && -w /dev/shm ]]; then
  log_dir=$(mktemp -d /dev/shm/vandrelle-http-bench.XXXXXX)
fi
daemon_pid=
trap 'kill $daemon_pid 2>/dev/null || true; nginx -c "$work/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$work"; [[ "$log_dir" != "$work" ]] && rm -rf "$log_dir"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port); https_port=$(free_port); nginx_port=$(free_port)
mkdir -p "$work/config"
"$build/bench/nameindex/nameindex_gen_tree" "$work/drive" 20000 42 >/dev/null
cat > "$work/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$work/drive"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
VANDRELLE_LAUNCH_CWD="$work" taskset -c "$server_cpus" "$build/vandrelle" --mode daemon >"$log_dir/daemon.log" 2>&1 &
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
cp "$work/nginx-root/search-page.json" "$work/static/search-page.json"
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
nginx_pids="$(cat "$work/nginx.pid") $(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' ')"

# CPU clock ticks (user and system) of every thread of the given processes so far.
cpu_ticks() {
  local total=0 p stat fields
  for p in $1; do
    for stat in /proc/"$p"/task/*/stat; do
      # The fields after the command name, whose parentheses may hold spaces: utime and stime are
      # the 12th and 13th of them.
      read -r -a fields < <(sed 's/^.*) //' "$stat" 2>/dev/null) || continue
      ((total += fields[11] + fields[12]))
    done
  done
  echo "$total"
}
# One wrk run against a server (its pids first): "requests/s cpu-µs-per-request".
run() {
  local pids=$1 before after out
  shift
  before=$(cpu_ticks "$pids")
  out=$(taskset -c "$client_cpus" wrk -t4 -c64 -d"${seconds}s" -H 'Accept-Encoding: gzip' "$@")
  after=$(cpu_ticks "$pids")
  awk -v b="$before" -v a="$after" -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 } /Requests\/sec/ { r = $2 }
    END { printf "%s %.2f", r, (a - b) / hz * 1e6 / n }' <<<"$out"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

ours_url="http://127.0.0.1:$http_port"
peer_url="http://127.0.0.1:$nginx_port"
declare -A ours peer ours_cpu peer_cpu
keep() {  # table job "rps cpu"
  local -n rates=$1 cpus=${1}_cpu
  rates[$2]+="${3% *} "
  cpus[$2]+="${3#* } "
}
for r in $(seq "$rounds"); do
  keep ours ver "$(run "$daemon_pid" "$ours_url/api/ver")"
  keep ours index "$(run "$daemon_pid" "$ours_url/index.html")"
  keep peer index "$(run "$nginx_pids" "$peer_url/index.html")"
  keep ours bundle "$(run "$daemon_pid" "$ours_url/$bundle")"
  keep peer bundle "$(run "$nginx_pids" "$peer_url/$bundle")"
  keep ours search "$(run "$daemon_pid" -s "$work/search.lua" "$ours_url/api/search")"
  keep peer search "$(run "$nginx_pids" "$peer_url/search-page.json")"
  keep ours page "$(run "$daemon_pid" "$ours_url/search-page.json")"
  keep peer page "$(run "$nginx_pids" "$peer_url/search-page.json")"
done
bundle_bytes=$(stat -c %s "$work/static/$bundle.gz")
page_bytes=$(stat -c %s "$work/nginx-root/search-page.json")
printf 'server cores %s, wrk cores %s, %s s a run, %s rounds, medians; CPU: µs a request\n' \
  "$server_cpus" "$client_cpus" "$seconds" "$rounds"
mid() { tr ' ' '\n' <<<"$1" | grep . | median; }
printf '%-40s %12s req/s  cpu %6.1f\n' "vandrelle GET /api/ver" "$(mid "${ours[ver]}")" "$(mid "${ours_cpu[ver]}")"
for job in index bundle search page; do
  case $job in
    index) what="GET /index.html (gzip)" ;;
    bundle) what="GET /$bundle (gzip, $bundle_bytes B)" ;;
    search) what="cached search page ($page_bytes B)" ;;
    page) what="the same bytes as our static file" ;;
  esac
  awk -v w="$what" -v o="$(mid "${ours[$job]}")" -v p="$(mid "${peer[$job]}")" \
    -v oc="$(mid "${ours_cpu[$job]}")" -v pc="$(mid "${peer_cpu[$job]}")" 'BEGIN {
      printf "%-40s ours %8.0f  nginx %8.0f  ratio %.2f   cpu ours %6.1f  nginx %6.1f  ratio %.2f\n",
        w, o, p, o / p, oc, pc, pc / oc }'
done
uptime
