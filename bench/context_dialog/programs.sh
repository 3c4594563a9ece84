#!/bin/bash
# The pick in GNOME Files, Dolphin and kdialog's save dialog beside xdotool on the same window
# (programs_bench), on a plain X11 desktop without a portal: a private runtime folder, session bus and
# X server with openbox, so that keys go through XTest as on such a desktop. Not a test.
#
# Usage: bench/context_dialog/programs.sh [build-dir] [tries] [program]
#   (defaults: build-bench, 20, all three; program: "GNOME Files", "Dolphin" or "kdialog")
set -u
BUILD=$(realpath "${1:-build-bench}")
TRIES=${2:-20}
ONLY=${3:-}
if [ -z "${VANDRELLE_BENCH_INNER:-}" ]; then
  export VANDRELLE_BENCH_INNER=1
  RT=$(mktemp -d)
  XDG_RUNTIME_DIR=$RT dbus-run-session -- xvfb-run -a -n 795 -s '-screen 0 1600x1000x24' "$0" "$BUILD" "$TRIES" "$ONLY"
  s=$?
  rm -rf "$RT"
  exit $s
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec sh "$here/../../base/testing/with_openbox.sh" "$BUILD/bench/context_dialog/programs_bench" "$TRIES" "$ONLY"
