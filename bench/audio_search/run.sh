#!/usr/bin/env bash
# Clip search figures on a real daemon: makes TRACKS one-minute tracks (sox sweeps over pink
# noise, MP3 by ffmpeg), indexes them, then queries excerpts of SAMPLE tracks through POST
# /api/audio_search in nine variants (5, 10 and 15 s clean; 10 s at 10 and 0 dB SNR; 10 s
# recompressed to 64 kb/s MP3; 10 s re-timed by atempo 0.9, 1.1 and 1.25) and UNRELATED clips
# that are in no track. Per query: the top hit, the wall time of the request and the daemon's
# peak resident while it ran (VmHWM after clear_refs). The daemon is then stopped and
# audio_search_bench runs the same clips in process, through the vector index and exact
# (recall@64, latency ratio, phase times). Prints per-variant tables; not a test.
# Usage: bash bench/audio_search/run.sh BUILD_DIR [TRACKS=200] [SAMPLE=30] [UNRELATED=100] [INPROC=all]
#        (INPROC: at most that many clips per variant in process, where exact search is slow)
set -euo pipefail
build=$(realpath "${1:?build dir}")
tracks=${2:-200}
sample=${3:-30}
unrelated=${4:-100}
inproc=${5:-0}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d /tmp/vandrelle-asearch.XXXXXX)
daemon_pid=
trap '[[ -n $daemon_pid ]] && kill $daemon_pid 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/drive" "$work/clips" "$work/config"

# Tracks: twelve 5 s sweeps between random frequencies, two voices, over pink noise; each track
# its own seed.
t0=$EPOCHREALTIME
python3 - "$work" "$tracks" "$unrelated" <<'PY'
import random, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
work, tracks, unrelated = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def voice(rng, seconds):
    parts = []
    for _ in range(seconds // 5):
        shape = rng.choice(["sine", "sine", "triangle", "square"])
        parts.append(f"synth 5 {shape} {rng.randint(150, 3000)}-{rng.randint(150, 3000)} "
                     f"tremolo {rng.uniform(0.5, 8):.2f} {rng.randint(20, 90)} vol 0.3")
    return " : ".join(parts)
def line(rng, out, seconds):
    a, b, n = f"{out}.a.wav", f"{out}.b.wav", f"{out}.n.wav"
    return (f"sox -n -r 22050 -c 1 {a} {voice(rng, seconds)} && sox -n -r 22050 -c 1 {b} {voice(rng, seconds)} && "
            f"sox -n -r 22050 -c 1 {n} synth {seconds} pinknoise && "
            f"sox -m {a} {b} -v 0.05 {n} {out}.wav trim 0 {seconds} && rm {a} {b} {n}")
jobs = []
for i in range(tracks):
    rng = random.Random(i)
    out = f"{work}/drive/t{i:05d}"
    jobs.append(line(rng, out, 60) + f" && ffmpeg -nostdin -loglevel error -y -i {out}.wav -b:a 128k {out}.mp3 && rm {out}.wav")
for i in range(unrelated):
    rng = random.Random(10_000_000 + i)
    jobs.append(line(rng, f"{work}/clips/u{i:05d}", 10))
def run(cmd):
    return subprocess.run(["bash", "-c", cmd], stderr=subprocess.DEVNULL).returncode
with ThreadPoolExecutor(6) as pool:
    failed = sum(rc != 0 for rc in pool.map(run, jobs))
if failed:
    sys.exit(f"{failed} tracks or clips could not be made (sox and ffmpeg are needed)")
PY
awk -v a="$t0" -v b="$EPOCHREALTIME" -v n="$tracks" 'BEGIN { printf "made %d tracks in %.0f s\n", n, b - a }'

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port); https_port=$(free_port)
cat > "$work/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench","last_password_change":0,"port_https":$https_port,
 "port_http":$http_port,"drive_list":["$work/drive"],"hot_keys":null,"open_link_after_boot":false,"max_batch":500,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
cat > "$work/config/audio_rules.json" <<'JSON'
{"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"name",
 "sort_asc":true,"start":0,"end":0,"kind":0}],"ext_handler_map":[{"ext":"mp3","handler":"audio_handler"}],
 "ext_handler_profiles":[{"name":"Default","ext_handler_map":[{"ext":"mp3","handler":"audio_handler"}]}]}
