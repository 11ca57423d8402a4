#!/usr/bin/env bash
# The sound must not depend on the flags the library is built with. A tree
# built for x86-64-v3 (AVX2 and FMA, as a distribution or a user with
# -march=native builds it) must give the very bytes of the default tree:
# 1. no fused multiply-add instruction anywhere in its libraries (a fused
#    product rounds once where the code rounds twice); this needs no such
#    processor;
# 2. where this processor runs x86-64-v3 code: `bte process` with every
#    shipped preset, the widener profile, the benchmark presets and the
#    spectra of every block, byte for byte against the default tree.
# Usage: scripts/check-build-flags.sh
# Environment: BTE_NATIVE_BUILD (the default tree, default build/, built when
# it has no bte), BTE_FLAGS_BUILD (the x86-64-v3 tree, default build-x86-64-v3).
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")/.." && pwd)
native=${BTE_NATIVE_BUILD:-$here/build}
flagged=${BTE_FLAGS_BUILD:-$here/build-x86-64-v3}

if [ "$(uname -m)" != x86_64 ]; then
  echo "check-build-flags: not an x86-64 machine, nothing to check"
  exit 0
fi

if [ ! -x "$native/tools/bte" ]; then
  "$here/scripts/bootstrap.sh" "$native" -DBTE_SANITIZE= -DBTE_BUILD_TESTS=OFF -DBTE_BUILD_BENCH=OFF
fi
"$here/scripts/bootstrap.sh" "$flagged" -DBTE_SANITIZE= -DBTE_BUILD_TESTS=OFF -DBTE_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS=-march=x86-64-v3 -DCMAKE_CXX_FLAGS=-march=x86-64-v3

echo "== no fused multiply-add in the x86-64-v3 libraries"
libraries=$(find "$flagged" -type f \( -name 'libbte_*.a' -o -name 'libBTEDriverLib*.so*' \) | sort)
[ -n "$libraries" ] || { echo "check-build-flags: no libraries in $flagged" >&2; exit 1; }
fused=0
for lib in $libraries; do
  # vfmadd..., vfmsub..., vfnmadd..., vfnmsub..., vfmaddsub..., vfmsubadd... (FMA3 and FMA4)
  n=$(objdump -d --no-show-raw-insn "$lib" | grep -cE '^\s+[0-9a-f]+:\s+vfn?m(add|sub)' || true)
  if [ "$n" -gt 0 ]; then
    echo "  $n fused instructions in ${lib#"$flagged"/}"
    fused=1
  fi
done
[ "$fused" -eq 0 ] || exit 1
echo "  none"

cpuFlags=$(grep -m1 '^flags' /proc/cpuinfo)
for f in avx2 fma bmi2 movbe; do
  if ! grep -qw "$f" <<<"$cpuFlags"; then
    echo "== this processor has no $f: the x86-64-v3 tree cannot run here, its bytes are not compared"
    exit 0
  fi
done

echo "== bte process, x86-64-v3 tree against $native, bit for bit"
work=$(mktemp -d "${TMPDIR:-/tmp}/bte-flags.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$native/tools/bte" demo --seconds 8 --out "$work/demo" >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; exit 1; }
input=$work/demo/input.wav
data=$here/presets/data
runs=("" "--engine off" "--preset $data/movies.txt --widener-profile $data/widener.txt --kid-safe")
for preset in "$data"/*.txt "$here"/bench/presets/*.txt; do
  grep -q "Fixed-point Stereo Widening Coefficients:" "$preset" && continue  # a widener profile
  runs+=("--preset $preset")
done
for i in "${!runs[@]}"; do
  for side in native flagged; do
    tree=$native
    [ "$side" = flagged ] && tree=$flagged
    # shellcheck disable=SC2086  # each run is a list of words
    "$tree/tools/bte" process ${runs[$i]} --fft-out "$work/$side-$i.csv" "$input" "$work/$side-$i.wav" \
      >/dev/null 2>&1
  done
  cmp "$work/native-$i.wav" "$work/flagged-$i.wav"
  cmp "$work/native-$i.csv" "$work/flagged-$i.csv"
  echo "  identical, sound and spectra: ${runs[$i]:-(start-up settings)}" | sed "s|$here/||g"
done
