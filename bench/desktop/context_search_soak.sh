#!/usr/bin/env bash
# Two hundred context searches in a row through the desktop program's real window, in a sanitizer
# build (-DVANDRELLE_SANITIZE=address,undefined, tests on): the test command's sanitizer round leaves
# this test out (it takes a quarter of an hour there), so this is how it is run under the
# sanitizers. Leaks are not checked: the web view's libraries keep set-up allocations for the life of
# the process. Prints the test's own line (the count and the median round) and its verdict.
# Usage: bash context_search_soak.sh BUILD_ASAN [rounds]
set -euo pipefail
build=$(realpath "${1:?sanitizer build folder}")
top=$(cd "$(dirname "$0")/../.." && pwd)
export VANDRELLE_CONTEXT_SEARCH_ROUNDS=${2:-200}
export OMP_WAIT_POLICY=PASSIVE
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$top/scripts/ubsan-suppressions.txt"
cd "$build"
ctest -R '^desktop_context_search_soak$' --output-on-failure --timeout 3600 -V |
  grep -E 'context searches; a round|runtime error|ERROR: AddressSanitizer|tests passed|tests failed'
