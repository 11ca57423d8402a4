/*
 * Runs runChain on random interleaved stereo blocks and compares the result bit for bit with a
 * reference, mostly built by calling the stage routines one after another. The chain tests
 * configure the global record thisBTE; where a reference advances stage memories, it works on a
 * copy taken after configuration and before the run, so both sides start alike. Exact equality
 * holds only if the reference multiplies and adds in the chain's own order. The last test covers
 * the range check of the output gain setter and needs no prepared engine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "dsp/chain.h"
#include "dsp/compressor.h"
#include "dsp/filters.h"
#include "dsp/pitchshifter.h"
#include "dsp/state.h"
#include "dsp/w1limiter.h"
#include "dsp/widener.h"
#include "dsp/ylimiter.h"
#include "tests/dsp/chain_support.h"
#include "tests/dsp/ylimiter_w1limiter_support.h"
#include "tests/support/float_bounds.h"

namespace {

using limiter_test::randomStereo;

constexpr int kFrames = 1764;

// The second argument of 1 selects full processing, where 0 takes the bypass path. The run
// advances the stage memories inside state, so a second call on the same record continues the
// sound instead of repeating the first result.
std::vector<float> runFull(EngineState& state, const std::vector<float>& input)
{
    std::vector<float> out(input.size());
    runChain(state, 1, input.data(), out.data(), static_cast<int>(input.size() / 2));
    return out;
}

std::vector<float> scaled(const std::vector<float>& x, float gain)
{
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        y[i] = x[i] * gain;
    }
    return y;
}

class Chain : public ::testing::Test {
protected:
    void SetUp() override { prepareFlatEngine(); }
};

TEST_F(Chain, BypassPathMultipliesByKidSafeAttenuationOutputScaleAndUserGainOnly)
{
    const struct {
        const char* name;
        int32_t kidSafe;
        float userGain;
        float inputFactor;  // what the bypass path applies before the output scale
    } cases[] = {
        {"plain", 0, 1.0f, 1.0f},
        {"kid-safe", 1, 1.0f, 0.07f},
        {"kid-safe flag of 5", 5, 1.0f, 0.07f},
        {"user gain", 0, 0.3f, 1.0f},
        {"kid-safe and user gain", 1, 2.5f, 0.07f},
    };
    const std::vector<float> x = randomStereo(kFrames, 1.0f, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepareFlatEngine();
        thisBTE.lowCutFilter.bypass = 0;  // the bypass path must not run it anyway
        thisBTE.kidSafe = c.kidSafe;
        thisBTE.userGain = c.userGain;
        const auto before = copyOf(thisBTE);

        std::vector<float> y(x.size());
        runChain(thisBTE, 0, x.data(), y.data(), kFrames);

        for (size_t i = 0; i < x.size(); ++i) {
            // The brackets fix the rounding order. With kid-safe on and a user gain of 2.5, a
            // sample of 1.0 becomes 0.07, then 0.04676, then 0.1169.
            ASSERT_EQ(y[i], ((x[i] * c.inputFactor) * 0.668f) * c.userGain) << i;
        }
        EXPECT_EQ(std::memcmp(before.get(), &thisBTE, sizeof(EngineState)), 0) << "the bypass path touched the record";
    }
}

TEST_F(Chain, FullProcessingWithEveryStageFlatGivesTheOutputScale)
{
    const std::vector<float> x = randomStereo(kFrames, 1.0f, 2);
    const std::vector<float> y = runFull(thisBTE, x);
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(y[i], x[i] * 0.668f) << i;
    }
}

TEST_F(Chain, InputAndOutputMayBeTheSameBuffer)
{
    const std::vector<float> x = randomStereo(kFrames, 0.5f, 3);
    // Copied before either run: both need the same starting memories, and the in-place run
    // advances those of thisBTE.
    auto other = copyOf(thisBTE);
    std::vector<float> inPlace = x;
    runChain(thisBTE, 1, inPlace.data(), inPlace.data(), kFrames);
    EXPECT_EQ(inPlace, runFull(*other, x));
}

// The band stage, with each crossover at its own corner and the compressors
// at ratio 1 with makeup gains of 2 and 4: those multiply exactly, so each
// band's share of the sum can be read off against the sections run alone.
TEST_F(Chain, BandStageRoutesEachModeAsItsFlagsSay)
{
    struct Bands {
        // low is LRFilter[0] alone and high LRFilter[1] alone; mid passes LRFilter[2] and then
        // LRFilter[3], upper only LRFilter[3]. That is why upper also stands for the mid band once
        // LRFilter[2] is bypassed.
        std::vector<float> x, low, high, mid, upper;
    };
    using Expect = std::function<float(const Bands&, size_t)>;
    const struct {
        const char* name;
        // A non-zero multiband flag sends the whole signal through compressor[1]. Otherwise
        // highband chooses two bands over three, and midband matters only with two, where it takes
        // compressor[2] off the upper band. Three bands add low and high first and mid last:
        // shares of 0.1, 0.05 and 0.2 give (0.2 + 0.2) + 0.2 = 0.6, then 0.4008 after the output
        // scale.
        int32_t multiband, highband, midband;
        int bypassedCrossover;  // -1: none
        Expect expected;        // before the output scale
    } cases[] = {
        {"full band: compressor[1] on the whole signal", 1, 0, 0, -1,
         [](const Bands& b, size_t i) { return b.x[i] * 2.0f; }},
        {"three bands", 0, 0, 0, -1,
         [](const Bands& b, size_t i) { return (b.low[i] * 2.0f + b.high[i] * 4.0f) + b.mid[i]; }},
        {"three bands ignore the mid-band flag", 0, 0, 1, -1,
         [](const Bands& b, size_t i) { return (b.low[i] * 2.0f + b.high[i] * 4.0f) + b.mid[i]; }},
        {"two bands", 0, 1, 0, -1, [](const Bands& b, size_t i) { return b.low[i] * 2.0f + b.upper[i] * 4.0f; }},
        {"two bands, mid band bypassed: upper band uncompressed", 0, 1, 1, -1,
         [](const Bands& b, size_t i) { return b.low[i] * 2.0f + b.upper[i]; }},
        {"three bands, high crossover bypassed: its band is the input", 0, 0, 0, 1,
         [](const Bands& b, size_t i) { return (b.low[i] * 2.0f + b.x[i] * 4.0f) + b.mid[i]; }},
        {"three bands, first mid crossover bypassed: the mid band is LRFilter[3] of the input", 0, 0, 0, 2,
         [](const Bands& b, size_t i) { return (b.low[i] * 2.0f + b.high[i] * 4.0f) + b.upper[i]; }},
        {"two bands, low crossover bypassed", 0, 1, 0, 0,
         [](const Bands& b, size_t i) { return b.x[i] * 2.0f + b.upper[i] * 4.0f; }},
    };
    const auto configure = [] {
        prepareFlatEngine();
        setLRFrequency(thisBTE, 0, 300);
        setLRFrequency(thisBTE, 1, 3000);
        setLRFrequency(thisBTE, 2, 2000);
        setLRFrequency(thisBTE, 3, 500);
        thisBTE.compressor[1].makeupGain = 2.0f;
        thisBTE.compressor[2].makeupGain = 4.0f;
    };
    Bands b;
    b.x = randomStereo(kFrames, 0.5f, 4);
    configure();
    b.low = throughSection(thisBTE.LRFilter[0], b.x);
    b.high = throughSection(thisBTE.LRFilter[1], b.x);
    b.mid = throughSection(thisBTE.LRFilter[3], throughSection(thisBTE.LRFilter[2], b.x));
    b.upper = throughSection(thisBTE.LRFilter[3], b.x);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A block of other sound through every band first, so that a band
        // buffer left as it was would show.
        configure();
        thisBTE.global_bypass_multiband = 0;
        thisBTE.global_bypass_highband = 0;
        runFull(thisBTE, randomStereo(kFrames, 0.5f, 99));

        // Resets the record once more, because the reference bands start from cleared memory and
        // the block just played has filled the chain's crossover memories.
        configure();
        thisBTE.global_bypass_multiband = c.multiband;
        thisBTE.global_bypass_highband = c.highband;
        thisBTE.global_bypass_midband = c.midband;
        if (c.bypassedCrossover >= 0) {
            thisBTE.LRFilter[c.bypassedCrossover].bypass = 1;
        }
        const std::vector<float> y = runFull(thisBTE, b.x);
        for (size_t i = 0; i < y.size(); ++i) {
            ASSERT_EQ(y[i], c.expected(b, i) * 0.668f) << i;
        }
    }
}

// The user EQ (a 100 Hz bell at +6 dB and a user gain of 0.5) before or after
// a compressing full-band stage: the compressor does not commute with it.
TEST_F(Chain, UserEqRunsBeforeTheBandStageOrAfterTheOutputScale)
{
    // The band stage stays in full-band mode here, so compressor[1] is the only compressor the
    // reference needs. At a steady level of 0.8, 8 times the threshold, it puts out 0.1 * 8^(1/4)
    // = 0.168, which halved afterwards gives 0.084. Halved beforehand, the level is 4 times the
    // threshold and comes out as 0.141, so the two positions give clearly different blocks.
    const auto configure = [](int32_t position) {
        prepareFlatEngine();
        setUserEqGain(thisBTE, 0, 2.0f);
        setUserEqBand(thisBTE, 0, 100, 1.0f);
        thisBTE.userGain = 0.5f;
        thisBTE.global_output_gain = 1.5f;
        setCompressorRatio(thisBTE, 1, 4);
        setCompressorThreshold(thisBTE, 1, 0.1f);
        thisBTE.global_usereq_position = position;
    };
    // v is taken by value, so x stays intact for the next case. runUserEq handles one channel per
    // call, channel 1 starting one float in, and applies the user gain as well, which is why no
    // expected chain shows a factor of 0.5.
    const auto userEq = [](EngineState& state, std::vector<float> v) {
        runUserEq(state, 0, v.data(), kFrames);
        runUserEq(state, 1, v.data() + 1, kFrames);
        return v;
    };
    const auto compressor1 = [](EngineState& state, std::vector<float> v) {
        for (int channel : {0, 1}) {
            // Each channel has its own envelope. Without a side-chain the samples drive their own
            // gain, and the two zero flags at the end leave side-chain and kid-safe handling off.
            runCompressor(v.data() + channel, nullptr, state.compressor[1], state.compressorEnvelope[1][channel],
                          0.0f, kFrames, 0, 0);
        }
        return v;
    };
    const std::vector<float> x = randomStereo(kFrames, 0.8f, 5);
    const struct {
        const char* name;
        int32_t position;
        std::function<std::vector<float>(EngineState&)> expected;
    } cases[] = {
        {"late (0)", 0,
         [&](EngineState& s) { return userEq(s, scaled(scaled(compressor1(s, x), 1.5f), 0.668f)); }},
        {"early (1)", 1,
         [&](EngineState& s) { return scaled(scaled(compressor1(s, userEq(s, x)), 1.5f), 0.668f); }},
        {"early (any non-zero)", -7,
         [&](EngineState& s) { return scaled(scaled(compressor1(s, userEq(s, x)), 1.5f), 0.668f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.position);
        auto reference = copyOf(thisBTE);
        EXPECT_EQ(runFull(thisBTE, x), c.expected(*reference));
    }
}

TEST_F(Chain, OnlyOneLimiterShapesABlock)
{
    enum Acting { None, Y, W1 };
    const struct {
        const char* name;
        // 1 switches a limiter off. With both on, W1 takes the block and Y must not run.
        int32_t w1Bypass, yBypass;
        Acting acting;
    } cases[] = {
        {"both on: W1 only", 0, 0, W1},
        {"W1 alone", 0, 1, W1},
        {"Y alone", 1, 0, Y},
        {"both off", 1, 1, None},
    };
    // Loud enough that either limiter has work: 0.9 * 3.98 * 0.668 > 2.
    const std::vector<float> x = randomStereo(kFrames, 0.9f, 6);
    const auto configure = [] {
        prepareFlatEngine();
        setGlobalOutputGain(thisBTE, 3.981072f);
        thisBTE.ylimiter.softClip = 1;
    };
    configure();
    // Serves as the limiters' input: prepareFlatEngine leaves both bypassed, and they run after
    // the output scale, so applying one to this block gives the expected output.
    const std::vector<float> unlimited = runFull(thisBTE, x);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure();
        thisBTE.w1limiter.bypass = c.w1Bypass;
        thisBTE.ylimiter.bypass = c.yBypass;
        auto before = copyOf(thisBTE);
        std::vector<float> expected = unlimited;
        if (c.acting == Y) {
            runYLimiter(before->yLimiterMemory, before->ylimiter, expected.data(), kFrames);
        } else if (c.acting == W1) {
            runW1Limiter(before->w1LimiterMemory, before->w1limiter, expected.data(), kFrames);
        }
        // A second copy, since the reference run above may already have advanced a limiter memory
        // in the first.
        const auto untouched = copyOf(thisBTE);

        EXPECT_EQ(runFull(thisBTE, x), expected);
        // Equal output alone would not reveal a limiter that ran on the side, so the memory of
        // each one that should have rested must match byte for byte.
        if (c.acting != Y) {
            EXPECT_EQ(std::memcmp(&untouched->yLimiterMemory, &thisBTE.yLimiterMemory, sizeof(YLimiterMemory)), 0);
        }
        if (c.acting != W1) {
            EXPECT_EQ(std::memcmp(&untouched->w1LimiterMemory, &thisBTE.w1LimiterMemory, sizeof(W1LimiterMemory)),
                      0);
        }
    }
}

// With kid-safe on, the input gain is 0.07: a stage that ran after it would
// hear a different signal.
TEST_F(Chain, PitchShifterAndWidenerHearTheSignalBeforeTheInputGain)
{
    const struct {
        const char* name;
        bool pitch, widener;
    } cases[] = {{"pitch shifter", true, false}, {"widener", false, true}, {"both", true, true}};
    const std::vector<float> x = randomStereo(kFrames, 0.5f, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepareFlatEngine();
        thisBTE.kidSafe = 1;
        if (c.pitch) {
            thisBTE.pitchShifter.bypass = 0;
            thisBTE.pitchShifter.pitchFactor = 0.5f;
        }
        if (c.widener) {
            thisBTE.stereoWidener.bypass = 0;
        }
        auto reference = copyOf(thisBTE);
        std::vector<float> expected = x;
        if (c.pitch) {
            pitchShiftBlock(reference->pitchShifterState, reference->pitchShifter, expected.data(), kFrames);
        }
        if (c.widener) {
            runStereoWidener(*reference, expected.data(), kFrames);
        }
        expected = scaled(scaled(expected, 0.07f), 0.668f);

        const std::vector<float> y = runFull(thisBTE, x);
        EXPECT_EQ(y, expected);
        // If both sides were silent, for instance because a stage's delay swallowed the block, the
        // equality above would prove nothing.
        EXPECT_NE(y, std::vector<float>(y.size(), 0.0f));
    }
}

// Three bands with every compressor at work, a boosting and a cutting shelf,
// a bell and a user-EQ band away from flat, the low-cut on.
void configureBusyChain()
{
    // Resets the record, so callers must switch on limiters, widener or pitch shifter after
    // calling this function, not before.
    prepareFlatEngine();
    thisBTE.lowCutFilter.bypass = 0;
    thisBTE.global_bypass_multiband = 0;
    thisBTE.global_bypass_highband = 0;
    for (int i = 0; i < 3; ++i) {
        setCompressorRatio(thisBTE, i, 4);
        setCompressorThreshold(thisBTE, i, 0.05f);
    }
    setShelfGain(thisBTE, 0, 2.0f);
    setShelfGain(thisBTE, 3, 0.5f);
    setBellGain(thisBTE, 4, 3.0f);
    setUserEqGain(thisBTE, 1, 0.5f);
}

// Every stage runs sample by sample (the pitch shifter through its FIFOs), so
// a forgotten memory or a stage that reads past its frames shows as a
// difference between one block and the same frames in odd pieces.
TEST_F(Chain, OneBlockAndOddPiecesGiveTheSameBits)
{
    const auto everythingOn = [] {
        configureBusyChain();
        thisBTE.stereoWidener.bypass = 0;
        setWidenSideGain(thisBTE, 2.0f);
    };
    const struct {
        const char* name;
        std::function<void()> configure;
    } cases[] = {
        {"three bands, W1 limiter, user EQ late",
         [&] {
             everythingOn();
             thisBTE.w1limiter.bypass = 0;
         }},
        {"two bands, Y limiter with soft clip, user EQ early",
         [&] {
             everythingOn();
             thisBTE.global_bypass_highband = 1;
             thisBTE.global_bypass_midband = 0;
             thisBTE.ylimiter.bypass = 0;
             thisBTE.ylimiter.softClip = 1;
             thisBTE.global_usereq_position = 1;
         }},
        {"pitch shifter (its output is mono), three bands, W1 limiter",
         [&] {
             everythingOn();
             thisBTE.w1limiter.bypass = 0;
             thisBTE.pitchShifter.bypass = 0;
             thisBTE.pitchShifter.pitchFactor = 0.75f;
         }},
    };
    // The borders fall after frames 1, 8, 308 and 1308, and the lengths must add up to kFrames.
    const int pieces[] = {1, 7, 300, 1000, 456};
    const std::vector<float> x = randomStereo(kFrames, 0.9f, 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.configure();
        auto whole = copyOf(thisBTE);
        auto split = copyOf(thisBTE);
        const std::vector<float> expected = runFull(*whole, x);
        std::vector<float> y(x.size());
        int at = 0;
        for (int n : pieces) {
            // Offsets count floats, two per frame: the third piece starts at frame 8, float 16.
            // split keeps its memories from one piece to the next.
            runChain(*split, 1, x.data() + 2 * at, y.data() + 2 * at, n);
            at += n;
        }
        ASSERT_EQ(at, kFrames);
        EXPECT_EQ(y, expected);
    }
}

// Each channel has its own memory in every stage; the limiters link the two
// symmetrically. Swapping the input channels must swap the output exactly,
// in the second block too, which starts from the memories of the first.
TEST_F(Chain, SwappingTheInputChannelsSwapsTheOutput)
{
    configureBusyChain();
    thisBTE.w1limiter.bypass = 0;
    std::vector<float> x = randomStereo(kFrames, 0.9f, 9);
    for (int n = 0; n < kFrames; ++n) {
        x[2 * n + 1] *= 0.25f;  // the channels differ in level as well as in content
    }
    std::vector<float> swapped(x.size());
    for (int n = 0; n < kFrames; ++n) {
        swapped[2 * n] = x[2 * n + 1];
        swapped[2 * n + 1] = x[2 * n];
    }
    // Each input order keeps its own record through both blocks; resetting either in between would
    // make the second block repeat the first.
    auto other = copyOf(thisBTE);
    for (int block = 0; block < 2; ++block) {
        SCOPED_TRACE(block);
        const std::vector<float> y = runFull(thisBTE, x);
        const std::vector<float> ySwapped = runFull(*other, swapped);
        for (int n = 0; n < kFrames; ++n) {
            ASSERT_EQ(ySwapped[2 * n], y[2 * n + 1]) << n;
            ASSERT_EQ(ySwapped[2 * n + 1], y[2 * n]) << n;
        }
    }
}

TEST(GlobalOutputGain, AcceptsMinus40ToPlus12DecibelsComparedInDouble)
{
    // Each bound yields the two neighbouring floats around it, inside just accepted and outside
    // just refused. The check has to compare in double: 0.009999f lies slightly below the double
    // 0.009999, and a comparison in float would let it in.
    const BoundFloats low = lowerBound(0.009999);
    const BoundFloats high = upperBound(3.981072);
    const struct {
        const char* name;
        float value;
        bool accepted;
    } cases[] = {
        {"unity", 1.0f, true},
        {"lowest float at or above 0.009999", low.inside, true},
        {"the float below it (0.009999f itself)", low.outside, false},
        {"highest float at or below 3.981072", high.inside, true},
        {"the float above it", high.outside, false},
        {"zero", 0.0f, false},
        {"negative", -1.0f, false},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker inside the accepted range and different from every tested value, so a refused
        // call must leave it and an accepted one must replace it.
        thisBTE.global_output_gain = 0.5f;
        // A check that only refused values below or above the limits would let NaN through, since
        // every ordered comparison with it is false.
        setGlobalOutputGain(thisBTE, c.value);
        EXPECT_EQ(thisBTE.global_output_gain, c.accepted ? c.value : 0.5f);
    }
}

}  // namespace
