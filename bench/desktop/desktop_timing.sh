#!/usr/bin/env bash
# How fast the desktop program comes up and answers the tray, under a virtual X server with openbox:
# from the start (a fresh working folder; the program launches its daemon) to the main window
# viewable and to its first page of the daemon loaded (the desktop log's millisecond stamps), then
# the tray menu's Show/Hide: hide (click to unmapped) and show (click to viewable and the X server's
# active window), and the same for the hot key Ctrl+Alt+K (press to unmapped, press to active).
# Each round ends the program with SIGTERM, which also stops its daemon.
# Prints one median a line. Run inside: dbus-run-session -- xvfb-run -a bash desktop_timing.sh BUILD [rounds]
set -euo pipefail
build=$(realpath "${1:?build folder}")
rounds=${2:-5}
scratch=$(mktemp -d /tmp/vandrelle-desktop-timing-XXXXXX)
openbox >/dev/null 2>&1 & wm=$!
trap 'kill "$wm" 2>/dev/null || true; rm -rf "$scratch"' EXIT
sleep 1
ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
viewable() { for id in $(xdotool search --name '^Vandrelle$' 2>/dev/null); do xwininfo -id "$id" | grep -q IsViewable && return 0; done; return 1; }
# The tray menu's D-Bus menu and its Show/Hide item, looked up once per program; a click is then
# one call.
tray_find() {
  local layout
  menu_path=/org/ayatana/NotificationItem/main_tray/Menu
  menu_dest=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner com.quellmark.vandrelle | grep -o ':[0-9.]*')
  layout=$(gdbus call --session --dest "$menu_dest" --object-path "$menu_path" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
  show_hide=$(printf '%s' "$layout" | grep -o "([0-9]*, {[^}]*'label': <'Show/Hide'>" | grep -o '^([0-9]*' | tr -d '(')
}
tray_click() {
  gdbus call --session --dest "$menu_dest" --object-path "$menu_path" --method com.canonical.dbusmenu.Event \
    "$show_hide" clicked '<0>' 0 >/dev/null
}
windows=() pages=() hides=() shows=() key_hides=() key_shows=() left=0
for round in $(seq 1 "$rounds"); do
  work="$scratch/$round"
  mkdir -p "$work/config" "$work/home" "$work/drive"
  port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
  https=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
  cat > "$work/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench-pass","last_password_change":1734922433,
 "port_https":$https,"port_http":$port,"drive_list":["$work/drive"],"hot_keys":[{"name":"default_page","hot_key":"Ctrl+Alt+K","param":"http://localhost:$port/search"}],
 "open_link_after_boot":false,"max_batch":500,"hide_desktop_window_on_startup":false,
 "instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false}}
JSON
  start=$(ms)
  (cd "$work" && HOME="$work/home" VANDRELLE_LAUNCH_CWD="$work" WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 \
    exec "$build/vandrelle" > "$work/desktop.log" 2>&1) & desktop=$!
  until viewable; do sleep 0.01; done
  windows+=($(( $(ms) - start )))
  until grep -q "page loaded in main: http://127.0.0.1:$port/" "$work/desktop.log"; do sleep 0.01; done
  loaded=$(grep -m1 "page loaded in main: http://127.0.0.1:$port/" "$work/desktop.log" | sed 's/^\[\([0-9]*\) .*/\1/')
  pages+=($(( loaded - start )))
  sleep 1
  tray_find
  for _ in 1 2 3; do
    t=$(ms); tray_click; while viewable; do sleep 0.005; done; hides+=($(( $(ms) - t )))
    t=$(ms); tray_click
    until viewable && [ "$(xdotool getactivewindow getwindowname 2>/dev/null)" = Vandrelle ]; do sleep 0.005; done
    shows+=($(( $(ms) - t )))
  done
  until grep -q "Successfully registered hotkey during initial: Ctrl+Alt+K" "$work/desktop.log"; do sleep 0.01; done
  # The first press of a row only arms it (the window is already in front); the next one hides.
  xdotool key ctrl+alt+k
  until grep -q "Hotkey main-window action route=/search after" "$work/desktop.log"; do sleep 0.01; done
  sleep 0.5
  for _ in 1 2 3; do
    t=$(ms); xdotool key ctrl+alt+k; while viewable; do sleep 0.005; done; key_hides+=($(( $(ms) - t )))
    t=$(ms); xdotool key ctrl+alt+k
    until viewable && [ "$(xdotool getactivewindow getwindowname 2>/dev/null)" = Vandrelle ]; do sleep 0.005; done
    key_shows+=($(( $(ms) - t )))
  done
  kill -TERM "$desktop"; wait "$desktop" || true
  # What still runs in the round's folder after the program ended (its daemon should not).
  sleep 2
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/cwd" 2>/dev/null)" = "$work" ]; then left=$((left + 1)); kill -KILL "${proc#/proc/}" 2>/dev/null || true; fi
  done
done
echo "start_to_main_window_viewable_ms_median $(median "${windows[@]}")"
echo "start_to_first_daemon_page_loaded_ms_median $(median "${pages[@]}")"
echo "tray_hide_click_to_unmapped_ms_median $(median "${hides[@]}")"
echo "tray_show_click_to_active_ms_median $(median "${shows[@]}")"
echo "hotkey_hide_press_to_unmapped_ms_median $(median "${key_hides[@]}")"
echo "hotkey_show_press_to_active_ms_median $(median "${key_shows[@]}")"
echo "processes_left_in_the_folder_after_sigterm $left"
