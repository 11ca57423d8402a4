#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "dsp/compressor.h"
#include "dsp/settings_exchange.h"
#include "dsp/state.h"
#include "tests/support/float_bounds.h"

namespace {

// The record these tests set up and run the setters on: their own, not the
// engine's.
EngineState testRecord;

constexpr float kSampleRate = 44100.0f;

// Gain curves for the live record's four compressors, as the engine's
// initialisation would allocate them.
std::vector<double>& curve(int i)
{
    static std::vector<double> curves[4] = {std::vector<double>(kGainTableSize), std::vector<double>(kGainTableSize),
                                            std::vector<double>(kGainTableSize), std::vector<double>(kGainTableSize)};
    return curves[i];
}

class CompressorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&testRecord, 0, sizeof testRecord);
        testRecord.sampleRate = kSampleRate;
        for (int i = 0; i < 3; ++i) {
            testRecord.compressor[i].gainTable = curve(i).data();
        }
        testRecord.stereoWidener.compressor1.gainTable = curve(3).data();
        for (int i = 0; i < 3; ++i) {
            configure(i, 1, 1.0f, 0.0f, 0.0f, 1.0f);
        }
    }

    // compressor[index] through its setters.
    static CompressorParams& configure(int index, int ratio, float threshold, float attackMs, float releaseMs,
                                       float makeup)
    {
        setCompressorRatio(testRecord, index, ratio);
        bringGainCurvesInLine(testRecord);  // as an edit does when it closes
        setCompressorThreshold(testRecord, index, threshold);
        setCompressorAttackTime(testRecord, index, attackMs);
        setCompressorReleaseTime(testRecord, index, releaseMs);
        setCompressorMakeupGain(testRecord, index, makeup);
        return testRecord.compressor[index];
    }
};

// Gain at a steady level: the detector is a constant (with attack 0 the
// envelope equals it at once), the channel a constant 1.0, so the output is
// the gain times the makeup gain exactly.
float steadyGain(const CompressorParams& params, float detectorLevel, float gainFloor = 0.0f, int32_t kidSafe = 0)
{
    std::vector<float> samples(2 * 16, 1.0f), sideChain(2 * 16, detectorLevel);
    double envelope = 0.0;
    runCompressor(samples.data(), sideChain.data(), params, envelope, gainFloor, 16, 1, kidSafe);
    return samples[2 * 15];
}

// ---- Static curve ---------------------------------------------------------------

TEST_F(CompressorTest, AboveTheThresholdTheLevelLeavesAsItsRatioThRoot)
{
    const float threshold = 0.25f;  // a power of two: the inverse is exact
    for (int ratio : {2, 3, 4, 6, 800}) {
        const CompressorParams& params = configure(0, ratio, threshold, 0.0f, 0.0f, 1.0f);
        for (double level : {1.01, 1.5, 2.0, 4.0, 10.0, 31.9}) {
            SCOPED_TRACE(::testing::Message() << "ratio " << ratio << ", level " << level);
            const float in = static_cast<float>(level * threshold);
            const double out = in * steadyGain(params, in);
            const double expected = threshold * std::pow(level, 1.0 / ratio);
            // The curve is read at the nearest 1/2048 of the threshold level:
            // the gain is off by at most (1 - 1/r) * (0.5/2048) / level of
            // itself, plus single-precision rounding.
            const double tolerance = (1.0 - 1.0 / ratio) * (0.5 / 2048) / level + 1e-6;
            EXPECT_NEAR(out / expected, 1.0, tolerance);
        }
    }
}

TEST_F(CompressorTest, RatioOneOnlyAppliesTheMakeupGain)
{
    const CompressorParams& params = configure(1, 1, 0.1f, 5.0f, 50.0f, 2.5f);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> block(2 * 1000);
    for (float& v : block) {
        v = 4.0f * value(random);  // far above the threshold
    }
    const std::vector<float> input = block;
    double envelope = 0.0;
    runCompressor(block.data(), nullptr, params, envelope, 0.0f, 1000, 0, 0);
    for (int n = 0; n < 1000; ++n) {
        ASSERT_EQ(block[2 * n], input[2 * n] * 2.5f) << "frame " << n;
        ASSERT_EQ(block[2 * n + 1], input[2 * n + 1]) << "frame " << n;
    }
}

