#!/usr/bin/env bash
# Folder sync by hand: two daemons in temporary folders, each folder paired with the other's, a few
# edits on both sides (one file on both), runs until both are quiet; prints the difference of the two
# folders (none expected) and the conflict list.
# Usage: scripts/sync_demo.sh [path/to/vandrelle]   (default: build/vandrelle)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
BIN=$(realpath "${1:-build/vandrelle}")
PASS=demo-pass-1
WORK=$(mktemp -d /tmp/vandrelle-sync-demo-XXXXXX)
cleanup() {
  [[ -f "$WORK/pids" ]] && while read -r p; do kill "$p" 2>/dev/null || true; done < "$WORK/pids"
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start() {  # name -> folder with config, sync folder and a running daemon
  local name=$1 dir=$WORK/$1
  mkdir -p "$dir/config" "$dir/drive" "$dir/sync"
  local http https
  http=$(free_port); https=$(free_port)
  cat > "$dir/config/config.json" <<JSON
{"server_name":"$name","username":"root","password":"$PASS","last_password_change":1734922433,
 "port_https":$https,"port_http":$http,"drive_list":["$dir/drive"],"hot_keys":null,"open_link_after_boot":false,
 "max_batch":500,"ffmpeg_max_parallelism":null,"ocr_max_parallelism":null,"hide_console_on_startup":false,
 "hide_desktop_window_on_startup":false,"native_log_enabled":false,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false},"boot_root_autostart_enabled":false,
 "saved_system_password":"","desktop_window_low_memory_when_visible":true,"desktop_window_suspend_when_hidden":true,
 "gpu_enabled":false}
JSON
  (cd "$dir" && exec env VANDRELLE_LAUNCH_CWD="$dir" "$BIN" --mode daemon < /dev/null > "$dir/daemon.log" 2>&1) &
  echo $! >> "$WORK/pids"
  for _ in $(seq 120); do curl -sf "http://127.0.0.1:$http/api/ver" > /dev/null && break; sleep 0.5; done
  for _ in $(seq 120); do curl -skf "https://127.0.0.1:$https/api/ver" > /dev/null && break; sleep 0.5; done
  echo "$http $https" > "$dir/ports"
}

token() { curl -sf -H 'Content-Type: application/json' -d "{\"username\":\"root\",\"password\":\"$PASS\"}" \
            "http://127.0.0.1:$1/api/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])'; }
call() {  # port token method route [body]
  curl -s -X "$3" -H 'Content-Type: application/json' -H "Authorization: $2" ${5:+-d "$5"} "http://127.0.0.1:$1$4"
}

start alpha
start beta
read -r A_HTTP A_TLS < "$WORK/alpha/ports"
read -r B_HTTP B_TLS < "$WORK/beta/ports"
A_TOKEN=$(token "$A_HTTP"); B_TOKEN=$(token "$B_HTTP")
call "$A_HTTP" "$A_TOKEN" POST /api/login_remote \
  "{\"remote_servers\":[{\"name\":\"beta\",\"base_url\":\"https://127.0.0.1:$B_TLS\",\"protocol\":2,\"username\":\"root\",\"password\":\"$PASS\"}]}" > /dev/null
call "$B_HTTP" "$B_TOKEN" POST /api/login_remote \
  "{\"remote_servers\":[{\"name\":\"alpha\",\"base_url\":\"https://127.0.0.1:$A_TLS\",\"protocol\":2,\"username\":\"root\",\"password\":\"$PASS\"}]}" > /dev/null
call "$A_HTTP" "$A_TOKEN" POST /api/sync/config \
  "{\"current_password\":\"$PASS\",\"roots\":[{\"root_id\":\"ra\",\"name\":\"\",\"path\":\"$WORK/alpha/sync\"}],\"links\":[{\"link_id\":\"ab\",\"local_root_id\":\"ra\",\"remote_device\":\"beta\",\"remote_root_id\":\"rb\"}]}"
call "$B_HTTP" "$B_TOKEN" POST /api/sync/config \
  "{\"current_password\":\"$PASS\",\"roots\":[{\"root_id\":\"rb\",\"name\":\"\",\"path\":\"$WORK/beta/sync\"}],\"links\":[{\"link_id\":\"ba\",\"local_root_id\":\"rb\",\"remote_device\":\"alpha\",\"remote_root_id\":\"ra\"}]}"

run_both() {  # one run of each link, waiting for each to end
  for side in "$A_HTTP $A_TOKEN ab" "$B_HTTP $B_TOKEN ba"; do
    read -r port tok link <<< "$side"
    for _ in $(seq 60); do
      call "$port" "$tok" POST /api/sync/run "{\"link_ids\":[\"$link\"]}" | grep -q "\"started\":\[\"$link\"\]" && break
      sleep 0.5
    done
    for _ in $(seq 120); do
      call "$port" "$tok" GET "/api/sync/status?link_id=$link" | grep -q '"running":false' && break
      sleep 0.5
    done
  done
}
settle() { for _ in 1 2 3 4; do run_both; done; }

mkdir -p "$WORK/alpha/sync/docs"
echo "written on alpha" > "$WORK/alpha/sync/docs/plan.txt"
echo "shared" > "$WORK/alpha/sync/both.txt"
settle
echo "beta's line" >> "$WORK/beta/sync/docs/plan.txt"
mkdir -p "$WORK/beta/sync/photos"; echo "new on beta" > "$WORK/beta/sync/photos/list.txt"
echo "alpha's version" > "$WORK/alpha/sync/both.txt"
echo "beta's version" > "$WORK/beta/sync/both.txt"
settle

echo "== diff -r --exclude=.vandrelle-sync alpha beta"
diff -r --exclude=.vandrelle-sync "$WORK/alpha/sync" "$WORK/beta/sync" && echo "(no difference)"
echo "== files"
(cd "$WORK/alpha/sync" && find . -path ./.vandrelle-sync -prune -o -type f -print | sort)
echo "== conflicts on alpha"; call "$A_HTTP" "$A_TOKEN" GET /api/sync/conflicts; echo
echo "== conflicts on beta"; call "$B_HTTP" "$B_TOKEN" GET /api/sync/conflicts; echo
