#!/bin/bash
# The desktop program's memory (the program with its WebKit processes: Pss from smaps_rollup summed
# over its process tree, the backend daemon it launched left out) idle after start, after a search,
# after idle release (the cold shell), side by side with a plain GTK 3 program of ours with a tray
# icon (bench/desktop/gtk_floor, the floor), and the context-search key (Alt+Q) to the context
# window shown, with the capture's share of that time. One run under a virtual X server with
# openbox on a private session bus; prints one figure per line and the ratios to the floor. Not a
# test.
#
# Usage: bench/desktop/desktop_memory.sh [build-dir]   (default: build)
# Needs: build/vandrelle and build/bench/desktop/gtk_floor (-DVANDRELLE_BUILD_BENCH=ON), xvfb-run,
# dbus-run-session, openbox, xdotool, xwininfo.
set -u
BUILD=$(realpath "${1:-build}")
if [ -z "${VANDRELLE_BENCH_INNER:-}" ]; then
  export VANDRELLE_BENCH_INNER=1
  exec dbus-run-session -- xvfb-run -a -s '-screen 0 1600x1000x24' "$0" "$BUILD"
fi

DIR=$(mktemp -d /tmp/vandrelle-desktop-bench-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  # The backend daemon that the program launched runs from our folder, or at least carries it in
  # its environment (it may change folder once started).
  for c in /proc/[0-9]*; do
    if [ "$(readlink "$c/cwd" 2>/dev/null)" = "$DIR" ] ||
      tr '\0' '\n' 2>/dev/null <"$c/environ" | grep -qx "VANDRELLE_LAUNCH_CWD=$DIR"; then
      kill "${c#/proc/}" 2>/dev/null || true
    fi
  done
  sleep 1
  rm -rf "$DIR"
}
trap cleanup EXIT

free_port() {
  python3 - <<'PY'
import socket, random
while True:
    p = random.randint(20000, 32000)
    try:
        t = socket.socket(); t.bind(("127.0.0.1", p)); t.close()
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", p)); u.close()
        print(p); break
    except OSError:
        pass
PY
}

# Pss in KiB of `pid` and its descendants, leaving out the subtree of the backend daemon, the count
# of processes, and their Rss in KiB. Pss splits each shared library's pages among all the processes
# on the machine that map it, so it moves with what else runs (the floor's software GL libraries
# above all); Rss counts every resident page a process maps, shared or not, and does not.
tree_pss() {
  python3 - "$1" <<'PY'
import os, sys
root = int(sys.argv[1])
children = {}
for name in os.listdir("/proc"):
    if not name.isdigit():
        continue
    try:
        with open(f"/proc/{name}/stat") as f:
            stat = f.read()
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    except OSError:
        pass
total, rss, todo, procs = 0, 0, [root], 0
while todo:
    pid = todo.pop()
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if b"--vandrelle-desktop-backend" in f.read():
                continue
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss += int(line.split()[1])
        procs += 1
    except OSError:
        continue
    todo.extend(children.get(pid, []))
print(total, procs, rss)
PY
}

