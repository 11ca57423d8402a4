// pitchShiftBlock on one 1764-frame block (40 ms at 44.1 kHz) in each mode.
// The budget of a block is 40 ms of one core; the targets are 8% of it at
// oversampling 32 (mode 2) and 2% at oversampling 8 (mode 0).

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/pitchshifter.h"
#include "dsp/state.h"

namespace {

constexpr int kBlockFrames = 1764;

void pitchShiftOneBlock(benchmark::State& bench)
{
    const int mode = static_cast<int>(bench.range(0));
    thisBTE.sampleRate = 44100.0f;
    pitchShifterSetMode(mode);
    PitchShifterParams params = thisBTE.pitchShifter;
    params.pitchFactor = 0.75f;
    params.bypass = 0;
    auto state = std::make_unique<PitchShifterState>();
    pitchShifterReset(*state);

    // Music-like input: three tones and a little noise, fresh every block so
    // the phases keep moving as they would.
    std::vector<float> source(2 * kBlockFrames);
    std::vector<float> block(2 * kBlockFrames);
    uint32_t noise = 12345;
    long frame = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        for (int i = 0; i < kBlockFrames; ++i, ++frame) {
            noise = noise * 1664525u + 1013904223u;
            const double t = static_cast<double>(frame) / 44100.0;
            const float v = static_cast<float>(0.3 * std::sin(2 * M_PI * 220.0 * t) + 0.2 * std::sin(2 * M_PI * 1375.0 * t) +
                                               0.1 * std::sin(2 * M_PI * 6100.0 * t)) +
                            static_cast<float>(noise >> 8) * (0.01f / 16777216.0f);
            source[2 * i] = v;
            source[2 * i + 1] = v;
        }
        block = source;
        bench.ResumeTiming();
        pitchShiftBlock(*state, params, block.data(), kBlockFrames);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    const double blockSeconds = static_cast<double>(kBlockFrames) / 44100.0;
    bench.counters["budget_share"] = benchmark::Counter(
        blockSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(pitchShiftOneBlock)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