TEST_F(CompressorTest, RatioEightHundredHoldsTheLevelWithinFourHundredthsOfADecibel)
{
    const float threshold = 0.03125f;
    const CompressorParams& params = configure(2, 800, threshold, 0.0f, 0.0f, 1.0f);
    for (double level = 1.0; level <= 32.0; level *= 1.01) {
        const float in = static_cast<float>(level * threshold);
        const double outDb = 20.0 * std::log10(in * steadyGain(params, in) / threshold);
        ASSERT_LE(std::fabs(outDb), 0.04) << "level " << level;
    }
}

TEST_F(CompressorTest, OnlyLevelsStrictlyAboveTheThresholdAreReduced)
{
    const CompressorParams& params = configure(0, 4, 0.25f, 0.0f, 0.0f, 1.0f);
    EXPECT_EQ(steadyGain(params, 0.25f), 1.0f);   // level exactly 1.0
    EXPECT_EQ(steadyGain(params, 0.125f), 1.0f);  // below
    EXPECT_LT(steadyGain(params, 0.3f), 1.0f);
}

TEST_F(CompressorTest, FarPastTheTableTheGainStaysNearItsLastEntry)
{
    // Level 40: pos 81920, so entry 65534 with f = 16386; the correction is
    // f / 2048 of one step between the last two entries.
    for (int ratio : {2, 3, 4, 6, 10, 100, 800}) {
        SCOPED_TRACE(ratio);
        const CompressorParams& params = configure(0, ratio, 0.25f, 0.0f, 0.0f, 1.0f);
        EXPECT_NEAR(steadyGain(params, 10.0f), static_cast<float>(params.gainTable[65534]), 0.00002);
    }
}

TEST_F(CompressorTest, TheTableIndexRoundsHalvesUp)
{
    // A table whose entry k is k shows which entry was used: g is the index
    // plus at most 0.5/2048, so rounding g gives it back. With attack 0 and
    // inverse threshold 1 the level is the detector value, and the position
    // is that times 2048, exactly.
    std::vector<double> identity(kGainTableSize);
    for (int k = 0; k < kGainTableSize; ++k) {
        identity[k] = k;
    }
    CompressorParams params{};
    params.ratio = 2;
    params.makeupGain = 1.0f;
    params.threshold = 1.0f;
    params.inverseThreshold = 1.0f;
    params.gainTable = identity.data();
    for (float whole : {2048.0f, 2049.0f, 2050.0f, 4095.0f, 4096.0f, 8191.0f, 32767.0f, 65533.0f}) {
        for (float pos : {std::nextafter(whole + 0.5f, 0.0f), whole + 0.5f, std::nextafter(whole + 0.5f, INFINITY),
                          whole + 0.25f, whole + 1.0f}) {
            if (pos <= 2048.0f) {
                continue;
            }
            SCOPED_TRACE(::testing::Message() << "pos " << pos);
            const long expected = std::min(std::lround(pos), 65534L);
            EXPECT_EQ(std::lround(steadyGain(params, pos / 2048.0f)), expected);
        }
    }
}

// ---- Envelope ---------------------------------------------------------------------

TEST_F(CompressorTest, AttackZeroFollowsARisingInputWithinTheSameSample)
{
    const CompressorParams& params = configure(0, 4, 0.5f, 0.0f, 150.0f, 1.0f);
    float frame[2] = {-0.75f, 0.0f};
    double envelope = 0.1;
    runCompressor(frame, nullptr, params, envelope, 0.0f, 1, 0, 0);
    EXPECT_EQ(envelope, 0.75);
    EXPECT_LT(std::fabs(frame[0]), 0.75f);  // and that sample is already reduced
}

TEST_F(CompressorTest, EnvelopeRisesAndFallsWithTheSetTimes)
{
    // exp(-2 / n): after n samples of a step the envelope is within e^-2 of
    // its target. n is 44.1 per ms.
    const float attackMs = 30.0f, releaseMs = 150.0f;
    const CompressorParams& params = configure(0, 4, 1.0f, attackMs, releaseMs, 1.0f);
    const int attackSamples = static_cast<int>(44.1 * attackMs);
    std::vector<float> block(2 * attackSamples, 0.5f);
    double envelope = 0.0;
    runCompressor(block.data(), nullptr, params, envelope, 0.0f, attackSamples, 0, 0);
    // The coefficient is used in single precision: relative error 6e-8,
    // 1323 times over, so about 1e-4 of the remaining distance.
    EXPECT_NEAR(envelope, 0.5 * (1.0 - std::exp(-2.0)), 2e-5);

    const int releaseSamples = static_cast<int>(44.1 * releaseMs);
    std::vector<float> silence(2 * releaseSamples, 0.0f);
    const double start = envelope;
    runCompressor(silence.data(), nullptr, params, envelope, 0.0f, releaseSamples, 0, 0);
    EXPECT_NEAR(envelope, start * std::exp(-2.0), 1e-4 * start);
}

