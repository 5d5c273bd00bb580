#!/usr/bin/env bash
# Soak: the whole program recording for MINUTES (10 by default) as a user
# records, beside the ffmpeg command line doing the same work.
#
# On its own X server (Xvfb 1366x768x24) and its own PulseAudio ("speakers"
# whose monitor is the stereo mix, and a microphone "mic" hearing what is
# played into "micfeed"), ffmpeg shows a moving test picture over the whole
# screen (SDL output), and the sync source (bench/sync_source) lies above it:
# a box that flashes white at every whole second of the monotonic clock, a
# millisecond time code under it, and tone bursts that play at the same
# moments into the microphone (1 kHz) and, half a second later, into the
# speakers that the stereo mix hears (2 kHz), each placed by the sink's own
# timing reports.
# The source logs the moments; every picture of a recording shows which
# moment it holds; so the offset of the sound from the picture is measured
# against the truth (0) to about a millisecond, not against the distance
# between two players that keep time each on their own (a null sink at
# 44100 Hz runs fast against the monotonic clock, and ffplay lets its picture
# wander by tens of ms). The sinks run at 50000 Hz, where a frame is exactly
# 20 us and their clocks keep to the monotonic one. The Release program is
# started from a copy of its folder (settings, log and recordings stay in a
# temporary folder), the screen recorder is chosen, the stereo mix is switched
# on beside the microphone, and F3 and F4 start and stop the recording of the
# default region (0,0,640,480).
#
# During the recording the program's resident memory is sampled every few
# seconds and its CPU time (all threads) is taken at the start and the end.
# Then ffmpeg records the same screen and microphone with the recorder's
# frame rate, size, MPEG-4 bit rate and GOP and MP3 rate (for at most 2 min;
# its CPU time is given per recorded second), and both files are measured
# (bench/sync_offset.py): pictures written against the time recorded, stream
# lengths, and the offset of the sound from the picture over the first and
# the last 30 s.
#
# Fails (exit 1, saying why) when either sound lies more than 20 ms from the
# picture at the start or drifts from it by more than 10 ms from start to
# end, when fewer than 99 % of the expected pictures were written, or when the
# resident memory grows by more than 10 % from minute 1 to the end.
#   bench/soak.sh [MINUTES]
# Settings for taking the rig apart (all optional):
#   SOAK_KEEP=1                keep the work folder
#   SOAK_SINK_RATE=44100       the null sinks' rate (50000)
#   SOAK_BEEPS=micfeed         where the bursts go, each sink with its shift
#                              from the whole seconds in ms ("micfeed speakers@500")
#   SOAK_STEREO=off            leave the stereo mix off (the microphone alone;
#                              with SOAK_BEEPS=micfeed)
#   SOAK_REF_SECONDS=20        a shorter ffmpeg reference
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-10}
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
[ "$seconds" -ge 20 ] || { echo "soak: MINUTES must give at least 20 s" >&2; exit 2; }
ref_seconds=$((seconds < 120 ? seconds : 120))
ref_seconds=${SOAK_REF_SECONDS:-$ref_seconds}
# The early memory mark: minute 1, or the middle of a shorter run.
mark=$((seconds >= 120 ? 60 : seconds / 2))

build="$top/build/soak"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVIX_BENCH=ON -DQUORVIX_TESTS=OFF \
  -DQUORVIX_SANITIZE=OFF >/dev/null
nice cmake --build "$build" -j2 --target Quorvix sync_source >/dev/null
bin="$build/bin"

# The encoder's settings, as the program has them.
constant() { { cat "$top/codec/AvWriter.cpp" "$top/codec/MediaFormat.h" 2>/dev/null || true; } |
  sed -n "s/.*constexpr int $1 = \([0-9]*\);.*/\1/p" | head -n 1; }
video_bitrate=$(constant kVideoBitRate)
gop=$(constant kGopSize)
audio_bitrate=$(constant kAudioBitRate)
audio_rate=$(constant kAudioSampleRate)
[ -n "$audio_rate" ] || audio_rate=$(constant kAudioRate)

