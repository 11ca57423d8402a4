#!/usr/bin/env bash
# Cross-builds the Windows library on Debian (installing the mingw-w64
# toolchain when it is missing): build-windows/engine/BTEDriverLib.dll with
# its import library BTEDriverLib.lib, and bte.exe when the tool exists; with
# the tests (GoogleTest built from Debian's googletest sources) unless
# -DBTE_BUILD_TESTS=OFF is given. Usage: scripts/build-windows.sh [CMAKE ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BTE_WINDOWS_BUILD_DIR:-$here/build-windows}

"$here/scripts/install-packages.sh" cmake ninja-build g++-mingw-w64-x86-64 mingw-w64-tools googletest

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
  -DBTE_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$build" --parallel

echo "BTEDriverLib for 64-bit Windows:"
for f in "$build/engine/BTEDriverLib.dll" "$build/engine/BTEDriverLib.lib" "$build/tools/bte.exe"; do
  if [ -f "$f" ]; then echo "  $f"; fi
done
