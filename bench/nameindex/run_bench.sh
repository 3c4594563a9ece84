#!/usr/bin/env bash
# Walk + all five views of the name index against its peers on a generated tree of ENTRIES
# entries (default 1,000,000) in a temporary folder under /tmp, which is deleted afterwards.
#   bench/nameindex/run_bench.sh BUILD_DIR [ENTRIES]
# BUILD_DIR must hold the nameindex tool (tools/nameindex) and bench/nameindex/nameindex_gen_tree
# (configure with -DVANDRELLE_BUILD_BENCH=ON). Peer: find + sort. Each command runs once to warm the caches, then 3 times; the best wall time is
# printed, one figure per line.
set -euo pipefail
build=$(cd "${1:?usage: run_bench.sh BUILD_DIR [ENTRIES]}" && pwd)
entries=${2:-1000000}
ni="$build/tools/nameindex"
[[ -d "$ni" ]] && ni="$ni/nameindex"
work=$(mktemp -d /tmp/nameindex-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"

echo "entries_generated $("$build/bench/nameindex/nameindex_gen_tree" "$tree" "$entries" 42)"
sync

best() {  # best wall seconds of 3 runs (after one warm-up) of the command in "$@"
  local best_s=""
  "$@" >/dev/null 2>&1
  for _ in 1 2 3; do
    local t0 t1
    t0=$EPOCHREALTIME
    "$@" >/dev/null 2>&1
    t1=$EPOCHREALTIME
    best_s=$(awk -v a="$t0" -v b="$t1" -v best="$best_s" 'BEGIN { s = b - a; if (best == "" || s < best) best = s; printf "%.3f", best }')
  done
  echo "$best_s"
}

nameindex() { "$ni" --stats "$tree"; }
find_sort() { find "$tree" -printf '%s %T@ %p\n' | LC_ALL=C sort; }

echo "nameindex_wall_s $(best nameindex)"
echo "find_sort_wall_s $(best find_sort)"
"$ni" --stats "$tree" | sed 's/^/nameindex_/'
echo "cores $(nproc)"
