#!/usr/bin/env bash
# Runs the pulse backend's tests against a private sound server: a PulseAudio
# daemon of our own, in its own runtime directory, with no hardware (two null
# sinks, "Speakers" and "Headphones"). Nothing reaches a server that was
# already running on this machine. The server is stopped at the end by its
# process id.
#
# Then `bte run` is run on the server as a user runs it, ended every way a run
# can end (tests/pulse/bte_run_cases.sh; only when no GTEST ARGS are given).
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
  # The tests kill it on purpose; the shell need not announce that.
  disown "$pid"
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

# shellcheck source=../tests/pulse/bte_run_cases.sh
. "$here/tests/pulse/bte_run_cases.sh"

# `bte run` on the server, as a user runs it: it shows the devices and the
# meter while sound plays, keeps the volume of a device it does not play on,
# and Ctrl-C puts the default sink and the volumes back. Every wait has a
# deadline; a run that outlives it is ended by its process id.
run_failed() {
  echo "pulse-test: bte run $1: $2" >&2
  sed 's/^/  | /' "$dir/run.err" >&2 || true
  return 1
}

check_bte_run() {
  # The sink it is to play on goes to full volume; the other keeps its own.
  local label=$1 playing_on=$2 idle=$3 idle_volume=$4
  shift 4
  pactl set-default-sink speakers
  pactl set-sink-volume speakers 40%
  pactl set-sink-volume headphones 70%
  BTE_PLATFORM=pulse "$build/tools/bte" run "$@" >"$dir/run.out" 2>"$dir/run.err" &
  local pid=$!
  local ok=0
  if ! wait_for 10 grep -q "Ctrl-C ends" "$dir/run.err"; then
    run_failed "$label" "did not start" || ok=1
  else
    # Noise to the default sink, which is now the virtual one.
    head -c 176400 /dev/urandom | paplay --raw --format=s16le --rate=44100 --channels=2 &
    local noise=$!
    wait_for 10 grep -q "dBFS" "$dir/run.err" || run_failed "$label" "showed no level" || ok=1
    wait "$noise" || true
    [ "$(pactl get-default-sink)" = brisvane_tonal_engine ] || run_failed "$label" "the virtual sink is not the default" || ok=1
    [ "$(volume_of "$playing_on")" = 100 ] && [ "$(volume_of "$idle")" = "$idle_volume" ] ||
      run_failed "$label" "volumes while running: $playing_on $(volume_of "$playing_on")%, $idle $(volume_of "$idle")%" || ok=1
    grep -q "^  [0-9]  ${playing_on^}  <- plays the processed sound" "$dir/run.err" &&
      grep -q "Brisvane Tonal Engine  <- the system's sound comes in here" "$dir/run.err" ||
      run_failed "$label" "did not show the devices" || ok=1
  fi
  kill -INT "$pid" 2>/dev/null || true
  local rc=0
  if wait_for 10 bash -c "! kill -0 $pid 2>/dev/null"; then
    wait "$pid" || rc=$?
  else
    kill -9 "$pid" 2>/dev/null || true
    rc=timeout
  fi
  [ "$rc" = 0 ] || run_failed "$label" "ended with $rc after SIGINT" || ok=1
  [ "$(pactl get-default-sink)" = speakers ] || run_failed "$label" "the default sink is not back" || ok=1
  [ "$(volume_of speakers)" = 40 ] && [ "$(volume_of headphones)" = 70 ] ||
    run_failed "$label" "the volumes are not back: speakers $(volume_of speakers)%, headphones $(volume_of headphones)%" || ok=1
  ! pactl list short sinks | grep -q brisvane_tonal_engine || run_failed "$label" "left the virtual sink behind" || ok=1
  [ "$ok" = 0 ] && echo "pulse-test: bte run $label: ok" >&2
  return "$ok"
}

server_kill() {
  kill -9 "$(cat "$dir/server.pid")" 2>/dev/null || true
}
server_start() {
  start_server
}

start_server
status=0
"$binary" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "pulse-test: server log:" >&2
  tail -n 40 "$dir/server.log" >&2 || true
fi
if [ $# -eq 0 ]; then
  check_bte_run "on the default device" speakers headphones 70 || status=1
  check_bte_run "--output Headphones" headphones speakers 40 --output Headphones || status=1
  run_all_cases server || status=1
fi
exit "$status"
