// Long play: the running synthesis phases must not lose a steady tone's
// frequency, however long it plays. Minutes of real shifting for a high tone;
// a quarter of an hour, stepped, for a table of tones, factors and modes; and
// the phase rule alone over a quarter of an hour of hops. The meter that
// judges them is tested first, on tones of known frequency.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/pitchshifter.h"
#include "tests/dsp/pitch_support.h"

TEST(PitchFrequencyMeter, ResolvesAHundredthOfAHertzOnAOneSecondTone)
{
    for (double hz : {4999.25, 5000.0, 5001.0, 5000.162}) {
        SCOPED_TRACE(hz);
        const std::vector<float> tone = leftChannel(stereoSine(hz, 44100));
        EXPECT_NEAR(peakFrequency(tone, hz - 100.0, hz + 100.0), hz, 0.01);
    }
}

TEST(PitchShifterLongRun, AHighToneKeepsItsFrequencyForMinutes)
{
    // 10 kHz down an octave at oversampling 8. The bin carrying 5 kHz gains
    // about 31,000 rad of phase a second; left to grow, the float phase's
    // grid coarsens until, two minutes in, its per-hop advance is rounded by
    // a quarter radian and the tone comes out 10 Hz low.
    constexpr int32_t kBlockFrames = 1764;  // 25 blocks a second
    constexpr int kSeconds = 180;
    constexpr int kCheckEverySeconds = 30;
    const PitchShifterParams params = pitchParams(0, 0.5f);
    auto state = std::make_unique<PitchShifterState>();
    pitchShifterReset(*state);

    std::vector<float> second;
    double firstHz = 0.0;
    for (int b = 0; b < kSeconds * 25; ++b) {
        std::vector<float> x = stereoSine(10000.0, kBlockFrames, int64_t{b} * kBlockFrames);
        pitchShiftBlock(*state, params, x.data(), kBlockFrames);
        const std::vector<float> left = leftChannel(x);
        second.insert(second.end(), left.begin(), left.end());
        if ((b + 1) % 25 != 0) {
            continue;
        }
        const int elapsed = (b + 1) / 25;
        if (elapsed == 2) {
            firstHz = peakFrequency(second, 4900.0, 5100.0);
            // Within a hertz of the octave below from the start, as in the
            // short runs.
            EXPECT_NEAR(firstHz, 5000.0, 1.0);
        } else if (elapsed % kCheckEverySeconds == 0) {
            SCOPED_TRACE(testing::Message() << elapsed << " s in");
            // A steady tone may not wander by a hertz, however long it plays.
            EXPECT_NEAR(peakFrequency(second, 4900.0, 5100.0), firstHz, 1.0);
        }
        second.clear();
    }
    // A phase that reaches the limit is brought back before it is stored.
    for (float phase : state->phaseSum) {
        ASSERT_LT(std::fabs(phase), kPitchPhaseLimit);
    }
}

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// A tone, its second harmonic and a little noise, as mono floats.
std::vector<float> toneWithHarmonic(double hz, double harmonicLevel, double noiseLevel, int32_t frames)
{
    std::mt19937 generator(17);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<float> x(static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kTestSampleRate;
        x[i] = static_cast<float>(0.5 * std::sin(kTwoPi * hz * t + 0.3) +
                                  harmonicLevel * std::sin(2.0 * kTwoPi * hz * t) + noiseLevel * uniform(generator));
    }
    return x;
}

}  // namespace

