#!/usr/bin/env bash
# The screen through a Wayland desktop beside the screen through X11, on the
# same scene: the Release program records SECONDS (10 by default) of the test
# scene (tests/wayland/wayland_scene: four coloured quadrants and a white bar
# that moves every picture period, 1280x720) once on the test Wayland desktop
# (tests/wayland/wayland.sh: headless sway, PipeWire, the desktop portal) and
# once on an Xvfb screen of the same size. Both use the PulseAudio server of
# PipeWire that the desktop runs, with its microphone, and the program's
# default setup (the region 0,0,640,480 at 25 pictures a second, the
# microphone). Each recording is started and stopped with `Quorvix --start`
# and `Quorvix --stop`, as a key bound in the desktop runs them.
#
# Printed side by side: the program's CPU time (all its threads) per recorded
# second, from the moment --start returned to the --stop; the CPU time the
# desktop spent for it in the same time (Wayland: sway, the portal's back end
# and PipeWire, which copy the screen and carry it; X11: the X server, which
# copies it into the shared memory); the pictures written against the picture
# periods of the recording; and how long --start took (on Wayland the portal
# is asked at the first start).
#   bench/wayland-bench.sh [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
[ "$seconds" -ge 3 ] || { echo "wayland-bench: SECONDS must be at least 3" >&2; exit 2; }

build="$top/build/wayland-bench"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVIX_TESTS=ON -DQUORVIX_BENCH=OFF \
  -DQUORVIX_SANITIZE=OFF -DQUORVIX_TSAN=OFF >/dev/null
nice cmake --build "$build" -j2 --target Quorvix wayland_scene wayland_input quorvix_portal_shim >/dev/null
bin="$build/bin"
rig_sh="$top/tests/wayland/wayland.sh"
target_file() { find "$build" -name "$1" -type f -perm -u+x -print -quit 2>/dev/null; }
scene=$(target_file wayland_scene)
input=$(target_file wayland_input)
shim=$(find "$build" -name 'libquorvix_portal_shim.so' -o -name 'quorvix_portal_shim.so' | head -n 1)
[ -x "$bin/Quorvix" ] && [ -n "$scene" ] && [ -n "$input" ] && [ -n "$shim" ] ||
  { echo "wayland-bench: the build did not give the program, the scene or the rig's pieces" >&2; exit 1; }

work=$(mktemp -d /tmp/quorvix-wayland-bench.XXXXXX)
chmod 755 "$work"
rig="$work/rig"
xvfb_pid=
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null
  done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  "$rig_sh" stop "$rig" >/dev/null 2>&1
  wait 2>/dev/null
  [ -n "${BENCH_KEEP:-}" ] && { echo "kept: $work"; return; }
  rm -rf "$work"
}
trap cleanup EXIT

hz=$(getconf CLK_TCK)
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The CPU ticks of every process whose command line matches one of the
# patterns.
ticks_of() {
  local sum=0 p
  for pattern in "$@"; do
    for p in $(pgrep -f "$pattern" || true); do
      sum=$((sum + $(ticks "$p")))
    done
  done
  echo "$sum"
}

# A copy of the program's folder, writable by the desktop's user.
program_folder() {
  local app=$1
  mkdir -p "$app" "$app/clips"
  cp "$bin/Quorvix" "$app/"
  for f in default.skin shutter.wav; do
    [ -f "$bin/$f" ] && cp "$bin/$f" "$app/"
  done
  printf 'video.folder = %s/clips/\n' "$app" >"$app/default.cfg"
  chmod -R a+rwX "$app"
}