TEST_F(CompressorTest, KidSafeThresholdMatchesTheKidSafeInputLevel)
{
    // The kid-safe chain lowers the input by 0.07 and every threshold with it:
    // a sine at 0.07 times a level sees the gain the full level sees normally.
    const CompressorParams& params = configure(1, 4, 0.2f, 2.0f, 80.0f, 1.0f);
    constexpr int kFrames = 4410;
    std::vector<float> normal(2 * kFrames), kidSafe(2 * kFrames);
    for (int n = 0; n < kFrames; ++n) {
        const float s = static_cast<float>(0.8 * std::sin(2 * M_PI * 200 * n / kSampleRate));
        normal[2 * n] = s;
        kidSafe[2 * n] = 0.07f * s;
    }
    const std::vector<float> normalIn = normal, kidSafeIn = kidSafe;
    double normalEnvelope = 0.0, kidSafeEnvelope = 0.0;
    runCompressor(normal.data(), nullptr, params, normalEnvelope, 0.0f, kFrames, 0, 0);
    runCompressor(kidSafe.data(), nullptr, params, kidSafeEnvelope, 0.0f, kFrames, 0, 1);
    double smallestGain = 1.0;
    for (int n = 0; n < kFrames; ++n) {
        if (std::fabs(normalIn[2 * n]) < 1e-3f) {
            continue;  // near the zero crossings the ratio is all rounding
        }
        const double normalGain = normal[2 * n] / normalIn[2 * n];
        const double kidSafeGain = kidSafe[2 * n] / kidSafeIn[2 * n];
        smallestGain = std::min(smallestGain, normalGain);
        // 14.285714 is 1 / 0.07 to eight digits and 0.07 x is rounded to
        // single: the levels agree to about 1e-7, the gains to a few 1e-7,
        // plus the table's step where the two land on different entries.
        ASSERT_NEAR(kidSafeGain, normalGain, 2e-4) << "frame " << n;
    }
    EXPECT_LT(smallestGain, 0.7);  // the sine is compressed, so the check means something
}

// ---- Side-chain and floor -------------------------------------------------------------

TEST_F(CompressorTest, SideChainDrivesTheGainAndTheFloorHoldsIt)
{
    setWidenCompressorRatio(testRecord, 0, 800);
    bringGainCurvesInLine(testRecord);
    setWidenCompressorThreshold(testRecord, 0, 0.1f);
    setWidenCompressorAttackTime(testRecord, 0, 0.0f);
    setWidenCompressorReleaseTime(testRecord, 0, 0.0f);
    setWidenCompressorMakeupGain(testRecord, 0, 1.0f);
    const CompressorParams& params = testRecord.stereoWidener.compressor1;
    for (float level : {0.2f, 1.0f, 10.0f, 1000.0f}) {
        SCOPED_TRACE(level);
        // However far the side-chain goes past the threshold, never below 0.5.
        const float held = steadyGain(params, level, 0.5f);
        EXPECT_GE(held, 0.5f);
        if (level >= 1.0f) {
            EXPECT_EQ(held, 0.5f);
        }
    }
    // The floor is a side-chain feature: a band compressor goes below it.
    std::vector<float> samples(2 * 16, 5.0f);
    double envelope = 0.0;
    runCompressor(samples.data(), nullptr, params, envelope, 0.5f, 16, 0, 0);
    EXPECT_LT(samples[2 * 15], 0.5f * 5.0f);

    // A quiet side-chain leaves even a loud channel alone.
    std::vector<float> loud(2 * 16, 5.0f), quiet(2 * 16, 0.05f);
    envelope = 0.0;
    runCompressor(loud.data(), quiet.data(), params, envelope, 0.5f, 16, 1, 0);
    EXPECT_EQ(loud, std::vector<float>(2 * 16, 5.0f));
}

TEST_F(CompressorTest, BypassLeavesSamplesAndEnvelopeAsTheyWere)
{
    CompressorParams& params = configure(0, 6, 0.1f, 1.0f, 10.0f, 3.0f);
    params.bypass = 1;
    std::vector<float> block(2 * 32, 0.9f);
    double envelope = 0.42;
    runCompressor(block.data(), nullptr, params, envelope, 0.0f, 32, 0, 0);
    double right = 0.17;
    runCompressorStereo(block.data(), params, envelope, right, 32, 0);
    EXPECT_EQ(block, std::vector<float>(2 * 32, 0.9f));
    EXPECT_EQ(envelope, 0.42);
    EXPECT_EQ(right, 0.17);
}