TEST(PitchFrequencyMeter, ReadsEveryToneOfTheLongRunsToAThousandthOfAHertz)
{
    // The meter must resolve far below the 0.1 Hz that the long runs allow,
    // at the tones they measure (the shifted 100 Hz, 400 Hz and 5 kHz), off
    // their nominal frequency by as much as the faults it is there to catch,
    // and with the harmonics and noise that a shifted tone carries.
    struct Case {
        const char* name;
        double hz;
        double harmonicLevel;
        double noiseLevel;
    };
    const Case cases[] = {
        {"50 Hz", 50.0, 0.0, 0.0},
        {"50 Hz with harmonic and noise", 50.0, 0.05, 0.01},
        {"75 Hz, 0.04 Hz sharp", 75.04, 0.0, 0.0},
        {"200 Hz, 1.23 Hz flat", 198.77, 0.05, 0.01},
        {"200 Hz, 5.63 Hz sharp", 205.63, 0.0, 0.0},
        {"300 Hz with harmonic and noise", 300.0, 0.05, 0.01},
        {"2500 Hz, 0.06 Hz flat", 2499.94, 0.05, 0.01},
        {"3750 Hz", 3750.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> tone = toneWithHarmonic(c.hz, c.harmonicLevel, c.noiseLevel, 44100);
        const double nominal = std::round(c.hz / 25.0) * 25.0;
        EXPECT_NEAR(peakFrequency(tone, nominal - 20.0, nominal + 20.0), c.hz, 0.001);
    }
}

TEST(PitchShifterPhase, AddsExactlyBelowTheLimitAndTurnsThePhaseBackAtIt)
{
    struct Case {
        const char* name;
        float phaseSum;
        float advance;
    };
    const Case cases[] = {
        {"small", 1.5f, 0.25f},
        {"just below the limit", kPitchPhaseLimit - 1.0f, 0.5f},
        {"reaching the limit", kPitchPhaseLimit - 0.5f, 0.5f},
        {"past it by a top bin's advance", kPitchPhaseLimit - 3.0f, 402.0f},
        {"negative, past the limit", -kPitchPhaseLimit + 0.25f, -1.0f},
        {"a phase stored far beyond it", 1.0e7f, 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float sum = c.phaseSum + c.advance;
        const float result = accumulateSynthesisPhase(c.phaseSum, c.advance);
        if (std::fabs(sum) < kPitchPhaseLimit) {
            EXPECT_EQ(std::memcmp(&result, &sum, sizeof(float)), 0);
        } else {
            // The same angle, to within the float rounding of a value near pi.
            EXPECT_LE(std::fabs(result), std::numbers::pi + 1e-6);
            EXPECT_NEAR(std::remainder(static_cast<double>(sum) - result, kTwoPi), 0.0, 1e-6);
        }
    }
    EXPECT_TRUE(std::isnan(accumulateSynthesisPhase(std::nanf(""), 1.0f)));
    EXPECT_TRUE(std::isnan(accumulateSynthesisPhase(INFINITY, 1.0f)));
}

TEST(PitchShifterPhase, ASteadyAdvanceKeepsItsFrequencyOverFifteenMinutesOfHops)
{
    // A steady tone advances its bins' phases by the same float every hop.
    // Run through the shifter's rule for a quarter of an hour of hops, the
    // mean advance per hop, read off the total with every turn added back in
    // double, is the frequency that comes out: it must stay within 0.03 Hz of
    // the tone, however large the phase has grown.
    for (int32_t mode = 0; mode <= 2; ++mode) {
        const int32_t hop = 128 >> mode;
        const double hopsPerSecond = kTestSampleRate / hop;
        const int64_t hops = static_cast<int64_t>(15 * 60 * hopsPerSecond);
        for (double hz : {50.0, 100.0, 200.0, 440.0, 1000.0, 5000.0, 10000.0}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << hz << " Hz");
            const float advance = static_cast<float>(kTwoPi * hz / hopsPerSecond);
            float phase = 0.0f;
            double turns = 0.0;
            float largest = 0.0f;
            for (int64_t i = 0; i < hops; ++i) {
                const float next = accumulateSynthesisPhase(phase, advance);
                turns += std::nearbyint((static_cast<double>(phase) + advance - next) / kTwoPi);
                phase = next;
                largest = std::max(largest, std::fabs(phase));
            }
            const double meanAdvance = (phase + turns * kTwoPi) / static_cast<double>(hops);
            const double errorHz = (meanAdvance - advance) * hopsPerSecond / kTwoPi;
            EXPECT_LT(std::fabs(errorHz), 0.03);
            EXPECT_LT(largest, kPitchPhaseLimit);
        }
    }
}

namespace {

// One row of the long runs: a steady tone, the factor, the mode, and whether
// the default suite (and so CI) runs it; the whole table runs as
// PitchShifterLongRun.DISABLED_TheWholeTableHoldsItsPitchForFifteenMinutes.
struct LongRunCase {
    double toneHz;
    float pitchFactor;
    int32_t mode;
    bool isInDefaultSuite;
};

const LongRunCase kLongRunCases[] = {
    {100.0, 0.5f, 0, false},  {100.0, 0.75f, 0, true},  {400.0, 0.5f, 0, false},  {400.0, 0.75f, 0, false},
    {5000.0, 0.5f, 0, false}, {5000.0, 0.75f, 0, false}, {100.0, 0.5f, 1, false},  {100.0, 0.75f, 1, false},
    {400.0, 0.5f, 1, false},  {400.0, 0.75f, 1, false},  {5000.0, 0.5f, 1, true},  {5000.0, 0.75f, 1, false},
    {100.0, 0.5f, 2, false},  {100.0, 0.75f, 2, false},  {400.0, 0.5f, 2, true},   {400.0, 0.75f, 2, false},
    {5000.0, 0.5f, 2, false}, {5000.0, 0.75f, 2, false},
};

// Where the long runs measure, in seconds of play.
const double kCheckpointSeconds[] = {6.0, 60.0, 120.0, 300.0, 480.0, 600.0, 750.0, 900.0};

// A stepped quarter of an hour: the tone plays through the shifter for real
// around every checkpoint, and in between, time is stepped. The FIFOs, the
// accumulator and the analysis phases of a steady tone depend only on the
// last frame or two of input; what a long play changes is the running
// synthesis phases. So a step moves those on by the hops it skips, through
// the shifter's own rule, each bin by the advance that the shifter itself
// gives it for this tone (read off a copy whose phases were cleared and then
// run for one hop). Only the bins that carry the tone are stepped; the
// others hold leakage far below it. Returns the largest error measured, in Hz.
double expectPitchHeldForFifteenMinutes(const LongRunCase& c)
{
    const double expectedHz = c.toneHz * c.pitchFactor;
    SCOPED_TRACE(testing::Message() << c.toneHz << " Hz, factor " << c.pitchFactor << ", mode " << c.mode << " ("
                                    << expectedHz << " Hz out)");
    const PitchShifterParams params = pitchParams(c.mode, c.pitchFactor);
    const int32_t hop = params.hopSize;
    // A whole number of hops in every mode, so that each block ends between
    // two frames and a one-hop block runs exactly one frame.
    constexpr int32_t kBlockFrames = 1792;
    constexpr int kSettleBlocks = 6;    // 0.24 s: the phase step long out of the overlap
    constexpr int kMeasureBlocks = 25;  // 1.02 s to measure
    auto state = std::make_unique<PitchShifterState>();
    pitchShifterReset(*state);
    int64_t inputFrame = 0;
    int64_t hopsPlayed = 0;  // real and stepped
    auto play = [&](PitchShifterState& s, int32_t frames, std::vector<float>* left) {
        std::vector<float> x = stereoSine(c.toneHz, frames, inputFrame);
        pitchShiftBlock(s, params, x.data(), frames);
        if (left != nullptr) {
            for (int32_t i = 0; i < frames; ++i) {
                left->push_back(x[2 * i]);
            }
        }
    };
    const int centreBin = static_cast<int>(expectedHz / params.binWidth + 0.5);
    const int firstBin = std::max(0, centreBin - 4);
    const int lastBin = std::min(params.frameSize / 2, centreBin + 4);
    double worstErrorHz = 0.0;

    for (double seconds : kCheckpointSeconds) {
        SCOPED_TRACE(testing::Message() << seconds << " s in");
        const int64_t targetHops = static_cast<int64_t>(seconds * kTestSampleRate / hop);
        if (hopsPlayed == 0) {
            // The first stretch plays for real, from the reset on.
            while (hopsPlayed + (kSettleBlocks + kMeasureBlocks) * kBlockFrames / hop < targetHops) {
                play(*state, kBlockFrames, nullptr);
                inputFrame += kBlockFrames;
                hopsPlayed += kBlockFrames / hop;
            }
        } else if (hopsPlayed < targetHops) {
            auto probe = std::make_unique<PitchShifterState>(*state);
            std::fill(std::begin(probe->phaseSum), std::end(probe->phaseSum), 0.0f);
            play(*probe, hop, nullptr);
            for (int k = firstBin; k <= lastBin; ++k) {
                const float advance = probe->phaseSum[k];
                float phase = state->phaseSum[k];
                for (int64_t i = hopsPlayed; i < targetHops; ++i) {
                    phase = accumulateSynthesisPhase(phase, advance);
                }
                state->phaseSum[k] = phase;
            }
            hopsPlayed = targetHops;
        }
        std::vector<float> left;
        for (int b = 0; b < kSettleBlocks + kMeasureBlocks; ++b) {
            play(*state, kBlockFrames, b < kSettleBlocks ? nullptr : &left);
            inputFrame += kBlockFrames;
            hopsPlayed += kBlockFrames / hop;
        }
        const double measuredHz = peakFrequency(left, expectedHz - 20.0, expectedHz + 20.0);
        EXPECT_NEAR(measuredHz, expectedHz, 0.1);
        worstErrorHz = std::max(worstErrorHz, std::fabs(measuredHz - expectedHz));
    }
    return worstErrorHz;
}

}  // namespace

TEST(PitchShifterLongRun, OneToneInEachModeHoldsItsPitchForFifteenMinutes)
{
    for (const LongRunCase& c : kLongRunCases) {
        if (c.isInDefaultSuite) {
            expectPitchHeldForFifteenMinutes(c);
        }
    }
}

// Run by hand: test_dsp --gtest_also_run_disabled_tests
//   --gtest_filter=PitchShifterLongRun.DISABLED_TheWholeTableHoldsItsPitchForFifteenMinutes
TEST(PitchShifterLongRun, DISABLED_TheWholeTableHoldsItsPitchForFifteenMinutes)
{
    for (const LongRunCase& c : kLongRunCases) {
        const double worstErrorHz = expectPitchHeldForFifteenMinutes(c);
        std::printf("%6.0f Hz, factor %.2f, mode %d: at most %.4f Hz off over 15 minutes\n", c.toneHz,
                    static_cast<double>(c.pitchFactor), c.mode, worstErrorHz);
    }
}
