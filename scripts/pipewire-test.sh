#!/usr/bin/env bash
# `bte run` against PipeWire's pulse layer, as most desktops now have it, on a
# private PipeWire graph (scripts/private-pipewire.sh) at the daemon's own
# rate.
#
# The cases are those of scripts/pulse-test.sh (tests/pulse/bte_run_cases.sh)
# but for the server restart, which is the PulseAudio stage's.
#
# Usage: scripts/pipewire-test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BTE_BUILD_DIR:-$here/build}
# shellcheck source=private-pipewire.sh
. "$here/scripts/private-pipewire.sh"

if [ "${1:-}" != --in-session ]; then
  BTE_EXTRA_PACKAGES="pipewire pipewire-pulse wireplumber pulseaudio-utils dbus libpulse-dev" \
    "$here/scripts/bootstrap.sh" "$build"
  status=0
  private_graph_session pipewire-test "" "$0" || status=$?
  exit "$status"
fi

# In the session bus of our own from here on.
dir=$BTE_PIPEWIRE_TEST_DIR
private_graph_start pipewire-test headphones

# shellcheck source=../tests/pulse/bte_run_cases.sh
. "$here/tests/pulse/bte_run_cases.sh"
status=0
run_all_cases || status=1
if [ "$status" -ne 0 ]; then
  private_graph_logs pipewire-test
fi
exit "$status"
