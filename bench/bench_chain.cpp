#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/block.h"
#include "dsp/compressor.h"
#include "dsp/state.h"
#include "presets/defaults.h"

namespace {

constexpr int kFrames = 1764;                 // one 40 ms buffer at 44.1 kHz
constexpr double kBlockSeconds = 0.04;

enum Setting { Defaults, ThreeBandsW1, ThreeBandsW1Widener, EngineOff };

void configure(Setting setting)
{
    initEngine();
    if (setting == EngineOff) {
        thisBTE.engineEnabled = 0;
    }
    if (setting == ThreeBandsW1 || setting == ThreeBandsW1Widener) {
        thisBTE.global_bypass_multiband = 0;
        thisBTE.global_bypass_highband = 0;
        for (int i = 0; i < 3; ++i) {
            setCompressorRatio(thisBTE, i, 4);
            setCompressorThreshold(thisBTE, i, 0.1f);
        }
        thisBTE.w1limiter.bypass = 0;
    }
    if (setting == ThreeBandsW1Widener) {
        thisBTE.stereoWidener.bypass = 0;
        setWidenCompressorRatio(thisBTE, 0, 4);
        setWidenCompressorThreshold(thisBTE, 0, 0.05f);
    }
    thisBTE.crossfadePending = 0;  // time steady blocks, not the switch-on crossfade
}

// One block through processBlock, in place, on a two-tone input copied in anew
// for every block. The counter "realtime" is the real-time factor: 40 ms of
// audio per block over the time the block took.
void BM_ProcessBlock(benchmark::State& st)
{
    configure(static_cast<Setting>(st.range(0)));
    std::vector<float> input(2 * kFrames);
    for (int n = 0; n < kFrames; ++n) {
        input[2 * n] = 0.6f * static_cast<float>(std::sin(0.031 * n) + 0.3 * std::sin(0.71 * n));
        input[2 * n + 1] = 0.5f * static_cast<float>(std::sin(0.047 * n) + 0.3 * std::sin(0.53 * n));
    }
    std::vector<float> block(2 * kFrames);
    for (auto _ : st) {
        std::memcpy(block.data(), input.data(), block.size() * sizeof(float));
        processBlock(block.data(), kFrames);
        benchmark::DoNotOptimize(block.data());
    }
    st.counters["realtime"] =
        benchmark::Counter(kBlockSeconds * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessBlock)
    ->ArgName("setting")
    ->Arg(Defaults)
    ->Arg(ThreeBandsW1)
    ->Arg(ThreeBandsW1Widener)
    ->Arg(EngineOff)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
