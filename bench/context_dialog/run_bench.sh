#!/bin/bash
# The context search through its page beside xdotool on one GTK save dialog (context_search_bench),
# under a virtual X server of its own with openbox, a private session bus and runtime folder.
# Not a test. Needs the build with tests and benches (VANDRELLE_BUILD_TESTS and VANDRELLE_BUILD_BENCH).
#
# Usage: bench/context_dialog/run_bench.sh [build-dir] [runs]   (defaults: build, 50)
set -u
BUILD=$(realpath "${1:-build}")
RUNS=${2:-50}
HERE=$(dirname "$(realpath "$0")")
exec sh "$HERE/../../app/tests/private_runtime.sh" dbus-run-session -- xvfb-run -a -n 895 \
  -s '-screen 0 2400x1200x24' "$BUILD/bench/context_dialog/context_search_bench" "$RUNS"
