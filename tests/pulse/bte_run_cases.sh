# `bte run` on a private sound server as a user meets it, every way a run can
# end: each case sets the user's state (the default is not the first sink,
# the sinks' levels differ), runs `bte run`, ends it, and then the default,
# every level and the sink list must be what they were before it started.
#
# Sourced by scripts/pulse-test.sh (PulseAudio), scripts/pipewire-test.sh
# (PipeWire's pulse layer) and scripts/pipewire-native-test.sh (the pipewire
# backend, chosen automatically), which set up the server and the environment
# first: $build, $dir, and for the server cases the functions
# server_kill and server_start. Every wait has a deadline; a run that
# outlives it is ended by its process id.

bte=$build/tools/bte
# The backend the runs use (BTE_PLATFORM); empty: the automatic choice, as
# scripts/pipewire-native-test.sh runs the cases.
bte_platform=${bte_platform-pulse}

wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

volume_of() {  # the first channel's volume of a sink, in percent of normal
  pactl get-sink-volume "$1" 2>/dev/null | sed -n 's/^Volume: [^/]*\/ *\([0-9]*\)%.*/\1/p'
}

sink_list() {
  pactl list short sinks | cut -f2 | sort | tr '\n' ' '
}

case_failed() {  # case_failed LABEL WHAT
  echo "bte run cases: $1: $2" >&2
  for f in "$dir"/run*.err "$dir"/restore.err; do
    [ -s "$f" ] && { echo "  $(basename "$f"):" >&2; sed 's/^/  | /' "$f" >&2; }
  done
  return 1
}

# The user's state before each case: the headphones (the second sink) are the
# default, at 70 %; the speakers at 40 %. No run's log of an earlier case is
# left to be mistaken for this one's.
set_user_state() {
  pactl set-default-sink headphones
  pactl set-sink-volume speakers 40%
  pactl set-sink-volume headphones 70%
  user_sinks=$(sink_list)
  rm -f "$dir"/run*.err "$dir/restore.err"
}

is_user_state() {  # is_user_state LABEL [SINKS]: the state set_user_state made
  local label=$1 sinks=${2:-$user_sinks} ok=0
  [ "$(pactl get-default-sink)" = headphones ] || case_failed "$label" "the default is $(pactl get-default-sink)" || ok=1
  if [[ " $sinks " == *" speakers "* ]]; then
    [ "$(volume_of speakers)" = 40 ] || case_failed "$label" "the speakers are at $(volume_of speakers)%" || ok=1
  fi
  [ "$(volume_of headphones)" = 70 ] || case_failed "$label" "the headphones are at $(volume_of headphones)%" || ok=1
  [ "$(sink_list)" = "$sinks" ] || case_failed "$label" "the sinks are $(sink_list), not $sinks" || ok=1
  return "$ok"
}

is_routed() {  # is_routed LABEL: bte run plays on the headphones, the user's default
  local label=$1 ok=0
  [ "$(pactl get-default-sink)" = brisvane_tonal_engine ] || case_failed "$label" "the virtual sink is not the default" || ok=1
  [ "$(volume_of headphones)" = 100 ] && [ "$(volume_of brisvane_tonal_engine)" = 70 ] ||
    case_failed "$label" "levels while running: headphones $(volume_of headphones)%, virtual $(volume_of brisvane_tonal_engine)%" || ok=1
  return "$ok"
}

start_run() {  # start_run NAME [ARGS...]: bte run in the background, its pid in run_pid
  local name=$1
  shift
  BTE_PLATFORM=$bte_platform "$bte" run "$@" >"$dir/$name.out" 2>"$dir/$name.err" &
  run_pid=$!
}

ended_with() {  # ended_with PID: waits for it; its exit status in rc, or "timeout" (then killed)
  local pid=$1
  rc=0
  if wait_for 15 bash -c "! kill -0 $pid 2>/dev/null"; then
    wait "$pid" || rc=$?
  else
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rc=timeout
  fi
}

stop_run() {  # stop_run LABEL SIGNAL PID [WHICH]: sends the signal; true once it has ended with status 0
  kill -"$2" "$3" 2>/dev/null || true
  ended_with "$3"
  [ "$rc" = 0 ] || case_failed "$1" "${4:+$4 }ended with $rc"
}

