#!/bin/sh
# Our walk of the fixture window's tree (inspect_bench: six requests per node at once) against the
# pyatspi walk of the same tree in the same order (delayed_replies.py), first with the fixture
# answering at once, then with each of its accessibility replies held for 2 ms (the preloaded
# delayed_replies module); all in one run, with the ratios at the end. Not a test. Run it inside a
# session bus and an X server, from a build with tests and benches:
#   dbus-run-session -- xvfb-run -a -s '-screen 0 1280x800x24' sh bench/inspect/delayed_replies.sh BUILD [ROWS]
set -eu
build=$(cd "$1" && pwd)
rows=${2:-10000}
here=$(cd "$(dirname "$0")" && pwd)
fixture=$build/desktop/window_inspection/tests/gtk_controls
module=$build/desktop/window_inspection/tests/delayed_replies.so
bench=$build/bench/inspect/inspect_bench
for f in "$fixture" "$module" "$bench"; do
  [ -e "$f" ] || { echo "missing $f" >&2; exit 2; }
done

tmp=$(mktemp -d)
fixture_pid=
cleanup() {
  [ -n "$fixture_pid" ] && kill "$fixture_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
# inspect_bench starts its fixture by path: the delayed one is a wrapper that keeps the pid (exec).
cat >"$tmp/delayed_fixture" <<EOF
#!/bin/sh
LD_PRELOAD=$module exec $fixture "\$@"
EOF
chmod +x "$tmp/delayed_fixture"

# label, fixture program: our figures, then the pyatspi walk of a fresh fixture of the same size.
measure() {
  "$bench" "$2" "$rows" | sed "s/^/$1 /" | tee -a "$tmp/figures"
  "$2" --rows "$rows" >/dev/null 2>&1 &
  fixture_pid=$!
  /usr/bin/python3 "$here/delayed_replies.py" "$fixture_pid" pyatspi | sed "s/^/$1 /" | tee -a "$tmp/figures"
  kill "$fixture_pid" 2>/dev/null || true
  wait "$fixture_pid" 2>/dev/null || true
  fixture_pid=
}
measure undelayed "$fixture"
measure delayed_2ms "$tmp/delayed_fixture"

# ours/pyatspi for the whole tree and for the first 3,000 nodes, per fixture.
awk '
  function field(name,   i) { for (i = 3; i <= NF; i++) if (index($i, name "=") == 1) return substr($i, length(name) + 2); return "" }
  $2 == "walk.ours"    { ours[$1] = field("total_ms"); ours3[$1] = field("ms_to_3000") }
  $2 == "walk.pyatspi" { peer[$1] = field("total_ms"); peer3[$1] = field("ms_to_3000") }
  END {
    for (k in ours) {
      if (!(k in peer) || peer[k] + 0 <= 0) continue
      line = sprintf("%s ratio ours/pyatspi total=%.2f", k, ours[k] / peer[k])
      # Trees under 3,000 nodes have no time to 3,000.
      if (ours3[k] + 0 > 0 && peer3[k] + 0 > 0) line = line sprintf(" to_3000=%.2f", ours3[k] / peer3[k])
      print line
    }
  }' "$tmp/figures"
