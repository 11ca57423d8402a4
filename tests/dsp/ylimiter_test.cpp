#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/state.h"
#include "dsp/ylimiter.h"
#include "tests/dsp/ylimiter_w1limiter_support.h"

namespace {

// The record these tests set up and run on: their own, not the engine's.
EngineState testRecord;

using limiter_test::runInPieces;
using limiter_test::steppedSine;

class YLimiter : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&testRecord, 0, sizeof testRecord);
        testRecord.sampleRate = 44100.0f;
        setYLimiter(testRecord, 1.0f, 1.0f, 1.0f);
        setYLimiterReleaseTime(testRecord, 150.0f);
        testRecord.ylimiter.bypass = 0;
        // Garbage first, so that a field the reset forgets shows.
        std::memset(&testRecord.yLimiterMemory, 0x5a, sizeof testRecord.yLimiterMemory);
        resetYLimiterMemory(testRecord.yLimiterMemory);
    }

    void run(float* block, int frames)
    {
        runYLimiter(testRecord.yLimiterMemory, testRecord.ylimiter, block, frames);
    }
    void run(std::vector<float>& block) { run(block.data(), static_cast<int>(block.size() / 2)); }
};

TEST_F(YLimiter, DefaultsPassASignalUnchangedApartFromTheClamp)
{
    // With unit gains the limiter's gain is exactly 1 (1296 * (1/1296) rounds
    // to 1), so every sample within the clamp comes out bit for bit.
    std::vector<float> block = steppedSine(2000, {0.1f, 0.5f, 0.9f, 0.9995f, 1.0f});
    const std::vector<float> input = block;
    run(block);
    for (size_t i = 0; i < block.size(); ++i) {
        const float expected = std::fabs(input[i]) > kYLimiterClamp
                                   ? std::copysign(kYLimiterClamp, input[i])
                                   : input[i];
        ASSERT_EQ(block[i], expected) << "sample " << i;
    }
}