started() {  # started NAME: bte run has routed the sound
  wait_for 15 grep -qs "Ctrl-C ends" "$dir/$1.err"
}

report() {  # report LABEL STATUS
  [ "$2" = 0 ] && echo "bte run cases: $1: ok" >&2
  return "$2"
}

# routed_run LABEL SIGNAL BODY [ARGS...]: bte run ARGS; once it has routed the
# sound, BODY LABEL (a function, false when a check failed; run_pid is the
# run's); then SIGNAL ends the run, which must end with status 0. False when
# any of it failed.
routed_run() {
  local label=$1 signal=$2 body=$3 ok=0 pid
  shift 3
  start_run run "$@"
  pid=$run_pid
  if started run; then
    "$body" "$label" || ok=1
  else
    case_failed "$label" "did not start" || ok=1
  fi
  stop_run "$label" "$signal" "$pid" || ok=1
  return "$ok"
}

# routed_case LABEL BODY [ARGS...]: a whole case from the user's state:
# routed_run, ended with Ctrl-C, and then everything must be as it was.
routed_case() {
  local label=$1 ok=0
  set_user_state
  routed_run "$label" INT "${@:2}" || ok=1
  is_user_state "$label" || ok=1
  report "$label" "$ok"
}

# Ctrl-C, SIGTERM, a closed terminal, Ctrl-\: the run ends with status 0 and
# everything back.
case_signals() {
  local ok=0 signal
  for signal in INT TERM HUP QUIT; do
    set_user_state
    routed_run "SIG$signal" "$signal" is_routed || ok=1
    is_user_state "SIG$signal" || ok=1
  done
  report "SIGINT, SIGTERM, SIGHUP, SIGQUIT" "$ok"
}

# `bte run 2>&1 | head`: the reader goes, the run goes on routing (only its
# meter stops) until it is told to end.
case_sigpipe() {
  local ok=0 label="a reader that goes away (SIGPIPE)"
  set_user_state
  rm -f "$dir/pipe"
  mkfifo "$dir/pipe"
  BTE_PLATFORM=$bte_platform "$bte" run >"$dir/pipe" 2>&1 &
  run_pid=$!
  head -c 4000 <"$dir/pipe" >"$dir/run.err"
  # The meter writes once a second into a pipe that nobody reads now.
  sleep 2.5
  if kill -0 "$run_pid" 2>/dev/null; then
    is_routed "$label" || ok=1
  else
    case_failed "$label" "bte run ended when its reader went" || ok=1
  fi
  stop_run "$label" TERM "$run_pid" || ok=1
  is_user_state "$label" || ok=1
  rm -f "$dir/pipe"
  report "$label" "$ok"
}

# Killed: nothing can run in the process, so the state stays routed; then
# `bte restore` (or the next run) puts it back.
kill_a_run() {  # kill_a_run LABEL: a run killed once routed; false if it did not get there
  set_user_state
  start_run run
  started run || { case_failed "$1" "did not start"; return 1; }
  kill -9 "$run_pid"
  wait "$run_pid" 2>/dev/null || true
  # The instrument: a killed run has left the system routed.
  is_routed "$1 (after the kill)" >/dev/null 2>&1 || { case_failed "$1" "the killed run left nothing to put back"; return 1; }
}

case_sigkill_then_restore() {
  local ok=0 label="SIGKILL, then bte restore" rc=0
  kill_a_run "$label" || ok=1
  BTE_PLATFORM=$bte_platform "$bte" restore >/dev/null 2>"$dir/restore.err" || rc=$?
  [ "$rc" = 0 ] || case_failed "$label" "bte restore ended with $rc" || ok=1
  grep -q "put back what process" "$dir/restore.err" || case_failed "$label" "bte restore did not say what it did" || ok=1
  is_user_state "$label" || ok=1
  rc=0
  BTE_PLATFORM=$bte_platform "$bte" restore >/dev/null 2>"$dir/restore.err" || rc=$?
  [ "$rc" = 0 ] && grep -q "nothing to put back" "$dir/restore.err" ||
    case_failed "$label" "a second bte restore found something ($rc)" || ok=1
  is_user_state "$label, restored twice" || ok=1
  report "$label" "$ok"
}

