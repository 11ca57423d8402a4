#!/usr/bin/env bash
# Builds the preset and widener-profile fuzzers (clang, libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer) in build-fuzz/ and runs each
# for a bounded time, seeded with the shipped files. Fails on any finding; the
# input that caused it is left in build-fuzz/findings/<fuzzer>/.
# Usage: scripts/fuzz.sh [SECONDS_EACH]   (default 60)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BTE_FUZZ_BUILD_DIR:-$here/build-fuzz}
seconds=${1:-60}

# The compilers and the fuzzer runtime come with the project's other packages.
"$here/scripts/bootstrap.sh" "$here/build" >/dev/null
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBTE_FUZZ=ON -DBTE_BUILD_TESTS=OFF -DBTE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_preset_reader fuzz_profile_reader

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# run NAME MAX_LEN SEED_FILES...: the corpus grows in build-fuzz/corpus/NAME.
run() {
  local name=$1 maxLength=$2
  shift 2
  local corpus=$build/corpus/$name seeds=$build/seeds/$name findings=$build/findings/$name
  mkdir -p "$corpus" "$seeds" "$findings"
  cp "$@" "$seeds/"
  echo "== fuzz_$name: ${seconds} s =="
  "$build/fuzz/fuzz_$name" "$corpus" "$seeds" -max_total_time="$seconds" -max_len="$maxLength" \
    -dict="$here/fuzz/${name%_reader}.dict" -timeout=10 -artifact_prefix="$findings/" -print_final_stats=1
}

data=$here/presets/data
run preset_reader 4000 "$data"/music.txt "$data"/movies.txt "$data"/voice.txt "$data"/bass.txt "$data"/night.txt
run profile_reader 500 "$data"/widener.txt
echo "fuzzing found nothing"
