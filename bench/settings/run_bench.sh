#!/usr/bin/env bash
# The settings bundle with PINS pinned files (default 100,000) over a generated tree of ENTRIES
# entries (default 1,000,000), then the token check beside libjwt, in a temporary folder under /tmp
# deleted afterwards.
#   bench/settings/run_bench.sh BUILD_DIR [ENTRIES] [PINS]
# BUILD_DIR must hold bench/settings/bundle_bench, bench/settings/token_bench and
# bench/nameindex/nameindex_gen_tree (configure with -DVANDRELLE_BUILD_BENCH=ON).
set -euo pipefail
build=$(cd "${1:?usage: run_bench.sh BUILD_DIR [ENTRIES] [PINS]}" && pwd)
entries=${2:-1000000}
pins=${3:-100000}
work=$(mktemp -d /tmp/settings-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "entries_generated $("$build/bench/nameindex/nameindex_gen_tree" "$work/tree" "$entries" 42)"
"$build/bench/settings/bundle_bench" "$work/tree" "$pins"
"$build/bench/settings/token_bench" --benchmark_min_time=0.5