case_sigkill_then_run() {
  local ok=0 label="SIGKILL, then bte run"
  kill_a_run "$label" || ok=1
  start_run run2
  if started run2; then
    grep -q "put back what an earlier run" "$dir/run2.err" || case_failed "$label" "the next run did not recover first" || ok=1
    is_routed "$label" || ok=1
  else
    case_failed "$label" "the next run did not start" || ok=1
  fi
  stop_run "$label" INT "$run_pid" "the next run" || ok=1
  is_user_state "$label" || ok=1
  report "$label" "$ok"
}

second_run_refused() {  # second_run_refused LABEL: a second bte run beside the routed one
  local ok=0 first=$run_pid
  start_run run2
  ended_with "$run_pid"
  [ "$rc" = 1 ] || case_failed "$1" "the second ended with $rc" || ok=1
  grep -q "another bte run (process $first)" "$dir/run2.err" || case_failed "$1" "the second did not say why" || ok=1
  is_routed "$1, the first still running" || ok=1
  return "$ok"
}

case_two_runs() {
  routed_case "two bte run at once" second_run_refused
}

# What the engine adds between an application and the speakers, measured by
# tests/latency (a chirp through the default against one played straight to
# the sink). The figure is for reading (bench/latency.sh collects them); the
# case fails only when the chirp does not come through at all.
latency_measured() {  # latency_measured LABEL
  if "$build/tests/latency/bte_latency_probe" headphones 5 >"$dir/latency.out" 2>"$dir/run-latency.err"; then
    echo "bte run cases: latency ($(grep -o 'Platform: [a-z]*' "$dir/run.out" | head -n 1 || echo "BTE_PLATFORM=$bte_platform")):" \
      "$(tr '\n' ';' <"$dir/latency.out")" >&2
  else
    case_failed "$1" "the chirp did not come through"
  fi
}

case_latency() {
  routed_case "latency through the engine" latency_measured
}

# Minutes of play (bench/soak.sh, only when named in BTE_RUN_CASES): noise
# to the default for BTE_SOAK_SECONDS through bte run. The figures are for
# reading: how often the output ran short of sound and the ring's reader
# jumped (the backends log both); the case fails only when the run does not
# start or the noise does not play.
case_soak() {
  local ok=0 label="soak" seconds=${BTE_SOAK_SECONDS:-300} short jumps
  set_user_state
  rm -f "$dir"/run*.err
  start_run run
  if started run; then
    head -c $((seconds * 176400)) /dev/urandom | paplay --raw --format=s16le --rate=44100 --channels=2 ||
      case_failed "$label" "the noise did not play" || ok=1
  else
    case_failed "$label" "did not start" || ok=1
  fi
  stop_run "$label" INT "$run_pid" || ok=1
  short=$(sed -n 's/.*short of sound \([0-9]*\) times.*/\1/p; s/.* \([0-9]*\) cycles short of sound.*/\1/p' "$dir/run.err" | tail -n 1)
  jumps=$(grep -c "reader jumped back" "$dir/run.err" || true)
  echo "bte run cases: soak ($(grep -o 'Platform: [a-z]*' "$dir/run.out" | head -n 1 || echo "BTE_PLATFORM=$bte_platform")):" \
    "$seconds s of noise, load average $(cut -d ' ' -f 1-3 /proc/loadavg), short of sound ${short:-0} times, ${jumps:-0} jumps of the ring's reader" >&2
  is_user_state "$label" || ok=1
  report "$label" "$ok"
}

run_all_cases() {  # run_all_cases [server]: every case; "server" adds the server restart
  local status=0 one
  if [ -n "${BTE_RUN_CASES:-}" ]; then  # a developer's choice: "case_sigpipe case_two_runs"
    for one in $BTE_RUN_CASES; do
      "$one" || status=1
    done
    return "$status"
  fi
  case_signals || status=1
  case_sigpipe || status=1
  case_sigkill_then_restore || status=1
  case_sigkill_then_run || status=1
  case_two_runs || status=1
  case_latency || status=1
  case_live_control || status=1
  if [ "${1:-}" = server ]; then
    case_server_restart || status=1
    case_server_gone || status=1
  fi
  case_output_removed || status=1
  # Last: it leaves the speakers behind the headphones in the list.
  case_sink_removed || status=1
  return "$status"
}

