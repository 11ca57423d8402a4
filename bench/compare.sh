#!/usr/bin/env bash
# The engine side by side with the tools a user would pick instead: sox for an
# equaliser-and-compressor chain and for pitch shifting, rubberband for pitch
# shifting, FFTW for the spectrum transform. Installs what it needs (Debian
# packages), builds the project, generates a 10-minute test file, times every
# row, prints one table and writes it at the top of bench/RESULTS.md (the
# sections below the table stay).
#
# Speed work must not change the sound, so every engine row's output (and the
# spectra of the full preset) is also made once by a reference commit, built
# in a tree of its own, and must be the same bytes (cmp); a row that differs
# stops the script before any figure is written.
#
# Usage: bench/compare.sh
# Environment: RUNS (runs per row, default 5), BENCH_BUILD_DIR (default
# build-bench/ in the tree), BENCH_WORK (scratch folder for the WAV files,
# about 350 MB; default a fresh folder under ${TMPDIR:-/tmp}, removed at the
# end), BENCH_RESULTS (default bench/RESULTS.md), BENCH_SECONDS (the test
# file's length, default 600; shorter only to try the script out),
# BENCH_REFERENCE (the commit whose output every row must match, default
# the one below), BENCH_REFERENCE_DIR (its source and tree, default
# build-bench-reference/ in the tree, kept for the next run).
set -euo pipefail
export LC_ALL=C  # decimal points in every number we print or parse

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$here/build-bench}
results=${BENCH_RESULTS:-$here/bench/RESULTS.md}
runs=${RUNS:-5}
seconds=${BENCH_SECONDS:-600}  # the test file's length; shorter only to try the script out
longRunSeconds=60  # a row whose first run takes longer gets 3 runs instead of $runs
# The sound as it stood before the second round of speed work. Move it only
# with a change that means to change the sound, and say so in that change.
reference=${BENCH_REFERENCE:-78743e443e711e72c95aa699ab1f39d0df866719}
referenceDir=${BENCH_REFERENCE_DIR:-$here/build-bench-reference}

# ---- What the comparison needs ---------------------------------------------------

"$here/scripts/install-packages.sh" sox libfftw3-dev rubberband-cli time

# An optimised tree of its own, never a sanitizer build; the tests are not
# needed here, the benchmarks are.
echo "building in $build" >&2
"$here/scripts/bootstrap.sh" "$build" -DBTE_SANITIZE= -DBTE_BUILD_TESTS=OFF -DBTE_BUILD_BENCH=ON >&2
bte=$build/tools/bte
benchFft=$build/bench/bench_fft
benchPresets=$build/bench/bench_presets
for f in "$bte" "$benchFft" "$benchPresets"; do
  [ -x "$f" ] || { echo "compare.sh: $f was not built" >&2; exit 1; }
done
presets=$here/bench/presets

# The reference tree: the commit's own sources (so its presets and code, not
# today's), built once and kept while the commit stays the same.
referenceCommit=$(git -C "$here" rev-parse --verify "$reference^{commit}")
if [ "$(cat "$referenceDir/commit" 2>/dev/null)" != "$referenceCommit" ]; then
  echo "building the reference $referenceCommit in $referenceDir" >&2
  rm -rf "$referenceDir"
  mkdir -p "$referenceDir/src"
  git -C "$here" archive "$referenceCommit" | tar -x -C "$referenceDir/src"
  cmake -S "$referenceDir/src" -B "$referenceDir/tree" -G Ninja -DBTE_SANITIZE= -DBTE_BUILD_TESTS=OFF \
    -DBTE_BUILD_BENCH=OFF >&2
  cmake --build "$referenceDir/tree" --parallel --target bte >&2
  echo "$referenceCommit" >"$referenceDir/commit"
fi
referenceBte=$referenceDir/tree/tools/bte
[ -x "$referenceBte" ] || { echo "compare.sh: $referenceBte was not built" >&2; exit 1; }

