#!/bin/sh
# Runs a command with a runtime folder of its own. The accessibility bus that GTK starts keeps its
# socket in that folder (or under the home folder when there is none), so two desktop tests
# running at once would otherwise remove each other's bus.
#
# With PRIVATE_SETTINGS=1 the settings folder is its own too: the accessibility bus launcher keeps
# its switch (toolkit-accessibility) in the user's settings, which other programs of the suite
# leave on, and a test then depends on which test ran first.
#
# With ACCESSIBILITY=on the settings are a private key file with that switch on from the start, as
# a user who runs a screen reader has it.
d=$(mktemp -d) || exit 1
if [ "${PRIVATE_SETTINGS:-}" = 1 ] || [ "${ACCESSIBILITY:-}" = on ]; then
  XDG_CONFIG_HOME=$d/config
  export XDG_CONFIG_HOME
fi
if [ "${ACCESSIBILITY:-}" = on ]; then
  mkdir -p "$d/config/glib-2.0/settings" || exit 1
  printf '[org/gnome/desktop/interface]\ntoolkit-accessibility=true\n' >"$d/config/glib-2.0/settings/keyfile"
  GSETTINGS_BACKEND=keyfile
  export GSETTINGS_BACKEND
fi
XDG_RUNTIME_DIR=$d "$@"
s=$?
rm -rf "$d"
exit $s
