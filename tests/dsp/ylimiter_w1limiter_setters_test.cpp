/*
 * Runs the gain and release-time setters of both limiters through shared case tables and checks
 * what they store. One row per limiter pairs its setters with the address of its parameter block
 * inside a static record, so a case is written once and runs for both. The fixture first stores
 * accepted values, which gives a refused call something to disturb. Refusal is judged by comparing
 * the block's bytes before and after, acceptance by reading the stored fields through a common
 * view.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/state.h"
#include "dsp/w1limiter.h"
#include "dsp/ylimiter.h"

// The two limiters accept the same gains and release times; one table serves both.

namespace {

// The record these tests set up and run the setters on: their own, not the
// engine's.
EngineState testRecord;

struct Limiter {
    const char* name;
    void (*set)(EngineState& record, float inputGain, float threshold, float ceiling);
    void (*setRelease)(EngineState& record, float releaseMs);
    // Points into testRecord, which has static storage, so the address stays valid while SetUp
    // rewrites what is behind it.
    void* params;
    size_t paramsBytes;
    double releaseLevel;    // what is left of a step after releaseTime
    // With the fixture's threshold 0.8 and ceiling 0.9, a norm of 1 gives outgain 1.125 and a norm
    // of 1026 about 0.0011.
    float outputNorm;       // outgain = ceiling / (threshold * outputNorm)
};

struct Fields {
    float inputGain, threshold, ceiling, detectorGain, outgain, releaseTime, coeff;
};

Fields fieldsOf(const Limiter& limiter)
{
    // The row is recognised by the address of its block. Any other address is read as the W1
    // limiter, so a third limiter would need its own branch here.
    if (limiter.params == &testRecord.ylimiter) {
        const YLimiterParams& y = testRecord.ylimiter;
        return {y.inputGain, y.threshold, y.ceiling, y.fgain, y.outgain, y.releaseTime, y.coeff};
    }
    const W1LimiterParams& w = testRecord.w1limiter;
    return {w.inputGain, w.threshold, w.ceiling, w.ingain, w.outgain, w.releaseTime, w.coeff};
}

const Limiter kLimiters[] = {
    {"Y limiter", setYLimiter, setYLimiterReleaseTime, &testRecord.ylimiter, sizeof(YLimiterParams),
     0.001, 1.0f},
    {"W1 limiter", setW1Limiter, setW1LimiterReleaseTime, &testRecord.w1limiter,
     sizeof(W1LimiterParams), 0.1, 1026.0f},
};

std::vector<unsigned char> bytesOf(const Limiter& limiter)
{
    const auto* first = static_cast<const unsigned char*>(limiter.params);
    return {first, first + limiter.paramsBytes};
}

// The floats on either side of a decimal bound that is compared in double.
float lowestFloatAtOrAbove(double bound)
{
    // The cast rounds to nearest and may land on either side of the bound. Widening back to double
    // is exact, so the comparison shows which side, and one nextafter step corrects it: 0.3162278f
    // lies below 0.3162278, so the next float up is returned.
    const float f = static_cast<float>(bound);
    return static_cast<double>(f) >= bound ? f : std::nextafter(f, INFINITY);
}
float highestFloatAtOrBelow(double bound)
{
    const float f = static_cast<float>(bound);
    return static_cast<double>(f) <= bound ? f : std::nextafter(f, -INFINITY);
}
// below(0.0f) is the smallest negative subnormal, so the case built from it probes the zero bound
// as tightly as float allows.
float below(float f) { return std::nextafter(f, -INFINITY); }
float above(float f) { return std::nextafter(f, INFINITY); }

class LimiterSetters : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&testRecord, 0, sizeof testRecord);
        // Set ahead of setRelease, because the coefficient is checked against a sample count at
        // 44100 Hz.
        testRecord.sampleRate = 44100.0f;
        for (const Limiter& limiter : kLimiters) {
            limiter.set(testRecord, 0.7f, 0.8f, 0.9f);
            limiter.setRelease(testRecord, 150.0f);
        }
    }
};

TEST_F(LimiterSetters, GainsAreAcceptedOnlyAllTogetherWithinTheirRanges)
{
    const float threshold = lowestFloatAtOrAbove(0.3162278);
    const float ceiling = lowestFloatAtOrAbove(0.031623);
    const float inputGain = highestFloatAtOrBelow(3.162278);
    const struct {
        const char* name;
        float inputGain, threshold, ceiling;
        bool accepted;
    } cases[] = {
        {"all at unity", 1.0f, 1.0f, 1.0f, true},
        {"input gain 0", 0.0f, 0.5f, 0.5f, true},
        {"input gain just below 0", below(0.0f), 0.5f, 0.5f, false},
        {"input gain at the last float within 3.162278", inputGain, 0.5f, 0.5f, true},
        {"input gain one float beyond 3.162278", above(inputGain), 0.5f, 0.5f, false},
        {"threshold at the first float within 0.3162278", 1.0f, threshold, 0.5f, true},
        {"threshold one float below 0.3162278 in double", 1.0f, below(threshold), 0.5f, false},
        {"threshold 0.2", 1.0f, 0.2f, 0.5f, false},
        {"threshold one float above 1", 1.0f, above(1.0f), 0.5f, false},
        {"ceiling at the first float within 0.031623", 1.0f, 0.5f, ceiling, true},
        {"ceiling one float below 0.031623 in double", 1.0f, 0.5f, below(ceiling), false},
        {"ceiling one float above 1", 1.0f, 0.5f, above(1.0f), false},
        {"negative ceiling", 1.0f, 0.5f, -0.5f, false},
        {"NaN input gain", NAN, 0.5f, 0.5f, false},
        {"NaN threshold", 1.0f, NAN, 0.5f, false},
        {"NaN ceiling", 1.0f, 0.5f, NAN, false},
        {"infinite input gain", INFINITY, 0.5f, 0.5f, false},
    };
    // The decimal bounds themselves, rounded to float, fall just outside.
    EXPECT_EQ(below(threshold), 0.3162278f);
    EXPECT_EQ(below(ceiling), 0.031623f);

    for (const Limiter& limiter : kLimiters) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(limiter.name) + ": " + c.name);
            // Starts again from 0.7, 0.8, 0.9 and 150 ms, so values stored by an earlier case
            // cannot make this one pass.
            SetUp();
            const std::vector<unsigned char> before = bytesOf(limiter);
            limiter.set(testRecord, c.inputGain, c.threshold, c.ceiling);
            if (!c.accepted) {
                // The bytes include the derived gains and the coefficient, so a half-applied call
                // shows too.
                EXPECT_EQ(bytesOf(limiter), before);
                continue;
            }
            const Fields f = fieldsOf(limiter);
            EXPECT_EQ(f.inputGain, c.inputGain);
            EXPECT_EQ(f.threshold, c.threshold);
            EXPECT_EQ(f.ceiling, c.ceiling);
            // Single precision, each quotient rounded once.
            EXPECT_EQ(f.detectorGain, c.inputGain / c.threshold);
            // Exact equality depends on the order of operations: threshold times norm is rounded
            // first, then the quotient.
            EXPECT_EQ(f.outgain, c.ceiling / (c.threshold * limiter.outputNorm));
            EXPECT_EQ(f.releaseTime, 150.0f);
        }
    }
}

TEST_F(LimiterSetters, ReleaseTimeIsAcceptedFromOneTo300Milliseconds)
{
    const struct {
        const char* name;
        float releaseMs;
        bool accepted;
    } cases[] = {
        {"1 ms", 1.0f, true},
        {"300 ms", 300.0f, true},
        {"37.5 ms", 37.5f, true},
        {"just below 1 ms", below(1.0f), false},
        {"just above 300 ms", above(300.0f), false},
        {"0.5 ms", 0.5f, false},
        {"400 ms", 400.0f, false},
        {"negative", -5.0f, false},
        {"NaN", NAN, false},
    };
    for (const Limiter& limiter : kLimiters) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(limiter.name) + ": " + c.name);
            SetUp();
            const std::vector<unsigned char> before = bytesOf(limiter);
            limiter.setRelease(testRecord, c.releaseMs);
            if (!c.accepted) {
                EXPECT_EQ(bytesOf(limiter), before);
                continue;
            }
            const Fields f = fieldsOf(limiter);
            EXPECT_EQ(f.releaseTime, c.releaseMs);
            EXPECT_EQ(f.inputGain, 0.7f);
            // After releaseTime's n samples the envelope has closed all but
            // releaseLevel of a step. coeff is rounded to single precision
            // (within about 1.5 ulp with pow's own error), which the n-th power
            // multiplies n times over; the rounded n adds a little.
            const double n = 44100.0 * c.releaseMs / 1000.0;
            // At 1 ms n is 44.1, so coeff has to be near 0.855 to leave 0.001 of the step, or near
            // 0.949 to leave 0.1.
            const double left = std::pow(static_cast<double>(f.coeff), n);
            // The tolerance grows with n: at 300 ms n is 13230, which allows 13238 / 4194304,
            // about 0.0032.
            EXPECT_NEAR(left / limiter.releaseLevel, 1.0, (n + 8.0) * 0x1p-22);
        }
    }
}

}  // namespace
