#!/usr/bin/env bash
# The WebDAV share beside another WebDAV server and beside floors that are not WebDAV servers:
# rclone's WebDAV server on a folder of its own (where rclone is installed), nginx serving the same
# kind of folder as plain static files (GET, and its JSON directory listing in place of PROPFIND),
# and the local file system for the jobs no plain server can take (uploads). The share checks its
# Argon2id verifier once per session (the first request with a name and password; later ones pass
# on the remembered check), and writes each PUT into a new file that is flushed and renamed into
# place; rclone checks a clear password per request; nginx checks a bcrypt line of an htpasswd file.
# Jobs: 1 GiB PUT and GET with curl as one stream and as four streams of 256 MiB; PROPFIND Depth 1
# on a folder of 10,000 entries (nginx: its listing of the same folder); small files each way
# through eight curl clients at once, one request a file and one client process per 20 files: up,
# the folders first (MKCOL on the share) and then a PUT of each file; down, a GET of each file into a
# fresh folder, checked against the source; and small_put, the same upload through eight clients
# that keep their connections (bench/webdav/small_put.sh), which leaves the server's cost per
# request. The floor runs the same clients against the local file system through file: URLs (its
# folders made with mkdir), and nginx takes the same GETs. For each job and server: wall seconds,
# MiB/s or requests/s, CPU seconds of the server, and the server's peak resident memory and its
# growth over the resident memory before the job (the floor's copies have no server: its CPU and
# memory read 0).
# Needs curl; the rclone rows need rclone, the nginx rows nginx and htpasswd (nginx and
# apache2-utils), all installed for the bench only, and are left out, with a line saying so, where
# they are missing.
# Usage: bash bench/webdav/run.sh BUILD_DIR [WORK_PARENT]   (BIG_MIB=256 for a smaller transfer, where
# the disk lacks room for the 1 GiB file, its two uploads and the four-stream files; SMALL_FILES=1000
# for fewer small files)
set -euo pipefail
build=$(realpath "${1:?build dir with the vandrelle binary}")
work=$(mktemp -d "${2:-/tmp}/vandrelle-webdav-bench.XXXXXX")
daemon_pid=; nginx_pid=; rclone_pid=
trap 'kill $daemon_pid $nginx_pid $rclone_pid 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port); https_port=$(free_port); nginx_port=$(free_port); rclone_port=$(free_port)
# The daemon's working folder is "daemon"; the shared folder lies beside it (the share serves
# nothing inside the working folder).
mkdir -p "$work/daemon/config" "$work/drive" "$work/ours" "$work/theirs" "$work/rclone" "$work/src-small"
cat > "$work/daemon/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$work/drive"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
start_daemon() {
  VANDRELLE_LAUNCH_CWD="$work/daemon" "$build/vandrelle" --mode daemon >>"$work/daemon.log" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 200); do curl -sf "http://127.0.0.1:$http_port/api/ver" >/dev/null && return; sleep 0.1; done
  echo "the daemon did not answer" >&2; exit 1
}
# The share user's verifier is made by the daemon's own settings route, then the daemon restarts.
start_daemon
token=$(curl -sf -H 'Content-Type: application/json' -d '{"username":"root","password":"bench"}' \
  "http://127.0.0.1:$http_port/api/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
curl -sf -H "Authorization: $token" -H 'Content-Type: application/json' "http://127.0.0.1:$http_port/api/share_config" \
  -d "{\"current_password\":\"bench\",\"enabled\":true,\"users\":[{\"username\":\"bench\",\"password\":\"bench-pass\",\"shares\":[{\"name\":\"data\",\"root\":\"$work/ours\"}]}]}" >/dev/null
kill $daemon_pid; wait $daemon_pid 2>/dev/null || true
start_daemon

# The folder of 10,000 entries exists before the other servers start.
for server in ours theirs rclone; do mkdir -p "$work/$server/many"; (cd "$work/$server/many" && seq -f 'entry-%05g' 10000 | xargs touch); done
have_rclone=false
if command -v rclone >/dev/null; then
  have_rclone=true
  rclone serve webdav --addr "127.0.0.1:$rclone_port" --user bench --pass bench-pass "$work/rclone" >"$work/rclone.log" 2>&1 &
  rclone_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$rclone_port/" && break; sleep 0.1; done
fi
have_nginx=false
if command -v nginx >/dev/null && command -v htpasswd >/dev/null; then have_nginx=true; fi
if $have_nginx; then
  htpasswd -B -c -b "$work/htpasswd" bench bench-pass 2>/dev/null
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
user root; daemon off; worker_processes 1; error_log $work/nginx/error.log; pid $work/nginx/nginx.pid;
events { worker_connections 256; }
http {
  access_log off; sendfile on; client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$nginx_port; root $work/theirs; autoindex on; autoindex_format json;
           auth_basic bench; auth_basic_user_file $work/htpasswd; }
}
CONF
  nginx -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.1; done
