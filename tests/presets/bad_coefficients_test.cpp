// A widener profile or a coefficient preset may hold coefficients that are
// not finite or not stable. Such a set may cost the blocks that run on it, but
// never the stream: the first block on a good set has sound again.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/block.h"
#include "dsp/state.h"
#include "presets/defaults.h"
#include "presets/preset_reader.h"
#include "presets/profile_reader.h"
#include "tests/support/capture_stdout.h"

namespace {

constexpr int kFrames = 1764;

// The shipped profile's numbers, with a2 of the low crossover given as text.
std::string widenerProfile(const std::string& lowA2)
{
    return "compressor1\n0.990970716\n0.999622142\n1.0\n4.0\n2\n"
           "shelfFilterLO\n0.75\n0.25\n0.5\n0\n0\n0\n0\n0\n0\n1\n"
           "shelfFilterHI\n1.0\n0\n1.0\n0\n0\n0\n0\n0\n0\n0\n"
           "xover1LO\n0.000443279743\n0.000886559486\n0.000443279743\n-1.93957019\n" +
           lowA2 +
           "\n0\n"
           "xover1HI\n0.970228374\n-1.94045675\n0.970228374\n-1.93957019\n0.941343307\n0\n"
           "loGain\n1.0\nmidGain\n1.25892544\nmGain\n1.0\nsGain\n1.77827942\ngrlimit\n0.562341332\n";
}

// Two tones, different on each side, so the widener has a side signal.
std::vector<float> toneBlock(int index)
{
    std::vector<float> block(2 * kFrames);
    for (int f = 0; f < kFrames; ++f) {
        const double t = static_cast<double>(index * kFrames + f) / 44100.0;
        block[2 * f] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220.0 * t));
        block[2 * f + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 330.0 * t));
    }
    return block;
}

bool isAllFinite(const std::vector<float>& block)
{
    for (float x : block) {
        if (!std::isfinite(x)) {
            return false;
        }
    }
    return true;
}

float peakOf(const std::vector<float>& block)
{
    float peak = 0.0f;
    for (float x : block) {
        peak = std::max(peak, std::fabs(x));
    }
    return peak;
}

void loadProfile(const std::string& text)
{
    ASSERT_EQ(parseWidenerProfile(text.c_str(), text.size()), 0);
}

struct BadSet {
    const char* name;
    std::string lowA2;  // a2 of the widener's low crossover
};

TEST(BadCoefficients, AGoodWidenerProfileAfterABadOneHasSoundInItsFirstBlock)
{
    const std::string good = widenerProfile("0.941343307");
    const std::vector<BadSet> badSets = {
        {"not a number", "nan"},
        {"unstable: a pole outside the unit circle", "3.0"},
        {"so large the first products overflow", "3e38"},
    };
    constexpr int kBadBlocks = 3;
    constexpr int kGoodBlocks = 3;

    // The same input with the good profile from the start.
    initEngine();
    loadProfile(good);
    sharedStore(thisBTE.stereoWidener.bypass, 0);
    std::vector<std::vector<float>> reference;
    for (int b = 0; b < kBadBlocks + kGoodBlocks; ++b) {
        reference.push_back(toneBlock(b));
        processBlock(reference.back().data(), kFrames);
    }

    for (const BadSet& bad : badSets) {
        SCOPED_TRACE(bad.name);
        initEngine();
        loadProfile(widenerProfile(bad.lowA2));
        sharedStore(thisBTE.stereoWidener.bypass, 0);
        for (int b = 0; b < kBadBlocks; ++b) {
            std::vector<float> block = toneBlock(b);
            processBlock(block.data(), kFrames);
        }
        loadProfile(good);
        for (int b = kBadBlocks; b < kBadBlocks + kGoodBlocks; ++b) {
            SCOPED_TRACE(b);
            std::vector<float> block = toneBlock(b);
            processBlock(block.data(), kFrames);
            ASSERT_TRUE(isAllFinite(block));
            // Sound again, at about the level of an engine that never saw the
            // bad set (its own memories started elsewhere).
            EXPECT_GT(peakOf(block), 0.5f * peakOf(reference[b]));
            EXPECT_LT(peakOf(block), 2.0f * peakOf(reference[b]));
        }
    }
}

// Memories left non-finite by a block in flight, written back after a load
// reset them: the next block on good settings starts clean all the same.
TEST(BadCoefficients, NonFiniteMemoriesFromAnEarlierBlockDoNotSilenceTheNextOne)
{
    initEngine();
    StdoutCapture quiet;
    ASSERT_EQ(loadPreset(BTE_PRESET_DATA_DIR "/movies.txt"), 0);
    for (int b = 0; b < 3; ++b) {
        std::vector<float> block = toneBlock(b);
        processBlock(block.data(), kFrames);
    }
    const float nan = std::nanf("");
    thisBTE.bellMemory[3][0][1] = nan;
    thisBTE.lrMemory[0][1][2] = nan;
    thisBTE.compressorEnvelope[1][0] = nan;
    thisBTE.w1LimiterMemory.delayRing[5][1] = nan;
    thisBTE.yLimiterMemory.env1 = nan;
    thisBTE.xover1HIMemory[1][3] = nan;
    std::vector<float> spoilt = toneBlock(3);
    processBlock(spoilt.data(), kFrames);
    for (int b = 4; b < 6; ++b) {
        SCOPED_TRACE(b);
        std::vector<float> block = toneBlock(b);
        processBlock(block.data(), kFrames);
        ASSERT_TRUE(isAllFinite(block));
        EXPECT_GT(peakOf(block), 0.05f);
    }
}

}  // namespace
