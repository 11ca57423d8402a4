# shellcheck shell=bash
# A private PipeWire graph for a test script: a PipeWire daemon, WirePlumber
# and pipewire-pulse of our own, in a session bus of our own
# (dbus-run-session) and a runtime directory of our own, with no hardware (two
# null sinks, "Speakers" and "Headphones", made through the pulse layer).
# Nothing reaches a server that was already running on this machine; the
# daemons are stopped at the end by their process ids, which stay in
# $dir/NAME.pid for tests that kill one on purpose.
#
# Sourced by scripts/pipewire-test.sh and scripts/pipewire-native-test.sh. A
# script runs twice: first outside the session, where private_graph_session
# makes the folders and runs the script again inside dbus-run-session with
# --in-session as its first argument; then inside, where private_graph_start
# brings the graph up.

private_graph_daemons=(pipewire wireplumber pipewire-pulse)

# private_graph_session LABEL RATE SCRIPT [ARGS...]: runs SCRIPT --in-session
# ARGS in the private session and returns its status. LABEL names the
# temporary folder; RATE, when not empty, is the only rate the graph may run
# at. $build is handed on as BTE_BUILD_DIR, the folder as
# BTE_PIPEWIRE_TEST_DIR (and BTE_PULSE_TEST_DIR, for the pulse tests'
# helpers).
private_graph_session() {
  local label=$1 rate=$2 script=$3 status=0
  shift 3
  private_graph_dir=$(mktemp -d "/tmp/bte-$label.XXXXXX")
  trap 'rm -rf "$private_graph_dir"' EXIT
  local dir=$private_graph_dir
  mkdir -m 700 "$dir/run" "$dir/home"
  if [ -n "$rate" ]; then
    mkdir -p "$dir/home/.config/pipewire/pipewire.conf.d"
    printf 'context.properties = {\n  default.clock.rate = %s\n  default.clock.allowed-rates = [ %s ]\n}\n' \
      "$rate" "$rate" >"$dir/home/.config/pipewire/pipewire.conf.d/bte-rate.conf"
  fi
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u BTE_PLATFORM -u PIPEWIRE_REMOTE \
    HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config" \
    XDG_STATE_HOME="$dir/home/.local/state" PULSE_RUNTIME_PATH="$dir/run/pulse" \
    PULSE_SERVER="unix:$dir/run/pulse/native" BTE_BUILD_DIR="$build" BTE_PIPEWIRE_TEST_DIR="$dir" \
    BTE_PULSE_TEST_DIR="$dir" dbus-run-session -- "$script" "--in-session" "$@" || status=$?
  return "$status"
}

private_graph_stop() {
  local daemon pid dir=$BTE_PIPEWIRE_TEST_DIR
  for daemon in "${private_graph_daemons[@]}"; do
    pid=$(cat "$dir/$daemon.pid" 2>/dev/null || true)
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
    fi
  done
  for daemon in "${private_graph_daemons[@]}"; do
    pid=$(cat "$dir/$daemon.pid" 2>/dev/null || true)
    [ -n "$pid" ] || continue
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
}

# private_graph_start LABEL DEFAULT_SINK: inside the session, starts the
# daemons (stopped again when the script exits), makes the two null sinks and
# makes DEFAULT_SINK ("speakers" or "headphones") the default. LABEL starts
# the messages.
private_graph_start() {
  local label=$1 default_sink=$2 daemon dir=$BTE_PIPEWIRE_TEST_DIR
  trap private_graph_stop EXIT
  for daemon in "${private_graph_daemons[@]}"; do
    "$daemon" >>"$dir/$daemon.log" 2>&1 </dev/null &
    echo $! >"$dir/$daemon.pid"
    # The tests may kill one on purpose; the shell need not announce that.
    disown $!
    if [ "$daemon" = pipewire ]; then
      # The session manager gives up at once when the daemon is not
      # listening yet (on a busy machine it may take a moment).
      for _ in $(seq 1 100); do
        [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
        sleep 0.1
      done
    fi
  done
  local answered=0
  for _ in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then
      answered=1
      break
    fi
    sleep 0.1
  done
  if [ "$answered" = 0 ]; then
    echo "$label: pipewire-pulse did not answer:" >&2
    tail -n 20 "$dir"/*.log >&2
    return 1
  fi
  local sink
  for sink in speakers:Speakers headphones:Headphones; do
    pactl load-module module-null-sink "sink_name=${sink%%:*}" format=s16le rate=44100 channels=2 \
      "sink_properties=device.description=${sink#*:}" >/dev/null
  done
  # WirePlumber takes a moment to offer new sinks as defaults.
  for _ in $(seq 1 50); do
    pactl set-default-sink "$default_sink" 2>/dev/null && [ "$(pactl get-default-sink)" = "$default_sink" ] && break
    sleep 0.1
  done
  echo "$label: $(pactl info | sed -n 's/^Server Name: //p')" >&2
}

# private_graph_logs LABEL: the end of each daemon's log, after a failure.
private_graph_logs() {
  local daemon
  for daemon in "${private_graph_daemons[@]}"; do
    echo "$1: $daemon.log:" >&2
    tail -n 20 "$BTE_PIPEWIRE_TEST_DIR/$daemon.log" >&2
  done
}