fi

declare -A pid_of=([ours]=$daemon_pid [floor]=$$)
declare -A url_of=([ours]="http://127.0.0.1:$http_port/share/data" [floor]="file://$work/theirs")
if $have_rclone; then pid_of[rclone]=$rclone_pid; url_of[rclone]="http://127.0.0.1:$rclone_port"; fi
if $have_nginx; then pid_of[nginx]=$nginx_pid; url_of[nginx]="http://127.0.0.1:$nginx_port"; fi
# nginx serves from a worker process; the master's pid is the one started here.
server_pid() { if [[ -n $nginx_pid && $1 == "$nginx_pid" ]]; then pgrep -P "$nginx_pid" | head -1; else echo "$1"; fi; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

big_mib=${BIG_MIB:-1024}
head -c $((big_mib << 20)) /dev/urandom >"$work/big.bin"
head -c $((big_mib << 18)) "$work/big.bin" >"$work/quarter.bin"
small_files=${SMALL_FILES:-10000}
python3 - "$work/src-small" "$small_files" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(int(sys.argv[2])):
    d = os.path.join(root, f"d{i % 100:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05d}.txt"), "wb") as f:
        f.write(os.urandom(64 + i % 4000))
PY
printf '%-10s %-7s %9s %14s %9s %10s %10s\n' job server seconds rate cpu_s peak_mib growth_mib
# measure JOB SERVER UNIT AMOUNT COMMAND...: runs the command and prints the figures.
measure() {
  local job=$1 server=$2 unit=$3 amount=$4; shift 4
  local pid
  pid=$(server_pid "${pid_of[$server]}")
  echo 5 >"/proc/$pid/clear_refs"
  local rss0 cpu0 t0 t1 cpu1 peak
  rss0=$(kib "$pid" VmRSS); cpu0=$(cpu_ticks "$pid"); t0=$EPOCHREALTIME
  if ! "$@" >/dev/null; then echo "$job $server: the job failed"; return; fi
  t1=$EPOCHREALTIME; cpu1=$(cpu_ticks "$pid"); peak=$(kib "$pid" VmHWM)
  awk -v j="$job" -v s="$server" -v u="$unit" -v a="$amount" -v t0="$t0" -v t1="$t1" -v c0="$cpu0" -v c1="$cpu1" \
      -v hz="$(getconf CLK_TCK)" -v p="$peak" -v r="$rss0" \
      'BEGIN { d = t1 - t0; printf "%-10s %-7s %9.2f %9.1f %-4s %9.2f %10.1f %10.1f\n", j, s, d, a / d, u, (c1 - c0) / hz, p / 1024, (p - r) / 1024 }'
}
auth=(-u bench:bench-pass)
four() { # four parallel curl uploads or downloads of a quarter each
  local mode=$1 base=$2 pids=()
  for i in 1 2 3 4; do
    if [[ $mode == put ]]; then curl -sf "${auth[@]}" -T "$work/quarter.bin" "$base/q$i.bin" -o /dev/null & else curl -sf "${auth[@]}" "$base/q$i.bin" -o /dev/null & fi
    pids+=($!)
  done
  wait "${pids[@]}"
}
propfinds() { for _ in $(seq 20); do curl -sf "${auth[@]}" -X PROPFIND -H 'Depth: 1' "$1/many/" -o /dev/null; done; }
# The small tree through eight curl clients at once, one request a file, twenty files to a client
# process so that all eight stay busy with 1,000 files too.
# small_up BASE: the folders under BASE/small first (MKCOL; mkdir for a file: URL, which has no
# folder request), then a PUT of each file. The tree is one level of folders, so they can be made
# in parallel once "small" exists.
small_up() {
  local base=$1
  if [[ $base == file://* ]]; then
    mkdir -p "${base#file://}/small" || return 1
    (cd "$work/src-small" && find . -mindepth 1 -type d -printf '%P\0') | (cd "${base#file://}/small" && xargs -0 mkdir -p) || return 1
  else
    curl -sf "${auth[@]}" -X MKCOL "$base/small" -o /dev/null || return 1
    (cd "$work/src-small" && find . -mindepth 1 -type d -printf '%P\n') |
      xargs -P 8 -n 2 sh -c 'b=$1; shift; for d; do curl -sf -u bench:bench-pass -X MKCOL "$b/small/$d" -o /dev/null || exit 1; done' _ "$base" || return 1
  fi
  (cd "$work/src-small" && find . -type f -printf '%P\n' |
    xargs -P 8 -n 20 sh -c 'b=$1; shift; for f; do curl -sf -u bench:bench-pass -T "$f" "$b/small/$f" -o /dev/null || exit 1; done' _ "$base")
}
# small_dn BASE DEST: a GET of each file under BASE/small into DEST, which curl fills with the folders.
small_dn() {
  (cd "$work/src-small" && find . -type f -printf '%P\n') |
    xargs -P 8 -n 20 sh -c 'b=$1 d=$2; shift 2; for f; do curl -sf -u bench:bench-pass --create-dirs -o "$d/$f" "$b/small/$f" || exit 1; done' _ "$1" "$2"
}
# A download counts only when every file came back as it left.
same_tree() { diff -r "$work/src-small" "$1" >/dev/null || echo "$2: the files that came back differ from the source"; }
# The WebDAV servers take every job the same way.
dav_jobs() {
  local server=$1 base=${url_of[$1]}
  measure put1 "$server" MiB/s "$big_mib" curl -sf "${auth[@]}" -T "$work/big.bin" "$base/big.bin" -o /dev/null
  measure get1 "$server" MiB/s "$big_mib" curl -sf "${auth[@]}" "$base/big.bin" -o /dev/null
  measure put4 "$server" MiB/s "$big_mib" four put "$base"
  measure get4 "$server" MiB/s "$big_mib" four get "$base"
  measure propfind "$server" req/s 20 propfinds "$base"
  measure small_up "$server" files/s "$small_files" small_up "$base"
  measure small_dn "$server" files/s "$small_files" small_dn "$base" "$work/back-$server"
  same_tree "$work/back-$server" "small_dn $server"
  measure small_put "$server" files/s "$small_files" bash "$(dirname "$0")/small_put.sh" "$work/src-small" "$base" bench:bench-pass
}
dav_jobs ours
rm -f "$work/ours"/*.bin
if $have_rclone; then
  dav_jobs rclone
  rm -f "$work/rclone"/*.bin
else
  echo "rclone: not run (rclone is not installed), so no rclone rows"
fi
measure put1 floor MiB/s "$big_mib" cp "$work/big.bin" "$work/theirs/big.bin"
measure small_up floor files/s "$small_files" small_up "${url_of[floor]}"
measure small_dn floor files/s "$small_files" small_dn "${url_of[floor]}" "$work/back-floor"
same_tree "$work/back-floor" "small_dn floor"
if $have_nginx; then
  base=${url_of[nginx]}
  for i in 1 2 3 4; do cp "$work/quarter.bin" "$work/theirs/q$i.bin"; done
  measure get1 nginx MiB/s "$big_mib" curl -sf "${auth[@]}" "$base/big.bin" -o /dev/null
  measure get4 nginx MiB/s "$big_mib" four get "$base"
  measure propfind nginx req/s 20 sh -c 'for i in $(seq 20); do curl -sf -u bench:bench-pass "$0/many/" -o /dev/null || exit 1; done' "$base"
  measure small_dn nginx files/s "$small_files" small_dn "$base" "$work/back-nginx"
  same_tree "$work/back-nginx" "small_dn nginx"
else
  echo "nginx: not run (nginx or htpasswd is not installed), so no get1, get4, propfind or small_dn rows for it"
fi
# What a session's first request costs the share (the Argon2id check of a name and password not
# seen before) and what each later one costs (the remembered check).
first_ms() {
  local t0 t1
  t0=$EPOCHREALTIME
  curl -sf -u "bench:bench-pass" -X PROPFIND -H 'Depth: 0' "${url_of[ours]}/" -o /dev/null
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }'
}
kill "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true
start_daemon
first=$(first_ms)
t0=$EPOCHREALTIME; for _ in $(seq 20); do curl -sf "${auth[@]}" -X PROPFIND -H 'Depth: 0' "${url_of[ours]}/" -o /dev/null; done; t1=$EPOCHREALTIME
awk -v f="$first" -v a="$t0" -v b="$t1" 'BEGIN { printf "ours: PROPFIND Depth 0, first of a session (with the Argon2id check) %s ms, later ones %.1f ms each\n", f, (b - a) * 50 }'