# Where the Pss of one process lies: the mappings grouped by file (anonymous ones by their kind),
# the largest first, with the private dirty share (written pages: heap, relocations, library data).
# Printed for the floor and the cold shell when VANDRELLE_BENCH_BREAKDOWN=1.
pss_by_mapping() {  # pid, label
  python3 - "$1" "$2" <<'PY'
import re, sys
pid, label = sys.argv[1], sys.argv[2]
groups, key = {}, None
head = re.compile(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$")
with open(f"/proc/{pid}/smaps") as f:
    for line in f:
        m = head.match(line)
        if m:
            key = m.group(1).strip() or "[anonymous]"
            groups.setdefault(key, [0, 0])
        elif line.startswith("Pss:"):
            groups[key][0] += int(line.split()[1])
        elif line.startswith("Private_Dirty:"):
            groups[key][1] += int(line.split()[1])
total = sum(g[0] for g in groups.values())
dirty = sum(g[1] for g in groups.values())
print(f"{label}: {total} KiB Pss, {dirty} KiB private dirty, {len(groups)} mapped files or kinds")
for name, (pss, priv) in sorted(groups.items(), key=lambda kv: -kv[1][0])[:15]:
    print(f"  {pss:7d} KiB Pss {priv:7d} KiB private dirty  {name}")
PY
}

wait_log() {  # text, seconds
  for _ in $(seq 1 $(($2 * 10))); do
    grep -qF "$1" "$DIR/desktop.log" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

openbox >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 1 150); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done

mkdir -p "$DIR/config" "$DIR/drive/docs" "$DIR/home"
for i in $(seq 1 200); do echo "hello report $i" >"$DIR/drive/docs/hello-report-$i.txt"; done
HTTP=$(free_port)
HTTPS=$(free_port)
cat >"$DIR/config/config.json" <<JSON
{"server_name":"bench","username":"root","password":"bench-pass","last_password_change":1734922433,
 "port_https":$HTTPS,"port_http":$HTTP,"drive_list":["$DIR/drive"],
 "hot_keys":[{"name":"context_search","hot_key":"alt+q","param":"http://localhost/context-search"}],
 "open_link_after_boot":false,"max_batch":500,"instance_policy":{"allow_multi_vandrelle":true,"allow_multi_native":false},
 "desktop_window_suspend_when_hidden":true}
JSON

# The floor first, alone on the display.
"$BUILD/bench/desktop/gtk_floor" >/dev/null 2>&1 &
FLOOR=$!
PIDS+=($FLOOR)
sleep 5
read -r FLOOR_KB _ FLOOR_RSS_KB < <(tree_pss $FLOOR)
[ -n "${VANDRELLE_BENCH_BREAKDOWN:-}" ] && FLOOR_BREAKDOWN=$(pss_by_mapping $FLOOR floor)
kill $FLOOR
sleep 1
# The same program with its window never shown, as the cold shell has none: a shown window loads
# the X server's GL stack (software rendering here), a large and variable share of the floor.
"$BUILD/bench/desktop/gtk_floor" --hidden >/dev/null 2>&1 &
FLOOR=$!
PIDS+=($FLOOR)
sleep 5
read -r HIDDEN_FLOOR_KB _ HIDDEN_FLOOR_RSS_KB < <(tree_pss $FLOOR)
kill $FLOOR
sleep 1

(
  cd "$DIR"
  export VANDRELLE_LAUNCH_CWD="$DIR" HOME="$DIR/home" VANDRELLE_TEST_IDLE_DELAY_MS=3000
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  unset XDG_STATE_HOME XDG_CONFIG_HOME
  exec "$BUILD/vandrelle" >"$DIR/desktop.log" 2>&1
) &
DESK=$!
PIDS+=($DESK)

for _ in $(seq 1 900); do
  curl -sf "http://127.0.0.1:$HTTP/api/ver" >/dev/null 2>&1 && break
  sleep 0.1
done
main_window() { xdotool search --onlyvisible --name '^Vandrelle$' 2>/dev/null | head -1; }
for _ in $(seq 1 300); do [ -n "$(main_window)" ] && break; sleep 0.1; done
sleep 10
read -r WARM_KB WARM_N _ < <(tree_pss $DESK)

# A search typed into the main page.
W=$(main_window)
xdotool windowactivate --sync "$W" 2>/dev/null || true
sleep 1
xdotool type --delay 30 "hello report"
xdotool key Return
sleep 8
read -r SEARCH_KB SEARCH_N _ < <(tree_pss $DESK)

# The context-search key: the time until a visible "Context Search" window.
T0=$(date +%s%N)
xdotool key alt+q
ALTQ="no context window within 10 s (no global context-search key in this build)"
for _ in $(seq 1 1000); do
  if xdotool search --onlyvisible --name '^Context Search$' >/dev/null 2>&1; then
    ALTQ="$(( ($(date +%s%N) - T0) / 1000000 )) ms"
    break
  fi
  sleep 0.01
done
# The capture's share, from the desktop log: the window capture times itself; the whole capture
# (window, then folder or dialog, then the session stored) runs from the key press to the line that
# names the session, both stamped in milliseconds.
log_ms() { grep -m1 -F "$1" "$DIR/desktop.log" 2>/dev/null | sed -n 's/^\[\([0-9]*\) pid=.*/\1/p'; }
WINDOW_CAPTURE_MS=$(grep -m1 -o '\[CTX-INSPECT\] background capture elapsed_ms=[0-9]*' "$DIR/desktop.log" 2>/dev/null |
  sed 's/.*=//')
PRESSED_AT=$(log_ms "Global hotkey pressed: ")
PUBLISHED_AT=$(log_ms "context_search hotkey generation=")
if [ -n "$PRESSED_AT" ] && [ -n "$PUBLISHED_AT" ]; then
  CAPTURE="$((PUBLISHED_AT - PRESSED_AT)) ms from the key press to the session stored"
else
  CAPTURE="no capture in the log"
fi
CAPTURE="$CAPTURE; the window capture alone ${WINDOW_CAPTURE_MS:-(not logged)} ms"
for w in $(xdotool search --onlyvisible --name '^Context Search$' 2>/dev/null); do
  xdotool windowactivate --sync "$w" key alt+F4 2>/dev/null || true
done

# Idle release: both windows hidden, the program replaces itself with the cold shell.
for _ in $(seq 1 20); do
  W=$(main_window)
  [ -z "$W" ] && break
  xdotool windowactivate --sync "$W" key alt+F4 2>/dev/null || true
  sleep 1
done
if wait_log "cold desktop shell ready; backend unchanged" 60; then
  sleep 5
  read -r COLD_KB COLD_N COLD_RSS_KB < <(tree_pss $DESK)
  [ -n "${VANDRELLE_BENCH_BREAKDOWN:-}" ] && COLD_BREAKDOWN=$(pss_by_mapping $DESK "cold shell")
else
  COLD_KB=0 COLD_N=0
fi

ratio() { python3 -c "print(f'{$1/$2:.2f}x')"; }
echo "floor (plain GTK 3 window + tray icon): ${FLOOR_KB} KiB Pss"
echo "floor with its window hidden (tray icon only): ${HIDDEN_FLOOR_KB} KiB Pss"
echo "desktop warm, idle after start: ${WARM_KB} KiB Pss over ${WARM_N} processes = $(ratio "$WARM_KB" "$FLOOR_KB") the floor"
echo "desktop after a search: ${SEARCH_KB} KiB Pss over ${SEARCH_N} processes = $(ratio "$SEARCH_KB" "$FLOOR_KB") the floor"
if [ "$COLD_KB" -gt 0 ]; then
  echo "desktop cold shell after idle release: ${COLD_KB} KiB Pss over ${COLD_N} processes = $(ratio "$COLD_KB" "$FLOOR_KB") the floor (aim: at most 1.20x)"
  echo "  against the floor with its window hidden: $(ratio "$COLD_KB" "$HIDDEN_FLOOR_KB")"
  echo "  Rss: cold shell ${COLD_RSS_KB} KiB, floor ${FLOOR_RSS_KB} KiB = $(ratio "$COLD_RSS_KB" "$FLOOR_RSS_KB"), hidden floor ${HIDDEN_FLOOR_RSS_KB} KiB = $(ratio "$COLD_RSS_KB" "$HIDDEN_FLOOR_RSS_KB")"
else
  echo "desktop cold shell: no idle release seen in the log; its last window and idle lines:"
  grep -E 'visibility|CloseRequested|idle|cold|hide' "$DIR/desktop.log" 2>/dev/null | tail -n 15
fi
echo "Alt+Q to context window shown: $ALTQ"
echo "  of which the capture: $CAPTURE"
if [ -n "${VANDRELLE_BENCH_BREAKDOWN:-}" ]; then
  echo "${FLOOR_BREAKDOWN:-floor: no breakdown}"
  echo "${COLD_BREAKDOWN:-cold shell: no breakdown}"
fi
