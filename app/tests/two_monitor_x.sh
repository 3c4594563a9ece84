#!/bin/sh
# Runs a command on an X server of its own that shows two monitors side by side, 800x1000 each, on
# a 1600x1000 screen. The toolkit counts only the monitors that carry a connected output, and a
# virtual framebuffer server has a single output, so this one is the X server with its dummy video
# driver, whose outputs are all there to be switched on.
# The server picks the lowest free display itself (-displayfd) and holds it through its lock file;
# the numbered searches of the other display tests start far above it.
d=$(mktemp -d) || exit 1
mkdir "$d/conf.d"
cat >"$d/xorg.conf" <<'EOF'
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 64000
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 1600 1000
  EndSubSection
EndSection
EOF
Xorg -displayfd 9 -noreset -novtswitch -nolisten tcp -config "$d/xorg.conf" -configdir "$d/conf.d" \
  -logfile "$d/xorg.log" 9>"$d/display" >"$d/xorg.out" 2>&1 &
server=$!
# The server writes its display number once it takes connections (bounded: 30 s).
i=0
while [ ! -s "$d/display" ] && [ $i -lt 300 ] && kill -0 $server 2>/dev/null; do
  sleep 0.1
  i=$((i + 1))
done
stop() {
  kill $server 2>/dev/null
  wait $server 2>/dev/null
  rm -rf "$d"
}
if [ ! -s "$d/display" ]; then
  echo "the dummy X server did not start:" >&2
  cat "$d/xorg.out" "$d/xorg.log" >&2
  stop
  exit 1
fi
DISPLAY=:$(head -n1 "$d/display")
export DISPLAY
# An output is connected once it has a mode: the second one gets the same mode to the right.
if ! { xrandr --newmode 800x1000 66.50 800 848 880 960 1000 1003 1013 1038 -hsync +vsync &&
  xrandr --addmode DUMMY0 800x1000 && xrandr --addmode DUMMY1 800x1000 &&
  xrandr --output DUMMY0 --mode 800x1000 --pos 0x0 --primary --output DUMMY1 --mode 800x1000 --pos 800x0; }; then
  echo "the two monitors could not be set up" >&2
  stop
  exit 1
fi
"$@"
s=$?
stop
exit $s
