#!/bin/sh
# Runs a command with a runtime folder of its own. The accessibility bus that GTK starts keeps its
# socket in that folder (or under the home folder when there is none), so two desktop tests
# running at once would otherwise remove each other's bus.
d=$(mktemp -d) || exit 1
XDG_RUNTIME_DIR=$d "$@"
s=$?
rm -rf "$d"
exit $s
