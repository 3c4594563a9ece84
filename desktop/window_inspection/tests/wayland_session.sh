#!/bin/sh
# Runs one command inside a headless compositor session: sway with the headless backend and the
# pixman renderer, on its own runtime folder, inside the caller's session bus. The compositor does
# not run as root, so the caller drops to an unprivileged user first (see CMakeLists.txt).
set -u
runtime=$(mktemp -d)
export XDG_RUNTIME_DIR="$runtime" HOME="$runtime"
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
printf 'output HEADLESS-1 resolution 1280x800\n' > "$runtime/sway.cfg"
sway -c "$runtime/sway.cfg" > "$runtime/sway.log" 2>&1 &
compositor=$!
for i in $(seq 1 50); do
  ls "$runtime" | grep -q '^wayland-[0-9]*$' && ls "$runtime"/sway-ipc.* > /dev/null 2>&1 && break
  sleep 0.1
done
WAYLAND_DISPLAY=$(ls "$runtime" | grep '^wayland-[0-9]*$' | head -1)
SWAYSOCK=$(ls "$runtime"/sway-ipc.* | head -1)
export WAYLAND_DISPLAY SWAYSOCK XDG_SESSION_TYPE=wayland GDK_BACKEND=wayland
"$@"
status=$?
kill "$compositor"
wait "$compositor" 2>/dev/null
rm -rf "$runtime"
exit $status