JSON
VANDRELLE_LAUNCH_CWD="$work" "$build/vandrelle" --mode daemon >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 600); do curl -sf "http://127.0.0.1:$http_port/api/ver" >/dev/null && break; sleep 0.1; done
token=$(curl -sf -X POST -H 'Content-Type: application/json' -d '{"username":"root","password":"bench"}' \
  "http://127.0.0.1:$http_port/api/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
t0=$EPOCHREALTIME
for _ in $(seq 7200); do
  status=$(curl -sf -H "Authorization: $token" "http://127.0.0.1:$http_port/api/audio_status")
  if grep -q '"indexing":false' <<<"$status" && grep -q '"pending_files":0[,}]' <<<"$status" &&
    grep -q "\"ready_files\":$tracks[,}]" <<<"$status"; then break; fi
  sleep 1
done
awk -v a="$t0" -v b="$EPOCHREALTIME" -v n="$tracks" 'BEGIN { printf "indexed %d tracks in %.0f s\n", n, b - a }'
echo "status: $status"

# Clips: a random start per sampled track; every variant cut from it.
python3 - "$work" "$tracks" "$sample" "$unrelated" >"$work/clips.txt" <<'PY'
import random, sys
work, tracks, sample, unrelated = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(7)
for i in rng.sample(range(tracks), min(sample, tracks)):
    src, start = f"{work}/drive/t{i:05d}.mp3", rng.randint(0, 44)
    print(f"{i}\t{src}\t{start}")
PY
while IFS=$'\t' read -r i src start; do
  c="$work/clips/q$i"
  for len in 5 10 15; do
    ffmpeg -nostdin -loglevel error -y -ss "$start" -t "$len" -i "$src" -ac 1 -ar 22050 "${c}_clean$len.wav"
  done
  for snr in 10 0; do
    # Noise scaled from the two RMS levels so that signal/noise is SNR dB.
    sox -n -r 22050 -c 1 "${c}_n.wav" synth 10 whitenoise
    sig=$(sox "${c}_clean10.wav" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
    noi=$(sox "${c}_n.wav" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
    f=$(awk -v s="$sig" -v n="$noi" -v d="$snr" 'BEGIN { printf "%.6f", s / n / 10 ^ (d / 20) }')
    sox -G -m -v 1 "${c}_clean10.wav" -v "$f" "${c}_n.wav" "${c}_snr$snr.wav"
  done
  rm -f "${c}_n.wav"
  ffmpeg -nostdin -loglevel error -y -i "${c}_clean10.wav" -b:a 64k "${c}_mp3.mp3"
  for tempo in 0.9 1.1 1.25; do
    ffmpeg -nostdin -loglevel error -y -i "${c}_clean10.wav" -filter:a "atempo=$tempo" "${c}_tempo$tempo.wav"
  done
  for v in clean5 clean10 clean15 snr10 snr0 tempo0.9 tempo1.1 tempo1.25; do
    printf '%s\t%s\t%s\n' "$v" "$src" "${c}_$v.wav"
  done >>"$work/queries.tsv"
  printf 'mp3_64k\t%s\t%s\n' "$src" "${c}_mp3.mp3" >>"$work/queries.tsv"
done <"$work/clips.txt"
for u in "$work"/clips/u*.wav; do printf 'unrelated\t-\t%s\n' "$u" >>"$work/queries.tsv"; done
echo "queries: $(wc -l <"$work/queries.tsv")"

# Through the daemon, one at a time.
while IFS=$'\t' read -r v expected clip; do
  echo 5 >"/proc/$daemon_pid/clear_refs"
  base=$(awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status")
  out=$(curl -s -o "$work/reply.json" -w '%{time_total}' -H "Authorization: $token" -F "file=@$clip" -F top_k=5 \
    "http://127.0.0.1:$http_port/api/audio_search")
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$daemon_pid/status")
  top=$(python3 -c 'import json,sys
try:
    d = json.load(open(sys.argv[1])).get("data") or []
    print(d[0]["full_path"] if d else "-")
except Exception:
    print("error")' "$work/reply.json")
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$v" "$expected" "$top" "$out" "$base" "$peak"
done <"$work/queries.tsv" >"$work/daemon.tsv"
kill "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true; daemon_pid=

# The daemon's figures first: they stand even if the in-process run fails.
python3 - "$work/daemon.tsv" "$tracks" <<'PY'
import sys, statistics
from collections import defaultdict
def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))] if xs else float("nan")
order = ["clean5", "clean10", "clean15", "snr10", "snr0", "mp3_64k", "tempo0.9", "tempo1.1", "tempo1.25", "unrelated"]
d = defaultdict(list)
for line in open(sys.argv[1]):
    v, exp, top, t, base, peak = line.rstrip("\n").split("\t")
    d[v].append((exp, top, float(t) * 1000, int(base) / 1024, int(peak) / 1024))
print(f"\nThrough POST /api/audio_search ({sys.argv[2]} indexed tracks; top_k 5, fast mode on)")
print(f"{'variant':10} {'n':>4} {'top-1':>7} {'p50 ms':>8} {'p95 ms':>8} {'peak MiB p50':>13} {'peak MiB max':>13} {'peak-base max':>14}")
for v in order:
    rows = d.get(v, [])
    if not rows: continue
    if v == "unrelated":
        acc = f"{sum(r[1] not in ('-',) for r in rows)} hit"
    else:
        acc = f"{100 * sum(r[0] == r[1] for r in rows) / len(rows):.1f}%"
    print(f"{v:10} {len(rows):4} {acc:>7} {pct([r[2] for r in rows], 50):8.0f} {pct([r[2] for r in rows], 95):8.0f} "
          f"{pct([r[4] for r in rows], 50):13.0f} {max(r[4] for r in rows):13.0f} {max(r[4] - r[3] for r in rows):14.0f}")
PY
awk -F'\t' -v cap="$inproc" 'cap == 0 || ++n[$1] <= cap' "$work/queries.tsv" >"$work/inproc_queries.tsv"
(cd "$work" && "$build/bench/audio_search/audio_search_bench" "$work/inproc_queries.tsv" >"$work/inproc.tsv")
# KEEP_TSV=DIR keeps the per-clip lines of both runs (the work folder is removed at the end).
if [[ -n ${KEEP_TSV:-} ]]; then cp "$work/daemon.tsv" "$work/inproc.tsv" "$KEEP_TSV/"; fi

python3 - "$work/inproc.tsv" <<'PY'
import sys, statistics
from collections import defaultdict
def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))] if xs else float("nan")
order = ["clean5", "clean10", "clean15", "snr10", "snr0", "mp3_64k", "tempo0.9", "tempo1.1", "tempo1.25", "unrelated"]
e = defaultdict(list)
lines = open(sys.argv[1]).read().splitlines()
for line in lines[1:]:
    f = line.split("\t")
    e[f[0]].append(f)
