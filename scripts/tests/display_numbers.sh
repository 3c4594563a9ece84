#!/bin/sh
# Every test that starts a virtual X server searches for a free display from a number of its own:
# two that start at once from one number can both take the same display, and one of them then
# talks to the other's server. Fails when two entries in the tree share a number.
cd "$1" || exit 2
dups=$(find . \( -name node_modules -o -name 'build*' -o -name .git \) -prune -o \
  \( -name CMakeLists.txt -o -name '*.sh' -o -name '*.cpp' -o -name '*.ts' \) -type f -print |
  xargs grep -ohE 'xvfb-run -a -n [0-9]+' | sort | uniq -d)
if [ -n "$dups" ]; then
  echo "display numbers used by more than one test:"
  echo "$dups"
  exit 1
fi