work=$(mktemp -d /tmp/quorvix-soak.XXXXXX)
xvfb_pid=
pulse_pid=
play_pid=
source_pid=
prog_pid=
sampler_pid=
ref_pid=
cleanup() {
  set +e
  [ -f "$work/ffmpeg.pid" ] && kill "$(cat "$work/ffmpeg.pid")" 2>/dev/null
  for p in $sampler_pid $ref_pid $prog_pid $play_pid $source_pid; do
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null
  done
  if [ -n "$prog_pid" ] && kill -0 "$prog_pid" 2>/dev/null; then kill -KILL "$prog_pid" 2>/dev/null; fi
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  if [ "${SOAK_KEEP:-0}" = 1 ]; then echo "soak: work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

fail() { echo "soak: $*" >&2; exit 1; }
alive() { [ -e "/proc/$1" ] && ! awk '{ exit $3 != "Z" }' "/proc/$1/stat" 2>/dev/null; }
gone() { ! alive "$1"; }
wait_for() { # SECONDS CMD...: true once CMD succeeds
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# X server.
fifo="$work/displayfd"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$fifo" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 20 num <"$fifo" || fail "Xvfb did not start"
export DISPLAY=":$num" QT_QPA_PLATFORM=xcb
wait_for 10 xdpyinfo >/dev/null 2>&1 || fail "Xvfb does not answer"
# The X tools read window titles in the locale's encoding.
unset LC_ALL
export LANG=C.UTF-8

# Sound server, as the tests have it.
mkdir -p "$work/runtime" "$work/home"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home" PULSE_SERVER="unix:$work/runtime/pulse/native"
sink_rate=${SOAK_SINK_RATE:-50000}
pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --log-target=file:"$work/pulse.log" \
  --load="module-native-protocol-unix" --load="module-null-sink sink_name=speakers rate=$sink_rate" >/dev/null 2>&1
wait_for 10 pactl info >/dev/null 2>&1 || fail "pulseaudio did not start"
pulse_pid=$(cat "$work/runtime/pulse/pid")
pactl load-module module-null-sink sink_name=micfeed rate="$sink_rate" sink_properties=device.description=MicFeed >/dev/null
pactl load-module module-remap-source master=micfeed.monitor source_name=mic >/dev/null
pactl set-default-source mic
pactl set-default-sink speakers

# The program, from a copy of its folder.
app="$work/app"
clips="$work/clips/"
mkdir -p "$app"
cp "$bin/Quorvix" "$app/"
for f in default.skin shutter.wav; do [ -f "$bin/$f" ] && cp "$bin/$f" "$app/"; done
echo "video.folder = $clips" >"$app/default.cfg"
log="$app/quorvix.log.txt"
(cd "$app" && exec ./Quorvix) >"$work/program.txt" 2>&1 &
prog_pid=$!

find_window() { # TITLE [SECONDS]: the first visible window with TITLE
  local id= end=$((SECONDS + ${2:-30}))
  while [ -z "$id" ] && [ "$SECONDS" -lt "$end" ]; do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) || true
    [ -n "$id" ] || sleep 0.2
  done
  echo "$id"
}
mode=$(find_window "选择工作模式")
[ -n "$mode" ] || fail "the mode window did not come up: $(cat "$work/program.txt")"
xdotool mousemove --window "$mode" 188 120 click 1
recorder=$(find_window "录制桌面")
[ -n "$recorder" ] || fail "the screen recorder did not come up"
# The stereo mix beside the microphone (ticked by default): its check box
# lies at the bottom left of the sound group; with both on, the program
# warns about echo, which also tells that both are ticked.
stereo=off
if [ "${SOAK_STEREO:-on}" != off ] && pactl list short sources | grep -q '^[0-9]*\sspeakers\.monitor\s'; then
  xdotool mousemove --window "$recorder" 362 238 click 1
  box=$(find_window "提示" 10)
  [ -n "$box" ] || fail "ticking the stereo mix brought no notice; is the sound group elsewhere?"
  xdotool windowfocus --sync "$box" key Return
  stereo=on
fi

# A moving picture over the whole screen, so that the encoder has as much
# work as with a real screen, and the sync source above it.
ffmpeg -hide_banner -loglevel error -re -f lavfi -i "testsrc2=size=1366x768:rate=25,format=yuv420p" \
  -f sdl -window_x 0 -window_y 0 -window_borderless 1 soakclip </dev/null >"$work/clip.txt" 2>&1 &
play_pid=$!
[ -n "$(find_window soakclip 20)" ] || fail "ffmpeg did not show the clip: $(cat "$work/clip.txt")"
read -r -a beeps <<<"${SOAK_BEEPS:-micfeed speakers@500}"
sinks=()
for b in "${beeps[@]}"; do sinks+=(--sink "$b"); done
synclog="$work/sync.log"
"$bin/sync_source" --at 64,64 "${sinks[@]}" --log "$synclog" </dev/null >"$work/source.txt" 2>&1 &
source_pid=$!
wait_for 20 grep -qs "^beep " "$synclog" ||
  fail "the sync source played nothing: $(cat "$work/source.txt" "$synclog" 2>/dev/null | tail -n 5)"
sleep 2

now() { date +%s.%N; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

echo "== soak: ${minutes} min (${seconds} s), DISPLAY=$DISPLAY, stereo mix $stereo, work folder $work"
xdotool key F3
wait_for 20 compgen -G "$clips*.avi" >/dev/null || fail "F3 started no recording: $(tail -n 5 "$log")"
t0=$(now)
cpu0=$(cpu_ticks "$prog_pid")
file=$(compgen -G "$clips*.avi" | head -n 1)
(
  while alive "$prog_pid"; do
    echo "$(now) $(rss_kb "$prog_pid")"
    sleep 5
  done
) >"$work/rss.txt" &
sampler_pid=$!

end=$(awk -v t="$t0" -v s="$seconds" 'BEGIN { printf "%.3f", t + s }')
while awk -v t="$(now)" -v e="$end" 'BEGIN { exit !(t < e) }'; do
  alive "$prog_pid" || fail "the program ended during the recording: $(tail -n 5 "$log")"
  left=$(awk -v t="$(now)" -v e="$end" 'BEGIN { l = e - t; printf "%.3f", (l > 10 ? 10 : (l > 0 ? l : 0)) }')
  sleep "$left"
done
cpu1=$(cpu_ticks "$prog_pid")
xdotool key F4
t1=$(now)
kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null || true
sampler_pid=
wait_for 60 grep -q "screen recording stopped" "$log" || fail "F4 did not stop the recording"
cpu_rest=$(cpu_ticks "$prog_pid")
wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')

# The program closes with Escape on its window.
xdotool windowfocus --sync "$recorder" key Escape 2>/dev/null || true
if wait_for 30 gone "$prog_pid"; then
  wait "$prog_pid" 2>/dev/null || true
else
  echo "soak: the program did not close with Escape; stopped" >&2
fi
prog_pid=

# What the file says: frame rate and picture size.
fps=$(ffprobe -v error -select_streams v:0 -show_entries stream=avg_frame_rate -of csv=p=0 "$file" |
  awk -F/ '{ printf "%d", ($2 > 0 ? $1 / $2 : $1) + 0.5 }')
size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$file")
[ "$fps" -gt 0 ] && [ -n "$size" ] || fail "the recording has no readable picture: $file"

echo "== reference: ffmpeg, ${ref_seconds} s"
ref="$work/ffmpeg.avi"
ref_cmd=(ffmpeg -hide_banner -loglevel error -y
  -thread_queue_size 1024 -f x11grab -framerate "$fps" -video_size "$size" -i "$DISPLAY+0,0"
  -thread_queue_size 1024 -f pulse -i mic -t "$ref_seconds"
  -c:v mpeg4 -b:v "$video_bitrate" -g "$gop" -bf 0
  -c:a libmp3lame -b:a "$audio_bitrate" -ar "$audio_rate" -ac 2 "$ref")
echo "${ref_cmd[*]}"
# Its CPU time is what the subshell's child used, read once it was waited for.
(
  "${ref_cmd[@]}" </dev/null >"$work/ffmpeg.txt" 2>&1 &
  echo $! >"$work/ffmpeg.pid"
  rc=0
  wait $! || rc=$?
  awk '{ print $16 + $17 }' "/proc/$BASHPID/stat" >"$work/ffmpeg.cpu"
  exit $rc
) &
ref_pid=$!
wait_for 10 test -s "$work/ffmpeg.pid" || true
ffmpeg_pid=$(cat "$work/ffmpeg.pid" 2>/dev/null || true)
ref0=$(now)
(
  while [ -n "$ffmpeg_pid" ] && alive "$ffmpeg_pid"; do
    echo "$(now) $(rss_kb "$ffmpeg_pid")"
    sleep 5
  done
) >"$work/ffmpeg-rss.txt" 2>/dev/null &
sampler_pid=$!
wait "$ref_pid" || fail "ffmpeg failed: $(cat "$work/ffmpeg.txt")"
rm -f "$work/ffmpeg.pid"
kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null || true
sampler_pid=
ref_cpu=$(cat "$work/ffmpeg.cpu")
ref_pid=
for p in $play_pid $source_pid; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null || true; done
play_pid= source_pid=

echo "== measuring both files"
python3 "$top/bench/sync_offset.py" "$file" --log "$synclog" --csv "$work/q.csv" >"$work/q.txt"
python3 "$top/bench/sync_offset.py" "$ref" --log "$synclog" --csv "$work/f.csv" >"$work/f.txt"
get() { sed -n "s/^$2=//p" "$1"; }
# The keys of the sinks' figures.
keys=()
for b in "${beeps[@]}"; do k=${b%@*}; keys+=("${k//[-.]/_}"); done

# Memory: the sample nearest the early mark, the last one, the largest, and
# how fast it grew after the mark (MB a minute).
rss_figures() { # FILE T0 MARK
  awk -v t0="$2" -v mark="$3" '
    $2 == "" { next }
    { e = $1 - t0; d = e - mark; if (d < 0) d = -d
      if (n == 0 || d < best) { best = d; at = $2; at_t = e }
      if ($2 > max) max = $2; last = $2; last_t = e; n++ }
    END { rate = last_t > at_t ? (last - at) / 1024 / ((last_t - at_t) / 60) : 0
          printf "%d %d %d %d %.3f\n", at, last, max, n, rate }' "$1"
}
read -r rss_mark rss_end rss_max samples rss_rate < <(rss_figures "$work/rss.txt" "$t0" "$mark")
ref_mark=$((ref_seconds >= 120 ? 60 : ref_seconds / 2))
read -r f_rss_mark f_rss_end f_rss_max f_samples f_rss_rate < <(rss_figures "$work/ffmpeg-rss.txt" "$ref0" "$ref_mark")

q_cpu=$(awk -v a="$cpu0" -v b="$cpu1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')
f_cpu=$(awk -v a="$ref_cpu" -v hz="$hz" 'BEGIN { printf "%.2f", a / hz }')
f_audio=$(get "$work/f.txt" audio_duration)
q_per=$(awk -v c="$q_cpu" -v s="$wall" 'BEGIN { printf "%.3f", c / s }')
f_per=$(awk -v c="$f_cpu" -v s="$ref_seconds" 'BEGIN { printf "%.3f", c / s }')
expected=$(awk -v s="$wall" -v f="$fps" 'BEGIN { printf "%d", s * f + 0.5 }')
f_expected=$((ref_seconds * fps))
written=$(get "$work/q.txt" frames_written)
taken=$(grep -c "capture a video frame" "$log" || true)
repeats=$(grep -c "drop a video frame" "$log" || true)
queue_drops=$(sed -n 's/.*pictures written, \([0-9]*\) dropped while two waited.*/\1/p' "$log" | tail -n 1)
mb() { awk -v k="$1" 'BEGIN { printf "%.1f MB", k / 1024 }'; }

row() { printf '%-40s %22s %22s\n' "$@"; }
echo
echo "Soak of ${minutes} min: ${wall} s recorded by Quorvix (${size} at ${fps} fps, microphone + stereo mix $stereo),"
echo "reference ffmpeg for ${ref_seconds} s; sinks at ${sink_rate} Hz; bursts into: ${beeps[*]}."
echo "Offsets are sound minus picture against the sync source's true moments (0 when right), the mean of the"
echo "bursts within 5 ms of their median over the first and the last $(get "$work/q.txt" "${keys[0]}_window_s") s of the bursts."
printf '\n%-40s %22s %22s\n' "" "Quorvix" "ffmpeg"
row "recorded seconds" "$wall" "$ref_seconds"
row "frames written / expected" "$written / $expected" "$(get "$work/f.txt" frames_written) / $f_expected"
row "frame slots in the file" "$(get "$work/q.txt" frame_slots)" "$(get "$work/f.txt" frame_slots)"
row "video / audio stream seconds" \
  "$(get "$work/q.txt" video_duration) / $(get "$work/q.txt" audio_duration)" \
  "$(get "$work/f.txt" video_duration) / $f_audio"
row "pictures taken / dropped: queue, repeat" "$taken / ${queue_drops:-?}, $repeats" "-"
row "RSS at minute 1 / at the end" "$(mb "$rss_mark") / $(mb "$rss_end")" "$(mb "$f_rss_mark") / $(mb "$f_rss_end")"
row "RSS max (samples 5 s apart)" "$(mb "$rss_max") ($samples)" "$(mb "$f_rss_max") ($f_samples)"
row "RSS growth after minute 1, MB/min" "$rss_rate" "$f_rss_rate"
for k in "${keys[@]}"; do
  row "offset start / end, $k (ms)" \
    "$(get "$work/q.txt" "${k}_offset_start_ms") / $(get "$work/q.txt" "${k}_offset_end_ms")" \
    "$(get "$work/f.txt" "${k}_offset_start_ms") / $(get "$work/f.txt" "${k}_offset_end_ms")"
  row "drift end - start, $k (ms)" "$(get "$work/q.txt" "${k}_drift_ms")" "$(get "$work/f.txt" "${k}_drift_ms")"
  row "offset min / max, $k (ms)" \
    "$(get "$work/q.txt" "${k}_offset_min_ms") / $(get "$work/q.txt" "${k}_offset_max_ms")" \
    "$(get "$work/f.txt" "${k}_offset_min_ms") / $(get "$work/f.txt" "${k}_offset_max_ms")"
  row "bursts found / matched start, end, $k" \
    "$(get "$work/q.txt" "${k}_beeps") / $(get "$work/q.txt" "${k}_offset_start_matched"), $(get "$work/q.txt" "${k}_offset_end_matched")" \
    "$(get "$work/f.txt" "${k}_beeps") / $(get "$work/f.txt" "${k}_offset_start_matched"), $(get "$work/f.txt" "${k}_offset_end_matched")"
  row "sound time line vs monotonic, $k (ppm)" "$(get "$work/q.txt" "${k}_sound_line_ppm")" "$(get "$work/f.txt" "${k}_sound_line_ppm")"
done
row "picture time line vs monotonic (ppm)" "$(get "$work/q.txt" picture_line_ppm)" "$(get "$work/f.txt" picture_line_ppm)"
row "pictures unreadable / flash off code" \
  "$(get "$work/q.txt" pictures_unreadable) / $(get "$work/q.txt" pictures_flash_off_the_code)" \
  "$(get "$work/f.txt" pictures_unreadable) / $(get "$work/f.txt" pictures_flash_off_the_code)"
row "CPU seconds" "$q_cpu" "$f_cpu"
row "CPU s per recorded second" "$q_per" "$f_per"
awk -v a="$q_per" -v b="$f_per" 'BEGIN { printf "CPU ratio Quorvix/ffmpeg per recorded second: %.2f\n", (b > 0 ? a / b : 0) }'
echo "(Quorvix's CPU is the whole program, level bars and window included; ffmpeg's is the command line above.)"
clocks=
for k in "${keys[@]}"; do clocks="$clocks $k $(get "$work/q.txt" "${k}_sink_clock_ppm") ppm,"; done
echo "(The sync source: bursts played vs planned at most $(get "$work/q.txt" source_played_vs_planned_max_ms) ms," \
  "$(get "$work/q.txt" source_late) late, $(get "$work/q.txt" source_skipped) skipped," \
  "$(get "$work/q.txt" source_underruns) underruns; sink clocks vs monotonic:${clocks%,}.)"
echo "(The early memory mark is minute 1, or half the run when shorter than 2 min.)"
echo "(Stopping took $(awk -v a="$cpu1" -v b="$cpu_rest" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }') s of CPU more.)"

failed=()
for k in "${keys[@]}"; do
  q_start=$(get "$work/q.txt" "${k}_offset_start_ms")
  q_drift=$(get "$work/q.txt" "${k}_drift_ms")
  awk -v o="$q_start" 'BEGIN { exit !(o == "" || o > 20 || o < -20) }' &&
    failed+=("the sound of $k lies ${q_start:-n/a} ms from the picture at the start (limit 20 ms)")
  awk -v d="$q_drift" 'BEGIN { exit !(d == "" || d > 10 || d < -10) }' &&
    failed+=("the sound of $k drifts from the picture by ${q_drift:-n/a} ms (limit 10 ms)")
done
awk -v w="$written" -v e="$expected" 'BEGIN { exit !(w < 0.99 * e) }' &&
  failed+=("$written pictures written of $expected expected (under 99 %)")
awk -v a="$rss_mark" -v b="$rss_end" 'BEGIN { exit !(b > 1.10 * a) }' &&
  failed+=("resident memory grew from $(mb "$rss_mark") to $(mb "$rss_end") (over 10 %)")
if [ ${#failed[@]} -gt 0 ]; then
  for f in "${failed[@]}"; do echo "FAILED: $f"; done
  exit 1
fi
echo "PASSED: offset at the start within 20 ms, drift within 10 ms, at least 99 % of the pictures, memory flat within 10 %"