# measure NAME RUN…: starts the program in its own folder with RUN before it,
# records SECONDS with --start and --stop, and leaves in $work/NAME.txt:
# cpu, desktop, pictures, periods, start_s.
measure() {
  local name=$1
  shift
  local app="$work/$name"
  program_folder "$app"
  "$@" "$app/Quorvix" >"$work/$name-out.txt" 2>&1 &
  pids+=($!)
  local pid=
  for _ in $(seq 300); do
    pid=$(pgrep -f "^$app/Quorvix\$" -n || true)
    [ -n "$pid" ] && break
    sleep 0.1
  done
  [ -n "$pid" ] || { echo "wayland-bench: the program did not start ($name)"; cat "$work/$name-out.txt"; exit 1; }
  # The instance answers once its window is up: a start before that says no
  # instance runs.
  local t0 t1 started=0
  t0=$(date +%s.%N)
  for _ in $(seq 300); do
    if "$@" "$app/Quorvix" --start >"$work/$name-start.txt" 2>&1; then
      started=1
      break
    fi
    sleep 0.1
    t0=$(date +%s.%N)
  done
  t1=$(date +%s.%N)
  [ "$started" = 1 ] || { echo "wayland-bench: --start failed ($name)"; cat "$work/$name-start.txt"; exit 1; }
  local c0 d0 c1 d1
  c0=$(ticks "$pid")
  d0=$(ticks_of "${desktop[@]}")
  sleep "$seconds"
  c1=$(ticks "$pid")
  d1=$(ticks_of "${desktop[@]}")
  "$@" "$app/Quorvix" --stop >"$work/$name-stop.txt" 2>&1 ||
    { echo "wayland-bench: --stop failed ($name)"; cat "$work/$name-stop.txt"; exit 1; }
  local line pictures dropped file periods
  line=$(grep -a "pictures written" "$app/quorvix.log.txt" | tail -n 1)
  pictures=$(echo "$line" | sed -n 's/.*: \([0-9]*\) pictures written, \([0-9]*\) dropped.*/\1/p')
  dropped=$(echo "$line" | sed -n 's/.*: \([0-9]*\) pictures written, \([0-9]*\) dropped.*/\2/p')
  file=$(ls "$app/clips/"*.avi | head -n 1)
  periods=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of default=nw=1:nk=1 "$file" |
    awk '{ printf "%d", $1 * 25 }')
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  awk -v c="$((c1 - c0))" -v d="$((d1 - d0))" -v hz="$hz" -v s="$seconds" -v p="${pictures:-0}" \
    -v dr="${dropped:-0}" -v n="${periods:-0}" -v a="$t0" -v b="$t1" \
    'BEGIN { printf "cpu=%.3f\ndesktop=%.3f\npictures=%d\ndropped=%d\nperiods=%d\nstart_s=%.2f\n",
             c / hz / s, d / hz / s, p, dr, n, b - a }' >"$work/$name.txt"
}

value() { sed -n "s/^$2=//p" "$work/$1.txt"; }

# The Wayland desktop, with the scene tiled over its output.
"$rig_sh" start "$rig" "$shim" "$input" >"$work/rig.txt" 2>&1 ||
  { echo "wayland-bench: the test Wayland desktop did not start"; cat "$work/rig.txt"; exit 1; }
rt=$(cat "$rig/runtime.path")
"$rig_sh" run "$rig" "$scene" >"$work/scene-wayland.txt" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q shown "$work/scene-wayland.txt" && break
  sleep 0.1
done
desktop=("^sway -c" "xdg-desktop-portal-wlr" "^pipewire$")
measure wayland "$rig_sh" run "$rig"

# The X server of the same size, the same scene as an X client, the same
# sound server.
display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1280x720x24 -nolisten tcp >"$work/xvfb.txt" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
xrt="$work/xruntime"
mkdir -m 700 "$xrt"
x11_env=(env -u WAYLAND_DISPLAY DISPLAY="$display" XDG_SESSION_TYPE=x11 XDG_RUNTIME_DIR="$xrt"
  HOME="$work/xhome" PULSE_SERVER="unix:$rt/pulse/native" QT_QPA_PLATFORM=xcb)
mkdir -p "$work/xhome"
"${x11_env[@]}" "$scene" >"$work/scene-x11.txt" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q shown "$work/scene-x11.txt" && break
  sleep 0.1
done
desktop=("^Xvfb $display")
measure x11 "${x11_env[@]}"

row() { printf '%-42s %12s %12s\n' "$1" "$2" "$3"; }
echo "Wayland (portal + PipeWire) beside X11 (MIT-SHM), $seconds s of the same moving scene, 640x480 at 25/s:"
row "" "Wayland" "X11"
row "program CPU s per recorded second" "$(value wayland cpu)" "$(value x11 cpu)"
row "desktop CPU s per recorded second" "$(value wayland desktop)" "$(value x11 desktop)"
row "pictures written / picture periods" "$(value wayland pictures)/$(value wayland periods)" \
  "$(value x11 pictures)/$(value x11 periods)"
row "pictures dropped for the encoder" "$(value wayland dropped)" "$(value x11 dropped)"
row "--start took (s)" "$(value wayland start_s)" "$(value x11 start_s)"
echo "(Desktop: sway, the portal's back end and PipeWire on Wayland; the X server on X11.)"
