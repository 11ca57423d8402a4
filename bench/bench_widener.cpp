/*
 * Times the stereo widener on one block, with its parameters set by hand in the global engine
 * state; the copy that restores the input each iteration is part of the measured time.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/compressor.h"
#include "dsp/filters.h"
#include "dsp/state.h"
#include "dsp/widener.h"

namespace {

constexpr int kFrames = 1764;

// One 40 ms block through the widener with its defaults and a compressing side
// compressor, on thisBTE as the chain runs it.
void BM_RunStereoWidener(benchmark::State& st)
{
    // Must precede the setters and designs below, whose results it would otherwise erase.
    std::memset(&thisBTE, 0, sizeof thisBTE);
    thisBTE.sampleRate = 44100.0f;
    StereoWidenerParams& w = thisBTE.stereoWidener;
    designLowPass(400, 44100.0f, w.xover1LO);
    designHighPass(400, 44100.0f, w.xover1HI);
    w.shelfFilterLO.isLowShelf = 1;
    setWidenShelfLOGain(thisBTE, 2.0f);
    setWidenShelfHIGain(thisBTE, 0.5f);
    w.loGain = w.mGain = 1.0f;
    w.midGain = 1.58489f;
    setWidenSideGain(thisBTE, 2.0f);
    // Static because thisBTE keeps a pointer to the table after this function returns.
    static std::vector<double> table(kGainTableSize);
    fillGainTable(table.data(), 4);
    CompressorParams& c = w.compressor1;
    c.gainTable = table.data();
    c.ratio = 4;
    c.makeupGain = 1.0f;
    c.threshold = 0.1f;
    // The reciprocal of the threshold, 1 / 0.1 = 10; change both together.
    c.inverseThreshold = 10.0f;
    c.attack = smoothingCoefficient(10.0f, 44100.0f);
    c.release = smoothingCoefficient(150.0f, 44100.0f);

    std::vector<float> input(2 * kFrames);
    for (int n = 0; n < kFrames; ++n) {
        // About 491 Hz left and 772 Hz right: differing channels leave a side signal to compress.
        input[2 * n] = 0.5f * static_cast<float>(std::sin(0.07 * n));
        input[2 * n + 1] = 0.4f * static_cast<float>(std::sin(0.11 * n));
    }
    std::vector<float> block(2 * kFrames);
    for (auto _ : st) {
        std::memcpy(block.data(), input.data(), block.size() * sizeof(float));
        runStereoWidener(thisBTE, block.data(), kFrames);
        benchmark::DoNotOptimize(block.data());
    }
    // Counts frames, so a left and right pair is one item.
    st.SetItemsProcessed(st.iterations() * kFrames);
}
BENCHMARK(BM_RunStereoWidener);

}  // namespace
