#!/usr/bin/env bash
# Time from an XTest key press to the main window mapped and focused, for the desktop program's
# Ctrl+Alt+K (default_page) row; the press is repeated (show, hide) and each show is timed.
# Side by side in the same run: the floor of grab-to-exec, a grabber of our own (hotkey_bench
# floor) holding the same chord and running `true` on each press, timed from the press to the
# child's exit, before the desktop program takes the chord; the desktop program's figure timed the
# same way (hotkey_bench window) and as a ratio of that floor; and, timed from the shell,
# xdotool's own round trip for a press that nobody grabbed. Prints one figure per line.
# Run inside: dbus-run-session -- xvfb-run -a bash run_bench.sh BUILD_DIR [rounds]
set -euo pipefail
build=$(realpath "${1:?build folder}")
rounds=${2:-10}
work=$(mktemp -d /tmp/vandrelle-hotkey-bench-XXXXXX)
# The desktop program runs in a process group of its own, so that the backend it starts ends with
# it; the backend's orderly stop takes a moment, and it writes into the work folder until then.
stop() {
  if [ -n "${desktop:-}" ]; then
    kill -- "-$desktop" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 -- "-$desktop" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$desktop" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 -- "-$desktop" 2>/dev/null || break; sleep 0.1; done
  fi
  kill ${wm:-} 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT
mkdir -p "$work/config" "$work/home" "$work/drive"
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
https=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
cat > "$work/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench-pass","last_password_change":1734922433,
 "port_https":$https,"port_http":$port,"drive_list":["$work/drive"],
 "hot_keys":[{"name":"default_page","hot_key":"Ctrl+Alt+K","param":"http://localhost:$port/search"}],
 "open_link_after_boot":false,"max_batch":500,"hide_desktop_window_on_startup":true,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
openbox >/dev/null 2>&1 & wm=$!
sleep 1
"$build/bench/hotkeys/hotkey_bench" floor "$rounds" > "$work/floor.txt"
(cd "$work" && HOME="$work/home" XDG_SESSION_TYPE=x11 VANDRELLE_LAUNCH_CWD="$work" \
  WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 setsid sh -c 'echo $$ > "$1/pid"; exec "$2"' sh "$work" \
  "$build/vandrelle" > "$work/desktop.log" 2>&1 &)
for _ in $(seq 1 100); do [ -s "$work/pid" ] && break; sleep 0.05; done
desktop=$(cat "$work/pid")
for _ in $(seq 1 300); do grep -q "Successfully registered hotkey during initial: Ctrl+Alt+K" "$work/desktop.log" && break; sleep 0.1; done
ms() { date +%s%N; }
shows=()
for _ in $(seq 1 "$rounds"); do
  start=$(ms)
  xdotool key ctrl+alt+k
  xdotool search --sync --onlyvisible --name '^Vandrelle$' >/dev/null
  until [ "$(xdotool getactivewindow getwindowname 2>/dev/null)" = "Vandrelle" ]; do :; done
  shows+=($(( ($(ms) - start) / 1000 )))
  xdotool key ctrl+alt+k   # hides it again
  for _ in $(seq 1 100); do xdotool search --onlyvisible --name '^Vandrelle$' >/dev/null 2>&1 || break; sleep 0.02; done
done
roundtrip=()
for _ in $(seq 1 "$rounds"); do
  start=$(ms); xdotool key ctrl+alt+j; roundtrip+=($(( ($(ms) - start) / 1000 )))
done
"$build/bench/hotkeys/hotkey_bench" window "$rounds" > "$work/window.txt"
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "hotkey_press_to_main_window_focused_us_median $(median "${shows[@]}")"
echo "xdotool_press_round_trip_us_median $(median "${roundtrip[@]}")"
cat "$work/floor.txt" "$work/window.txt"
awk '$1 == "grab_to_exec_floor_us_median" {f = $2} $1 == "hotkey_press_to_main_window_focused_xtest_us_median" {w = $2}
     END {if (f > 0) printf "ratio_window_over_grab_to_exec_floor %.2f\n", w / f}' "$work/floor.txt" "$work/window.txt"
