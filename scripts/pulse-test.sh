#!/usr/bin/env bash
# Runs the pulse backend's tests against a private sound server: a PulseAudio
# daemon of our own, in its own runtime directory, with no hardware (two null
# sinks, "Speakers" and "Headphones"). Nothing reaches a server that was
# already running on this machine. The server is stopped at the end by its
# process id.
#
# Usage: scripts/pulse-test.sh [GTEST ARGS...]
#        scripts/pulse-test.sh --start-server   (the tests' way of bringing
#                                                the server back; needs the
#                                                environment set up below)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BTE_BUILD_DIR:-$here/build}

start_server() {
  local dir=$BTE_PULSE_TEST_DIR
  # -n: no default configuration (no hardware, no session modules). The
  # server runs as whoever runs this, root included, without system mode.
  # The sinks do not rewind, so that their monitors, which the tests record
  # as a witness, hold each moment once.
  pulseaudio --daemonize=no --exit-idle-time=-1 -n --system=no --disallow-exit \
    --realtime=no --high-priority=no --use-pid-file=no --log-target=stderr \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=speakers format=s16le rate=44100 channels=2 norewinds=1 sink_properties=device.description=Speakers" \
    --load="module-null-sink sink_name=headphones format=s16le rate=44100 channels=2 norewinds=1 sink_properties=device.description=Headphones" \
    >>"$dir/server.log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$dir/server.pid"
  for _ in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "pulse-test: the server did not start:" >&2
  cat "$dir/server.log" >&2
  return 1
}

if [ "${1:-}" = "--start-server" ]; then
  start_server
  exit
fi

BTE_EXTRA_PACKAGES="pulseaudio pulseaudio-utils libpulse-dev" "$here/scripts/bootstrap.sh" "$build"
binary=$build/tests/pulse/test_pulse
if [ ! -x "$binary" ]; then
  echo "pulse-test: $binary was not built (no libpulse?)" >&2
  exit 1
fi

dir=$(mktemp -d /tmp/bte-pulse-test.XXXXXX)
stop_server() {
  local pid
  pid=$(cat "$dir/server.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap stop_server EXIT

mkdir -m 700 "$dir/run" "$dir/home"
export BTE_PULSE_TEST_DIR=$dir
export BTE_PULSE_TEST_START="$here/scripts/pulse-test.sh --start-server"
export HOME=$dir/home
export XDG_RUNTIME_DIR=$dir/run
export PULSE_RUNTIME_PATH=$dir/run/pulse
export PULSE_SERVER=unix:$dir/run/pulse/native
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS || true
unset BTE_PLATFORM || true

start_server
status=0
"$binary" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "pulse-test: server log:" >&2
  tail -n 40 "$dir/server.log" >&2 || true
fi
exit "$status"
