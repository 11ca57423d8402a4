#!/usr/bin/env bash
# The latency the engine adds between an application and the speakers, on
# each Linux backend, each on a private server of its own: the pulse backend
# on PulseAudio and on PipeWire's pulse layer, and the native pipewire
# backend. Each stage starts `bte run` and measures with tests/latency (a
# chirp played through the default output and straight to the real sink,
# recorded from the sink's monitor, cross-correlated: the difference of the
# medians of five trials each). Prints one line per backend.
#
# Usage: bench/latency.sh   (builds as scripts/test.sh does, into ./build)
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export BTE_RUN_CASES=case_latency
for stage in "PulseAudio, pulse backend:scripts/pulse-test.sh" \
  "PipeWire's pulse layer, pulse backend:scripts/pipewire-test.sh" \
  "PipeWire, pipewire backend:scripts/pipewire-native-test.sh"; do
  line=$("$here/${stage#*:}" 2>&1 | grep -m1 '^bte run cases: latency (' || true)
  echo "${stage%%:*}: ${line#*: }"
done
