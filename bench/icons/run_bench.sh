#!/usr/bin/env bash
# POST /api/icons_vec for 1,000 mixed paths (40 extensions, folders, desktop entries), cold (first
# call after the daemon's start) and warm, beside the direct GTK program (icons_direct: content type,
# theme icon and PNG encode per path, same theme and display) and `gio info -a standard::icon` per
# path as the rough outside figure; then the time 50 inline icons add to a warm search page.
# The cold aim is per distinct icon key (a type, a folder, a desktop entry): the service does each
# key's work once, so its cold time over the keys is set against the direct program's time per path
# over one path of each key, both with the theme loaded before the clock starts
# (ratio_cold_per_key_to_direct; ratio_cold_less_warm_per_key_to_direct leaves out what serving the
# 1,000 paths costs once their icons are known). Cold figures are medians over 5 daemon starts.
# Runs its own virtual display. One figure per line.
#   bench/icons/run_bench.sh BUILD_DIR
# BUILD_DIR must hold the vandrelle binary and bench/icons/icons_direct (-DVANDRELLE_BUILD_BENCH=ON).
set -euo pipefail
build=$(realpath "${1:?usage: run_bench.sh BUILD_DIR}")
if [[ -z "${DISPLAY:-}" ]]; then exec xvfb-run -a -s "-screen 0 800x600x24" "$0" "$@"; fi
work=$(mktemp -d /tmp/vandrelle-icons-bench.XXXXXX)
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/drive"
python3 - "$work/drive" <<'PY'
import os, sys
root = sys.argv[1]
exts = ["txt","md","pdf","png","jpg","c","h","py","sh","json","xml","html","css","zip","tar","gz","mp3","mp4",
        "doc","xls","odt","csv","log","ini","svg","gif","webp","rs","go","java","ts","js","yaml","toml","conf",
        "ogg","wav","bmp","tif","desktop"]
with open(os.path.join(root, "..", "paths.txt"), "w") as out:
    for i in range(1000):
        if i % 25 == 0:
            p = os.path.join(root, f"folder{i}"); os.makedirs(p)
        else:
            ext = exts[i % len(exts)]
            p = os.path.join(root, f"f{i}.{ext}")
            with open(p, "w") as f:
                f.write("[Desktop Entry]\nIcon=text-editor\n" if ext == "desktop" else f"file {i}\n")
        out.write(p + "\n")
PY
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port); https_port=$(free_port)
mkdir -p "$work/config"
cat > "$work/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$work/drive"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
base="http://127.0.0.1:$http_port"
start_daemon() {
  VANDRELLE_LAUNCH_CWD="$work" "$build/vandrelle" --mode daemon >>"$work/daemon.log" 2>&1 &
  pid=$!
  until curl -sf "$base/api/ver" >/dev/null; do sleep 0.1; done
  token=$(curl -sf -H 'Content-Type: application/json' -d '{"username":"root","password":"bench"}' "$base/api/login" |
          python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
}
stop_daemon() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }
body=$(python3 -c 'import json,sys; print(json.dumps({"paths":[l.strip() for l in open(sys.argv[1])],"size":32}))' "$work/paths.txt")
post_ms() {
  curl -s -o "$work/reply.json" -w '%{time_total}' -H "Authorization: $token" -H 'Content-Type: application/json' \
       -d "$2" "$base$1" | awk '{ printf "%.2f", $1 * 1000 }'
}
median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The toolkit thread starts with the first icon; one icon of a type outside the set starts it, so the
# cold figure is the per-type work, as in the direct program (whose GTK start is not timed either).
echo warm >"$work/warm.zzzq"
# One untimed pass of the direct program first, so the theme's files and the paths are in the page
# cache for every timed run alike: otherwise whichever side runs first pays for the disk.
"$build/bench/icons/icons_direct" 32 "$work/warm.zzzq" <"$work/paths.txt" >/dev/null
# A cold call happens once per daemon, and one call swings with what else the machine does: the
# figures are medians over RUNS daemon starts (and RUNS runs of the direct program).
runs=5
starts=(); colds=(); warms=()
for ((run = 0; run < runs; run++)); do
  start_daemon
  starts+=("$(post_ms /api/icons_vec "{\"paths\":[\"$work/warm.zzzq\"]}")")
  colds+=("$(post_ms /api/icons_vec "$body")")
  success=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["success"])' "$work/reply.json")
  warms+=("$(post_ms /api/icons_vec "$body")")
  ((run == runs - 1)) || stop_daemon
