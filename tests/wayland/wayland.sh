#!/usr/bin/env bash
# The test Wayland desktop: a session bus, PipeWire with WirePlumber and its
# PulseAudio server, headless sway (software renderer, one 1280x720 output
# HEADLESS-1), a keyboard and a mouse for it (INPUT, tests/wayland/wayland_input.c)
# and the desktop portal with its wlroots back end, all kept in one state folder
# and run as an ordinary user (sway refuses root): under root the uid 65534,
# otherwise the caller.
#   wayland.sh start DIR SHIM INPUT  start everything, remember it in DIR; SHIM
#                              is the library loaded into the portal's back end
#                              only, INPUT the input program, run as
#                              DIR/wayland_input serve $XDG_RUNTIME_DIR/input.sock
#   wayland.sh stop DIR        stop every process start started
#   wayland.sh run DIR CMD…    run CMD as that user inside the desktop
#
# The portal's screen choice is the script DIR/dialog/choose: it answers
# HEADLESS-1 and notes each call in DIR/dialog/asked, or answers nothing (the
# user cancelled) while DIR/dialog/refuse exists. `run` exports
# QUORVIX_WAYLAND_RIG=DIR for tests that drive it; they press keys and click
# with DIR/wayland_input send $XDG_RUNTIME_DIR/input.sock STEP….
set -u
cmd=${1:?usage: wayland.sh start DIR SHIM INPUT | stop DIR | run DIR CMD...}
dir=${2:?usage: wayland.sh start DIR SHIM INPUT | stop DIR | run DIR CMD...}
shift 2

if [ "$(id -u)" -eq 0 ]; then
  uid=65534 gid=65534
  as_user=(setpriv --reuid=$uid --regid=$gid --clear-groups)
else
  uid=$(id -u) gid=$(id -g)
  as_user=()
fi

# The folders and sockets live under /tmp: a unix socket path may not be
# longer than 107 bytes, and a build folder can be deep.
runtime_dir() { cat "$dir/runtime.path" 2>/dev/null; }

# The environment every process of the desktop gets.
desktop_env() {
  local rt
  rt=$(runtime_dir)
  printf '%s\n' "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin" "LANG=C.UTF-8" \
    "HOME=$dir/home" "XDG_CONFIG_HOME=$dir/home/.config" "XDG_DATA_HOME=$dir/home/.local/share" \
    "XDG_CACHE_HOME=$dir/home/.cache" "XDG_RUNTIME_DIR=$rt" \
    "DBUS_SESSION_BUS_ADDRESS=unix:path=$rt/bus" "XDG_SESSION_TYPE=wayland" "XDG_CURRENT_DESKTOP=sway"
  [ -f "$dir/session/sway.env" ] && cat "$dir/session/sway.env"
}

# launch NAME VAR=VALUE… CMD…: starts CMD as the user in a process group of
# its own with the desktop's environment and the given variables, output to
# DIR/NAME.log; the group is remembered in DIR/pids/NAME.
launch() {
  local name=$1
  shift
  local -a env
  mapfile -t env < <(desktop_env)
  setsid "${as_user[@]}" env -i "${env[@]}" "$@" >"$dir/$name.log" 2>&1 </dev/null &
  echo $! >"$dir/pids/$name"
}

