// Speed of the filter sections and the band compressor on one 40 ms block
// (1764 frames), against plain loops of the same recursion order: one
// second-order direct-form section and one first-order section. Those loops
// are bound by the latency of their dependent multiply-adds, so they are the
// floor a single channel's recursion can reach. The "per_sample" counter is
// the time per sample of one channel; the stereo variants run two channels per
// frame and count both.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/compressor.h"
#include "dsp/filters.h"
#include "dsp/state.h"

namespace {

constexpr int kFrames = 1764;
constexpr float kSampleRate = 44100.0f;

// A mix of two sines at -6 dBFS: no denormals, no silence, no clipping.
struct Block {
    float frames[2 * kFrames];
    Block()
    {
        for (int n = 0; n < kFrames; ++n) {
            const double t = n / 44100.0;
            frames[2 * n] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 3100 * t));
            frames[2 * n + 1] = static_cast<float>(0.25 * std::sin(2 * M_PI * 660 * t) + 0.25 * std::sin(2 * M_PI * 90 * t));
        }
    }
};

const Block& sourceBlock()
{
    static const Block block;
    return block;
}

void countSamples(benchmark::State& state, int channels)
{
    state.counters["per_sample"] = benchmark::Counter(
        static_cast<double>(kFrames) * channels,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BiquadSection lowPass(int fc)
{
    BiquadSection s{};
    designLowPass(fc, kSampleRate, s);
    return s;
}

// ---- Floors: the textbook loops, one channel stepped by two -----------------

void FloorSecondOrderDirectForm(benchmark::State& state)
{
    const BiquadSection s = lowPass(850);
    const float* in = sourceBlock().frames;
    static float out[2 * kFrames];
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (auto _ : state) {
        const float b0 = s.b0, b1 = s.b1, b2 = s.b2, a1 = s.a1, a2 = s.a2;
        for (int n = 0; n < kFrames; ++n) {
            const float x = in[2 * n];
            const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            out[2 * n] = y;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    countSamples(state, 1);
}
BENCHMARK(FloorSecondOrderDirectForm);

void FloorFirstOrder(benchmark::State& state)
{
    const float b0 = 0.9f, b1 = -0.9f, a1 = -0.866f;
    const float* in = sourceBlock().frames;
    static float out[2 * kFrames];
    float x1 = 0, y1 = 0;
    for (auto _ : state) {
        for (int n = 0; n < kFrames; ++n) {
            const float x = in[2 * n];
            const float y = b0 * x + b1 * x1 - a1 * y1;
            x1 = x;
            y1 = y;
            out[2 * n] = y;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    countSamples(state, 1);
}
BENCHMARK(FloorFirstOrder);

// ---- Run routines ----------------------------------------------------------
// The in-place sections run at unity gain (gm = 0), so the block stays the
// same from one iteration to the next; their cost does not depend on the
// coefficients' values.

// Times run(frames) on a block of its own; channels: how many it processes.
template <class Run>
void timeBlock(benchmark::State& state, int channels, Run run)
{
    static Block block;
    for (auto _ : state) {
        run(block.frames);
        benchmark::ClobberMemory();
    }
    countSamples(state, channels);
}

BellSection unityBell()
{
    BellSection s{};
    designBell(850, 1.8f, kSampleRate, s);
    s.g = 1.0f;
    s.gp = 1.0f;
    s.gm = 0.0f;
    return s;
}

ShelfSection unityShelf(bool boost)
{
    ShelfSection s{};
    s.gain = 1.0f;
    s.isLowShelf = 1;
    s.g = 1.0f;
    s.gp = 1.0f;
    s.gm = 0.0f;
    s.gs = boost ? 1.0f : 0.0f;
    s.boost = boost ? 1 : 0;
    return s;
}

void RunBell(benchmark::State& state)
{
    const BellSection s = unityBell();
    float memory[4] = {};
    timeBlock(state, 1, [&](float* frames) { runBell(memory, s, frames, kFrames); });
}
BENCHMARK(RunBell);

void RunBellStereo(benchmark::State& state)
{
    const BellSection s = unityBell();
    float memory[2][4] = {};
    timeBlock(state, 2, [&](float* frames) { runBellStereo(memory[0], memory[1], s, frames, kFrames); });
}
BENCHMARK(RunBellStereo);

// Ten bells, both channels, as the chain runs them: one call per bell
// (the peer) against the cascade; the same bits, per frame and section.
template <class Run>
void timeTenBells(benchmark::State& state, Run run)
{
    BellSection sections[10];
    for (int i = 0; i < 10; ++i) {
        sections[i] = unityBell();
    }
    float memory[10][2][4] = {};
    float* left[10];
    float* right[10];
    for (int i = 0; i < 10; ++i) {
        left[i] = memory[i][0];
        right[i] = memory[i][1];
    }
    static Block block;
    for (auto _ : state) {
        run(sections, left, right, block.frames);
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame_and_section"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kFrames * 10,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void TenBellsOneCallEach(benchmark::State& state)
{
    timeTenBells(state, [](const BellSection* s, float** l, float** r, float* frames) {
        for (int i = 0; i < 10; ++i) {
            runBellStereo(l[i], r[i], s[i], frames, kFrames);
        }
    });
}
BENCHMARK(TenBellsOneCallEach);

void TenBellsCascade(benchmark::State& state)
{
    timeTenBells(state, [](const BellSection* s, float** l, float** r, float* frames) {
        runBellsStereo(l, r, s, 10, frames, kFrames);
    });
}
BENCHMARK(TenBellsCascade);

void RunShelf(benchmark::State& state)
{
    const ShelfSection s = unityShelf(state.range(0) != 0);
    float memory[2] = {};
    timeBlock(state, 1, [&](float* frames) { runShelf(memory, s, frames, kFrames); });
}
BENCHMARK(RunShelf)->ArgName("boost")->Arg(0)->Arg(1);

void RunShelfStereo(benchmark::State& state)
{
    const ShelfSection s = unityShelf(state.range(0) != 0);
    float memory[2][2] = {};
    timeBlock(state, 2, [&](float* frames) { runShelfStereo(memory[0], memory[1], s, frames, kFrames); });
}
BENCHMARK(RunShelfStereo)->ArgName("boost")->Arg(0)->Arg(1);

// The fourth-order section reads the source block and writes another.
void RunBiquad(benchmark::State& state)
{
    const BiquadSection s = lowPass(850);
    float memory[8] = {};
    timeBlock(state, 1, [&](float* out) { runBiquad(memory, s, sourceBlock().frames, out, kFrames); });
}
BENCHMARK(RunBiquad);

void RunBiquadStereo(benchmark::State& state)
{
    const BiquadSection s = lowPass(850);
    float memory[2][8] = {};
    timeBlock(state, 2,
              [&](float* out) { runBiquadStereo(memory[0], memory[1], s, sourceBlock().frames, out, kFrames); });
}
BENCHMARK(RunBiquadStereo);

// ---- Compressor --------------------------------------------------------------
// Ratio 4 with the threshold at 0.1, so most samples go through the table.
// The band mode works in place and would shrink its own input, so each
// iteration starts from a fresh copy of the block; CopyBlock times that copy
// alone so that it can be taken off.

struct CompressorFixture {
    std::vector<double> table = std::vector<double>(kGainTableSize);
    CompressorParams params{};
    CompressorFixture()
    {
        fillGainTable(table.data(), 4);
        params.ratio = 4;
        params.attack = smoothingCoefficient(1.0f, kSampleRate);
        params.release = smoothingCoefficient(150.0f, kSampleRate);
        params.makeupGain = 1.5f;
        params.threshold = 0.1f;
        params.inverseThreshold = 10.0f;
        params.kidsafe_inverseThreshold = 142.85714f;
        params.gainTable = table.data();
    }
};

void CopyBlock(benchmark::State& state)
{
    timeBlock(state, 1, [](float* work) { std::memcpy(work, sourceBlock().frames, sizeof(Block::frames)); });
}
BENCHMARK(CopyBlock);

void RunCompressor(benchmark::State& state)
{
    CompressorFixture c;
    double envelope = 0.0;
    timeBlock(state, 1, [&](float* work) {
        std::memcpy(work, sourceBlock().frames, sizeof(Block::frames));
        runCompressor(work, nullptr, c.params, envelope, 0.0f, kFrames, 0, 0);
    });
}
BENCHMARK(RunCompressor);

void RunCompressorStereo(benchmark::State& state)
{
    CompressorFixture c;
    double envelope[2] = {};
    timeBlock(state, 2, [&](float* work) {
        std::memcpy(work, sourceBlock().frames, sizeof(Block::frames));
        runCompressorStereo(work, c.params, envelope[0], envelope[1], kFrames, 0);
    });
}
BENCHMARK(RunCompressorStereo);

// The widener's use: the gain follows a side-chain and is applied to another
// signal (here a channel that is zeroed once and stays zero), with a gain floor.
void RunCompressorSideChain(benchmark::State& state)
{
    CompressorFixture c;
    double envelope = 0.0;
    static float silent[2 * kFrames];
    timeBlock(state, 1, [&](float*) {
        runCompressor(silent, sourceBlock().frames, c.params, envelope, 0.5f, kFrames, 1, 0);
    });
}
BENCHMARK(RunCompressorSideChain);

void FillGainTable(benchmark::State& state)
{
    std::vector<double> table(kGainTableSize);
    const int ratio = static_cast<int>(state.range(0));
    for (auto _ : state) {
        fillGainTable(table.data(), ratio);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(FillGainTable)->ArgName("ratio")->Arg(1)->Arg(4)->Arg(800)->Unit(benchmark::kMillisecond);

}  // namespace