if [ -n "${BENCH_WORK:-}" ]; then
  work=$BENCH_WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/bte-compare.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

# ---- The test file -----------------------------------------------------------------

# Pink noise, independent on the two channels, plus tones at 110 Hz, 1 kHz and
# 6 kHz: about -16 dBFS RMS with peaks near -1 dBFS (pink noise's crest factor
# leaves no room for a louder average without clipping). -R makes the noise
# the same on every run and every machine with the same sox.
input=$work/input.wav
echo "generating the ${seconds}-second test file" >&2
sox -R -m \
  -v 0.8 "|sox -R -n -r 44100 -c 2 -p synth $seconds pinknoise pinknoise" \
  -v 0.12 "|sox -R -n -r 44100 -c 2 -p synth $seconds sine 110" \
  -v 0.12 "|sox -R -n -r 44100 -c 2 -p synth $seconds sine 1000" \
  -v 0.12 "|sox -R -n -r 44100 -c 2 -p synth $seconds sine 6000" \
  -b 16 -e signed-integer "$input"
shortInput=$work/input-1min.wav
sox "$input" "$shortInput" trim 0 60
inputLevel=$(sox "$input" -n stats 2>&1 | awk '/^RMS lev dB/ {r=$4} /^Pk lev dB/ {p=$4} END {printf "%s dBFS RMS, peak %s dBFS", r, p}')

# ---- Timing --------------------------------------------------------------------------

declare -A wall cpu rss count shortened

median() {
  sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}

# measure NAME COMMAND...: runs COMMAND $runs times (3 when its first run takes
# longer than a minute) under GNU time; keeps the medians of wall time, CPU
# time (user + system, all threads) and peak resident set.
measure() {
  local name=$1
  shift
  local log=$work/$name.log samples=$work/$name.times n=$runs i
  shortened[$name]=0
  : >"$samples"
  echo "timing $name" >&2
  for ((i = 1; i <= n; i++)); do
    if ! /usr/bin/time -f "%e %U %S %M" -o "$work/one.time" "$@" >/dev/null 2>"$log"; then
      echo "compare.sh: $name failed:" >&2
      cat "$log" "$work/one.time" >&2
      exit 1
    fi
    cat "$work/one.time" >>"$samples"
    if ((i == 1 && n > 3)) && awk -v limit=$longRunSeconds '{exit !($1 > limit)}' "$work/one.time"; then
      n=3
      shortened[$name]=1
    fi
  done
  wall[$name]=$(awk '{print $1}' "$samples" | median)
  cpu[$name]=$(awk '{print $2 + $3}' "$samples" | median)
  rss[$name]=$(awk '{print $4}' "$samples" | median)
  count[$name]=$n
}

out=$work/out.wav

# sameAsReference NAME ARGS...: runs `bte ARGS...` once with the reference
# and compares what it wrote with what the last timed run of the row wrote,
# byte for byte. In ARGS, @OUT@ stands for the output path (the same file
# name in a folder of its own for each side, as `bte demo --out` needs).
sameAsReference() {
  local name=$1
  shift
  local side args a
  for side in ours reference; do
    rm -rf "$work/$side"
    mkdir -p "$work/$side"
  done
  for side in ours reference; do
    args=()
    for a in "$@"; do
      args+=("${a//@OUT@/$work/$side/out}")
    done
    if [ "$side" = ours ]; then
      "$bte" "${args[@]}" >/dev/null 2>"$work/$name.log"
    else
      "$referenceBte" "${args[@]}" >/dev/null 2>"$work/$name.log"
    fi
  done
  if ! diff -rq "$work/ours" "$work/reference" >&2; then
    echo "compare.sh: $name does not give the reference's bytes ($referenceCommit)" >&2
    exit 1
  fi
  rm -rf "$work/ours" "$work/reference"
  echo "$name: the same bytes as the reference" >&2
}