// One block, one-frame blocks and odd pieces (shorter and longer than the
// pipeline's lag) give the same bits; the two-channel pass gives each channel
// the bits of the one-channel routine.
TEST_F(CompressorTest, BlockSplitAndStereoPassGiveIdenticalBits)
{
    const CompressorParams& params = configure(2, 3, 0.15f, 3.0f, 40.0f, 1.7f);
    constexpr int kFrames = 1200;
    std::mt19937 random(19);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> input(2 * kFrames), sideChain(2 * kFrames);
    for (int n = 0; n < kFrames; ++n) {
        const float swell = 0.5f + 0.5f * std::sin(n * 0.01f);  // crosses the threshold both ways
        input[2 * n] = swell * value(random);
        input[2 * n + 1] = 0.3f * value(random);
        sideChain[2 * n] = swell * value(random);
    }
    const std::vector<std::vector<int>> splits = {
        {kFrames}, std::vector<int>(kFrames, 1), {1, 2, 3, 7, 8, 9, 15, 16, 17, 300, 422, 400}};

    for (int32_t useSideChain : {0, 1}) {
        SCOPED_TRACE(useSideChain ? "side-chain" : "band");
        const float* detector = useSideChain ? sideChain.data() : nullptr;
        std::vector<float> reference = input;
        double referenceEnvelope[2] = {};
        runCompressor(&reference[0], detector, params, referenceEnvelope[0], 0.6f, kFrames, useSideChain, 0);
        runCompressor(&reference[1], detector, params, referenceEnvelope[1], 0.6f, kFrames, useSideChain, 0);

        for (const auto& split : splits) {
            SCOPED_TRACE(::testing::Message() << split.size() << " pieces");
            std::vector<float> mono = input, stereo = input;
            double monoEnvelope[2] = {}, stereoEnvelope[2] = {};
            int start = 0;
            for (int piece : split) {
                const float* d = detector ? detector + 2 * start : nullptr;
                runCompressor(&mono[2 * start], d, params, monoEnvelope[0], 0.6f, piece, useSideChain, 0);
                runCompressor(&mono[2 * start + 1], d, params, monoEnvelope[1], 0.6f, piece, useSideChain, 0);
                runCompressorStereo(&stereo[2 * start], params, stereoEnvelope[0], stereoEnvelope[1], piece, 0);
                start += piece;
            }
            ASSERT_EQ(start, kFrames);
            EXPECT_EQ(0, std::memcmp(mono.data(), reference.data(), reference.size() * sizeof(float)));
            EXPECT_EQ(std::memcmp(monoEnvelope, referenceEnvelope, sizeof monoEnvelope), 0);
            if (!useSideChain) {
                EXPECT_EQ(0, std::memcmp(stereo.data(), reference.data(), reference.size() * sizeof(float)));
                EXPECT_EQ(std::memcmp(stereoEnvelope, referenceEnvelope, sizeof stereoEnvelope), 0);
            }
        }
    }
}

// The side-chain compressor written out one frame at a time: the envelope in
// double with the coefficients rounded to single, the level, the curve read
// from the table with its floor, the gain and the makeup gain; the compressor
// runs its gains some frames behind its envelope, and each frame must come
// out as here.
void sideChainFrameByFrame(float* samples, const float* detector, const CompressorParams& params,
                           double& envelope, float gainFloor, int frameCount)
{
    const double attack = static_cast<float>(params.attack);
    const double release = static_cast<float>(params.release);
    const double inverseThreshold = params.inverseThreshold;
    for (int n = 0; n < frameCount; ++n) {
        const double a = std::fabs(detector[2 * n]);
        const double c = envelope > a ? release : attack;
        envelope = (envelope - a) * c + a;
        const float lvl = static_cast<float>(inverseThreshold * envelope);
        float g = 1.0f;
        if (lvl > 1.0f) {
            const float pos = lvl * 2048.0f;
            const float last = static_cast<float>(kGainTableSize - 2);
            const int i = static_cast<int>((pos < last ? pos : last) + 0.5f);
            const float e0 = static_cast<float>(params.gainTable[i]);
            const float e1 = static_cast<float>(params.gainTable[i + 1]);
            g = (e1 - e0) / 2048.0f * (pos - static_cast<float>(i)) + e0;
            g = g < gainFloor ? gainFloor : g;
        }
        samples[2 * n] = (samples[2 * n] * g) * params.makeupGain;
    }
}

