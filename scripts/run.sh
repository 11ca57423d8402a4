#!/usr/bin/env bash
# Builds the library (installing what is missing) and shows what a host gets:
# the library file and its exports.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BTE_BUILD_DIR:-$here/build}
"$here/scripts/bootstrap.sh" "$build"
lib=$(ls "$build"/engine/libBTEDriverLib.so.* | head -n 1)
echo "BTEDriverLib version 2.1.2: $lib"
nm -D --defined-only "$lib" | awk '{print "  " $3}'
