#!/usr/bin/env bash
# The pipewire backend against a private PipeWire graph: a PipeWire daemon,
# WirePlumber and pipewire-pulse of our own, in a session bus of our own
# (dbus-run-session) and a runtime directory of our own, with no hardware
# (two null sinks, "Speakers" and "Headphones", made through the pulse layer,
# whose tools are the tests' independent witness). The graph runs at 44100 Hz
# so that nothing between the applications and the sinks is resampled.
# Nothing reaches a server that was already running on this machine; the
# daemons are stopped at the end by their process ids.
#
# Then `bte run` on the graph, with the backend chosen automatically (only
# when no GTEST ARGS are given).
#
# Usage: scripts/pipewire-native-test.sh [GTEST ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BTE_BUILD_DIR:-$here/build}

if [ "${1:-}" != --in-session ]; then
  BTE_EXTRA_PACKAGES="pipewire pipewire-bin pipewire-pulse wireplumber pulseaudio-utils dbus libpipewire-0.3-dev libpulse-dev" \
    "$here/scripts/bootstrap.sh" "$build"
  dir=$(mktemp -d /tmp/bte-pipewire-native.XXXXXX)
  trap 'rm -rf "$dir"' EXIT
  mkdir -m 700 "$dir/run" "$dir/home"
  mkdir -p "$dir/home/.config/pipewire/pipewire.conf.d"
  printf 'context.properties = {\n  default.clock.rate = 44100\n  default.clock.allowed-rates = [ 44100 ]\n}\n' \
    >"$dir/home/.config/pipewire/pipewire.conf.d/bte-rate.conf"
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u BTE_PLATFORM -u PIPEWIRE_REMOTE \
    HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config" \
    XDG_STATE_HOME="$dir/home/.local/state" PULSE_RUNTIME_PATH="$dir/run/pulse" \
    PULSE_SERVER="unix:$dir/run/pulse/native" BTE_BUILD_DIR="$build" BTE_PIPEWIRE_TEST_DIR="$dir" \
    BTE_PULSE_TEST_DIR="$dir" dbus-run-session -- "$0" --in-session "$@" || status=$?
  exit "$status"
fi
shift

# In the session bus of our own from here on.
dir=$BTE_PIPEWIRE_TEST_DIR
binary=$build/tests/pipewire/test_pipewire
if [ ! -x "$binary" ]; then
  echo "pipewire-native-test: $binary was not built (no libpipewire-0.3?)" >&2
  exit 1
fi
daemons=(pipewire wireplumber pipewire-pulse)
stop_daemons() {
  local daemon pid
  for daemon in "${daemons[@]}"; do
    pid=$(cat "$dir/$daemon.pid" 2>/dev/null || true)
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  for daemon in "${daemons[@]}"; do
    pid=$(cat "$dir/$daemon.pid" 2>/dev/null || true)
    [ -n "$pid" ] || continue
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
}
trap stop_daemons EXIT

for daemon in "${daemons[@]}"; do
  "$daemon" >>"$dir/$daemon.log" 2>&1 </dev/null &
  echo $! >"$dir/$daemon.pid"
  # The tests may kill one on purpose; the shell need not announce that.
  disown $!
done
answered=0
for _ in $(seq 1 100); do
  if pactl info >/dev/null 2>&1; then
    answered=1
    break
  fi
  sleep 0.1
done
if [ "$answered" = 0 ]; then
  echo "pipewire-native-test: pipewire-pulse did not answer:" >&2
  tail -n 20 "$dir"/*.log >&2
  exit 1
fi
for sink in speakers:Speakers headphones:Headphones; do
  pactl load-module module-null-sink "sink_name=${sink%%:*}" format=s16le rate=44100 channels=2 \
    "sink_properties=device.description=${sink#*:}" >/dev/null
done
# WirePlumber takes a moment to offer new sinks as defaults.
for _ in $(seq 1 50); do
  pactl set-default-sink speakers 2>/dev/null && [ "$(pactl get-default-sink)" = speakers ] && break
  sleep 0.1
done
echo "pipewire-native-test: $(pactl info | sed -n 's/^Server Name: //p')" >&2

status=0
"$binary" "$@" || status=$?
if [ $# -eq 0 ]; then
  # shellcheck source=../tests/pipewire/bte_run_cases.sh
  . "$here/tests/pipewire/bte_run_cases.sh"
  run_native_cases || status=1
fi
if [ "$status" -ne 0 ]; then
  for daemon in "${daemons[@]}"; do
    echo "pipewire-native-test: $daemon.log:" >&2
    tail -n 20 "$dir/$daemon.log" >&2
  done
fi
exit "$status"