// Against the frame-by-frame form: the same samples and envelope to the bit,
// in one block and in pieces of 0 to 3 frames, odd lengths and lengths about
// the pipeline's lag, with a floor that holds part of the time, on a
// detector that swells through the threshold and far past the table's end.
TEST_F(CompressorTest, SideChainGivesTheBitsOfOneFrameAtATime)
{
    const CompressorParams& params = configure(1, 4, 0.1f, 2.0f, 30.0f, 1.3f);
    constexpr int kFrames = 1500;
    std::mt19937 random(29);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> input(2 * kFrames), sideChain(2 * kFrames);
    for (int n = 0; n < kFrames; ++n) {
        const float swell = 0.02f + 0.6f * (1.0f + std::sin(n * 0.013f)) + (n % 500 == 250 ? 5000.0f : 0.0f);
        input[2 * n] = value(random);
        input[2 * n + 1] = 7.0f;  // the other channel's slot, never touched
        sideChain[2 * n] = swell * value(random);
        sideChain[2 * n + 1] = 9.0f;
    }
    std::vector<float> plain = input;
    double plainEnvelope = 0.02;
    sideChainFrameByFrame(plain.data(), sideChain.data(), params, plainEnvelope, 0.45f, kFrames);
    const std::vector<std::vector<int>> splits = {
        {kFrames}, {0, 1, 2, 3, 3, 2, 1, 0}, {7, 8, 9, 10, 11, 17, 16, 15, 301, 1, 422}};
    for (const auto& split : splits) {
        SCOPED_TRACE(::testing::Message() << split.size() << " pieces");
        std::vector<float> lanes = input;
        double envelope = 0.02;
        int start = 0;
        while (start < kFrames) {
            for (int piece : split) {
                const int length = std::min(piece, kFrames - start);
                runCompressor(&lanes[2 * start], &sideChain[2 * start], params, envelope, 0.45f, length, 1, 0);
                start += length;
            }
        }
        EXPECT_EQ(0, std::memcmp(lanes.data(), plain.data(), plain.size() * sizeof(float)));
        EXPECT_EQ(std::memcmp(&envelope, &plainEnvelope, sizeof envelope), 0);
    }
}

// ---- Gain table and coefficients -----------------------------------------------------

TEST_F(CompressorTest, GainTableHoldsThePowerCurveToTheBit)
{
    std::vector<double> table(kGainTableSize, -1.0);
    for (int ratio : {1, 2, 3, 4, 6, 7, 800}) {
        SCOPED_TRACE(ratio);
        fillGainTable(table.data(), ratio);
        EXPECT_EQ(table[0], 0.0);
        const double exponent = 1.0 / ratio - 1.0;
        for (int k = 1; k < kGainTableSize; ++k) {
            ASSERT_EQ(table[k], std::pow(k / 2048.0, exponent)) << "entry " << k;
        }
        EXPECT_EQ(table[2048], 1.0);
    }
}

TEST_F(CompressorTest, SmoothingCoefficientIsExpOfMinusTwoOverTheSamples)
{
    EXPECT_EQ(smoothingCoefficient(0.0f, kSampleRate), 0.0);
    for (float ms : {0.5f, 1.0f, 30.0f, 150.0f, 495.0f}) {
        SCOPED_TRACE(ms);
        // Rounding of the sample count and of exp: a few ulps.
        EXPECT_NEAR(smoothingCoefficient(ms, kSampleRate), std::exp(-2.0 / (44.1 * ms)), 1e-15);
    }
}

// ---- Setter ranges --------------------------------------------------------------

std::vector<unsigned char> recordBytes()
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&testRecord);
    return {bytes, bytes + sizeof testRecord};
}

