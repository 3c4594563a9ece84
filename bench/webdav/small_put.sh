#!/usr/bin/env bash
# PUTs every file of a tree to a WebDAV server: the folders first (MKCOL, one request each; a folder
# that is already there is no failure), then the files through eight curl clients at once, fifty
# files to a client, each client keeping its connection. The same client for every server, so what
# differs between two runs is the server's cost per request. Exit status 0 only when every PUT
# answered 2xx.
# Usage: bash bench/webdav/small_put.sh SOURCE_TREE BASE_URL USER:PASSWORD
set -euo pipefail
src=$(realpath "${1:?source tree}") base=${2:?base URL} auth=${3:?user:password}
curl -s -u "$auth" -X MKCOL "$base/small" -o /dev/null
(cd "$src" && find . -mindepth 1 -type d -printf '%P\n') |
  xargs -P 8 -n 10 bash -c 'a=$1 b=$2; shift 2; for d; do curl -s -u "$a" -X MKCOL "$b/small/$d" -o /dev/null; done' _ "$auth" "$base"
cd "$src"
find . -type f -printf '%P\n' |
  xargs -P 8 -n 50 bash -c 'a=$1 b=$2; shift 2; args=(); for f; do args+=(-T "$f" "$b/small/$f"); done
                            exec curl -sf -u "$a" "${args[@]}" >/dev/null' _ "$auth" "$base"
