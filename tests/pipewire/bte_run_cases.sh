# `bte run` on the private PipeWire graph with the backend chosen
# automatically: the cases every Linux backend shares (tests/pulse/
# bte_run_cases.sh), and what is the native backend's own: a killed run
# takes its virtual node with it, so the applications are back on the
# user's default within a second, and only the levels are left for
# `bte restore`. Sourced by scripts/pipewire-native-test.sh, which has set
# up the graph and $build, $dir.

bte_platform=""
# shellcheck source=../pulse/bte_run_cases.sh
. "$here/tests/pulse/bte_run_cases.sh"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

wait_for_ms() {  # wait_for_ms MILLISECONDS COMMAND...: true once COMMAND succeeds
  local deadline=$(($(now_ms) + $1))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

sink_of_stream() {  # the sink an application's stream (by its media name) plays on
  local sink_index
  sink_index=$(pactl list sink-inputs | awk -v name="$1" '
    /^Sink Input #/ { sink = "" } /^\tSink: / { sink = $2 }
    index($0, "media.name = \"" name "\"") { print sink; exit }')
  [ -n "$sink_index" ] && pactl list short sinks | awk -v i="$sink_index" '$1 == i { print $2 }'
}

stream_on() { [ "$(sink_of_stream "$1")" = "$2" ]; }

# A listener's player: noise on the default output until it is stopped.
start_player() {
  head -c 1764000 /dev/urandom >"$dir/noise.raw"
  paplay --raw --format=s16le --rate=44100 --channels=2 --stream-name=bte-listener "$dir/noise.raw" &
  player_pid=$!
}

stop_player() {
  kill "$player_pid" 2>/dev/null || true
  wait "$player_pid" 2>/dev/null || true
}

case_automatic_choice() {
  local ok=0 label="the automatic choice, with sound"
  set_user_state
  rm -f "$dir"/run*.err
  start_run run
  if started run; then
    grep -q "Platform: pipewire$" "$dir/run.out" || case_failed "$label" "did not choose pipewire: $(grep Platform "$dir/run.out")" || ok=1
    start_player
    wait_for 10 grep -q "dBFS" "$dir/run.err" || case_failed "$label" "showed no level" || ok=1
    wait_for 5 stream_on bte-listener brisvane_tonal_engine || case_failed "$label" "the player is not on the virtual node" || ok=1
  else
    case_failed "$label" "did not start" || ok=1
  fi
  stop_run "$label" INT "$run_pid" || ok=1
  wait_for 2 stream_on bte-listener headphones || case_failed "$label" "the player is not back on the headphones" || ok=1
  stop_player
  is_user_state "$label" || ok=1
  report "$label" "$ok"
}

case_sigkill_native() {
  local ok=0 label="SIGKILL: back on the default within a second, bte restore puts the levels back" rc=0
  set_user_state
  rm -f "$dir"/run*.err "$dir/restore.err"
  start_run run
  started run || case_failed "$label" "did not start" || ok=1
  start_player
  wait_for 10 stream_on bte-listener brisvane_tonal_engine || case_failed "$label" "the player is not on the virtual node" || ok=1
  kill -9 "$run_pid"
  wait "$run_pid" 2>/dev/null || true
  wait_for_ms 1000 stream_on bte-listener headphones ||
    case_failed "$label" "the player is on '$(sink_of_stream bte-listener)' a second later" || ok=1
  [ "$(pactl get-default-sink)" = headphones ] || case_failed "$label" "the default is $(pactl get-default-sink)" || ok=1
  ! pactl list short sinks | grep -q brisvane_tonal_engine || case_failed "$label" "the virtual node outlived the process" || ok=1
  stop_player
  # What only a live process could have put back: the level it moved.
  [ "$(volume_of headphones)" = 100 ] || case_failed "$label" "the headphones are at $(volume_of headphones)% after the kill" || ok=1
  BTE_PLATFORM= "$bte" restore >/dev/null 2>"$dir/restore.err" || rc=$?
  [ "$rc" = 0 ] && grep -q "put back what process $run_pid left" "$dir/restore.err" ||
    case_failed "$label" "bte restore ended with $rc" || ok=1
  is_user_state "$label" || ok=1
  report "$label" "$ok"
}

run_native_cases() {
  local status=0
  case_automatic_choice || status=1
  case_sigkill_native || status=1
  BTE_RUN_CASES=${BTE_RUN_CASES:-case_signals case_sigpipe case_two_runs case_latency case_output_removed case_sink_removed} \
    run_all_cases || status=1
  return "$status"
}
