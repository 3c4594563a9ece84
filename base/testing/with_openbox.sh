#!/bin/sh
# Runs the command under openbox on the inherited DISPLAY once openbox manages new windows, and
# exits with the command's status. Openbox lists the windows it manages only after it has taken
# over the ones already there; a window mapped before that is never given the focus. An openbox
# that gives up at once (seen on a busy machine: "Failed to open the display" while the next client
# of the same server is answered) is started again.
log=$(mktemp)
xprop -root -remove _NET_CLIENT_LIST >/dev/null 2>&1
openbox --replace >"$log" 2>&1 &
o=$!
i=0
until xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q '^_NET_CLIENT_LIST('; do
  i=$((i + 1))
  if [ "$i" -ge 300 ]; then
    echo "with_openbox: openbox did not come up in 30 s:" >&2
    cat "$log" >&2
    break
  fi
  if ! kill -0 "$o" 2>/dev/null; then
    wait "$o" 2>/dev/null
    openbox --replace >>"$log" 2>&1 &
    o=$!
  fi
  sleep 0.1
done
rm -f "$log"
"$@"
s=$?
kill "$o" 2>/dev/null
wait "$o" 2>/dev/null
exit "$s"