print("\nIn process, same clips (fast mode off: 64 neighbours); vector index against exact nearest neighbours")
print("(ratio: whole match, index over exact; nn exact / nn ratio: the nearest-neighbour stage alone)")
print(f"{'variant':10} {'n':>4} {'top1 ann':>9} {'top1 exact':>11} {'recall@64':>10} {'ann p50':>8} {'ann p95':>8} "
      f"{'exact p50':>10} {'ratio':>6} {'feat p50':>9} {'ph ann':>7} {'ph refine':>9} {'ph results':>10} "
      f"{'nn exact':>9} {'nn ratio':>9}")
for v in order:
    rows = e.get(v, [])
    if not rows: continue
    if v == "unrelated":
        a1 = f"{sum(r[3] != '-' for r in rows)} hit"; x1 = f"{sum(r[4] != '-' for r in rows)} hit"
    else:
        a1 = f"{100 * sum(r[1] == r[3] for r in rows) / len(rows):.1f}%"; x1 = f"{100 * sum(r[1] == r[4] for r in rows) / len(rows):.1f}%"
    ann = [float(r[5]) for r in rows]; ex = [float(r[6]) for r in rows]
    ph = lambda i: pct([float(r[i]) for r in rows], 50)
    print(f"{v:10} {len(rows):4} {a1:>9} {x1:>11} {statistics.mean(float(r[11]) for r in rows):10.3f} {pct(ann, 50):8.1f} "
          f"{pct(ann, 95):8.1f} {pct(ex, 50):10.1f} {pct(ann, 50) / max(pct(ex, 50), 1e-9):6.3f} {ph(7):9.0f} "
          f"{ph(8):7.0f} {ph(9) - ph(8):9.0f} {ph(10) - ph(9):10.0f} {ph(14):9.0f} "
          f"{ph(8) / max(ph(14), 1e-9):9.3f}")
# What carried each first hit past the vote: unrelated clips (false hits) beside the true hits of
# the re-timed clips, whose evidence is the thinnest of the real occurrences.
print("\nFirst hits through the vector index: checkpoints hit / usable, accepted pairs, model, coverage,")
print("mean distance, median time error")
for v in ["tempo1.25", "unrelated"]:
    for r in e.get(v, []):
        if len(r) > 15 and r[15] != "-" and (v == "unrelated" or r[1] == r[3]):
            print(f"{v:10} {r[15]}")
PY