TEST_F(YLimiter, QuietSignalIsScaledByInputGainTimesCeilingOverThresholdSquared)
{
    const struct {
        const char* name;
        float inputGain, threshold, ceiling;
    } cases[] = {
        {"unity", 1.0f, 1.0f, 1.0f},
        {"threshold halves, ceiling quarter", 1.0f, 0.5f, 0.25f},
        {"input gain only", 0.5f, 1.0f, 1.0f},
        {"low ceiling", 2.0f, 0.8f, 0.1f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setYLimiter(testRecord, c.inputGain, c.threshold, c.ceiling);
        // Peaks at 0.9 of the threshold after the input gain: nothing is limited.
        const float peak = 0.9f * c.threshold / c.inputGain;
        std::vector<float> block = steppedSine(1000, {peak, 0.3f * peak, peak});
        const std::vector<float> input = block;
        run(block);
        const double factor = static_cast<double>(c.inputGain) * c.ceiling / c.threshold / c.threshold;
        for (size_t i = 0; i < block.size(); ++i) {
            // Four single-precision roundings (fgain, outgain, l, l * g): 3e-7 relative.
            ASSERT_NEAR(block[i], input[i] * factor, 3e-7 * std::fabs(input[i] * factor) + 1e-12)
                << "sample " << i;
        }
    }
}

TEST_F(YLimiter, SteadyLoudLevelSettlesAtCeilingOverThreshold)
{
    const struct {
        const char* name;
        float threshold, ceiling, level;
    } cases[] = {
        {"ceiling 0.5, level twice the threshold", 1.0f, 0.5f, 2.0f},
        {"ceiling 0.9, level four times", 1.0f, 0.9f, 4.0f},
        {"threshold 0.5, ceiling 0.4, level 1.5", 0.5f, 0.4f, 1.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setYLimiter(testRecord, 1.0f, c.threshold, c.ceiling);
        // A square wave: the detector sees the same peak in every frame.
        std::vector<float> block;
        for (int n = 0; n < 20000; ++n) {
            block.push_back(n % 2 ? c.level : -c.level);
            block.push_back(c.level);
        }
        run(block);
        const double outgain = static_cast<double>(c.ceiling) / c.threshold;
        // Each smoother's float fixed point is off by up to half an ulp per step,
        // magnified 6 times by its loop gain, four stages over: about 2e-6.
        EXPECT_NEAR(std::fabs(block[block.size() - 2]), outgain, 2e-6 * outgain);
        EXPECT_NEAR(block[block.size() - 1], outgain, 2e-6 * outgain);
    }
}

TEST_F(YLimiter, TargetFollowsTheLargestPeakOfTheLastFourFrames)
{
    // The staggered hold slots against a plain sliding window: the target of
    // frame n is 1 / max(1, the detector levels of frames n-3 to n). The
    // target is read back from the first smoother (s0 = s0 * 5/6 + target),
    // one frame per call; with outgain 1 the carried gain never reaches the
    // hold, so one-frame calls change nothing.
    const std::vector<float> peaks = {0.0f, 4.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 2.0f, 0.5f,
                                      3.0f, 0.0f, 1.5f, 0.0f, 0.0f, 0.0f, 8.0f, 8.0f, 0.0f,
                                      0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.25f, 0.0f, 0.0f, 0.0f,
                                      0.0f, 0.0f, 0.0f};
    for (size_t n = 0; n < peaks.size(); ++n) {
        SCOPED_TRACE(n);
        const float s0Before = testRecord.yLimiterMemory.s0;
        // Either channel may carry the peak: the detector takes the louder.
        std::vector<float> frame = n % 2 ? std::vector<float>{0.1f, -peaks[n]}
                                         : std::vector<float>{peaks[n], 0.2f};
        run(frame);
        const double target = testRecord.yLimiterMemory.s0 - 0.8333333 * s0Before;
        float held = 1.0f;
        for (size_t k = n >= 3 ? n - 3 : 0; k <= n; ++k) {
            held = std::max(held, peaks[k]);
        }
        // s0 is below 6; the product and the sum round by half an ulp each.
        EXPECT_NEAR(target, 1.0 / held, 1e-6);
    }
}

TEST_F(YLimiter, ASuddenPeakPassesAtNearlyFullGainAndIsClamped)
{
    // No look-ahead: the gain has barely moved when the peak frame leaves, and
    // the four-frame target of 1/4 pulls it down only gradually afterwards.
    std::vector<float> block;
    for (int n = 0; n < 300; ++n) {
        block.push_back(0.5f);
        block.push_back(n == 10 ? 4.0f : 0.0f);
    }
    run(block);
    EXPECT_EQ(block[2 * 10 + 1], kYLimiterClamp);
    std::vector<float> gains;
    for (int n = 0; n < 300; ++n) {
        gains.push_back(block[2 * n] * 2.0f);  // 0.5 * g is exact
    }
    EXPECT_EQ(gains[9], 1.0f);
    EXPECT_GT(gains[10], 0.999f);
    for (int n = 11; n < 25; ++n) {
        EXPECT_LT(gains[n], gains[n - 1]) << "frame " << n;
    }
    const float lowest = *std::min_element(gains.begin(), gains.end());
    EXPECT_GT(lowest, 0.25f);
    EXPECT_LT(lowest, 0.9f);
}

TEST_F(YLimiter, PeakOfTheFirstFramesIsClampedOrSoftClipped)
{
    const struct {
        const char* name;
        int32_t softClip;
        float input;
        float expected;
    } cases[] = {
        {"1.0 without soft clip is clamped", 0, 1.0f, kYLimiterClamp},
        {"-1.0 without soft clip is clamped", 0, -1.0f, -kYLimiterClamp},
        {"1.0 is soft-clipped to 0.9557", 1, 1.0f, softClip(1.0f)},
        {"soft clip flag 7 counts as on", 7, 1.0f, softClip(1.0f)},
        {"3.0 soft-clips to 1, then the clamp", 1, 3.0f, kYLimiterClamp},
        {"-3.0 soft-clips to -1, then the clamp", 1, -3.0f, -kYLimiterClamp},
        {"4.0 without soft clip is clamped", 0, 4.0f, kYLimiterClamp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        testRecord.ylimiter.softClip = c.softClip;
        std::vector<float> block = {c.input, 0.0f};
        run(block);
        EXPECT_EQ(block[0], c.expected);
        EXPECT_EQ(block[1], 0.0f);
    }
    EXPECT_NEAR(softClip(1.0f), 0.9557f, 5e-5);  // four decimals are all we state
}

TEST_F(YLimiter, BypassLeavesBlockAndMemoryUntouched)
{
    std::vector<float> warmUp = steppedSine(500, {3.0f, 0.5f});
    run(warmUp);
    const YLimiterMemory before = testRecord.yLimiterMemory;
    for (int32_t bypass : {1, 2, -1}) {
        SCOPED_TRACE(bypass);
        testRecord.ylimiter.bypass = bypass;
        std::vector<float> block = steppedSine(300, {4.0f, 1.5f});
        const std::vector<float> input = block;
        run(block);
        EXPECT_EQ(block, input);
        EXPECT_EQ(std::memcmp(&testRecord.yLimiterMemory, &before, sizeof before), 0);
    }
}

TEST_F(YLimiter, BlockBoundariesDoNotChangeTheOutput)
{
    // Holds for outgain at most 1, where the applied gain never exceeds 1 and
    // the carried gain, which restarts with every call, cannot reach the hold.
    setYLimiter(testRecord, 1.5f, 0.8f, 0.7f);
    const std::vector<float> input = steppedSine(3000, {0.2f, 2.0f, 0.1f, 5.0f, 0.6f, 1.2f});
    std::vector<float> whole = input;
    run(whole);
    const YLimiterMemory wholeMemory = testRecord.yLimiterMemory;
    const auto runHere = [this](float* block, int frames) { run(block, frames); };
    for (const auto& pieces : {std::initializer_list<int>{1}, {7, 64, 1, 300, 13}}) {
        SetUp();
        setYLimiter(testRecord, 1.5f, 0.8f, 0.7f);
        std::vector<float> split = input;
        runInPieces(runHere, split, pieces);
        EXPECT_EQ(split, whole);
        EXPECT_EQ(std::memcmp(&testRecord.yLimiterMemory, &wholeMemory, sizeof wholeMemory), 0);
    }
}

TEST_F(YLimiter, AGainAboveOneCarriedWithinACallSettlesNearItsSquareRoot)
{
    // outgain 2 (ceiling 1, threshold 0.5) and fgain 1: a quiet signal first
    // leaves at twice its level; within one call the applied gain of each frame
    // feeds the next frame's detector and the gain settles where g = 2 / g.
    // A call starts its carried value at 0, so one-frame calls never lower it.
    setYLimiter(testRecord, 0.5f, 0.5f, 1.0f);
    const std::vector<float> quiet(2 * 20000, 0.25f);

    std::vector<float> oneCall = quiet;
    run(oneCall);
    EXPECT_EQ(oneCall[0], 0.5f);
    // The loop settles to within the smoothers' rounding of the balance point.
    EXPECT_NEAR(oneCall[oneCall.size() - 2] / 0.25f, std::sqrt(2.0), 1e-4);

    SetUp();
    setYLimiter(testRecord, 0.5f, 0.5f, 1.0f);
    std::vector<float> frameCalls = quiet;
    runInPieces([this](float* block, int frames) { run(block, frames); }, frameCalls, {1});
    for (float x : frameCalls) {
        ASSERT_EQ(x, 0.5f);
    }
}

TEST(SoftClip, FollowsItsPolynomialAndSaturatesAtTwo)
{
    // The curve in double, as the independent reference.
    const auto polynomial = [](double x) {
        const double u = x * 0.5;
        return 2.0 * (0.912205 * u + 2.1948357 * std::pow(u, 3) - 12.669168 * std::pow(u, 5)
                      + 22.359743 * std::pow(u, 7) - 17.307137 * std::pow(u, 9)
                      + 5.010432 * std::pow(u, 11));
    };
    float largest = 0.0f;
    float firstAboveOne = 0.0f;
    for (int i = -39999; i <= 39999; ++i) {
        const float x = static_cast<float>(i) * 0.00005f;
        const float y = softClip(x);
        // Single-precision evaluation: partial sums reach about 13 in magnitude,
        // half an ulp there is 5e-7, a dozen roundings, doubled at the end.
        ASSERT_NEAR(y, polynomial(x), 1.5e-5) << "x = " << x;
        ASSERT_EQ(softClip(-x), -y) << "x = " << x;  // odd, bit for bit
        largest = std::max(largest, y);
        if (y > 1.0f && firstAboveOne == 0.0f) {
            firstAboveOne = x;
        }
    }
    // The overshoot above 1 starts near 1.1, stays within 2 %, and goes on up to 2.
    EXPECT_NEAR(firstAboveOne, 1.1f, 0.05f);
    EXPECT_LT(largest, 1.02f);
    EXPECT_GT(softClip(1.99999f), 1.0f);
    const struct {
        const char* name;
        float x;
        float expected;
        float tolerance;  // the decimals the curve is described with
    } cases[] = {
        {"zero", 0.0f, 0.0f, 0.0f},
        {"half", 0.5f, 0.5025f, 5e-5f},
        {"one", 1.0f, 0.9557f, 5e-5f},
        {"overshoot near 1.2", 1.2f, 1.012f, 5e-4f},
        {"just below two", 1.99999f, 1.0018f, 5e-5f},
        {"two", 2.0f, 1.0f, 0.0f},
        {"beyond two", 37.0f, 1.0f, 0.0f},
        {"minus two", -2.0f, -1.0f, 0.0f},
        {"minus infinity", -INFINITY, -1.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(softClip(c.x), c.expected, c.tolerance);
    }
    EXPECT_NEAR(softClip(1e-4f) / 1e-4f, 0.912205, 1e-5);  // slope at 0
}

}  // namespace
