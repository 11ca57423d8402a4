# `bte run` on the private PipeWire graph, as a user runs it, with the
# backend chosen automatically; sourced by scripts/pipewire-native-test.sh
# (which has started the daemons and set the environment). Every wait has a
# deadline; a run that outlives it is ended by its process id.

run_failed() {
  echo "pipewire-native-test: bte run $1: $2" >&2
  sed 's/^/  | /' "$dir/run.err" >&2 || true
  return 1
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds (SECONDS may be 0.5)
  local deadline=$(($(now_ms) + $(awk -v s="$1" 'BEGIN { print int(s * 1000) }')))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

volume_of() {  # the first channel's volume of a sink, in percent of normal
  pactl get-sink-volume "$1" | sed -n 's/^Volume: [^/]*\/ *\([0-9]*\)%.*/\1/p'
}

sink_of_stream() {  # the sink an application's stream (by its media name) plays on
  local sink_index
  sink_index=$(pactl list sink-inputs | awk -v name="$1" '
    /^Sink Input #/ { sink = "" } /^\tSink: / { sink = $2 }
    index($0, "media.name = \"" name "\"") { print sink; exit }')
  [ -n "$sink_index" ] && pactl list short sinks | awk -v i="$sink_index" '$1 == i { print $2 }'
}

stream_on() { [ "$(sink_of_stream "$1")" = "$2" ]; }
default_is() { [ "$(pactl get-default-sink)" = "$1" ]; }
not_running() { ! kill -0 "$1" 2>/dev/null; }

start_bte_run() {  # start_bte_run LABEL ARGS...: sets bte_pid
  local label=$1
  shift
  pactl set-default-sink speakers
  wait_for 5 default_is speakers || true
  pactl set-sink-volume speakers 40%
  pactl set-sink-volume headphones 70%
  "$build/tools/bte" run "$@" >"$dir/run.out" 2>"$dir/run.err" &
  bte_pid=$!
  wait_for 10 grep -q "Ctrl-C ends" "$dir/run.err" || run_failed "$label" "did not start"
}

# A listener's player: noise on the default output until it is stopped.
start_player() {
  head -c 1764000 /dev/urandom >"$dir/noise.raw"
  paplay --raw --format=s16le --rate=44100 --channels=2 --stream-name=bte-listener "$dir/noise.raw" &
  player_pid=$!
}

check_ctrl_c() {
  local label="Ctrl-C" ok=0
  start_bte_run "$label" || ok=1
  grep -q "Platform: pipewire" "$dir/run.out" || run_failed "$label" "did not choose pipewire" || ok=1
  start_player
  wait_for 10 grep -q "dBFS" "$dir/run.err" || run_failed "$label" "showed no level" || ok=1
  stream_on bte-listener brisvane_tonal_engine || run_failed "$label" "the player is not on the virtual node" || ok=1
  [ "$(volume_of speakers)" = 100 ] && [ "$(volume_of headphones)" = 70 ] ||
    run_failed "$label" "volumes while running: speakers $(volume_of speakers)%, headphones $(volume_of headphones)%" || ok=1
  kill -INT "$bte_pid"
  local rc=0
  if wait_for 10 not_running "$bte_pid"; then
    wait "$bte_pid" || rc=$?
  else
    kill -9 "$bte_pid"
    rc=timeout
  fi
  [ "$rc" = 0 ] || run_failed "$label" "ended with $rc after SIGINT" || ok=1
  default_is speakers || run_failed "$label" "the default sink is not back" || ok=1
  wait_for 2 stream_on bte-listener speakers || run_failed "$label" "the player is not back on the speakers" || ok=1
  [ "$(volume_of speakers)" = 40 ] && [ "$(volume_of headphones)" = 70 ] ||
    run_failed "$label" "the volumes are not back: speakers $(volume_of speakers)%, headphones $(volume_of headphones)%" || ok=1
  ! pactl list short sinks | grep -q brisvane_tonal_engine || run_failed "$label" "left the virtual node behind" || ok=1
  kill "$player_pid" 2>/dev/null || true
  wait "$player_pid" 2>/dev/null || true
  [ "$ok" = 0 ] && echo "pipewire-native-test: bte run $label: ok" >&2
  return "$ok"
}

check_sigkill() {
  # Killed as hard as a process can be: the virtual node goes with it, and
  # the session manager puts the player back on the default of before.
  local label="SIGKILL" ok=0
  start_bte_run "$label" || ok=1
  start_player
  wait_for 10 stream_on bte-listener brisvane_tonal_engine || run_failed "$label" "the player is not on the virtual node" || ok=1
  kill -9 "$bte_pid"
  wait "$bte_pid" 2>/dev/null || true
  wait_for 1.0 stream_on bte-listener speakers ||
    run_failed "$label" "the player is on '$(sink_of_stream bte-listener)' a second later" || ok=1
  default_is speakers || run_failed "$label" "the default is $(pactl get-default-sink)" || ok=1
  ! pactl list short sinks | grep -q brisvane_tonal_engine || run_failed "$label" "the virtual node outlived the process" || ok=1
  kill "$player_pid" 2>/dev/null || true
  wait "$player_pid" 2>/dev/null || true
  [ "$ok" = 0 ] && echo "pipewire-native-test: bte run $label: ok" >&2
  return "$ok"
}

run_all_cases() {
  local status=0
  check_ctrl_c || status=1
  check_sigkill || status=1
  return "$status"
}
