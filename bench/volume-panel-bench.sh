#!/usr/bin/env bash
# Volume panel benchmark: builds an optimised volume-panel-bench (no
# sanitizers), starts its own Xvfb and PulseAudio (a "speakers" sink whose
# monitor is the stereo mix, and a microphone "mic" on the clock of a second
# sink "micfeed"), plays a tone into both so the bars move, and prints the
# panel's CPU share beside two parec processes reading the same sources at
# the same time (three rounds of 10 s unless told otherwise).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/volume-panel-bench"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVIX_BENCH=ON -DQUORVIX_TESTS=OFF \
  -DQUORVIX_SANITIZE=OFF >/dev/null
nice cmake --build "$build" -j2 --target volume-panel-bench >/dev/null
bench="$build/bin/volume-panel-bench"

state=$(mktemp -d)
xvfb_pid=
pulse_pid=
players=()
cleanup() {
  for p in "${players[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  # The daemon refuses "pactl exit" (it runs with --disallow-exit).
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null
  rm -rf "$state"
}
pulse_env() {
  export XDG_RUNTIME_DIR="$state/runtime" HOME="$state/home" PULSE_SERVER="unix:$state/runtime/pulse/native"
}
trap cleanup EXIT
mkdir -p "$state/runtime" "$state/home"
chmod 700 "$state/runtime"

fifo="$state/displayfd"; mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fifo" 2>/dev/null &
xvfb_pid=$!
read -r -t 20 num <"$fifo"
export DISPLAY=":$num" QT_QPA_PLATFORM=xcb
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

pulse_env
pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --log-target=file:"$state/pulse.log" \
  --load="module-native-protocol-unix" --load="module-null-sink sink_name=speakers" >/dev/null 2>&1
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pulse_pid=$(cat "$XDG_RUNTIME_DIR/pulse/pid")
pactl load-module module-null-sink sink_name=micfeed >/dev/null
pactl load-module module-remap-source master=micfeed.monitor source_name=mic >/dev/null
pactl set-default-source mic
pactl set-default-sink speakers

# A tone swelling and fading into both sinks for the whole run, so that the
# bars keep moving.
sox -q -n -r 44100 -c 2 -b 16 "$state/tone.wav" synth 60 sine 440 vol 0.5 tremolo 1.5 90
paplay -d speakers "$state/tone.wav" & players+=($!)
paplay -d micfeed "$state/tone.wav" & players+=($!)

echo "== Xvfb :$num, PulseAudio in $state"
"$bench" --mic mic --stereo speakers.monitor "$@"