measure full "$bte" process --preset "$presets/full.txt" "$input" "$out"
sameAsReference full process --preset "$presets/full.txt" "$input" @OUT@.wav
measure flat "$bte" process "$input" "$out"
sameAsReference flat process "$input" @OUT@.wav
measure off "$bte" process --engine off "$input" "$out"
sameAsReference off process --engine off "$input" @OUT@.wav
# The nearest sox chain to the full preset, stage for stage: the low-cut
# (second order, twice: fourth order), four shelves, the full-band
# compressor, ten bells, three bands split at 200 Hz and 4 kHz with the low
# and high bands compressed (the mid band passes, as in the engine), the
# output scale of -3.5 dB and a limiting compander at -1 dB. sox has no
# mid/side widener, so its chain does a little less than the engine's.
measure soxchain sox -q "$input" "$out" \
  highpass 30 highpass 30 \
  bass 2 100 treble 1.5 8000 \
  compand 0.02,0.2 -60,-60,-6,-6,0,-3 1 \
  bass -1 100 treble 1 8000 \
  equalizer 31 1q 1 equalizer 63 1q -1 equalizer 125 1q 0.5 equalizer 250 1q -1.5 \
  equalizer 500 1q 0.5 equalizer 1000 1q -0.5 equalizer 2000 1.2q 1.5 equalizer 4000 1.2q 1 \
  equalizer 8000 1q -1 equalizer 16000 1q 0.5 \
  mcompand "0.03,0.25 -60,-60,-8,-8,0,-5.33" 200 "0.01,0.1 -60,-60,0,0" 4000 \
  "0.005,0.12 -60,-60,-9,-9,0,-4.5" \
  gain -3.5 \
  compand 0,0.08 -90,-90,-1,-1,0,-1
measure soxcopy sox -q "$input" "$out"
for mode in 0 1 2; do
  measure "pitch$mode" "$bte" process --preset "$presets/pitch-mode$mode.txt" "$input" "$out"
  sameAsReference "pitch$mode" process --preset "$presets/pitch-mode$mode.txt" "$input" @OUT@.wav
done
measure rubberband rubberband -p -12 "$input" "$out"
measure soxpitch sox -q "$input" "$out" pitch -1200
measure short "$bte" process --preset "$presets/full.txt" "$shortInput" "$out"
measure demo "$bte" demo --out "$work/demo"
sameAsReference demo demo --out @OUT@
# The transform's row times the transform alone; its bytes are checked on
# the spectra of every block of the 1-minute cut through the full preset.
sameAsReference spectra process --preset "$presets/full.txt" --fft-out @OUT@.csv "$shortInput" @OUT@.wav

# A batch: the 1-minute cut under 15 names, processed one after another and
# then as one batch of 15 workers. The engine is one per process, so the
# batch's gain is what the machine's cores give; per core, 1.0 would be
# perfect scaling.
batchFiles=15
mkdir -p "$work/batch-in" "$work/batch-out"
batchInputs=()
for ((i = 1; i <= batchFiles; i++)); do
  ln -sf "$shortInput" "$work/batch-in/take$i.wav"
  batchInputs+=("$work/batch-in/take$i.wav")
done
measure batchserial bash -c 'bte=$1 preset=$2 out=$3; shift 3
  for f in "$@"; do "$bte" process --preset "$preset" "$f" "$out/${f##*/}" || exit 1; done' \
  _ "$bte" "$presets/full.txt" "$work/batch-out" "${batchInputs[@]}"
measure batchjobs "$bte" process --preset "$presets/full.txt" --out-dir "$work/batch-out" -j "$batchFiles" \
  "${batchInputs[@]}"

