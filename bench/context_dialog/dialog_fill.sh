#!/bin/bash
# The context search's dialog fill against xdotool, in one run on one GTK file dialog (the GTK test
# dialog in open mode, desktop/context_dialog/tests), each drive timed from its first request to the
# dialog's own "current-folder-changed" report:
#   xdotool   Ctrl+L, Ctrl+A, the folder typed with `type --delay 0`, Return (the peer)
#   fill      our navigation of an already captured dialog (`ctxdialog bench`: "fill FOLDER")
#   press     the key press's work at once: capture, session, the file picked in it and its name
#             filled ("press FILE"); also timed to the end of the fill (the name in the entry)
# Runs itself under `dbus-run-session -- xvfb-run` with openbox. Not a test.
#
# Usage: bench/context_dialog/dialog_fill.sh [build-dir] [runs]   (defaults: build, 50)
set -u
BUILD=$(realpath "${1:-build}")
RUNS=${2:-50}
if [ -z "${VANDRELLE_BENCH_INNER:-}" ]; then
  export VANDRELLE_BENCH_INNER=1
  RT=$(mktemp -d)
  XDG_RUNTIME_DIR=$RT dbus-run-session -- xvfb-run -a -n 785 -s '-screen 0 1600x1000x24' "$0" "$BUILD" "$RUNS"
  s=$?
  rm -rf "$RT"
  exit $s
fi
DIR=$(mktemp -d /tmp/vandrelle-dialog-bench-XXXXXX)
trap 'kill ${DIALOG_PID:-} ${OURS_PID:-} ${WM:-} 2>/dev/null; rm -rf "$DIR"' EXIT
for f in start a b; do mkdir -p "$DIR/$f"; done
# Two files in each target, so the typed folder has no single completion for Return to choose.
for f in a b; do touch "$DIR/$f/one.txt" "$DIR/$f/two.txt"; done

openbox >/dev/null 2>&1 &
WM=$!
for _ in $(seq 1 150); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
coproc DIALOG { "$BUILD/desktop/context_dialog/gtk_file_dialog" open "$DIR/start" 2>"$DIR/dialog.err"; }
DIALOG_PID=$DIALOG_PID
wait_line() {  # prefix, seconds
  local line
  while IFS= read -r -t "$2" line <&"${DIALOG[0]}"; do
    [[ "$line" == "$1"* ]] && return 0
  done
  return 1
}
drain() { while IFS= read -r -t 0.2 _ <&"${DIALOG[0]}"; do :; done; }
wait_line ready 30 || { echo "the dialog did not start"; cat "$DIR/dialog.err"; exit 1; }
sleep 1
WIN=$(xdotool search --sync --onlyvisible --name '^Open File$' | head -1)
xdotool windowactivate --sync "$WIN"
now_us() { echo $(( $(date +%s%N) / 1000 )); }
target_of() { echo "$DIR/$([ $(($1 % 2)) -eq 1 ] && echo a || echo b)"; }

# The peer.
peer=()
peer_all=()
lost=0
again=0
for i in $(seq 1 "$RUNS"); do
  sleep 0.3  # the dialog settles between runs (not timed)
  target=$(target_of "$i")
  t0=$(now_us)
  xdotool key --clearmodifiers ctrl+l
  xdotool key ctrl+a
  xdotool type --delay 0 "$target/"
  xdotool key Return
  # GTK's completion list for the typed folder can take the first Return: a user presses it again,
  # once the first one has had time to change the folder (sent while GTK loads it, it would press
  # Open). Those runs are timed with the second Return and listed apart.
  if wait_line "folder-changed $target" 0.7; then
    peer+=($(( $(now_us) - t0 )))
    peer_all+=($(( $(now_us) - t0 )))
  elif again=$((again + 1)) && xdotool key Return && wait_line "folder-changed $target" 10; then
    peer_all+=($(( $(now_us) - t0 )))
  else
    lost=$((lost + 1))
  fi
done
sleep 0.5
drain

# Ours, on the same dialog.
{ coproc OURS { "$BUILD/tools/ctxdialog" bench 2>/dev/null; }; } 2>/dev/null  # bash warns of the dialog's coproc
OURS_PID=$OURS_PID
ask() { echo "$1" >&"${OURS[1]}"; }
answer() {
  local line
  # The program's own log lines share its output; the answer is the next "ok" or "error ...".
  while IFS= read -r -t 70 line <&"${OURS[0]}"; do
    [[ "$line" == ok || "$line" == "error "* ]] && break
  done
  [ "$line" = ok ] || echo "ctxdialog: $line" >&2
  echo "$line"
}
ask capture
[ "$(answer)" = ok ] || { echo "ctxdialog could not capture the dialog"; exit 1; }
fill=()
press=()
press_done=()
failed=0
for i in $(seq 1 "$RUNS"); do
  sleep 0.3
  target=$(target_of "$i")
  t0=$(now_us)
  ask "fill $target"
  if wait_line "folder-changed $target" 10; then fill+=($(( $(now_us) - t0 ))); else failed=$((failed + 1)); fi
  [ "$(answer)" = ok ] || failed=$((failed + 1))
done
for i in $(seq 1 "$RUNS"); do
  sleep 0.3
  target=$(target_of $((i + 1)))
  t0=$(now_us)
  ask "press $target/one.txt"
  if wait_line "folder-changed $target" 10; then press+=($(( $(now_us) - t0 ))); else failed=$((failed + 1)); fi
  if [ "$(answer)" = ok ]; then press_done+=($(( $(now_us) - t0 ))); else failed=$((failed + 1)); fi
done

python3 - "$lost" "$again" "$failed" "${peer[*]:-}" "${peer_all[*]:-}" "${fill[*]:-}" "${press[*]:-}" "${press_done[*]:-}" <<'PY'
import sys
lost, again, failed = map(int, sys.argv[1:4])
series = [sorted(int(x) for x in s.split()) for s in sys.argv[4:9]]
def p(t, q): return t[min(len(t) - 1, int(q * (len(t) - 1) + 0.5))] / 1000 if t else float("nan")
names = ["xdotool fill (Ctrl+L, type --delay 0, Return) to GTK's folder report, one Return",
         "xdotool fill, all runs (a second Return where GTK's completion list took the first)",
         "our fill (captured dialog moved) to GTK's folder report",
         "our press (capture, session, file picked) to GTK's folder report",
         "our press to the name filled"]
for name, t in zip(names, series):
    print(f"{name}: p50 {p(t, 0.5):.1f} ms, p99 {p(t, 0.99):.1f} ms over {len(t)} runs")
peer, peer_all = series[0], series[1]
for label, base in (("one-Return", peer), ("all", peer_all)):
    if base:
        print(f"ratio our fill / xdotool {label} p50: {p(series[2], 0.5) / p(base, 0.5):.2f}x (aim at most 1.0x)")
        print(f"ratio our press to filled / xdotool {label} p50: {p(series[4], 0.5) / p(base, 0.5):.2f}x (aim at most 1.5x)")
print(f"xdotool: {again} runs needed a second Return, {lost} lost; ours: {failed} failures")
PY
