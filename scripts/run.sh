#!/usr/bin/env bash
# The main job: builds everything (installing what is missing) and runs the
# demo: program material through the whole host sequence on the simulated
# system. Results go to demo-out/ (or the folder given with --out).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BTE_BUILD_DIR:-$here/build}
"$here/scripts/bootstrap.sh" "$build"
exec "$build/tools/bte" demo "$@"
