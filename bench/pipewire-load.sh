#!/usr/bin/env bash
# Missed graph cycles on the native pipewire backend while every core is
# busy: on a private PipeWire graph (scripts/private-pipewire.sh, 44100 Hz),
# `bte run` plays noise from paplay to the default output for
# BTE_LOAD_SECONDS (300 unless set) while BTE_LOAD_HOGS processes
# (one a core unless set) run `sha256sum /dev/zero` at normal priority.
# The backend tells, when it closes, how many graph cycles the virtual node
# and the output stream missed and how often the output ran short of sound;
# the ring's reader jumps are counted from its log. Prints one line: the
# figures, each also per minute. The hogs are stopped by their process ids.
#
# Usage: bench/pipewire-load.sh   (BTE_BUILD_DIR: the tree whose bte runs;
#        built first when it has none)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BTE_BUILD_DIR:-$here/build}
# shellcheck source=../scripts/private-pipewire.sh
. "$here/scripts/private-pipewire.sh"

if [ "${1:-}" != --in-session ]; then
  if [ ! -x "$build/tools/bte" ]; then
    BTE_EXTRA_PACKAGES="pipewire pipewire-bin pipewire-pulse wireplumber pulseaudio-utils dbus libpipewire-0.3-dev libpulse-dev" \
      "$here/scripts/bootstrap.sh" "$build" >/dev/null
  fi
  private_graph_session pipewire-load 44100 "$0"
  exit
fi

dir=$BTE_PIPEWIRE_TEST_DIR
seconds=${BTE_LOAD_SECONDS:-300}
hogs=${BTE_LOAD_HOGS:-$(nproc)}
private_graph_start pipewire-load speakers

hog_pids=()
stop_all() {
  local pid
  for pid in "${hog_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  [ -z "${run_pid:-}" ] || kill -INT "$run_pid" 2>/dev/null || true
  private_graph_stop
}
trap stop_all EXIT

BTE_PLATFORM=pipewire "$build/tools/bte" run >"$dir/run.out" 2>"$dir/run.err" &
run_pid=$!
for _ in $(seq 1 150); do
  grep -qs "Ctrl-C ends" "$dir/run.err" && break
  sleep 0.1
done
grep -qs "Ctrl-C ends" "$dir/run.err" || { echo "pipewire-load: bte run did not start" >&2; cat "$dir/run.err" >&2; exit 1; }

for _ in $(seq 1 "$hogs"); do
  sha256sum /dev/zero &
  hog_pids+=($!)
done
sleep 5  # until the hogs have the cores
head -c $((seconds * 176400)) /dev/urandom | paplay --raw --format=s16le --rate=44100 --channels=2
load=$(cut -d ' ' -f 1-3 /proc/loadavg)
for pid in "${hog_pids[@]}"; do
  kill "$pid" 2>/dev/null || true
done
hog_pids=()
kill -INT "$run_pid"
wait "$run_pid" || true
run_pid=

count() { sed -n "s/.*$1: \([0-9]*\) $2.*/\1/p" "$dir/run.err" | tail -n 1; }
virtual=$(count "virtual node" "graph cycles missed")
output=$(count "output stream" "graph cycles missed")
short=$(count "output stream" "cycles short of sound")
jumps=$(grep -c "reader jumped back" "$dir/run.err" || true)
realtime=yes
grep -q "data thread runs without real-time priority" "$dir/run.err" && realtime=no
per_minute() { awk -v n="${1:-0}" -v s="$seconds" 'BEGIN { printf "%.1f", n * 60 / s }'; }
echo "pipewire-load: $seconds s of noise, $hogs hogs, load average $load, data thread real-time: $realtime;" \
  "graph cycles missed by the virtual node ${virtual:-0} ($(per_minute "$virtual")/min)," \
  "by the output ${output:-0} ($(per_minute "$output")/min); short of sound ${short:-0}; reader jumps ${jumps:-0}"
