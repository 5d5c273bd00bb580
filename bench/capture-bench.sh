#!/usr/bin/env bash
# Screen capture benchmark: builds an optimised capture_bench (no sanitizers)
# and runs it on 1366x768 and 1920x1080 screens of its own Xvfb, or on $DISPLAY
# when one is set. Prints each copy beside a memcpy of the same bytes, and
# what drawing the mouse pointer adds beside the copy without it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/capture-bench"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVIX_BENCH=ON -DQUORVIX_TESTS=OFF \
  -DQUORVIX_SANITIZE=OFF >/dev/null
cmake --build "$build" -j2 --target capture_bench >/dev/null
bench="$build/bin/capture_bench"

xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null; xvfb_pid=; }
trap cleanup EXIT

if [ -n "${DISPLAY:-}" ]; then
  "$bench" "$@"
  exit
fi

for size in 1366x768 1920x1080; do
  fifo=$(mktemp -u); mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$fifo" 2>/dev/null &
  xvfb_pid=$!
  read -r -t 20 num <"$fifo"; rm -f "$fifo"
  for _ in $(seq 50); do DISPLAY=":$num" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  echo "== Xvfb :$num ${size}x24"
  DISPLAY=":$num" "$bench" --server-pid "$xvfb_pid" "$@"
  cleanup
  echo
done
