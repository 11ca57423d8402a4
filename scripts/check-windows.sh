#!/usr/bin/env bash
# Cross-builds the Windows library and checks it (installing mingw-w64 and
# Wine when they are missing):
# 1. the DLL's export table lists exactly the functions the public header
#    declares, undecorated, and the DLL imports nothing but Windows' own DLLs;
# 2. under Wine: the unit tests (the DSP, spectrum and preset tests, and the
#    ones that drive the simulated system), the win32 backend's tests against
#    Wine's own devices, a host program that loads the DLL and drives it, and
#    bte.exe;
# 3. with BTE_NATIVE_BUILD naming a native build tree of the same sources:
#    `bte process` with every shipped preset gives the same bytes on both.
# Wine gets a private prefix and an ALSA "null" sound card, so that it has
# one output device to open; nothing is heard.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BTE_WINDOWS_BUILD_DIR:-$here/build-windows}
export BTE_WINDOWS_BUILD_DIR=$build

"$here/scripts/install-packages.sh" wine wine64
"$here/scripts/build-windows.sh"

dll=$build/engine/BTEDriverLib.dll
echo "== export table of $dll"
OBJDUMP=x86_64-w64-mingw32-objdump "$here/tests/engine/check_exports.sh" "$dll" "$here/include/BTEDriverLib.h"

echo "== the DLL stands alone"
imports=$(x86_64-w64-mingw32-objdump -p "$dll" | awk '/DLL Name:/ {print $3}' | sort -u)
echo "imports:" $imports
foreign=$(echo "$imports" | grep -viE '^(kernel32|msvcrt|ole32|setupapi|winmm|advapi32|user32|shell32)\.dll$' || true)
if [ -n "$foreign" ]; then
  echo "the DLL needs DLLs that Windows does not have:"; echo "$foreign"; exit 1
fi

echo "== under Wine"
wine_home=$build/wine-home
mkdir -p "$wine_home"
cat > "$wine_home/.asoundrc" <<'ALSA'
pcm.!default { type null }
ctl.!default { type hw card 0 }
ALSA
export HOME=$wine_home
export WINEPREFIX=$build/wine-prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko prompts in a fresh prefix
# One server for the prefix, kept running, and Wine's own services started
# under it, before the tests start side by side: otherwise they race to start
# a server, and a service started by a test holds on to ctest's output pipe.
# The server goes with this script, whatever the tests' outcome.
stop_wine() { wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true; }
trap stop_wine EXIT
stop_wine  # a server left by an earlier run would make ours exit at once
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot --init </dev/null >/dev/null 2>&1 || true
# Now and then (about one start in a few thousand here) Wine fails to start a
# process under this parallel load: no output, failed within 10 ms. Such a
# case is run again, up to three times in all; a test that fails on its
# merits fails every time, and the check with it.
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 900 --repeat until-pass:3

if [ -n "${BTE_NATIVE_BUILD:-}" ]; then
  echo "== bte process, Windows build against $BTE_NATIVE_BUILD, bit for bit"
  input=$build/tests/win32/bte-demo/input.wav  # made by the demo test above
  data=$here/presets/data
  runs=()
  for preset in "$data"/*.txt; do
    grep -q "Fixed-point Stereo Widening Coefficients:" "$preset" && continue  # a widener profile
    runs+=("--preset $preset")
  done
  runs+=("--preset $data/movies.txt --widener-profile $data/widener.txt --kid-safe")
  for i in "${!runs[@]}"; do
    # shellcheck disable=SC2086  # each run is a list of words
    wine "$build/tools/bte.exe" process ${runs[$i]} "$input" "$build/windows-$i.wav" >/dev/null 2>&1
    # shellcheck disable=SC2086
    "$BTE_NATIVE_BUILD/tools/bte" process ${runs[$i]} "$input" "$build/native-$i.wav" >/dev/null 2>&1
    cmp "$build/windows-$i.wav" "$build/native-$i.wav"
    echo "  identical: ${runs[$i]//$data\//}"
  done
fi
