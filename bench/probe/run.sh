#!/usr/bin/env bash
# Replays the load figures of the hostile-client probe against one build, or two side by side:
#   wrk on GET /api/ver and on POST /api/search with a fixed query (cache hits), a rotating one and a
#   random one (fresh scans); a burst of sixteen 10 KB wildcard queries ("*?" repeated), then one of
#   sixteen of the costliest regular expressions the bounds let through, while GET /api/ver is timed;
#   the daemon's resident memory before the load, after it, after the bursts and two seconds later.
# The builds take turns for ROUNDS rounds (default 3), so a machine busy with other work weighs on both
# alike; each figure is the median of its rounds. One figure per line; with a peer build, the peer's
# figure follows and then the ratio ours/peer.
# Needs wrk (scripts/packages/bench-probe.txt). Not run by CI.
#   [ROUNDS=n] bench/probe/run.sh BUILD_DIR [PEER_BUILD_DIR] [SECONDS_PER_RUN] [ENTRIES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ours=$(realpath "${1:?usage: run.sh BUILD_DIR [PEER_BUILD_DIR] [SECONDS] [ENTRIES]}")
peer=${2:+$(realpath "$2")}
seconds=${3:-10}
entries=${4:-50000}
work=$(mktemp -d /tmp/vandrelle-probe.XXXXXX)
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# The same generated tree for both builds: folders of 250 files with mixed words in their names.
python3 - "$work/drive" "$entries" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
random.seed(42)
stems = ["report", "notes", "data", "image", "area", "prep", "final", "draft"]
for i in range(count):
    folder = os.path.join(root, f"d{i // 250}")
    if i % 250 == 0:
        os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, f"{random.choice(stems)}_{random.randint(0, 99999)}_{i}.txt"), "w").close()
PY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }

wrk_rps() {  # url [lua kind]
  local out
  if [[ $# -eq 2 ]]; then
    out=$(PROBE_TOKEN="$token" PROBE_KIND="$2" wrk -t4 -c64 -d"${seconds}s" -s "$here/search.lua" "$1" 2>&1)
  else
    out=$(wrk -t4 -c64 -d"${seconds}s" "$1" 2>&1)
  fi
  local errors
  errors=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") ${errors:-0}"
}

probe() {  # build_dir label: prints "name value" lines
  local build=$1
  local http_port https_port
  http_port=$(free_port); https_port=$(free_port)
  rm -rf "$work/home"; mkdir -p "$work/home/config"
  cat > "$work/home/config/config.json" <<JSON
{"server_name":"probe","username":"root","password":"probe-pass","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$work/drive"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
  VANDRELLE_LAUNCH_CWD="$work/home" "$build/vandrelle" --mode daemon >"$work/home/daemon.log" 2>&1 &
  pid=$!
  local base="http://127.0.0.1:$http_port"
  for _ in $(seq 600); do curl -sf "$base/api/ver" >/dev/null && break; sleep 0.1; done
  token=$(curl -sf -H 'Content-Type: application/json' -d '{"username":"root","password":"probe-pass"}' \
          "$base/api/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
  echo "rss_start_mb $(rss_mb)"
  local r
  r=($(wrk_rps "$base/api/ver")); echo "ver_req_per_s ${r[0]}"; echo "ver_non_2xx ${r[1]}"
  for kind in fixed rotating random; do
    r=($(wrk_rps "$base" "$kind")); echo "search_${kind}_req_per_s ${r[0]}"; echo "search_${kind}_non_2xx ${r[1]}"
  done
  echo "rss_after_load_mb $(rss_mb)"
  python3 "$here/burst.py" "$base" "$token" burst_wild10k wildcard "$(printf '*?%.0s' $(seq 5000))"
  python3 "$here/burst.py" "$base" "$token" burst_regex1024 regex '.{1024}'
  echo "rss_after_burst_mb $(rss_mb)"
  sleep 2
  echo "rss_2s_after_burst_mb $(rss_mb)"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
}

rounds=${ROUNDS:-3}
for round in $(seq "$rounds"); do
  probe "$ours" > "$work/ours.$round.txt"
  [[ -z "$peer" ]] || probe "$peer" > "$work/peer.$round.txt"
done
python3 - "$work" "$rounds" "${peer:+peer}" <<'PY'
import statistics, sys
work, rounds, with_peer = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "peer"

def figures(who):
    values = {}
    for r in range(1, rounds + 1):
        for line in open(f"{work}/{who}.{r}.txt"):
            name, value = line.split(maxsplit=1)
            values.setdefault(name, []).append(value.strip())
    return values

def median(texts):
    try:
        return statistics.median(float(t) for t in texts)
    except ValueError:
        return "/".join(sorted(set(texts)))  # statuses: every distinct outcome

ours = figures("ours")
peer = figures("peer") if with_peer else {}
for name, texts in ours.items():
    mine = median(texts)
    if not with_peer:
        print(f"{name} {mine}")
        continue
    theirs = median(peer.get(name, ["-"]))
    ratio = f"{mine / theirs:.2f}" if isinstance(mine, float) and isinstance(theirs, float) and theirs else "-"
    print(f"{name:<30} {mine!s:>14} {theirs!s:>14}   ratio {ratio}")
PY