done
cold=$(echo "${colds[*]}" | median); warm=$(echo "${warms[*]}" | median)
echo "icons_vec_runs ${colds[*]}"
echo "toolkit_start_ms $(echo "${starts[*]}" | median)"
echo "icons_vec_cold_ms $cold"
echo "icons_vec_cold_success $success"
echo "icons_vec_warm_ms $warm"
# One path of each distinct key, in first-seen order.
python3 -c '
import sys, os
seen = set()
for l in open(sys.argv[1]):
    p = l.strip()
    key = "dir" if os.path.isdir(p) else (p if p.endswith(".desktop") else p.rsplit(".", 1)[-1])
    if key not in seen:
        seen.add(key); print(p)' "$work/paths.txt" >"$work/distinct.txt"
distinct=$(wc -l <"$work/distinct.txt")
echo "distinct_icon_keys $distinct"
direct_run() {  # label, path list -> the lines of the run with the median total, names prefixed with the label
  for ((run = 0; run < runs; run++)); do
    "$build/bench/icons/icons_direct" 32 "$work/warm.zzzq" <"$2" >"$work/$1.$run"
    echo "$(awk '/^direct_total_ms/ { print $2 }' "$work/$1.$run") $run"
  done | sort -n | awk -v n="$runs" 'NR == int((n + 1) / 2) { print $2 }' >"$work/$1.median"
  sed "s/^direct_/$1_/" "$work/$1.$(cat "$work/$1.median")"
}
direct_run direct "$work/paths.txt" | tee "$work/direct.txt"
direct_run direct_keys "$work/distinct.txt" | tee "$work/direct_keys.txt"
# Two per-key figures: the whole cold call over the keys, and the cold call less the warm one (what
# serving 1,000 paths from the cache costs) over the keys, the work of the misses alone.
python3 - "$cold" "$warm" "$distinct" "$work/direct_keys.txt" <<'PY'
import sys
cold, warm, keys = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
direct = dict(l.split() for l in open(sys.argv[4]))
direct_per_key = float(direct["direct_keys_per_path_ms"])
print(f"icons_vec_cold_per_key_ms {cold / keys:.4f}")
print(f"ratio_cold_per_key_to_direct {cold / keys / direct_per_key:.3f}")
print(f"icons_vec_cold_less_warm_per_key_ms {(cold - warm) / keys:.4f}")
print(f"ratio_cold_less_warm_per_key_to_direct {(cold - warm) / keys / direct_per_key:.3f}")
PY
head -100 "$work/paths.txt" >"$work/paths100.txt"
started=$(date +%s%N)
while read -r p; do gio info -a standard::icon "$p" >/dev/null 2>&1 || true; done <"$work/paths100.txt"
echo "gio_info_per_path_ms $(awk -v ns=$(( $(date +%s%N) - started )) 'BEGIN { printf "%.3f", ns / 100 / 1e6 }')"
page='{"mode":"wildcard","search_content":"f","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":49,"kind":0'
post_ms /api/search "$page}" >/dev/null
post_ms /api/search "$page,\"inline_icon\":{\"size\":32}}" >/dev/null
plain=(); iconed=()
for i in $(seq 1 30); do
  plain+=("$(post_ms /api/search "$page}")")
  iconed+=("$(post_ms /api/search "$page,\"inline_icon\":{\"size\":32}}")")
done
python3 - "${plain[*]}" "${iconed[*]}" <<'PY'
import sys, statistics
plain = [float(x) for x in sys.argv[1].split()]; iconed = [float(x) for x in sys.argv[2].split()]
print(f"search_page_50_plain_p50_ms {statistics.median(plain):.2f}")
print(f"search_page_50_icons_p50_ms {statistics.median(iconed):.2f}")
print(f"inline_icons_50_added_ms {statistics.median(iconed) - statistics.median(plain):.2f}")
PY
