#!/usr/bin/env bash
# Builds the Windows programs with mingw-w64 and makes a fresh Wine prefix for
# this test run. Arguments: source tree, work folder, Wine loader.
set -euo pipefail
src=$1 work=$2 wine=$3
cmake -S "$src/tests/installer/win" -B "$work/build" \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVIX_SOURCE_DIR="$src" >/dev/null
cmake --build "$work/build" -j2

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ -d "$WINEPREFIX" ]; then
  "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
fi
"$wine" wineboot -i >/dev/null 2>&1
"$(dirname "$wine")/wineserver" -w
test -f "$WINEPREFIX/system.reg"
# One server for the whole run: a new Wine process started while the last
# one's server is shutting down can fail to start. Its background services are
# started here too, with no output to hold open: later ones would keep the
# output of the test that started them open for as long as the server runs.
"$(dirname "$wine")/wineserver" -p </dev/null >/dev/null 2>&1
"$wine" cmd /c exit </dev/null >/dev/null 2>&1
