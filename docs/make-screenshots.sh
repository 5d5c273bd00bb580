#!/usr/bin/env bash
# Takes the pictures of the README (docs/screenshots/*.png) from the real
# program: builds Quorvix in Release (build/release, as scripts/run does),
# starts its own X server (Xvfb, 1366x768x24) with openbox for the window
# frames, its own PulseAudio (a "speakers" sink whose monitor is the stereo
# mix, and a microphone "mic" on the clock of a second sink "micfeed") with a
# tone into both so the level bars show, runs a copy of the program folder and
# drives it with xdotool. Needs the packages of scripts/install-deps.
#   docs/make-screenshots.sh [OUTPUT_FOLDER]   (default: docs/screenshots)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$top/docs/screenshots}" && cd "${1:-$top/docs/screenshots}" && pwd)
build="$top/build/release"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
nice cmake --build "$build" -j2 --target Quorvix >/dev/null

state=$(mktemp -d /tmp/quorvix.XXXXXX)
pids=()
cleanup() {
  # Newest first: the program before the servers it talks to.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  # The daemon refuses "pactl exit" (--disallow-exit): its pid file stops it.
  (pulse_env; pulseaudio --kill >/dev/null 2>&1 || true)
  rm -rf "$state"
}
pulse_env() {
  export XDG_RUNTIME_DIR="$state/runtime" HOME="$state/home" PULSE_SERVER="unix:$state/runtime/pulse/native"
}
trap cleanup EXIT
mkdir -p "$state/runtime" "$state/home"
chmod 700 "$state/runtime"
# Window titles are found by their Chinese text.
unset LC_ALL
export LANG=C.UTF-8

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$(($1 * 10)); shift
  for ((n = 0; n < limit; n++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "timed out waiting for: $*" >&2
  return 1
}
# The visible window whose title holds $1.
window() {
  local id
  for _ in $(seq 300); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  echo "no window \"$1\" came up" >&2
  return 1
}
# Saves window $1 with its frame as $out/$2.
shoot() {
  sleep 0.5 # the last repaint
  import -silent -window "$1" -frame "$state/shot.png"
  save "$state/shot.png" "$2"
}
# Saves the whole screen as $out/$1, scaled to $2 pixels wide.
shoot_screen() {
  import -silent -window root "$state/shot.png"
  save "$state/shot.png" "$1" -resize "$2x"
}
save() {
  local from=$1 name=$2; shift 2
  convert "$from" "$@" -strip -define png:compression-level=9 "$out/$name"
  echo "$out/$name: $(identify -format '%wx%h' "$out/$name"), $(($(stat -c %s "$out/$name") / 1024)) KB"
}

# The X server and the window manager.
fifo="$state/displayfd"; mkfifo "$fifo"
# -noreset: the server would otherwise reset when its last client leaves (the
# probe below), and a client connecting meanwhile would be turned away.
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp -noreset 3>"$fifo" 2>"$state/xvfb.log" &
pids+=($!)
read -r -t 20 num <"$fifo"
export DISPLAY=":$num" QT_QPA_PLATFORM=xcb
wait_for 10 xdpyinfo
openbox --sm-disable >"$state/openbox.log" 2>&1 &
pids+=($!)
wait_for 30 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
# A calm desktop behind the windows, so that the region picker has something to show.
convert -size 1366x768 gradient:'#3d5a80-#98c1d9' "$state/desktop.png"
display -window root "$state/desktop.png" || true # sets the background, then fails to stay

# The sound server, and a tone into the speakers and the microphone.
pulse_env
pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --log-target=file:"$state/pulse.log" \
  --load="module-native-protocol-unix" --load="module-null-sink sink_name=speakers" >/dev/null 2>&1
wait_for 10 pactl info
pactl load-module module-null-sink sink_name=micfeed >/dev/null
pactl load-module module-remap-source master=micfeed.monitor source_name=mic >/dev/null
pactl set-default-source mic
pactl set-default-sink speakers
sox -q -n -r 44100 -c 2 -b 16 "$state/loud.wav" synth 120 sine 440 vol 0.5
sox -q -n -r 44100 -c 2 -b 16 "$state/soft.wav" synth 120 sine 330 vol 0.35
paplay -d speakers "$state/loud.wav" & pids+=($!)
paplay -d micfeed "$state/soft.wav" & pids+=($!)

# A copy of the program folder: it keeps its settings, log and recordings beside itself.
app="$state/Quorvix"
cp -r "$build/bin" "$app"
"$app/Quorvix" >"$state/quorvix.out" 2>&1 &
pids+=($!)

mode=$(window "选择工作模式")
xdotool mousemove 0 0
shoot "$mode" mode.png

# The screen recorder, idle, with both sound sources checked: the bars show
# the tones. Checking the second one brings up a reminder about echoes.
xdotool mousemove --window "$mode" 188 120 click 1
recorder=$(window "录制桌面")
xdotool mousemove --window "$recorder" 363 238 click 1
reminder=$(window "提示")
xdotool windowfocus --sync "$reminder" key Return
wait_for 10 sh -c "! xdotool search --onlyvisible --name 提示"
xdotool mousemove 0 0
sleep 2
shoot "$recorder" screen-recorder.png

# The settings dialog, from the menu of the settings and help button.
xdotool mousemove --window "$recorder" 467 24 click 1
sleep 1
xdotool key Down Down Return
settings=$(window "系统设置")
shoot "$settings" settings.png
xdotool windowfocus --sync "$settings" key Escape
wait_for 10 sh -c "! xdotool search --onlyvisible --name 系统设置"

# The region picker (free region is the default), caught in the middle of a drag.
xdotool mousemove --window "$recorder" 179 198 click 1
sleep 2
xdotool mousemove 380 200 mousedown 1
sleep 0.3
xdotool mousemove 700 400
sleep 0.3
xdotool mousemove 1000 560
sleep 1
shoot_screen region-picker.png 960
xdotool mouseup 1
recorder=$(window "录制桌面")
xdotool mousemove 0 0
# The outline of the picked region on the desktop, with the recorder window.
sleep 1
xdotool mousemove --window "$recorder" 70 230 click 1
xdotool mousemove 0 0
sleep 1
shoot_screen region-outline.png 960

# Recording: the timer runs.
xdotool key F3
sleep 4.5
shoot "$recorder" screen-recording.png
xdotool key F4
sleep 1
xdotool windowfocus --sync "$recorder" key Escape
wait_for 20 sh -c "! xdotool search --onlyvisible --name 录制桌面"
echo "recorded: $(ls "$app/video/")"
