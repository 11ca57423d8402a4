#!/usr/bin/env bash
# Cross-builds the Windows library and checks it (installing mingw-w64 and
# Wine when they are missing):
# 1. the DLL's export table lists exactly the functions the public header
#    declares, undecorated, and the DLL imports nothing but Windows' own DLLs;
# 2. under Wine: the unit tests (the DSP, spectrum and preset tests, and the
#    ones that drive the simulated system), the win32 backend's tests against
#    Wine's own devices, and a host program that loads the DLL and drives it.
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