echo "timing the 1764-point transform" >&2
# The two transforms' repetitions take turns in a random order, so that a
# machine whose load changes during the run weighs on both alike.
fftReps=$((runs < 10 ? 10 : runs))  # Google Benchmark prints medians only for 2 or more
"$benchFft" --benchmark_filter='^(MixedRadix1764|FftwEstimate1764)$' --benchmark_repetitions="$fftReps" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true >"$work/fft.txt" 2>&1
fftField() {  # fftField BENCHMARK COLUMN: the median's real (2) or CPU (4) time, in ns
  awk -v b="$1_median" -v c="$2" '$1 == b && $(c + 1) == "ns" {print $c}' "$work/fft.txt"
}
mixfftReal=$(fftField MixedRadix1764 2)
mixfftCpu=$(fftField MixedRadix1764 4)
fftwReal=$(fftField FftwEstimate1764 2)
fftwCpu=$(fftField FftwEstimate1764 4)
if [ -z "$mixfftReal" ] || [ -z "$fftwReal" ]; then
  echo "compare.sh: no medians in the FFT benchmark's output:" >&2
  cat "$work/fft.txt" >&2
  exit 1
fi

# A preset load runs on a host thread while the audio thread plays on, but
# its fade begins with the next block: its time against one 40 ms block says
# how soon the listener hears it. The shipped presets, and the dearest text
# the loader takes (4000 bytes of ratio lines over all four compressors, each
# load ending on four ratios no curve holds yet), against its peer: the same
# texts with their curves at hand.
echo "timing the preset loads" >&2
"$benchPresets" --benchmark_filter='^BM_PresetLoad' --benchmark_repetitions="$fftReps" \
  --benchmark_report_aggregates_only=true >"$work/presets.txt" 2>&1
# The slowest median (real time, ms) among the benchmarks matching $1, and its name.
slowestLoad() {
  awk -v pattern="$1" '$1 ~ pattern && $1 ~ /_median$/ && $3 == "ms" {
      name = $1; sub(/^BM_PresetLoad\/?/, "", name); sub(/_median$/, "", name)
      if ($2 > worst) { worst = $2; which = name } }
    END { if (which != "") printf "%s %s\n", worst, which }' "$work/presets.txt"
}
read -r shippedLoadMs shippedLoadName < <(slowestLoad '^BM_PresetLoad/')
read -r ratioLoadMs _ < <(slowestLoad '^BM_PresetLoadOfRatioLinesOnly')
read -r ratioAtHandMs _ < <(slowestLoad '^BM_PresetLoadOfRatioLinesCurvesAtHand')
if [ -z "${shippedLoadMs:-}" ] || [ -z "${ratioLoadMs:-}" ] || [ -z "${ratioAtHandMs:-}" ]; then
  echo "compare.sh: no medians in the preset benchmark's output:" >&2
  cat "$work/presets.txt" >&2
  exit 1
fi

# ---- The table ---------------------------------------------------------------------------

mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

row() {  # row NAME LABEL: one offline row
  local name=$1 label=$2
  awk -v label="$label" -v n="${count[$name]}" -v short="${shortened[$name]}" -v w="${wall[$name]}" -v c="${cpu[$name]}" \
    -v s="${wall[soxchain]}" -v len=$seconds -v r="${rss[$name]}" 'BEGIN {
      note = short ? " (first run over a minute)" : ""
      printf "| %s | %d%s | %.2f s | %.2f s | %.0fx | %.2fx | %.1f MiB |\n",
        label, n, note, w, c, len / w, s / w, r / 1024 }'
}

cpuModel=$(awk -F': *' '/^model name/ {print $2; exit}' /proc/cpuinfo)
[ -n "$cpuModel" ] || cpuModel=$(uname -m)
logicalCpus=$(nproc)
threadsPerCore=$(lscpu 2>/dev/null | awk -F': *' '/^Thread\(s\) per core/ {print $2}')
loadAtEnd=$(cut -d' ' -f1-3 /proc/loadavg)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
verdict() { awk -v x="$1" -v op="$2" -v lim="$3" 'BEGIN {
  ok = (op == ">=") ? (x >= lim) : (op == "<=") ? (x <= lim) : (op == "<") ? (x < lim) : (x > lim)
  print ok ? "met" : "MISSED" }'; }

