#!/usr/bin/env bash
# Minutes of play through the engine while every core compiles: a parallel
# build of this project (nice 19, in a scratch tree, over and over) keeps
# the machine busy while `bte run` plays noise to the default output for
# BTE_SOAK_SECONDS (300 unless set) on each Linux backend's private server,
# as bench/latency.sh runs them. Prints one line per backend: the seconds,
# the load average, how often the output ran short of sound and how often
# the ring's reader jumped. The build is stopped by its process group.
#
# Usage: bench/soak.sh [pulse|pipewire-pulse|pipewire ...]   (default: all three)
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(pulse pipewire-pulse pipewire)
export BTE_RUN_CASES=case_soak BTE_SOAK_SECONDS=${BTE_SOAK_SECONDS:-300}

# Built first, so that the busy build does not slow the stages' own.
"$here/scripts/bootstrap.sh" "${BTE_BUILD_DIR:-$here/build}" >/dev/null || exit 1
scratch=$(mktemp -d /tmp/bte-soak-build.XXXXXX)
nice -n 19 setsid bash -c 'cmake -S "$1" -B "$2" -G "Unix Makefiles" -DBTE_BUILD_BENCH=OFF >/dev/null 2>&1
  while :; do make -C "$2" -j"$(nproc)" clean >/dev/null 2>&1; make -C "$2" -j"$(nproc)" >/dev/null 2>&1; done' \
  busy "$here" "$scratch" </dev/null >/dev/null 2>&1 &
busy=$!
stop_busy() {
  kill -- -"$busy" 2>/dev/null || true
  wait "$busy" 2>/dev/null || true
  rm -rf "$scratch"
}
trap stop_busy EXIT
sleep 30  # until every core is busy

for stage in "${stages[@]}"; do
  case $stage in
  pulse) name="PulseAudio, pulse backend" script=scripts/pulse-test.sh ;;
  pipewire-pulse) name="PipeWire's pulse layer, pulse backend" script=scripts/pipewire-test.sh ;;
  pipewire) name="PipeWire, pipewire backend" script=scripts/pipewire-native-test.sh ;;
  *) echo "bench/soak.sh: no stage $stage" >&2; exit 2 ;;
  esac
  line=$("$here/$script" 2>&1 | grep -m1 '^bte run cases: soak (' || true)
  echo "$name: ${line#*: }"
done
