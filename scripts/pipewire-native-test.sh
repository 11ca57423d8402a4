#!/usr/bin/env bash
# The pipewire backend against a private PipeWire graph
# (scripts/private-pipewire.sh), whose pulse layer's tools are the tests'
# independent witness. The graph runs at 44100 Hz so that nothing between the
# applications and the sinks is resampled.
#
# Then `bte run` on the graph, with the backend chosen automatically (only
# when no GTEST ARGS are given).
#
# Usage: scripts/pipewire-native-test.sh [GTEST ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BTE_BUILD_DIR:-$here/build}
# shellcheck source=private-pipewire.sh
. "$here/scripts/private-pipewire.sh"

if [ "${1:-}" != --in-session ]; then
  BTE_EXTRA_PACKAGES="pipewire pipewire-bin pipewire-pulse wireplumber pulseaudio-utils dbus libpipewire-0.3-dev libpulse-dev" \
    "$here/scripts/bootstrap.sh" "$build"
  status=0
  private_graph_session pipewire-native 44100 "$0" "$@" || status=$?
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
private_graph_start pipewire-native-test speakers

status=0
"$binary" "$@" || status=$?
if [ $# -eq 0 ]; then
  # shellcheck source=../tests/pipewire/bte_run_cases.sh
  . "$here/tests/pipewire/bte_run_cases.sh"
  run_native_cases || status=1
fi
if [ "$status" -ne 0 ]; then
  private_graph_logs pipewire-native-test
fi
exit "$status"
