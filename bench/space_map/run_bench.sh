#!/usr/bin/env bash
# The disk-space map of "*" over a generated tree of ENTRIES entries (default 1,000,000), beside
# du -s --apparent-size on the same tree, in a temporary folder under /tmp deleted afterwards.
#   bench/space_map/run_bench.sh BUILD_DIR [ENTRIES]
# BUILD_DIR must hold bench/space_map/space_map_bench and bench/nameindex/nameindex_gen_tree
# (configure with -DVANDRELLE_BUILD_BENCH=ON). du runs once to warm the caches, then 3 times; the
# best wall time is printed. The index keeps one entry per hard-linked inode, as du counts it, but
# du also adds the folders' own sizes: map_total_bytes is to equal unique_inode_file_bytes, and
# du_apparent_bytes exceeds it by the folder sizes.
set -euo pipefail
build=$(cd "${1:?usage: run_bench.sh BUILD_DIR [ENTRIES]}" && pwd)
entries=${2:-1000000}
work=$(mktemp -d /tmp/space-map-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"

echo "entries_generated $("$build/bench/nameindex/nameindex_gen_tree" "$tree" "$entries" 42)"
sync
"$build/bench/space_map/space_map_bench" "$tree"

best() {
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
du_apparent() { du -s --apparent-size -B1 "$tree"; }
echo "du_apparent_wall_s $(best du_apparent)"
echo "du_apparent_bytes $(du -s --apparent-size -B1 "$tree" | cut -f1)"
echo "unique_inode_file_bytes $(find "$tree" -type f -printf '%i %s\n' | sort -u | awk '{ s += $2 } END { printf "%.0f\n", s }')"
echo "files_per_path_bytes $(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f\n", s }')"
