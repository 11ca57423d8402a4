// pitchShiftBlock on one 1764-frame block (40 ms at 44.1 kHz) in each mode.
// A block's budget is its own 40 ms on one core; the targets are 8% of it at
// oversampling 32 (mode 2) and 2% at oversampling 8 (mode 0).
//
// The factor matters a little: bins that nothing is shifted to (those above
// the factor times N/2) need no cosine and sine, so 0.75 is run in every mode
// and 0.98, which leaves almost none empty, as the dearer case.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/pitch_phase.h"
#include "dsp/pitchshifter.h"
#include "dsp/state.h"

namespace {

constexpr int kBlockFrames = 1764;
constexpr double kBlockMicroseconds = 1.0e6 * kBlockFrames / 44100.0;

void pitchShiftOneBlock(benchmark::State& bench)
{
    const int mode = static_cast<int>(bench.range(0));
    thisBTE.sampleRate = 44100.0f;
    pitchShifterSetMode(thisBTE, mode);
    PitchShifterParams params = thisBTE.pitchShifter;
    params.pitchFactor = static_cast<float>(bench.range(1)) / 100.0f;
    params.bypass = 0;
    auto state = std::make_unique<PitchShifterState>();
    pitchShifterReset(*state);

    // Music-like input, fresh every block so that the phases keep moving as
    // they would: three tones and a little noise.
    std::vector<float> block(2 * kBlockFrames);
    uint32_t noise = 12345;
    int64_t frame = 0;
    double shiftingMicroseconds = 0.0;
    for (auto _ : bench) {
        bench.PauseTiming();
        for (int i = 0; i < kBlockFrames; ++i, ++frame) {
            noise = noise * 1664525u + 1013904223u;
            const double t = static_cast<double>(frame) / 44100.0;
            const double tones = 0.3 * std::sin(2 * std::numbers::pi * 220.0 * t) +
                                 0.2 * std::sin(2 * std::numbers::pi * 1375.0 * t) +
                                 0.1 * std::sin(2 * std::numbers::pi * 6100.0 * t);
            const float v =
                static_cast<float>(tones) + static_cast<float>(noise >> 8) * (0.01f / 16777216.0f);
            block[2 * i] = v;
            block[2 * i + 1] = v;
        }
        bench.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        pitchShiftBlock(*state, params, block.data(), kBlockFrames);
        shiftingMicroseconds +=
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    const double perBlock = shiftingMicroseconds / static_cast<double>(bench.iterations());
    bench.counters["budget_percent"] = 100.0 * perBlock / kBlockMicroseconds;
}

// One frame's phase work (513 bins) with each kernel, on the spectra and
// phases of a steady mix of tones and noise: the fast kernel's time against
// the library calls' in the same run.
void phaseKernelOneFrame(benchmark::State& bench)
{
    const auto kernel = static_cast<PitchFftKernel>(bench.range(0));  // scalar (the library calls), sse2, avx
    if (!pitchFftHasKernel(kernel)) {
        bench.SkipWithError("this build has no such kernel");
        return;
    }
    constexpr int kBins = 512;
    std::vector<float> spectrum(2 * (kBins + 1));
    std::vector<float> previousPhase(kBins + 1);
    std::vector<float> magnitude(kBins + 1);
    std::vector<float> frequency(kBins + 1);
    std::vector<uint16_t> offset(kBins + 1);
    uint32_t noise = 777;
    for (int k = 0; k <= kBins; ++k) {
        noise = noise * 1664525u + 1013904223u;
        const double level = 1.0 / (1.0 + k) + static_cast<double>(noise >> 8) * 1.0e-9;
        spectrum[2 * k] = static_cast<float>(level * std::cos(0.37 * k));
        spectrum[2 * k + 1] = static_cast<float>(level * std::sin(0.37 * k));
        previousPhase[k] = static_cast<float>(std::remainder(1.3 * k, 2 * std::numbers::pi));
        offset[k] = static_cast<uint16_t>(2 * k);
    }
    const PitchAnalysisSetup setup{32, 44100.0 / 1024, 32 * 2 * std::numbers::pi / 1024};
    std::vector<float> phase(kBins + 1);
    std::vector<float> out(2 * (kBins + 1));
    for (auto _ : bench) {
        pitchAnalyseBins(spectrum.data(), previousPhase.data(), magnitude.data(), frequency.data(), kBins, setup,
                         kernel);
        for (int k = 0; k <= kBins; ++k) {
            phase[k] = previousPhase[k] * 3.0f + frequency[k] * 1.0e-3f;  // within +-40 rad
        }
        pitchSynthesiseBins(magnitude.data(), phase.data(), kBins, offset.data(), out.data(), kernel);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(phaseKernelOneFrame)
    ->ArgNames({"kernel"})
    ->Arg(static_cast<int>(PitchFftKernel::scalar))
    ->Arg(static_cast<int>(PitchFftKernel::sse2))
    ->Arg(static_cast<int>(PitchFftKernel::avx))
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(pitchShiftOneBlock)
    ->ArgNames({"mode", "factor_percent"})
    ->Args({0, 75})
    ->Args({1, 75})
    ->Args({2, 75})
    ->Args({0, 98})
    ->Args({2, 98})
    ->Unit(benchmark::kMicrosecond);
