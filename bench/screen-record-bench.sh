#!/usr/bin/env bash
# Screen recording benchmark: on an Xvfb screen of 1366x768 showing a moving
# test picture, records 10 s through the engine (screen-record-bench --tone)
# and then with the ffmpeg command line doing the same work (x11grab 25 fps,
# bicubic scaling to 1280x720, MPEG-4 2 Mb/s, GOP 25, no B-frames, MP3
# 64 kb/s from a tone source), one after the other, and prints both CPU
# times, their ratio and the frame counts of both files.
# SIZE chooses another output size: one of another shape (a 4:3 size such
# as 1024x768) keeps the screen's shape between black bars, in the engine as
# in the reference (ffmpeg's scale to fit and pad).
#   bench/screen-record-bench.sh [SECONDS] [SIZE]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
size=${2:-1280x720}
out_w=${size%x*}
out_h=${size#*x}
# The screen's 16:9 at 1280x720 is scaled as it is; another size gets the
# screen's shape between black bars, as the engine makes it.
filter="scale=$out_w:$out_h:flags=bicubic"
[ "$size" = 1280x720 ] ||
  filter="$filter:force_original_aspect_ratio=decrease:force_divisible_by=2,pad=$out_w:$out_h:-1:-1"
build="$top/build/record-bench"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVIX_BENCH=ON -DQUORVIX_TESTS=OFF \
  -DQUORVIX_SANITIZE=OFF >/dev/null
cmake --build "$build" -j2 --target screen-record-bench >/dev/null
bench="$build/bin/screen-record-bench"

work=$(mktemp -d /tmp/screen-record-bench.XXXXXX)
xvfb_pid=
play_pid=
cleanup() {
  set +e
  [ -n "$play_pid" ] && kill "$play_pid" 2>/dev/null && wait "$play_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fifo="$work/displayfd"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 20 num <"$fifo"
export DISPLAY=":$num"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
SDL_AUDIODRIVER=dummy ffplay -hide_banner -loglevel error -f lavfi -i testsrc2=size=1366x768:rate=25 \
  -noborder -left 0 -top 0 -an >/dev/null 2>&1 &
play_pid=$!
sleep 2

frames() { # video frames that carry a picture
  ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$1" | awk '$1 > 0' | wc -l
}
distinct() { # different pictures among them
  ffmpeg -v error -i "$1" -map 0:v:0 -f framemd5 - | grep -v '^#' | awk -F, '{print $6}' | sort -u | wc -l
}
streams() {
  ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels -of csv=p=0 "$1" | paste -sd' '
}
cpu_of() { # OUT CMD...: runs CMD with its output in OUT; prints the CPU seconds it used
  local out=$1 me=$BASHPID t0 t1
  shift
  t0=$(awk '{print $16 + $17}' "/proc/$me/stat")
  "$@" >"$out"
  t1=$(awk '{print $16 + $17}' "/proc/$me/stat")
  awk -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (b - a) / hz }'
}

echo "== engine: screen-record-bench --tone, ${seconds} s, DISPLAY=$DISPLAY"
engine_out="$work/engine.txt"
engine_cpu=$(cpu_of "$engine_out" "$bench" --seconds "$seconds" --output-size "$size" --tone "$work/engine.avi")
cat "$engine_out"

echo "== reference: ffmpeg, ${seconds} s"
ffmpeg_cpu=$(cpu_of /dev/null ffmpeg -hide_banner -loglevel error -y \
  -f x11grab -draw_mouse 0 -framerate 25 -video_size 1366x768 -i "$DISPLAY+0,0" \
  -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t "$seconds" \
  -vf "$filter" \
  -c:v mpeg4 -b:v 2M -g 25 -bf 0 \
  -c:a libmp3lame -b:a 64k -ar 44100 -ac 2 "$work/ffmpeg.avi" </dev/null)

expected=$(awk -v s="$seconds" 'BEGIN { printf "%d", s * 25 }')
printf '\n%-10s %12s %10s %9s  %s\n' "" "cpu_seconds" "frames" "distinct" "streams"
printf '%-10s %12s %10s %9s  %s\n' engine "$engine_cpu" "$(frames "$work/engine.avi")/$expected" \
  "$(distinct "$work/engine.avi")" "$(streams "$work/engine.avi")"
printf '%-10s %12s %10s %9s  %s\n' ffmpeg "$ffmpeg_cpu" "$(frames "$work/ffmpeg.avi")/$expected" \
  "$(distinct "$work/ffmpeg.avi")" "$(streams "$work/ffmpeg.avi")"
awk -v a="$engine_cpu" -v b="$ffmpeg_cpu" 'BEGIN { printf "cpu ratio engine/ffmpeg: %.2f\n", (b > 0 ? a / b : 0) }'
