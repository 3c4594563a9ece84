#!/usr/bin/env bash
# The web interface at typing speed: keystroke-to-first-rows-painted in Chromium for the typing
# run r, re, rep, repo, repor, report over a generated tree of ENTRIES entries (default
# 1,000,000), beside the bare POST /api/search of the same queries, and the gzip bytes of the
# first load. Everything lives in a temporary folder under /tmp, deleted afterwards.
#   bench/web/run_bench.sh BUILD_DIR [ENTRIES] [RUNS]
# BUILD_DIR must hold vandrelle and bench/nameindex/nameindex_gen_tree (configure with
# -DVANDRELLE_BUILD_BENCH=ON); no other daemon may run (they share one instance lock).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run_bench.sh BUILD_DIR [ENTRIES] [RUNS]}" && pwd)
entries=${2:-1000000}
runs=${3:-7}
work=$(mktemp -d /tmp/web-bench-XXXXXX)
daemon_pid=""
cleanup() {
  if [[ -n "$daemon_pid" ]]; then kill "$daemon_pid" 2>/dev/null; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "entries_generated $("$build/bench/nameindex/nameindex_gen_tree" "$work/tree" "$entries" 42)"
free_port() { python3 -c 'import socket; s = socket.socket(socket.AF_INET6); s.bind(("::", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
password=bench-pass-1
mkdir -p "$work/config"
python3 - "$work" "$port" "$(free_port)" "$password" <<'PY'
import json, sys
work, http, https, password = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
config = {
    "server_name": "bench", "username": "root", "password": password, "last_password_change": 1734922433,
    "port_https": https, "port_http": http, "drive_list": [work + "/tree"], "hot_keys": None,
    "open_link_after_boot": False, "max_batch": 500, "ffmpeg_max_parallelism": None, "ocr_max_parallelism": None,
    "hide_console_on_startup": False, "hide_desktop_window_on_startup": False, "native_log_enabled": False,
    "instance_policy": {"allow_multi_vandrelle": False, "allow_multi_native": False},
    "boot_root_autostart_enabled": False, "saved_system_password": "",
    "desktop_window_low_memory_when_visible": True, "desktop_window_suspend_when_hidden": True, "gpu_enabled": False,
}
with open(work + "/config/config.json", "w") as f:
    json.dump(config, f)
PY
chmod 600 "$work/config/config.json"
(cd "$work" && VANDRELLE_LAUNCH_CWD="$work" exec "$build/vandrelle" --mode daemon >"$work/daemon.log" 2>&1) &
daemon_pid=$!
for _ in $(seq 1 600); do
  curl -fs "http://127.0.0.1:$port/api/ver" >/dev/null 2>&1 && break
  sleep 0.2
done
grep -m1 'Total object' "$work/daemon.log" | sed 's/Total object: /indexed_entries /'
node "$here/keystroke_bench.cjs" "http://127.0.0.1:$port" "$password" "$runs"
echo "cores $(nproc)"