TEST_F(CompressorTest, FloatSettersAcceptTheirRangeToTheLastFloat)
{
    struct Case {
        const char* name;
        std::function<void(float)> set;
        std::function<float()> stored;
        double low, high;
    };
    const Case cases[] = {
        {"attack", [](float v) { setCompressorAttackTime(testRecord, 2, v); }, [] { return testRecord.compressor[2].attackTime; },
         0.0, 99.0},
        {"release", [](float v) { setCompressorReleaseTime(testRecord, 1, v); },
         [] { return testRecord.compressor[1].releaseTime; }, 0.0, 495.0},
        {"makeup", [](float v) { setCompressorMakeupGain(testRecord, 0, v); }, [] { return testRecord.compressor[0].makeupGain; },
         0.009999, 14.9623566},
        {"threshold", [](float v) { setCompressorThreshold(testRecord, 2, v); }, [] { return testRecord.compressor[2].threshold; },
         0.0025117, 1.0},
        {"widener attack", [](float v) { setWidenCompressorAttackTime(testRecord, 0, v); },
         [] { return testRecord.stereoWidener.compressor1.attackTime; }, 0.0, 99.0},
        {"widener release", [](float v) { setWidenCompressorReleaseTime(testRecord, 0, v); },
         [] { return testRecord.stereoWidener.compressor1.releaseTime; }, 0.0, 495.0},
        {"widener makeup", [](float v) { setWidenCompressorMakeupGain(testRecord, 0, v); },
         [] { return testRecord.stereoWidener.compressor1.makeupGain; }, 0.009999, 14.9623566},
        {"widener threshold", [](float v) { setWidenCompressorThreshold(testRecord, 0, v); },
         [] { return testRecord.stereoWidener.compressor1.threshold; }, 0.0025117, 1.0},
    };
    for (const Case& c : cases) {
        for (const BoundFloats bound : {lowerBound(c.low), upperBound(c.high)}) {
            SCOPED_TRACE(::testing::Message() << c.name << " around " << bound.inside);
            SetUp();
            const auto before = recordBytes();
            c.set(bound.outside);
            EXPECT_EQ(recordBytes(), before) << "refused value " << bound.outside << " changed the record";
            c.set(bound.inside);
            EXPECT_EQ(c.stored(), bound.inside);
        }
    }
    // A threshold of 0.001 (-60 dB) is refused with its derived fields.
    const auto before = recordBytes();
    setCompressorThreshold(testRecord, 0, 0.001f);
    EXPECT_EQ(recordBytes(), before);
}

TEST_F(CompressorTest, SettersDeriveTheirCoefficients)
{
    setCompressorAttackTime(testRecord, 1, 30.0f);
    setCompressorReleaseTime(testRecord, 1, 150.0f);
    setCompressorThreshold(testRecord, 1, 0.5f);
    const CompressorParams& p = testRecord.compressor[1];
    EXPECT_EQ(p.attack, smoothingCoefficient(30.0f, kSampleRate));
    EXPECT_EQ(p.release, smoothingCoefficient(150.0f, kSampleRate));
    EXPECT_EQ(p.inverseThreshold, 2.0f);
    EXPECT_EQ(p.kidsafe_inverseThreshold, 2.0f * 14.285714f);

    setWidenCompressorRatio(testRecord, 0, 4);
    bringGainCurvesInLine(testRecord);
    EXPECT_EQ(testRecord.stereoWidener.compressor1.ratio, 4);
    // (4096 / 2048)^(1/4 - 1) = 2^-0.75
    EXPECT_NEAR(testRecord.stereoWidener.compressor1.gainTable[4096], std::pow(2.0, -0.75), 1e-15);
}

TEST_F(CompressorTest, RatioSetterRefusesRatiosOutsideOneToEightHundred)
{
    for (int32_t ratio : {0, -1, -800, 801, 100000}) {
        SCOPED_TRACE(ratio);
        const auto before = recordBytes();
        const std::vector<double> tableBefore = curve(0);
        setCompressorRatio(testRecord, 0, ratio);
        setWidenCompressorRatio(testRecord, 0, ratio);
        EXPECT_EQ(recordBytes(), before);
        EXPECT_EQ(curve(0), tableBefore);
    }
    for (int32_t ratio : {1, 800}) {
        setCompressorRatio(testRecord, 0, ratio);
        EXPECT_EQ(testRecord.compressor[0].ratio, ratio);
    }
    // Before the engine has its gain curves there is nothing to rebuild.
    testRecord.compressor[2].gainTable = nullptr;
    setCompressorRatio(testRecord, 2, 4);
    EXPECT_EQ(testRecord.compressor[2].ratio, 1);
    std::vector<float> block(2 * 8, 3.0f);
    double envelope = 0.0;
    runCompressor(block.data(), nullptr, testRecord.compressor[2], envelope, 0.0f, 8, 0, 0);
    EXPECT_EQ(block, std::vector<float>(2 * 8, 3.0f));
}

}  // namespace
