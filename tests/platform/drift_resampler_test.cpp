// The resampler that takes up the drift where the sound enters the ring, on
// its own: when it engages, what it changes, and how close its output comes
// to the ideal signal at the ratio it was given.

#include "platform/drift_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using platform::DriftResampler;

constexpr double kPi = 3.14159265358979323846;
constexpr double kFramesPerSecond = 44100.0;

struct Frame {
    int16_t left;
    int16_t right;
};

std::vector<Frame> randomFrames(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<Frame> frames(count);
    for (Frame& f : frames) {
        f = {static_cast<int16_t>(sample(random)), static_cast<int16_t>(sample(random))};
    }
    return frames;
}

std::vector<Frame> pushAll(DriftResampler& resampler, const std::vector<Frame>& in, size_t from, size_t to)
{
    std::vector<Frame> out;
    for (size_t i = from; i < to; ++i) {
        resampler.push(in[i].left, in[i].right, [&out](int16_t l, int16_t r) { out.push_back({l, r}); });
    }
    return out;
}

TEST(DriftResampler, EngagesOnceTheRatioIsAServersStepAwayAndOnlyForAnOutputThatKeepsItsRate)
{
    // A server's first step is 0.6 Hz of 44100: 13.6 ppm.
    struct Case {
        const char* name;
        double ratio;
        bool outputKeepsRate;
        bool engages;
    };
    const Case cases[] = {
        {"nominal", 1.0, true, false},
        {"13 ppm: below a step", 1.0 + 13e-6, true, false},
        {"-13 ppm: below a step", 1.0 - 13e-6, true, false},
        {"14 ppm", 1.0 + 14e-6, true, true},
        {"-14 ppm", 1.0 - 14e-6, true, true},
        {"300 ppm, but the output follows the rate itself", 1.0 + 300e-6, false, false},
        {"not a number", std::nan(""), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriftResampler resampler;
        EXPECT_EQ(resampler.follow(c.ratio, c.outputKeepsRate), c.engages);
        EXPECT_EQ(resampler.engaged(), c.engages);
    }
}

TEST(DriftResampler, OnceEngagedItStaysSoFollowsTheRatioWithinItsLimitAndHoldsOneForAnOutputThatFollows)
{
    DriftResampler resampler;
    ASSERT_TRUE(resampler.follow(1.0 + 20e-6, true));
    EXPECT_FALSE(resampler.follow(1.0 + 20e-6, true)) << "engages once";
    resampler.follow(1.0, true);
    EXPECT_TRUE(resampler.engaged()) << "a ratio back at 1 keeps it engaged";
    EXPECT_EQ(resampler.ratio(), 1.0);
    resampler.follow(1.01, true);
    EXPECT_EQ(resampler.ratio(), 1.0 + DriftResampler::kMaxRatioOffset);
    resampler.follow(0.99, true);
    EXPECT_EQ(resampler.ratio(), 1.0 - DriftResampler::kMaxRatioOffset);
    resampler.follow(1.0 + 300e-6, false);
    EXPECT_EQ(resampler.ratio(), 1.0);
    EXPECT_TRUE(resampler.engaged());
}

TEST(DriftResampler, PassesFramesThroughUntilEngagedAndHandsOverWithoutChangingOne)
{
    // Random full-scale frames: any sample taken from the wrong place, or
    // weighted by anything but a single 1, shows. At a ratio of exactly 1
    // after the handover the output is the input, every frame once, behind
    // by the look-ahead only.
    const std::vector<Frame> in = randomFrames(20000, 7);
    DriftResampler resampler;
    std::vector<Frame> out = pushAll(resampler, in, 0, 5000);
    ASSERT_EQ(out.size(), 5000u);
    ASSERT_TRUE(resampler.follow(1.0 + 20e-6, true));
    resampler.follow(1.0, true);
    std::vector<Frame> after = pushAll(resampler, in, 5000, in.size());
    ASSERT_EQ(after.size(), in.size() - 5000 - DriftResampler::kHalfTaps);
    out.insert(out.end(), after.begin(), after.end());
    size_t differing = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        differing += out[i].left != in[i].left || out[i].right != in[i].right ? 1 : 0;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(resampler.framesAdded(), -DriftResampler::kHalfTaps);
}

TEST(DriftResampler, MakesAsManyFramesAsTheRatioAsks)
{
    // Ten seconds in: 441000 / r frames out, less the look-ahead, to the frame.
    struct Case {
        const char* name;
        double ratio;
    };
    const Case cases[] = {{"300 ppm faster", 1.0 + 300e-6}, {"300 ppm slower", 1.0 - 300e-6}, {"at the limit", 1.0005}};
    const std::vector<Frame> in = randomFrames(441000, 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriftResampler resampler;
        ASSERT_TRUE(resampler.follow(c.ratio, true));
        std::vector<Frame> out = pushAll(resampler, in, 0, in.size());
        double expected = (in.size() - DriftResampler::kHalfTaps) / c.ratio;
        EXPECT_NEAR(static_cast<double>(out.size()), expected, 1.0);
        EXPECT_EQ(resampler.framesAdded(), static_cast<int64_t>(out.size()) - static_cast<int64_t>(in.size()));
    }
}

TEST(DriftResampler, ItsOutputIsTheSineAtTheTimesTheRatioGives)
{
    // The oracle is the sine itself: output k of a run engaged at frame 0 is
    // the input taken at k * r frames, so it must be A sin(w k r). At the
    // limit of 500 ppm the phase sweeps every value between two frames 22
    // times a second, so every phase of the kernel is met in the second
    // measured. Up to 18 kHz the bound is the 16-bit rounding of input and
    // output (half a step each) with little to spare: the kernel adds next
    // to nothing. At 20 kHz the window's transition begins: 200 steps of a
    // half-scale sine is 0.1 dB.
    struct Case {
        const char* name;
        double hz;
        double maxError;  // in 16-bit steps
    };
    const Case cases[] = {
        {"1 kHz", 1000.0, 2.0},   {"10 kHz", 10000.0, 2.0},  {"16 kHz", 16000.0, 2.0},
        {"18 kHz", 18000.0, 2.0}, {"20 kHz", 20000.0, 200.0},
    };
    const double amplitude = 16384.0;
    const double ratio = 1.0005;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double w = 2.0 * kPi * c.hz / kFramesPerSecond;
        std::vector<Frame> in(44100 + 100);
        for (size_t n = 0; n < in.size(); ++n) {
            auto s = static_cast<int16_t>(std::lrint(amplitude * std::sin(w * n)));
            auto t = static_cast<int16_t>(std::lrint(amplitude * std::cos(w * n)));
            in[n] = {s, t};
        }
        DriftResampler resampler;
        ASSERT_TRUE(resampler.follow(ratio, true));
        std::vector<Frame> out = pushAll(resampler, in, 0, in.size());
        double worst = 0.0;
        // From the kernel's half-width on: before it the history is the
        // zeros before the first frame.
        for (size_t k = DriftResampler::kHalfTaps; k < out.size(); ++k) {
            double at = k * ratio;
            worst = std::max(worst, std::fabs(out[k].left - amplitude * std::sin(w * at)));
            worst = std::max(worst, std::fabs(out[k].right - amplitude * std::cos(w * at)));
        }
        EXPECT_LT(worst, c.maxError);
    }
}

}  // namespace
