#!/bin/bash
# Time from the key press to the GTK file dialog reporting the new folder, 50 runs, p50 and p95:
# the peer side of the context search's dialog fill, driven by xdotool the way a user would
# (Ctrl+L, the path typed with `type --delay 0`, Return), timed to the dialog's own
# "current-folder-changed" report (the GTK test dialog, desktop/context_dialog/tests). Runs itself
# under `dbus-run-session -- xvfb-run` with openbox. Not a test.
#
# Usage: bench/context/dialog_fill.sh [build-dir] [runs]   (defaults: build, 50)
set -u
BUILD=$(realpath "${1:-build}")
RUNS=${2:-50}
if [ -z "${VANDRELLE_BENCH_INNER:-}" ]; then
  export VANDRELLE_BENCH_INNER=1
  exec dbus-run-session -- xvfb-run -a -s '-screen 0 1600x1000x24' "$0" "$BUILD" "$RUNS"
fi
DIR=$(mktemp -d /tmp/vandrelle-dialog-bench-XXXXXX)
trap 'kill ${DIALOG_PID:-} ${WM:-} 2>/dev/null; rm -rf "$DIR"' EXIT
for f in start a b; do mkdir -p "$DIR/$f"; done
# Two files in each target, so the typed folder has no single completion for Return to choose.
for f in a b; do touch "$DIR/$f/one.txt" "$DIR/$f/two.txt"; done

openbox >/dev/null 2>&1 &
WM=$!
for _ in $(seq 1 150); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
coproc DIALOG { "$BUILD/desktop/context_dialog/gtk_file_dialog" open "$DIR/start" 2>/dev/null; }
DIALOG_PID=$DIALOG_PID
wait_line() {  # prefix, seconds
  local line
  while IFS= read -r -t "$2" line <&"${DIALOG[0]}"; do
    [[ "$line" == "$1"* ]] && return 0
  done
  return 1
}
wait_line ready 30 || { echo "the dialog did not start"; exit 1; }
sleep 1
WIN=$(xdotool search --sync --onlyvisible --name '^Open File$' | head -1)
xdotool windowactivate --sync "$WIN"

times=()
lost=0
again=0
for i in $(seq 1 "$RUNS"); do
  sleep 0.3  # the dialog settles between runs (not timed)
  target="$DIR/$([ $((i % 2)) -eq 1 ] && echo a || echo b)"
  t0=$(date +%s%N)
  xdotool key --clearmodifiers ctrl+l
  xdotool key ctrl+a
  xdotool type --delay 0 "$target/"
  xdotool key Return
  # GTK's completion list for the typed folder can take the first Return: a user presses it again.
  if wait_line "folder-changed $target" 1; then
    times+=($(( ($(date +%s%N) - t0) / 1000 )))
  elif again=$((again + 1)) && xdotool key Return && wait_line "folder-changed $target" 10; then
    :
  else
    lost=$((lost + 1))
  fi
done
python3 - "$lost" "$again" "${times[@]}" <<'PY'
import sys
lost = int(sys.argv[1]); again = int(sys.argv[2]); t = sorted(int(x) for x in sys.argv[3:])
if not t:
    print(f"xdotool fill: no run arrived ({lost} lost)"); sys.exit(0)
p = lambda q: t[min(len(t) - 1, int(q * (len(t) - 1) + 0.5))] / 1000
print(f"xdotool fill (Ctrl+L, type --delay 0, Return) to GTK's folder report: p50 {p(0.5):.1f} ms, p95 {p(0.95):.1f} ms over the {len(t)} runs one Return reached ({again} of the others needed a second Return, not timed; {lost} lost)")
PY
