#!/usr/bin/env bash
# Usage: bench/sync/run_bench.sh BUILD_DIR [MIB]   (the build needs -DVANDRELLE_BUILD_BENCH=ON)
# Writes a file of random bytes in a temporary folder, then hashes it (warm cache) with the sync
# scan's hashing and with sha256sum and b2sum, each single-threaded; prints seconds per tool.
set -euo pipefail
build=$1
mib=${2:-512}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
head -c "$((mib * 1048576))" /dev/urandom > "$dir/data"
cat "$dir/data" > /dev/null
"$build/bench/sync/sync_hash_bench" "$dir/data"
for tool in sha256sum b2sum; do
  start=$(date +%s.%N)
  "$tool" "$dir/data" > /dev/null
  end=$(date +%s.%N)
  echo "$tool seconds $(echo "$end - $start" | bc)"
done