# The server goes away and does not come back in the time the user gave:
# the run ends with status 1 and says how the rest goes back; once the
# server is there again, bte restore puts it back.
case_server_gone() {
  local ok=0 label="the server gone for longer than --server-wait"
  set_user_state
  start_run run --server-wait 1
  if started run; then
    server_kill
    ended_with "$run_pid"
    [ "$rc" = 1 ] || case_failed "$label" "ended with $rc" || ok=1
    grep -q "did not come back within 1 s; the default output and the volumes go back at the next bte run or with bte restore" \
      "$dir/run.err" || case_failed "$label" "did not say how things go back" || ok=1
    server_start
    pactl set-sink-volume speakers 40%  # as in the restart case: the server's own memory of the untouched sink
    local restored=0
    BTE_PLATFORM=$bte_platform "$bte" restore >/dev/null 2>"$dir/restore.err" || restored=$?
    [ "$restored" = 0 ] && grep -q "put back what process $run_pid left" "$dir/restore.err" ||
      case_failed "$label" "bte restore ended with $restored" || ok=1
  else
    case_failed "$label" "did not start" || ok=1
    stop_run "$label" INT "$run_pid" || ok=1
  fi
  is_user_state "$label" || ok=1
  report "$label" "$ok"
}

# The device it plays on (the user's default) goes away mid-play: the run
# says so and goes on on a device that is there; at the end no sink is left
# at full volume or without its level, and the default is a real sink.
usb_goes_away() {  # usb_goes_away LABEL: the USB sink it plays on is removed
  local ok=0
  grep -q "USB  <- plays the processed sound" "$dir/run.err" || case_failed "$1" "it did not play on the default" || ok=1
  pactl unload-module "$usb_module"
  wait_for 15 grep -q "the output device has gone away; going on with the default output" "$dir/run.err" ||
    case_failed "$1" "did not say that the device went away" || ok=1
  wait_for 15 grep -q "enhancing the system's sound again; Ctrl-C ends" "$dir/run.err" ||
    case_failed "$1" "did not go on" || ok=1
  [ "$(pactl get-default-sink)" = brisvane_tonal_engine ] || case_failed "$1" "the virtual sink is not the default" || ok=1
  return "$ok"
}

case_output_removed() {
  local ok=0 label="the output device removed mid-play"
  set_user_state
  usb_module=$(pactl load-module module-null-sink sink_name=usb format=s16le rate=44100 channels=2 \
    sink_properties=device.description=USB)
  pactl set-sink-volume usb 60%
  pactl set-default-sink usb
  routed_run "$label" INT usb_goes_away || ok=1
  # A run that did not start leaves the sink to us.
  if sink_list | grep -qw usb; then
    pactl unload-module "$usb_module"
  fi
  local now
  now=$(pactl get-default-sink)
  [ "$now" = speakers ] || [ "$now" = headphones ] || case_failed "$label" "the default is $now" || ok=1
  [ "$(volume_of speakers)" = 40 ] && [ "$(volume_of headphones)" = 70 ] ||
    case_failed "$label" "levels: speakers $(volume_of speakers)%, headphones $(volume_of headphones)%" || ok=1
  [ "$(sink_list)" = "$user_sinks" ] || case_failed "$label" "the sinks are $(sink_list)" || ok=1
  report "$label" "$ok"
}

# A sink before the one it plays on goes away mid-play: the level still goes
# back to the headphones, and no other sink is touched. (Named, so that a
# build that plays on the first sink plays there too.)
speakers_go_away() {  # speakers_go_away LABEL: the sink before the one it plays on is removed
  local ok=0
  pactl unload-module "$(pactl list short modules | awk '/sink_name=speakers / {print $1}')"
  sleep 0.5
  kill -0 "$run_pid" 2>/dev/null || case_failed "$1" "bte run ended" || ok=1
  pactl set-sink-volume brisvane_tonal_engine 70%
  return "$ok"
}

