// Speed of the capture's drift resampler for one block of the device layer
// (1764 frames, 40 ms), against its own pass-through before it engages, the
// peer in the same run: what the server connection's main loop thread pays
// once the clocks are seen to drift on a sink at our own rate.
//
// "budget_percent" is the block's time as a share of its 40 ms of sound.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "platform/drift_resampler.h"

namespace {

constexpr int kBlockFrames = 1764;
constexpr double kBlockSeconds = 0.040;

void run(benchmark::State& state, bool engaged)
{
    std::mt19937 random(44);
    std::uniform_int_distribution<int> sample(-30000, 30000);
    std::vector<int16_t> block(2 * kBlockFrames);
    for (int16_t& x : block) {
        x = static_cast<int16_t>(sample(random));
    }
    platform::DriftResampler resampler;
    if (engaged) {
        resampler.follow(1.0 + 300e-6, true);
    }
    int32_t sink = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBlockFrames; ++i) {
            resampler.push(block[2 * i], block[2 * i + 1], [&sink](int16_t left, int16_t right) { sink += left ^ right; });
        }
        benchmark::DoNotOptimize(sink);
    }
    state.counters["budget_percent"] =
        benchmark::Counter(kBlockSeconds / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PassThroughBlock(benchmark::State& state)
{
    run(state, false);
}
BENCHMARK(BM_PassThroughBlock);

void BM_ResampledBlock(benchmark::State& state)
{
    run(state, true);
}
BENCHMARK(BM_ResampledBlock);

}  // namespace
