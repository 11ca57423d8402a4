// Speed of the two output limiters on one audio-thread block: 1764 stereo
// frames (40 ms at 44.1 kHz), loud noise so that both limiters work.
// Each iteration copies the same input into the block first, since the
// limiters work in place; BM_copyBlock times that copy alone.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "dsp/state.h"
#include "dsp/w1limiter.h"
#include "dsp/ylimiter.h"

namespace {

constexpr int kFrames = 1764;

std::vector<float> loudNoise()
{
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> sample(-3.0f, 3.0f);
    std::vector<float> block(2 * kFrames);
    for (float& x : block) {
        x = sample(generator);
    }
    return block;
}

void reportPerFrame(benchmark::State& state)
{
    state.counters["per_frame"] = benchmark::Counter(
        kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class Run>
void runOnBlocks(benchmark::State& state, Run run)
{
    const std::vector<float> input = loudNoise();
    std::vector<float> block(input.size());
    for (auto _ : state) {
        std::memcpy(block.data(), input.data(), input.size() * sizeof(float));
        run(block.data());
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    reportPerFrame(state);
}

void setUpEngine()
{
    std::memset(&thisBTE, 0, sizeof thisBTE);
    thisBTE.sampleRate = 44100.0f;
}

void BM_copyBlock(benchmark::State& state)
{
    runOnBlocks(state, [](float*) {});
}
BENCHMARK(BM_copyBlock);

void BM_runYLimiter(benchmark::State& state)
{
    setUpEngine();
    setYLimiter(thisBTE, 1.0f, 0.5f, 0.9f);
    setYLimiterReleaseTime(thisBTE, 50.0f);
    thisBTE.ylimiter.softClip = static_cast<int32_t>(state.range(0));
    resetYLimiterMemory(thisBTE.yLimiterMemory);
    runOnBlocks(state, [](float* block) {
        runYLimiter(thisBTE.yLimiterMemory, thisBTE.ylimiter, block, kFrames);
    });
}
BENCHMARK(BM_runYLimiter)->ArgName("softClip")->Arg(0)->Arg(1);

void BM_runW1Limiter(benchmark::State& state)
{
    setUpEngine();
    setW1Limiter(thisBTE, 1.0f, 0.5f, 0.9f);
    setW1LimiterReleaseTime(thisBTE, 50.0f);
    resetW1LimiterMemory(thisBTE.w1LimiterMemory);
    runOnBlocks(state, [](float* block) {
        runW1Limiter(thisBTE.w1LimiterMemory, thisBTE.w1limiter, block, kFrames);
    });
}
BENCHMARK(BM_runW1Limiter);

}  // namespace