case_sink_removed() {
  local ok=0 label="a sink removed mid-play"
  set_user_state
  local module
  module=$(pactl load-module module-null-sink sink_name=spare format=s16le rate=44100 channels=2 \
    sink_properties=device.description=Spare)
  pactl set-sink-volume spare 55%
  user_sinks=$(sink_list)
  routed_run "$label" INT speakers_go_away --output Headphones || ok=1
  is_user_state "$label" "$(echo "$user_sinks" | sed 's/speakers //')" || ok=1
  [ "$(volume_of spare)" = 55 ] || case_failed "$label" "the spare sink is at $(volume_of spare)%" || ok=1
  pactl unload-module "$module"
  pactl load-module module-null-sink sink_name=speakers format=s16le rate=44100 channels=2 \
    sink_properties=device.description=Speakers >/dev/null
  report "$label" "$ok"
}

# The server crashes under a running bte run and is started again: the run
# says so, waits, puts back what it had changed and routes the sound again.
server_restarted() {  # server_restarted LABEL
  local ok=0
  server_kill
  wait_for 15 grep -q "the sound server has gone away" "$dir/run.err" ||
    case_failed "$1" "did not say that the server went away" || ok=1
  # Meanwhile live control says that it waits, and touches nothing.
  ! "$bte" ctl status >"$dir/ctl.out" 2>"$dir/ctl.err" && grep -q "being routed again" "$dir/ctl.err" ||
    case_failed "$1" "bte ctl while the server was gone: $(cat "$dir/ctl.err" "$dir/ctl.out")" || ok=1
  server_start
  # A fresh server knows nothing of the user's levels; a desktop's server
  # keeps them for each device, which we stand in for here for the sink the
  # run did not touch. The one it turned up is the run's to put back.
  pactl set-sink-volume speakers 40%
  wait_for 20 grep -q "routing the sound again" "$dir/run.err" ||
    case_failed "$1" "did not route the sound again" || ok=1
  wait_for 15 grep -q "enhancing the system's sound again; Ctrl-C ends" "$dir/run.err" ||
    case_failed "$1" "did not start again" || ok=1
  is_routed "$1" || ok=1
  # Live control waited while the run routed again, and answers again now.
  "$bte" ctl status >"$dir/ctl.out" 2>"$dir/ctl.err" && grep -q '"engine":true' "$dir/ctl.out" ||
    case_failed "$1" "bte ctl after the restart: $(cat "$dir/ctl.err" "$dir/ctl.out")" || ok=1
  return "$ok"
}

case_server_restart() {
  routed_case "the server killed mid-play and started again" server_restarted --server-wait 30
}

# bte ctl on a real server while the sound plays: the stream moves to another
# sink and the engine switches off, each as the answer and the status say; the
# run then ends as any run does, with everything back.
controlled_live() {  # controlled_live LABEL
  local ok=0
  "$bte" ctl output Speakers >"$dir/ctl.out" 2>"$dir/ctl.err" ||
    case_failed "$1" "bte ctl output failed: $(cat "$dir/ctl.err")" || ok=1
  grep -q '"output":"Speakers"' "$dir/ctl.out" || case_failed "$1" "the answer: $(cat "$dir/ctl.out")" || ok=1
  "$bte" ctl engine off >/dev/null 2>"$dir/ctl.err" || case_failed "$1" "bte ctl engine off failed" || ok=1
  "$bte" ctl status >"$dir/ctl.out" 2>"$dir/ctl.err" || case_failed "$1" "bte ctl status failed" || ok=1
  grep -q '"engine":false' "$dir/ctl.out" && grep -q '"output":"Speakers"' "$dir/ctl.out" ||
    case_failed "$1" "the status: $(cat "$dir/ctl.out")" || ok=1
  kill -0 "$run_pid" 2>/dev/null || case_failed "$1" "bte run ended" || ok=1
  return "$ok"
}

case_live_control() {
  routed_case "bte ctl moves the output and switches the engine off while it plays" controlled_live
}
