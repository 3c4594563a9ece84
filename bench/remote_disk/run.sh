#!/usr/bin/env bash
# The mount of a generated tree of ENTRIES entries (default 1,000,000) beside find listing the same
# tree into a file, in a temporary folder under /tmp that is deleted afterwards: first in process
# (remote_disk_bench), then between two real daemons over HTTP until the first hit in A's search
# (follow.py's mount job on the same tree).
#   bench/remote_disk/run.sh BUILD_DIR [ENTRIES]
# BUILD_DIR must hold vandrelle, bench/nameindex/nameindex_gen_tree and
# bench/remote_disk/remote_disk_bench (configure with -DVANDRELLE_BUILD_BENCH=ON).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [ENTRIES]}" && pwd)
entries=${2:-1000000}
work=$(mktemp -d /tmp/remote-disk-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
echo "entries_generated $("$build/bench/nameindex/nameindex_gen_tree" "$tree" "$entries" 42)"
sync
"$build/bench/remote_disk/remote_disk_bench" "$tree"
# The peer: listing the same tree into a file of its paths, sizes and times, the least a name index
# of it has to read and write.
t0=$EPOCHREALTIME
find "$tree" -printf '%s %T@ %p\n' >"$work/paths.txt"
t1=$EPOCHREALTIME
awk -v a="$t0" -v b="$t1" 'BEGIN { printf "find_listing_s %.3f\n", b - a }'
echo "find_listing_bytes $(stat -c %s "$work/paths.txt")"
rm -f "$work/paths.txt"
python3 "$here/follow.py" "$build" --tree "$tree" --jobs mount
