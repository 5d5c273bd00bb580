#!/usr/bin/env bash
# Runs every fuzzer for longer than the test run does: the given number of
# seconds each (default 600). A crash fails the run; its input is kept in
# build/fuzz/crashes/.
#   bench/fuzz-long.sh [seconds] [fuzzer…]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exec "$top/scripts/fuzz" "${1:-600}" "${@:2}"
