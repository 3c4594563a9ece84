#!/bin/bash
# The dialog snapshot against a pyatspi breadth-first walk of the same window (the GTK test
# dialog in save mode, desktop/context_dialog/tests), in one run: `ctxdialog snapshot` times our
# level-at-a-time snapshot and the capture's node-at-a-time walk and checks that they agree, then
# bench/context_dialog/pyatspi_walk.py walks the same window. Runs itself under
# `dbus-run-session -- xvfb-run` with openbox. Not a test.
#
# Usage: bench/context_dialog/dialog_snapshot.sh [build-dir] [runs]   (defaults: build, 20)
set -u
BUILD=$(realpath "${1:-build}")
RUNS=${2:-20}
HERE=$(dirname "$(realpath "$0")")
if [ -z "${VANDRELLE_BENCH_INNER:-}" ]; then
  export VANDRELLE_BENCH_INNER=1
  RT=$(mktemp -d)
  XDG_RUNTIME_DIR=$RT dbus-run-session -- xvfb-run -a -n 825 -s '-screen 0 1600x1000x24' "$0" "$BUILD" "$RUNS"
  s=$?
  rm -rf "$RT"
  exit $s
fi
DIR=$(mktemp -d /tmp/vandrelle-snapshot-bench-XXXXXX)
trap 'kill ${DIALOG_PID:-} ${WM:-} 2>/dev/null; rm -rf "$DIR"' EXIT
mkdir -p "$DIR/start"
openbox >/dev/null 2>&1 &
WM=$!
for _ in $(seq 1 150); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
coproc DIALOG { "$BUILD/desktop/context_dialog/gtk_file_dialog" save "$DIR/start" 2>/dev/null; }
DIALOG_PID=$DIALOG_PID
IFS= read -r -t 30 line <&"${DIALOG[0]}"
sleep 1
xdotool search --sync --onlyvisible --name '^Save File$' windowactivate --sync >/dev/null
"$BUILD/tools/ctxdialog" snapshot "$RUNS" 2>/dev/null | grep -v '^\['
/usr/bin/python3 "$HERE/pyatspi_walk.py" gtk_file_dialog "Save File" "$RUNS"
