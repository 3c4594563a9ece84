#!/bin/sh
# Runs the command under openbox on the inherited DISPLAY once openbox manages new windows, and
# exits with the command's status. Openbox lists the windows it manages only after it has taken
# over the ones already there; a window mapped before that is never given the focus.
xprop -root -remove _NET_CLIENT_LIST >/dev/null 2>&1
openbox --replace >/dev/null 2>&1 &
o=$!
i=0
until xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q '^_NET_CLIENT_LIST('; do
  i=$((i + 1))
  if [ "$i" -ge 300 ]; then
    echo "with_openbox: openbox did not come up in 30 s" >&2
    break
  fi
  sleep 0.1
done
"$@"
s=$?
kill "$o" 2>/dev/null
wait "$o" 2>/dev/null
exit "$s"
