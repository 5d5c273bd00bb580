#!/usr/bin/env bash
# The test servers: a real X server (Xvfb, 1366x768x24) and a real PulseAudio
# daemon, kept in one state folder. The daemon plays into the null sink
# "speakers" (the default sink; its monitor is the stereo mix) and records from
# "mic" (the default source), a source on the clock of a second null sink
# "micfeed": what is played into "micfeed" is what the microphone hears.
#   servers.sh start DIR     start both, remember them in DIR
#   servers.sh stop DIR      stop both
#   servers.sh run DIR CMD…  run CMD with DISPLAY and the sound server of DIR
set -u
cmd=${1:?usage: servers.sh start|stop|run DIR [CMD...]}
dir=${2:?usage: servers.sh start|stop|run DIR [CMD...]}
shift 2

pulse_env() {
  export XDG_RUNTIME_DIR="$dir/runtime"
  export HOME="$dir/home"
  export PULSE_SERVER="unix:$dir/runtime/pulse/native"
}

case "$cmd" in
start)
  "$0" stop "$dir" >/dev/null 2>&1
  mkdir -p "$dir/runtime" "$dir/home"
  chmod 700 "$dir/runtime"
  # The server picks a free display number itself and writes it to the pipe
  # once it listens, so two runs starting at once never take the same one.
  rm -f "$dir/display"
  # -noreset: between tests the program is often the server's only client,
  # and it connects once to read the screen's size before the toolkit
  # connects; the server resets when its last client leaves and drops a
  # connection made during the reset ("could not connect to display").
  exec 3> >(head -n 1 >"$dir/display.tmp")
  Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp -noreset >"$dir/xvfb.log" 2>&1 &
  echo $! >"$dir/xvfb.pid"
  exec 3>&-
  for _ in $(seq 100); do
    [ -s "$dir/display.tmp" ] && break
    sleep 0.1
  done
  n=$(cat "$dir/display.tmp" 2>/dev/null)
  [ -n "$n" ] && DISPLAY=":$n" xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start"; cat "$dir/xvfb.log"; exit 1; }
  echo ":$n" >"$dir/display"
  rm -f "$dir/display.tmp"
  (
    pulse_env
    pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --log-target=file:"$dir/pulse.log" \
      --load="module-native-protocol-unix" \
      --load="module-null-sink sink_name=speakers" >/dev/null 2>&1
    up=0
    for _ in $(seq 100); do
      pactl info >/dev/null 2>&1 && { up=1; break; }
      sleep 0.1
    done
    [ "$up" = 1 ] || { echo "pulseaudio did not start"; cat "$dir/pulse.log" 2>/dev/null; exit 1; }
    pactl load-module module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed >/dev/null &&
      pactl load-module module-remap-source master=micfeed.monitor source_name=mic >/dev/null &&
      pactl set-default-source mic &&
      pactl set-default-sink speakers ||
      { echo "the microphone could not be set up"; cat "$dir/pulse.log" 2>/dev/null; exit 1; }
  ) || exit 1
  echo "servers up: DISPLAY=$(cat "$dir/display") PULSE_SERVER=unix:$dir/runtime/pulse/native"
  ;;
stop)
  if [ -f "$dir/xvfb.pid" ]; then
    kill "$(cat "$dir/xvfb.pid")" 2>/dev/null
    rm -f "$dir/xvfb.pid"
  fi
  if [ -d "$dir/runtime" ]; then
    (pulse_env; pactl exit >/dev/null 2>&1 || pulseaudio --kill >/dev/null 2>&1)
  fi
  exit 0
  ;;
run)
  [ -f "$dir/display" ] || { echo "servers are not started in $dir"; exit 1; }
  export DISPLAY="$(cat "$dir/display")"
  export QT_QPA_PLATFORM=xcb
  # The X tools that drive the tests read window titles in the locale's encoding.
  unset LC_ALL
  export LANG=C.UTF-8
  pulse_env
  exec "$@"
  ;;
*)
  echo "usage: servers.sh start|stop|run DIR [CMD...]"; exit 2 ;;
esac
