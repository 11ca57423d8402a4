/*
 * Checks the exported setters of two limiters by calling them and reading the fields they leave in
 * the global thisBTE. The fixture puts both limiters into a unity state whose derived gains agree
 * with the stored ones. The tests of gains, decibels, release times and the combined inputs return
 * to that state before each case by calling SetUp again. Their tables pair arguments with the
 * values expected afterwards, so accepted and refused arguments go through the same steps.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "BTEDriverLib.h"
#include "dsp/state.h"

namespace {

class LimiterExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Zeroing first leaves coeff at 0 in both limiters, which the release test relies on to
        // see that a refused time computes nothing.
        std::memset(&thisBTE, 0, sizeof thisBTE);
        thisBTE.sampleRate = 44100.0f;
        YLimiterParams& y = thisBTE.ylimiter;
        // The derived gains must match the stored ones, or a refused setter could not be told from
        // one that recomputed them: fgain is inputGain / threshold and outgain is ceiling /
        // threshold, both 1 here.
        y.inputGain = y.threshold = y.ceiling = y.fgain = y.outgain = 1.0f;
        y.releaseTime = 150.0f;
        y.bypass = 1;
        W1LimiterParams& w = thisBTE.w1limiter;
        w.inputGain = w.threshold = w.ceiling = w.ingain = 1.0f;
        // This limiter's outgain is ceiling / (threshold * 1026), so unity settings give 1 / 1026
        // and not 1.
        w.outgain = 1.0f / 1026.0f;
        w.releaseTime = 150.0f;
        w.bypass = 1;
    }
};

TEST_F(LimiterExports, EnableSwitchesStoreTheInverseAsZeroOrOne)
{
    const struct {
        BTEBool enabled;
        // The switch is inverted and reduced to 0 or 1: arguments 1, 2 and 255 must all give
        // bypass 0, and only 0 gives bypass 1.
        int32_t bypass;
    } cases[] = {{0, 1}, {1, 0}, {2, 0}, {255, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.enabled));
        // Neither setter should ever store 99, so a call that wrote nothing fails the comparison
        // instead of passing on a leftover value.
        thisBTE.ylimiter.bypass = thisBTE.w1limiter.bypass = 99;
        BTEDriverLib_YLimSetEnabled(c.enabled);
        BTEDriverLib_W1FastLimSetEnabled(c.enabled);
        EXPECT_EQ(thisBTE.ylimiter.bypass, c.bypass);
        EXPECT_EQ(thisBTE.w1limiter.bypass, c.bypass);
    }
}

TEST_F(LimiterExports, FlagSettersStoreTheirArgumentAsGiven)
{
    for (BTEBool value : {0, 1, 200, 255}) {
        SCOPED_TRACE(static_cast<int>(value));
        BTEDriverLib_YLimEnableSoftClip(value);
        EXPECT_EQ(thisBTE.ylimiter.softClip, value);
    }
    // SetUp leaves bypass at 1, so 1 comes last: each value differs from the one stored before it,
    // and a missing write would show.
    for (int32_t value : {2, 0, -1, 1}) {
        SCOPED_TRACE(value);
        BTE_W1Limiter_SetBypass(value);
        EXPECT_EQ(thisBTE.w1limiter.bypass, value);
    }
}

// Each single-value export runs the combined setter with the other two values
// as they stand, so a refused value leaves every field (derived ones too) alone.
TEST_F(LimiterExports, SingleGainSettersKeepTheOtherTwoOrChangeNothing)
{
    struct Gains {
        float inputGain, threshold, ceiling, detectorGain, outgain;
        // The defaulted comparison is exact on all five floats. That is wanted here, because the
        // expected gains are computed with the same few divisions.
        bool operator==(const Gains&) const = default;
    };
    // Without captures these lambdas convert to the plain function pointer in the table's read
    // column. They can do without because thisBTE is a global.
    const auto yGains = [] {
        const YLimiterParams& y = thisBTE.ylimiter;
        return Gains{y.inputGain, y.threshold, y.ceiling, y.fgain, y.outgain};
    };
    const auto w1Gains = [] {
        const W1LimiterParams& w = thisBTE.w1limiter;
        return Gains{w.inputGain, w.threshold, w.ceiling, w.ingain, w.outgain};
    };
    // Each row gives the full state after one call. For Y threshold 0.5 the detector gain becomes
    // 1 / 0.5 = 2 and outgain 1 / 0.5 = 2; for W1 the same threshold gives outgain 1 / (0.5 *
    // 1026) = 1 / 513. A refused row repeats the starting state.
    const struct {
        const char* name;
        void (*set)(float);
        float value;
        Gains (*read)();
        Gains expected;  // from 1, 1, 1
    } cases[] = {
        {"Y input gain 2", BTEDriverLib_YLimSetInputGain, 2.0f, yGains, {2, 1, 1, 2, 1}},
        {"Y threshold 0.5", BTEDriverLib_YLimSetThreshold, 0.5f, yGains, {1, 0.5f, 1, 2, 2}},
        {"Y threshold 0.2 is refused", BTEDriverLib_YLimSetThreshold, 0.2f, yGains, {1, 1, 1, 1, 1}},
        {"Y ceiling 0.25", BTEDriverLib_YLimSetCeiling, 0.25f, yGains, {1, 1, 0.25f, 1, 0.25f}},
        {"Y ceiling 0.01 is refused", BTEDriverLib_YLimSetCeiling, 0.01f, yGains, {1, 1, 1, 1, 1}},
        {"Y input gain 4 is refused", BTEDriverLib_YLimSetInputGain, 4.0f, yGains, {1, 1, 1, 1, 1}},
        {"W1 input gain 0.5", BTE_W1Limiter_SetInputGain, 0.5f, w1Gains,
         {0.5f, 1, 1, 0.5f, 1.0f / 1026.0f}},
        {"W1 threshold 0.5", BTE_W1Limiter_SetThreshold, 0.5f, w1Gains,
         {1, 0.5f, 1, 2, 1.0f / 513.0f}},
        {"W1 threshold 0.2 is refused", BTE_W1Limiter_SetThreshold, 0.2f, w1Gains,
         {1, 1, 1, 1, 1.0f / 1026.0f}},
        {"W1 ceiling 0.5", BTE_W1Limiter_SetCeiling, 0.5f, w1Gains,
         {1, 1, 0.5f, 1, 0.5f / 1026.0f}},
        {"W1 ceiling 1.5 is refused", BTE_W1Limiter_SetCeiling, 1.5f, w1Gains,
         {1, 1, 1, 1, 1.0f / 1026.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset an accepted value would carry over into the next row, whose
        // expectations assume 1, 1, 1.
        SetUp();
        c.set(c.value);
        EXPECT_TRUE(c.read() == c.expected);
    }
}

TEST_F(LimiterExports, ReleaseSettersIgnoreTimesOutsideOneTo300Milliseconds)
{
    const struct {
        const char* name;
        void (*set)(float);
        // These point into the global state itself. SetUp overwrites that state in place, so the
        // pointers stay good across the reset in the loop.
        const float* releaseTime;
        const float* coeff;
    } setters[] = {
        {"Y", BTEDriverLib_YLimSetReleaseTime, &thisBTE.ylimiter.releaseTime,
         &thisBTE.ylimiter.coeff},
        {"W1", BTE_W1Limiter_SetReleaseTime, &thisBTE.w1limiter.releaseTime,
         &thisBTE.w1limiter.coeff},
    };
    for (const auto& s : setters) {
        SCOPED_TRACE(s.name);
        SetUp();
        // One time below the range and one above it; both must leave the 150 ms and the zeroed
        // coefficient from SetUp.
        s.set(0.5f);
        s.set(400.0f);
        EXPECT_EQ(*s.releaseTime, 150.0f);
        EXPECT_EQ(*s.coeff, 0.0f);
        s.set(100.0f);
        EXPECT_EQ(*s.releaseTime, 100.0f);
        // The coefficient is only bounded, not pinned: at 100 ms it must have been computed, and
        // it must stay just under 1.
        EXPECT_GT(*s.coeff, 0.99f);
        EXPECT_LT(*s.coeff, 1.0f);
    }
}

TEST_F(LimiterExports, DecibelSettersConvertInDoubleAndRoundOnce)
{
    // The expected values are 10^(dB/20) rounded once to float. For 6, -6.1
    // and -28 dB the same power taken in single precision lands one float away.
    const struct {
        const char* name;
        void (*set)(float);
        float dB;
        const float* field;
        float expected;
    } cases[] = {
        {"input gain +6 dB", BTE_W1Limiter_SetInputGain_dB, 6.0f, &thisBTE.w1limiter.inputGain,
         1.9952623f},
        {"input gain 0 dB", BTE_W1Limiter_SetInputGain_dB, 0.0f, &thisBTE.w1limiter.inputGain,
         1.0f},
        {"input gain +10 dB is within 3.162278", BTE_W1Limiter_SetInputGain_dB, 10.0f,
         &thisBTE.w1limiter.inputGain, 3.1622777f},
        {"input gain +11 dB is refused", BTE_W1Limiter_SetInputGain_dB, 11.0f,
         &thisBTE.w1limiter.inputGain, 1.0f},
        {"threshold -6.1 dB", BTE_W1Limiter_SetThreshold_dB, -6.1f, &thisBTE.w1limiter.threshold,
         0.4954502f},
        {"threshold -10 dB falls below 0.3162278 and is refused", BTE_W1Limiter_SetThreshold_dB,
         -10.0f, &thisBTE.w1limiter.threshold, 1.0f},
        {"ceiling -28 dB", BTE_W1Limiter_SetCeiling_dB, -28.0f, &thisBTE.w1limiter.ceiling,
         0.039810717f},
        {"ceiling -30 dB falls below 0.031623 and is refused", BTE_W1Limiter_SetCeiling_dB, -30.0f,
         &thisBTE.w1limiter.ceiling, 1.0f},
        {"ceiling +1 dB is refused", BTE_W1Limiter_SetCeiling_dB, 1.0f, &thisBTE.w1limiter.ceiling,
         1.0f},
    };
    // The comparison below is exact, so a result one float away fails. In the refused rows the
    // field must still hold the 1.0 that SetUp stored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.set(c.dB);
        EXPECT_EQ(*c.field, c.expected);
    }
}

// A refused value must not stop the ones after it. In the first row threshold 0.1 is dropped, yet
// ceiling 0.5 and 100 ms still take effect, and outgain is 0.5 / 1026 with the old threshold of 1.
TEST_F(LimiterExports, SetInputsAppliesThresholdCeilingAndReleaseEachOnItsOwn)
{
    struct Expected {
        float threshold, ceiling, releaseTime, outgain;
    };
    const struct {
        const char* name;
        float threshold, ceiling, releaseMs;
        // In the second row outgain is 0.25 / (0.5 * 1026), so it has to come from both new
        // values, while the 0.5 ms release is refused and 150 stays.
        Expected expected;
    } cases[] = {
        {"threshold 0.1 refused, ceiling and release applied", 0.1f, 0.5f, 100.0f,
         {1.0f, 0.5f, 100.0f, 0.5f / 1026.0f}},
        {"ceiling checked against the new threshold", 0.5f, 0.25f, 0.5f,
         {0.5f, 0.25f, 150.0f, 0.25f / (0.5f * 1026.0f)}},
        {"all three refused", 2.0f, 0.0f, 301.0f, {1.0f, 1.0f, 150.0f, 1.0f / 1026.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        BTEDriverLib_W1FastLimSetInputs(c.threshold, c.ceiling, c.releaseMs);
        const W1LimiterParams& w = thisBTE.w1limiter;
        EXPECT_EQ(w.threshold, c.expected.threshold);
        EXPECT_EQ(w.ceiling, c.expected.ceiling);
        EXPECT_EQ(w.releaseTime, c.expected.releaseTime);
        EXPECT_EQ(w.outgain, c.expected.outgain);
        // The input gain is not among the arguments, so it must survive the call.
        EXPECT_EQ(w.inputGain, 1.0f);
    }
}

}  // namespace
