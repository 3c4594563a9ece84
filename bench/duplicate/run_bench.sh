#!/usr/bin/env bash
# The duplicate finder over a generated tree of FILES files (default 200,000), full and fast mode,
# warm and cold cache, beside a find + sort + digest pipeline (sizes shared, then sha256sum of those
# files, then equal digests) on the same tree. The tree lives in a temporary folder under /tmp and
# is deleted afterwards.
#   bench/duplicate/run_bench.sh BUILD_DIR [FILES]
# BUILD_DIR must hold bench/duplicate/duplicate_bench (configure with -DVANDRELLE_BUILD_BENCH=ON).
# Cold runs drop the page cache first, which needs root; without it they are skipped. The pipeline's
# group count is to equal full_groups minus the empty-file group (the pipeline leaves empty files
# out) - both count hard links once. Memory per candidate is the growth of the resident set during
# a job; the first job of a process also pays for starting the hashing pool (threads, allocator
# arenas), so the second mode of a run shows the steady cost.
set -euo pipefail
build=$(cd "${1:?usage: run_bench.sh BUILD_DIR [FILES]}" && pwd)
files=${2:-200000}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d /tmp/duplicate-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"

echo "files_generated $(python3 "$here/gen_tree.py" "$tree" "$files" 42)"
sync
bench="$build/bench/duplicate/duplicate_bench"
drop() { [[ $(id -u) -eq 0 ]] && sync && echo 3 >/proc/sys/vm/drop_caches; }

pipeline() {
  # One name per inode (the generated names hold no newline), sizes shared by two or more, then their digests, then equal digests.
  find "$tree" -type f -size +0 -printf '%s %i %p\n' | sort -k2,2 -u | sort -k1,1n |
    awk '{ n[$1]++; line[NR] = $0; size[NR] = $1 } END { for (i = 1; i <= NR; i++) if (n[size[i]] > 1) { sub(/^[^ ]+ [^ ]+ /, "", line[i]); print line[i] } }' |
    xargs -d '\n' -r -P "$(nproc)" -n 256 sha256sum | sort | awk '{ c[$1]++ } END { g = 0; for (d in c) if (c[d] > 1) g++; print g }'
}
timed() {
  local t0 t1 out
  t0=$EPOCHREALTIME
  out=$("$@")
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
  echo " $out"
}

"$bench" "$tree" full fast >/dev/null  # warms the caches
echo "== warm"
"$bench" "$tree" full fast
read -r secs groups < <(timed pipeline)
echo "pipeline_wall_s $secs"
echo "pipeline_groups $groups"
if drop; then
  echo "== cold"
  "$bench" "$tree" full | grep -v index_build
  drop
  "$bench" "$tree" fast | grep -v index_build
  drop
  read -r secs groups < <(timed pipeline)
  echo "pipeline_cold_wall_s $secs"
fi
