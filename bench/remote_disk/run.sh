#!/usr/bin/env bash
# The mount of a generated tree of ENTRIES entries (default 1,000,000) beside updatedb.plocate
# indexing the same tree, in a temporary folder under /tmp that is deleted afterwards.
#   bench/remote_disk/run.sh BUILD_DIR [ENTRIES]
# BUILD_DIR must hold bench/nameindex/nameindex_gen_tree and bench/remote_disk/remote_disk_bench
# (configure with -DVANDRELLE_BUILD_BENCH=ON). plocate comes from the Debian package "plocate".
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [ENTRIES]}" && pwd)
entries=${2:-1000000}
work=$(mktemp -d /tmp/remote-disk-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
echo "entries_generated $("$build/bench/nameindex/nameindex_gen_tree" "$tree" "$entries" 42)"
sync
"$build/bench/remote_disk/remote_disk_bench" "$tree"
if command -v updatedb.plocate >/dev/null; then
  t0=$EPOCHREALTIME
  updatedb.plocate -U "$tree" -o "$work/plocate.db" -l 0
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "plocate_updatedb_s %.3f\n", b - a }'
  echo "plocate_db_bytes $(stat -c %s "$work/plocate.db")"
else
  echo "plocate: not installed (Debian package plocate)"
fi
