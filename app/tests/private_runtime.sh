#!/bin/sh
# Runs a command with a runtime folder of its own. The accessibility bus that GTK starts keeps its
# socket in that folder (or under the home folder when there is none), so two desktop tests
# running at once would otherwise remove each other's bus.
#
# With PRIVATE_SETTINGS=1 the settings folder is its own too. The accessibility bus launcher starts
# with the switch kept in the user's settings (toolkit-accessibility), which other programs of the
# suite leave on; a session that started with it on did not show the GTK Save dialog's file chooser
# to the context capture.
d=$(mktemp -d) || exit 1
if [ "${PRIVATE_SETTINGS:-}" = 1 ]; then
  XDG_CONFIG_HOME=$d/config
  export XDG_CONFIG_HOME
fi
XDG_RUNTIME_DIR=$d "$@"
s=$?
rm -rf "$d"
exit $s