fullSpeedup=$(ratio "${wall[soxchain]}" "${wall[full]}")
flatRtf=$(awk -v w="${wall[flat]}" -v len=$seconds 'BEGIN {printf "%.0f", len / w}')
offRatio=$(ratio "${wall[off]}" "${wall[soxcopy]}")
pitchRatio=$(ratio "${wall[pitch0]}" "${wall[rubberband]}")
pitchMode0Speedup=$(ratio "${wall[rubberband]}" "${wall[pitch0]}")
pitchMode2Ratio=$(ratio "${wall[pitch2]}" "${wall[rubberband]}")
fftRatio=$(ratio "$mixfftReal" "$fftwReal")
peakProcess=$(printf '%s\n' "${rss[full]}" "${rss[flat]}" "${rss[off]}" "${rss[pitch0]}" "${rss[pitch1]}" \
  "${rss[pitch2]}" "${rss[short]}" | sort -g | tail -n1)
batchCores=$((logicalCpus < batchFiles ? logicalCpus : batchFiles))
batchSpeedup=$(ratio "${wall[batchserial]}" "${wall[batchjobs]}")
batchPerCore=$(awk -v s="$batchSpeedup" -v c="$batchCores" 'BEGIN {printf "%.2f", s / c}')
peakProcessMib=$(awk -v k="$peakProcess" 'BEGIN {printf "%.1f", k / 1024}')

