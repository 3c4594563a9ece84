#!/usr/bin/env bash
# Starting a program as the desktop user, and completing a folder name in a folder of 100,000
# sub-folders, each beside the system's own tools. Run as root:
#   bench/service/run_bench.sh BUILD_DIR [USER] [STARTS] [FOLDERS]
# BUILD_DIR must hold bench/service/service_bench (configure with -DVANDRELLE_BUILD_BENCH=ON).
# USER (default vdtest) is created for the run when missing and removed afterwards.
# Prints "name value" lines; the ratios are peer time / our time (above 1: we are faster).
set -euo pipefail
build=$(cd "${1:?usage: run_bench.sh BUILD_DIR [USER] [STARTS] [FOLDERS]}" && pwd)
user=${2:-vdtest}
starts=${3:-300}
folders=${4:-100000}
bench="$build/bench/service/service_bench"
work=$(mktemp -d /tmp/service-bench-XXXXXX)
created=0
cleanup() {
  rm -rf "$work"
  if [[ $created == 1 ]]; then userdel -r "$user" 2>/dev/null || true; fi
}
trap cleanup EXIT
if ! id "$user" >/dev/null 2>&1; then
  useradd -m "$user"
  created=1
fi

per_start_us() {  # command... : mean microseconds per run over $starts runs
  local t0 t1
  "$@" >/dev/null 2>&1
  t0=$EPOCHREALTIME
  for ((i = 0; i < starts; i++)); do "$@" >/dev/null 2>&1; done
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" -v n="$starts" 'BEGIN { printf "%.1f", (b - a) * 1e6 / n }'
}

ours=$("$bench" run-as-user "$user" "$starts" | awk '{ print $2 }')
runuser_us=$(per_start_us runuser -u "$user" -- true)
setpriv_us=$(per_start_us setpriv --reuid="$user" --regid="$user" --init-groups true)
echo "run_as_user_us $ours"
echo "runuser_us $runuser_us"
echo "setpriv_us $setpriv_us"
awk -v o="$ours" -v r="$runuser_us" -v s="$setpriv_us" \
  'BEGIN { printf "ratio_runuser_over_ours %.2f\nratio_setpriv_over_ours %.2f\n", r / o, s / o }'

mkdir "$work/tree"
"$bench" make-folders "$work/tree" "$folders"
sync
suggest=$("$bench" suggest "$work/tree/" | awk '/suggest_us/ { print $2 }')
# head ends the pipe early, which pipefail would count as a failure of sort.
peer() { find "$work/tree" -maxdepth 1 -type d | sort | head -40 || true; }
best=""
peer >/dev/null
for _ in 1 2 3 4 5; do
  t0=$EPOCHREALTIME
  peer >/dev/null
  t1=$EPOCHREALTIME
  best=$(awk -v a="$t0" -v b="$t1" -v best="$best" 'BEGIN { s = (b - a) * 1e6; if (best == "" || s < best) best = s; printf "%.1f", best }')
done
echo "suggest_us $suggest"
echo "find_sort_head_us $best"
awk -v o="$suggest" -v f="$best" 'BEGIN { printf "ratio_find_over_suggest %.1f\n", f / o }'