# wait_until SECONDS DESCRIPTION CMD…: polls CMD every 0.1 s.
wait_until() {
  local tries=$(($1 * 10)) what=$2
  shift 2
  for _ in $(seq "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "wayland.sh: $what did not come up"
  return 1
}

alive() { kill -0 "$(cat "$dir/pids/$1")" 2>/dev/null; }

# Runs CMD as the user with the desktop's environment.
in_desktop() {
  local -a env
  mapfile -t env < <(desktop_env)
  "${as_user[@]}" env -i "${env[@]}" "$@"
}

bus_has() {
  in_desktop dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# Whether the WirePlumber session manager has joined PipeWire (without it a
# new stream is never linked and stays paused).
wireplumber_joined() {
  alive wireplumber && in_desktop pw-cli ls Client 2>/dev/null | grep -q 'application.name = "WirePlumber"'
}

fail_start() {
  echo "wayland.sh: $1; logs:"
  for f in "$dir"/*.log; do
    [ -f "$f" ] && { echo "== $f"; tail -n 20 "$f"; }
  done
  "$0" stop "$dir" >/dev/null 2>&1
  exit 1
}

case "$cmd" in
start)
  shim=${1:?usage: wayland.sh start DIR SHIM INPUT}
  input=${2:?usage: wayland.sh start DIR SHIM INPUT}
  [ -r "$shim" ] || { echo "wayland.sh: no portal library $shim"; exit 1; }
  [ -x "$input" ] || { echo "wayland.sh: no input program $input"; exit 1; }
  "$0" stop "$dir" >/dev/null 2>&1
  # Every run starts from nothing: no restore token of an earlier run is known.
  rm -rf "$dir/home" "$dir/dialog" "$dir/session"
  mkdir -p "$dir/pids" "$dir/home/.config" "$dir/dialog" "$dir/session"
  rt=$(mktemp -d /tmp/quorvix-wayland.XXXXXX) || exit 1
  echo "$rt" >"$dir/runtime.path"
  chmod 700 "$rt"
  rm -f "$dir"/*.log
  # The library must be readable by the user wherever the build put it.
  cp "$shim" "$dir/portal-shim.so"
  cp "$input" "$dir/wayland_input"
  chmod 755 "$dir/portal-shim.so" "$dir/wayland_input"
  cat >"$dir/dialog/choose" <<EOF
#!/bin/sh
echo asked >>"$dir/dialog/asked"
[ -e "$dir/dialog/refuse" ] || echo HEADLESS-1
EOF
  chmod 755 "$dir/dialog/choose"
  cat >"$dir/sway.conf" <<EOF
output HEADLESS-1 mode 1280x720 position 0 0 scale 1
default_border none
default_floating_border none
xwayland disable
exec sh -c 'printf "WAYLAND_DISPLAY=%s\nSWAYSOCK=%s\n" "\$WAYLAND_DISPLAY" "\$SWAYSOCK" >"$dir/session/sway.env.tmp" && mv "$dir/session/sway.env.tmp" "$dir/session/sway.env"'
EOF
  cat >"$dir/portal-wlr.conf" <<EOF
[screencast]
output_name=HEADLESS-1
chooser_type=simple
chooser_cmd=$dir/dialog/choose
EOF
  chown -R "$uid:$gid" "$rt" "$dir/home" "$dir/dialog" "$dir/session"
  in_desktop test -w "$rt" -a -w "$dir/home" -a -x "$dir/dialog/choose" ||
    fail_start "uid $uid cannot reach $dir"

  launch dbus dbus-daemon --session --nofork --nopidfile --address="unix:path=$rt/bus"
  wait_until 10 "the session bus" bus_has org.freedesktop.DBus || fail_start "no session bus"

  launch pipewire pipewire
  wait_until 10 "PipeWire" in_desktop pw-cli info 0 || fail_start "no PipeWire"
  launch wireplumber wireplumber
  wait_until 10 "WirePlumber" wireplumber_joined || fail_start "no WirePlumber"
  launch pipewire-pulse pipewire-pulse
  wait_until 10 "pipewire-pulse" in_desktop env PULSE_SERVER="unix:$rt/pulse/native" pactl info ||
    fail_start "no PulseAudio server"
  # The same sound devices as the X11 tests' PulseAudio: the speakers (whose
  # monitor is the stereo mix) and a microphone that runs on a clock, fed
  # through the sink micfeed.
  in_desktop env PULSE_SERVER="unix:$rt/pulse/native" sh -c '
    pactl load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers &&
    pactl load-module module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed &&
    pactl load-module module-remap-source master=micfeed.monitor source_name=mic &&
    pactl set-default-source mic && pactl set-default-sink speakers' >/dev/null ||
    fail_start "the sound devices could not be set up"

  launch sway env WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    sway -c "$dir/sway.conf"
  wait_until 10 "sway" test -s "$dir/session/sway.env" || fail_start "no sway"
  wait_until 10 "the output" in_desktop swaymsg -t get_outputs -r || fail_start "sway does not answer"
  # The seat's keyboard and mouse, before any program under test starts.
  launch input "$dir/wayland_input" serve "$rt/input.sock"
  wait_until 10 "the keyboard and mouse" test -S "$rt/input.sock" || fail_start "no keyboard and mouse"

  launch portal-wlr env LD_PRELOAD="$dir/portal-shim.so" XDPW_PERSIST_MODE=permanent \
    /usr/libexec/xdg-desktop-portal-wlr -l INFO -c "$dir/portal-wlr.conf"
  wait_until 10 "the portal's wlroots back end" bus_has org.freedesktop.impl.portal.desktop.wlr ||
    fail_start "no portal back end"
  launch portal /usr/libexec/xdg-desktop-portal
  wait_until 15 "the portal" bus_has org.freedesktop.portal.Desktop || fail_start "no portal"
  echo "wayland desktop up as uid $uid: $(grep WAYLAND_DISPLAY "$dir/session/sway.env") XDG_RUNTIME_DIR=$rt"
  ;;
stop)
  # Newest first; each group at once with TERM, then with KILL what is left
  # after 3 s. A bus activated service is a child of the bus, in its group.
  if [ -d "$dir/pids" ]; then
    groups=()
    for name in portal portal-wlr input sway pipewire-pulse wireplumber pipewire dbus; do
      [ -f "$dir/pids/$name" ] && groups+=("$(cat "$dir/pids/$name")")
    done
    for g in "${groups[@]}"; do
      kill -TERM -- "-$g" 2>/dev/null
    done
    for _ in $(seq 30); do
      left=0
      for g in "${groups[@]}"; do
        kill -0 -- "-$g" 2>/dev/null && left=1
      done
      [ "$left" = 0 ] && break
      sleep 0.1
    done
    for g in "${groups[@]}"; do
      kill -KILL -- "-$g" 2>/dev/null
    done
    rm -rf "$dir/pids"
  fi
  rt=$(runtime_dir)
  case "$rt" in
  /tmp/quorvix-wayland.*) rm -rf "$rt" ;;
  esac
  rm -f "$dir/runtime.path" "$dir/session/sway.env"
  exit 0
  ;;
run)
  [ -s "$dir/session/sway.env" ] || { echo "wayland.sh: the desktop is not started in $dir"; exit 1; }
  rt=$(runtime_dir)
  export XDG_RUNTIME_DIR="$rt" HOME="$dir/home"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$rt/bus" PULSE_SERVER="unix:$rt/pulse/native"
  export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway QT_QPA_PLATFORM=wayland
  export QUORVIX_WAYLAND_RIG="$dir"
  while IFS= read -r line; do
    export "${line?}"
  done <"$dir/session/sway.env"
  unset DISPLAY
  exec "${as_user[@]}" "$@"
  ;;
*)
  echo "usage: wayland.sh start DIR SHIM | stop DIR | run DIR CMD..."; exit 2 ;;
esac