{
  echo "# bte against sox, rubberband and FFTW"
  echo
  echo "- Machine: $cpuModel, $logicalCpus logical CPUs (${threadsPerCore:-?} thread(s) per core)"
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'); load average at the end: $loadAtEnd"
  echo "- Input: ${seconds}-second 16-bit stereo 44.1 kHz WAV, pink noise plus tones, $inputLevel"
  echo "- Each figure is the median of the runs given (wall and CPU time from GNU time; CPU = user +"
  echo "  system over all threads). \"x real time\" = ${seconds} s / wall time; \"x sox chain\" = the sox"
  echo "  chain's wall time / this row's (above 1: faster than the sox chain)."
  echo "- Every bte row's output, and the spectra of every block of the 1-minute file through the full"
  echo "  preset, are byte for byte those of the reference commit $(git -C "$here" rev-parse --short "$referenceCommit") (cmp, in this run)."
  echo
  echo "| Row | Runs | Wall | CPU | x real time | x sox chain | Peak RSS |"
  echo "|---|---|---|---|---|---|---|"
  row full "bte process, full preset (bench/presets/full.txt)"
  row flat "bte process, flat (start-up settings, engine on)"
  row off "bte process --engine off"
  row soxchain "sox, nearest equivalent chain"
  row soxcopy "sox, plain WAV copy"
  row pitch0 "bte process, pitch 0.5, mode 0 (oversampling 8)"
  row pitch1 "bte process, pitch 0.5, mode 1 (oversampling 16)"
  row pitch2 "bte process, pitch 0.5, mode 2 (oversampling 32)"
  row rubberband "rubberband -p -12 (default engine)"
  row soxpitch "sox pitch -1200"
  awk -v n="$fftReps" -v m="$mixfftReal" -v mc="$mixfftCpu" -v f="$fftwReal" -v fc="$fftwCpu" 'BEGIN {
    printf "| FFT, 1764 points, mixfft (bench_fft) | %d reps | %.2f us | %.2f us | - | - | - |\n", n, m / 1000, mc / 1000
    printf "| FFT, 1764 points, FFTW (FFTW_ESTIMATE plan) | %d reps | %.2f us | %.2f us | - | - | - |\n", n, f / 1000, fc / 1000 }'
  echo "| Peak RSS, bte process, full preset, 1-minute file | ${count[short]} | - | - | - | - | $(mib "${rss[short]}") |"
  awk -v n1="${count[batchserial]}" -v w1="${wall[batchserial]}" -v c1="${cpu[batchserial]}" -v r1="${rss[batchserial]}" \
    -v n2="${count[batchjobs]}" -v w2="${wall[batchjobs]}" -v c2="${cpu[batchjobs]}" -v r2="${rss[batchjobs]}" \
    -v files="$batchFiles" 'BEGIN {
    printf "| bte process, %d one-minute files one after another | %d | %.2f s | %.2f s | %.0fx | - | %.1f MiB |\n", files, n1, w1, c1, files * 60 / w1, r1 / 1024
    printf "| bte process, the same %d files as a batch, -j %d | %d | %.2f s | %.2f s | %.0fx | - | %.1f MiB |\n", files, files, n2, w2, c2, files * 60 / w2, r2 / 1024 }'
  awk -v n="$fftReps" -v s="$shippedLoadMs" -v name="$shippedLoadName" -v r="$ratioLoadMs" -v h="$ratioAtHandMs" 'BEGIN {
    printf "| Preset load, slowest shipped preset (%s.txt; bench_presets) | %d reps | %.3f ms (%.1f%% of a 40 ms block) | - | - | - | - |\n", name, n, s, 100 * s / 40
    printf "| Preset load, worst case (4000 bytes of ratio lines, four new curves; bench_presets) | %d reps | %.3f ms (%.1f%% of a 40 ms block; %.1fx the same text with its curves at hand, %.3f ms) | - | - | - | - |\n", n, r, 100 * r / 40, r / h, h }'
  echo "| Peak RSS, bte demo (12 s, simulated system) | ${count[demo]} | $(awk -v w="${wall[demo]}" 'BEGIN {printf "%.2f s", w}') | $(awk -v c="${cpu[demo]}" 'BEGIN {printf "%.2f s", c}') | - | - | $(mib "${rss[demo]}") |"
  echo
  echo "Targets:"
  echo
  echo "- Full chain at least 5x faster than the sox chain: ${fullSpeedup}x, $(verdict "$fullSpeedup" ">=" 5)"
  echo "- Flat engine at least 500x real time: ${flatRtf}x, $(verdict "$flatRtf" ">=" 500)"
  echo "- Engine off within 1.5x of a plain sox WAV copy: ${offRatio}x its wall time, $(verdict "$offRatio" "<=" 1.5)"
  echo "- Pitch mode 0 at least 2x faster than rubberband's default: ${pitchMode0Speedup}x (${pitchRatio}x its wall time), $(verdict "$pitchMode0Speedup" ">=" 2)"
  echo "- Pitch mode 2 within 1.2x of rubberband's default: ${pitchMode2Ratio}x its wall time, $(verdict "$pitchMode2Ratio" "<=" 1.2)"
  echo "- FFT within 1.5x of FFTW: ${fftRatio}x its time, $(verdict "$fftRatio" "<=" 1.5)"
  echo "- Batch of $batchFiles with -j $batchFiles: ${batchSpeedup}x the throughput of one after another on $batchCores cores, ${batchPerCore} per core (1.0: perfect scaling)"
  echo "- Peak memory of bte process under 32 MiB: ${peakProcessMib} MiB at most (10-minute and 1-minute files alike), $(verdict "$peakProcessMib" "<" 32)"
} >"$work/table.md"

# The table replaces the one at the top of the results file; the sections
# that other measurements keep below it (from its first "## " heading on)
# stay as they are.
if [ -f "$results" ]; then
  awk 'kept || /^## / {kept = 1; print}' "$results" >"$work/kept.md"
fi
{
  cat "$work/table.md"
  if [ -s "$work/kept.md" ]; then
    echo
    cat "$work/kept.md"
  fi
} >"$work/results.md"
cp "$work/results.md" "$results"
cat "$results"
echo >&2
echo "written to $results" >&2
