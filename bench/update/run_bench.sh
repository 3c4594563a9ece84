#!/bin/bash
# Download, verify and unpack of a 100 MiB update package from the loopback stand-in, beside
#   curl -so p.zip URL && sha256sum p.zip && unzip -q p.zip
# on the same files. Usage: bench/update/run_bench.sh BUILD_DIR (configured with
# -DVANDRELLE_BUILD_BENCH=ON and tests on, so the test certificates exist).
set -euo pipefail
build=$(realpath "${1:?build folder}")
here=$(cd "$(dirname "$0")" && pwd)
pki=$build/update-test-pki
work=$(mktemp -d /tmp/vandrelle-update-bench-XXXXXX)
trap 'kill "${stand_in:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/service/download"
# 100 MiB: a 70 MiB program of random bytes (stored as is) and 30 MiB of text-like files.
/usr/bin/python3 - "$work/service/download/p.zip" <<'PY'
import os, random, sys, zipfile
random.seed(7)
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr(zipfile.ZipInfo("Vandrelle"), os.urandom(70 << 20), zipfile.ZIP_STORED)
    for i in range(30):
        z.writestr(f"resources/r{i:02}.bin", os.urandom(1 << 20), zipfile.ZIP_STORED)
PY
digest=$(sha256sum "$work/service/download/p.zip" | cut -d' ' -f1)
coproc STAND_IN { exec /usr/bin/python3 "$here/../../core/com/update/tests/update_stand_in.py" "$work/service" "$pki/server.crt" "$pki/server.key"; }
stand_in=$STAND_IN_PID
read -r port <&"${STAND_IN[0]}"
url=https://127.0.0.1:$port/download/p.zip
echo "package_bytes $(stat -c %s "$work/service/download/p.zip")"
for run in 1 2 3; do
  rm -rf "$work/ours" "$work/peer" && mkdir -p "$work/peer"
  "$build/bench/update/update_bench" "$url" "$pki/ca.crt" "$digest" "$work/ours"
  start=$(date +%s%N)
  (cd "$work/peer" && curl -s --cacert "$pki/ca.crt" -o p.zip "$url" && sha256sum p.zip >/dev/null && unzip -q p.zip)
  echo "peer_pipeline_ms $(( ($(date +%s%N) - start) / 1000000 ))"
done
