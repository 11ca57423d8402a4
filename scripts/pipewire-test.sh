#!/usr/bin/env bash
# `bte run` against PipeWire's pulse layer, as most desktops now have it: a
# PipeWire daemon, WirePlumber and pipewire-pulse of our own, in a session bus
# of our own (dbus-run-session) and a runtime directory of our own, with no
# hardware (two null sinks, "Speakers" and "Headphones"). Nothing reaches a
# server that was already running on this machine. The daemons are stopped
# at the end by their process ids.
#
# The cases are those of scripts/pulse-test.sh (tests/pulse/bte_run_cases.sh)
# but for the server restart, which is the PulseAudio stage's.
#
# Usage: scripts/pipewire-test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BTE_BUILD_DIR:-$here/build}

if [ "${1:-}" != --in-session ]; then
  BTE_EXTRA_PACKAGES="pipewire pipewire-pulse wireplumber pulseaudio-utils dbus libpulse-dev" \
    "$here/scripts/bootstrap.sh" "$build"
  dir=$(mktemp -d /tmp/bte-pipewire-test.XXXXXX)
  trap 'rm -rf "$dir"' EXIT
  mkdir -m 700 "$dir/run" "$dir/home"
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u BTE_PLATFORM \
    HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config" \
    XDG_STATE_HOME="$dir/home/.local/state" PULSE_RUNTIME_PATH="$dir/run/pulse" \
    PULSE_SERVER="unix:$dir/run/pulse/native" BTE_BUILD_DIR="$build" BTE_PIPEWIRE_TEST_DIR="$dir" \
    dbus-run-session -- "$0" --in-session
  exit
fi

# In the session bus of our own from here on.
dir=$BTE_PIPEWIRE_TEST_DIR
pids=()
stop_daemons() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
}
trap stop_daemons EXIT

start_daemon() {  # start_daemon NAME: in the background, its log in $dir/NAME.log
  "$1" >>"$dir/$1.log" 2>&1 </dev/null &
  pids+=($!)
}
start_daemon pipewire
start_daemon wireplumber
start_daemon pipewire-pulse
answered=0
for _ in $(seq 1 100); do
  if pactl info >/dev/null 2>&1; then
    answered=1
    break
  fi
  sleep 0.1
done
if [ "$answered" = 0 ]; then
  echo "pipewire-test: pipewire-pulse did not answer:" >&2
  tail -n 20 "$dir"/*.log >&2
  exit 1
fi
for sink in speakers:Speakers headphones:Headphones; do
  pactl load-module module-null-sink "sink_name=${sink%%:*}" format=s16le rate=44100 channels=2 \
    "sink_properties=device.description=${sink#*:}" >/dev/null
done
# WirePlumber takes a moment to offer new sinks as defaults.
for _ in $(seq 1 50); do
  pactl set-default-sink headphones 2>/dev/null && [ "$(pactl get-default-sink)" = headphones ] && break
  sleep 0.1
done
echo "pipewire-test: $(pactl info | sed -n 's/^Server Name: //p')" >&2

# shellcheck source=../tests/pulse/bte_run_cases.sh
. "$here/tests/pulse/bte_run_cases.sh"
status=0
run_all_cases || status=1
if [ "$status" -ne 0 ]; then
  for log in "$dir"/*.log; do
    echo "pipewire-test: $(basename "$log"):" >&2
    tail -n 20 "$log" >&2
  done
fi
exit "$status"
