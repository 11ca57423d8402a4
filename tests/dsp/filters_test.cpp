/*
 * Checks the filter design functions, the gain and frequency setters, and the sample-running
 * routines against references computed apart from them. Sections are built through the code under
 * test, then compared in three ways: their stored coefficients are evaluated as transfer functions
 * in double, sines are sent through the run routines and measured, and faster combined routines
 * are compared bit for bit with plain one-section calls. The setter tests compare the record and
 * the knob positions before and after a call. The tests share testRecord and the global knob index
 * arrays, which SetUp resets, so a section that must outlive the next helper call is held as a
 * copy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "dsp/compressor.h"
#include "dsp/filters.h"
#include "dsp/state.h"
#include "tests/support/float_bounds.h"

namespace {

// The record these tests set up and run on: their own, not the engine's.
EngineState testRecord;

using Complex = std::complex<double>;

constexpr float kSampleRate = 44100.0f;
constexpr int kBlockFrames = 1764;  // one period of 25 Hz: every multiple of 25 Hz fits whole

// ---- Independent evaluation: each section's transfer function from its stored
// coefficients, in double, at e^{jw}.

Complex unitDelay(double hz)
{
    // A point on the unit circle, turned back by the phase of one sample. At 0 Hz it is +1 and at
    // half the sample rate it is -1, which is why the tests use those two frequencies as the exact
    // ends of a response.
    return std::polar(1.0, -2.0 * M_PI * hz / kSampleRate);  // z^-1
}

// The numerator of the all-pass is its denominator with the coefficients in reverse order, so its
// magnitude is 1 and only its phase moves. The bell comes from adding it to the direct signal:
// with g = 2, gp = 1.5 and gm = -0.5, so an all-pass of +1 gives 1.5 - 0.5 = 1 and an all-pass of
// -1 gives 1.5 + 0.5 = 2.
Complex bellResponse(const BellSection& s, double hz)
{
    const Complex z1 = unitDelay(hz);
    const Complex allPass = (double(s.b0) + double(s.b1) * z1 + z1 * z1) /
                            (1.0 + double(s.b1) * z1 + double(s.b0) * z1 * z1);
    return double(s.gp) + double(s.gm) * allPass;
}

// A cut adds a first-order all-pass to the direct signal, and a boost is the exact inverse of that
// cut. For a low shelf the all-pass is -1 at 0 Hz, which leaves gp - gm = g, and +1 at Nyquist,
// which leaves gp + gm = 1. The sign of c swaps the two ends for a high shelf.
Complex shelfResponse(const ShelfSection& s, double hz)
{
    const Complex z1 = unitDelay(hz);
    // Both constants are float literals widened to double, so the evaluation uses the
    // single-precision values and not the closest doubles. They belong together: 0.866 * 0.866 - 1
    // = -0.250044, and the boost cancels the cut only while that relation holds. Changing the pole
    // alone would break the inverse.
    const double pole = 0.866f;
    const double feedback = -0.250044f;
    // Any nonzero type counts as a low shelf, so a stored 5 behaves like 1 here.
    const double c = s.isLowShelf != 0 ? double(s.gm) : -double(s.gm);
    if (s.boost != 0) {
        // y = gs (x - K c s), s' = p s + y  =>  H = gs (1 - p z^-1) / (1 - p z^-1 + gs K c z^-1)
        return double(s.gs) * (1.0 - pole * z1) / (1.0 - pole * z1 + double(s.gs) * feedback * c * z1);
    }
    return double(s.gp) + c * (pole - z1) / (1.0 - pole * z1);
}

// One set of coefficients describes a second-order pass that is applied twice, hence the square. A
// pass with gain 0.7071 at the corner gives 0.5, or -6 dB, for the whole section.
Complex biquadResponse(const BiquadSection& s, double hz)
{
    const Complex z1 = unitDelay(hz);
    const Complex once = (double(s.b0) + double(s.b1) * z1 + double(s.b2) * z1 * z1) /
                         (1.0 + double(s.a1) * z1 + double(s.a2) * z1 * z1);
    return once * once;
}

// ---- The meter: a sine on the left channel, a marker pattern on the right,
// one second to settle, then the gain over one 1764-frame block by projection
// on sine and cosine (exact for multiples of 25 Hz). The marker must come
// through untouched: a routine that strays onto the other channel shows.

using ChannelProcess = std::function<void(float* left, int frames)>;

// A pure function of the frame number, so the expected right channel can be computed again after
// processing and compared with ==. The values run from -0.5 to about 0.496, and the cycle of 997
// frames does not divide the 1764-frame block.
float marker(int n)
{
    return 0.001f * static_cast<float>(n % 997) - 0.5f;
}

// Runs process on 26 successive blocks and measures the last one. The 25 blocks before it are 25 *
// 1764 / 44100 = 1 second, in which the start-up transient dies away. The section memory has to
// survive from call to call inside process, or the sine would restart from silence in each block.
// hz must be a multiple of 25, otherwise the projection picks up an error from the unfinished
// cycle.
double measureSineGain(const ChannelProcess& process, double hz, bool* markerIntact)
{
    constexpr int kSettleBlocks = 25;
    std::vector<float> block(2 * kBlockFrames);
    double sumSin = 0, sumCos = 0;
    *markerIntact = true;
    for (int b = 0; b <= kSettleBlocks; ++b) {
        for (int n = 0; n < kBlockFrames; ++n) {
            // The phase counts frames from the very first block, so the sine runs on without a
            // jump at block borders. The buffer is filled afresh each time because process works
            // in place and has overwritten the previous input.
            const double phase = 2.0 * M_PI * hz * (b * kBlockFrames + n) / kSampleRate;
            block[2 * n] = static_cast<float>(0.5 * std::sin(phase));
            block[2 * n + 1] = marker(n);
        }
        process(block.data(), kBlockFrames);
        for (int n = 0; n < kBlockFrames; ++n) {
            *markerIntact = *markerIntact && block[2 * n + 1] == marker(n);
        }
        if (b == kSettleBlocks) {
            for (int n = 0; n < kBlockFrames; ++n) {
                const double phase = 2.0 * M_PI * hz * (b * kBlockFrames + n) / kSampleRate;
                // For an output A sin(phase + shift), the two sums are 882 A cos(shift) and 882 A
                // sin(shift). Their hypotenuse is 882 A whatever the shift, so a filter's phase
                // does not disturb the level. The same phase formula as for the input must be used
                // here.
                sumSin += block[2 * n] * std::sin(phase);
                sumCos += block[2 * n] * std::cos(phase);
            }
        }
    }
    const double amplitude = 2.0 / kBlockFrames * std::hypot(sumSin, sumCos);
    // The input amplitude is 0.5, so at unity gain the hypotenuse is 441, the amplitude 2 / 1764 *
    // 441 = 0.5, and the result 1.
    return amplitude / 0.5;
}

class FilterTest : public ::testing::Test {
protected:
    // Some tests also call this directly between cases to get a clean record. The sample rate has
    // to be set after the clearing, because setters such as setLRFrequency take no rate argument
    // and the tests expect designs for kSampleRate.
    void SetUp() override
    {
        std::memset(&testRecord, 0, sizeof testRecord);
        testRecord.sampleRate = kSampleRate;
        for (int b = 0; b < 2; ++b) {
            // Three different values that are not -1, so a setter that writes -1 shows, and so
            // does one that writes to the wrong array.
            fcKnobIndex[b] = 5;
            qKnobIndex[b] = 6;
            gKnobIndex[b] = 7;
        }
    }
};

// Both calls are needed: the gain setter leaves the design coefficients alone and the design
// leaves the gains alone. The work is done in slot 0 of the record and a copy is returned, so
// several bells can exist side by side. Callers keep g within 0.1 to 10, because a refused gain
// would leave the one from the previous call in the slot.
BellSection bell(float fc, float q, float g)
{
    setBellGain(testRecord, 0, g);
    designBell(fc, q, kSampleRate, testRecord.bellFilter[0]);
    return testRecord.bellFilter[0];
}

// gs of a boosting shelf depends on both type and gain. With the gain set last, it is worked out
// from the new values of both and not from what the previous call left in slot 0. As with bell, a
// gain outside the setter's range would be refused and the earlier shelf's gain would come back.
ShelfSection shelf(float gain, int32_t isLowShelf)
{
    setShelfType(testRecord, 0, isLowShelf);
    setShelfGain(testRecord, 0, gain);
    return testRecord.shelfFilter[0];
}

// Works on a zeroed local section, so bypass is 0, and calls the design directly instead of going
// through setLRFrequency. That makes a corner of 20 Hz possible, which the setter would refuse
// because its range starts at 28.
BiquadSection fourthOrder(int32_t fc, bool isLowPass)
{
    BiquadSection s{};
    if (isLowPass) {
        designLowPass(fc, kSampleRate, s);
    } else {
        designHighPass(fc, kSampleRate, s);
    }
    return s;
}

// ---- Frequency responses ------------------------------------------------------

TEST_F(FilterTest, MeasuredSineGainMatchesTheTransferFunctionOfTheStoredCoefficients)
{
    struct Case {
        const char* name;
        std::function<ChannelProcess()> make;  // a fresh section and memory per frequency
        std::function<Complex(double)> response;
    };
    const BellSection boostBell = bell(1000, 1.8f, 2.0f);
    const BellSection cutBell = bell(100, 0.7f, 0.3f);
    const BellSection narrowBell = bell(12000, 4.0f, 5.0f);
    const ShelfSection lowCut = shelf(0.5f, 1);
    const ShelfSection highCut = shelf(0.25f, 0);
    const ShelfSection lowBoost = shelf(2.0f, 1);
    const ShelfSection highBoost = shelf(3.9810718f, 0);
    const BiquadSection lowPass = fourthOrder(850, true);
    const BiquadSection highPass = fourthOrder(850, false);
    const BiquadSection lowCutFilter = fourthOrder(20, false);

    auto bellCase = [](const char* name, BellSection s) {
        return Case{name,
                    [s] {
                        // The memory is held by a shared pointer because a std::function may be
                        // copied along with what it captures. All copies then continue the same
                        // filter state over the 26 calls of one measurement, and the state lives
                        // as long as the last copy. A vector captured by value would also be const
                        // inside this lambda.
                        auto memory = std::make_shared<std::vector<float>>(4, 0.0f);
                        return ChannelProcess([s, memory](float* x, int n) { runBell(memory->data(), s, x, n); });
                    },
                    [s](double hz) { return bellResponse(s, hz); }};
    };
    auto shelfCase = [](const char* name, ShelfSection s) {
        return Case{name,
                    [s] {
                        auto memory = std::make_shared<std::vector<float>>(2, 0.0f);
                        return ChannelProcess([s, memory](float* x, int n) { runShelf(memory->data(), s, x, n); });
                    },
                    [s](double hz) { return shelfResponse(s, hz); }};
    };
    auto biquadCase = [](const char* name, BiquadSection s) {
        return Case{name,
                    [s] {
                        auto memory = std::make_shared<std::vector<float>>(8, 0.0f);
                        return ChannelProcess(
                            [s, memory](float* x, int n) { runBiquad(memory->data(), s, x, x, n); });
                    },
                    [s](double hz) { return biquadResponse(s, hz); }};
    };
    const Case cases[] = {
        bellCase("bell +6 dB at 1 kHz", boostBell),
        bellCase("bell -10 dB at 100 Hz", cutBell),
        bellCase("narrow bell +14 dB at 12 kHz", narrowBell),
        shelfCase("low shelf cut 0.5", lowCut),
        shelfCase("high shelf cut 0.25", highCut),
        shelfCase("low shelf boost 2", lowBoost),
        shelfCase("high shelf boost +12 dB", highBoost),
        biquadCase("low-pass 850 Hz", lowPass),
        biquadCase("high-pass 850 Hz", highPass),
        biquadCase("low-cut 20 Hz", lowCutFilter),
    };
    // Each value is a multiple of 25 and below the Nyquist frequency of 22050, for example 850 =
    // 34 * 25. A new entry must meet both conditions for measureSineGain to be exact.
    const double frequencies[] = {25, 100, 850, 1000, 3000, 12000, 20000};
    for (const Case& c : cases) {
        for (double hz : frequencies) {
            SCOPED_TRACE(::testing::Message() << c.name << " at " << hz << " Hz");
            bool markerIntact = false;
            const double measured = measureSineGain(c.make(), hz, &markerIntact);
            const double expected = std::abs(c.response(hz));
            // Single-precision arithmetic in the loop: each operation rounds by
            // about 6e-8, amplified by the poles' gain; 1e-4 of the level
            // (0.001 dB) plus 1e-5 absolute for deep stop bands.
            EXPECT_NEAR(measured, expected, 1e-4 * expected + 1e-5);
            EXPECT_TRUE(markerIntact);
        }
    }
}

// Works on the stored coefficients alone and runs no samples. With g = 4, gp = 2.5 and gm = -1.5:
// the centre gives 2.5 + 1.5 = 4 and the far ends give 2.5 - 1.5 = 1. The tolerance at the centre
// scales with g, since the rounding error does too.
TEST_F(FilterTest, BellHasItsGainAtTheCentreAndUnityFarAway)
{
    const struct {
        const char* name;
        float fc, q, g;
    } cases[] = {{"cut at 850 Hz", 850, 1.8f, 0.5f},
                 {"boost at 60 Hz", 60, 0.8f, 4.0f},
                 {"extreme cut at 5 kHz", 5000, 8.0f, 0.1f},
                 {"extreme boost at 16 kHz", 16000, 2.0f, 10.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BellSection s = bell(c.fc, c.q, c.g);
        // The coefficients are rounded to single: the all-pass reaches -1 at
        // the centre to within their rounding (about 1e-7 relative).
        EXPECT_NEAR(std::abs(bellResponse(s, c.fc)), c.g, 2e-6 * c.g);
        // At 0 Hz and at Nyquist the all-pass is +1 whatever its coefficients.
        EXPECT_NEAR(std::abs(bellResponse(s, 0.0)), 1.0, 1e-6);
        // At Nyquist z^-1 is -1, so numerator and denominator of the all-pass are both b0 - b1 + 1
        // and cancel. At 0 Hz both are b0 + b1 + 1.
        EXPECT_NEAR(std::abs(bellResponse(s, kSampleRate / 2)), 1.0, 1e-6);
    }
}

TEST_F(FilterTest, BellDesignNarrowsABandThatWouldReachPastNyquist)
{
    BellSection s{};
    // Recognisable values for the fields the design must leave alone. They differ from the zeros
    // of a fresh section, so clearing the struct would show as well.
    s.g = 3.0f;
    s.gp = 2.0f;
    s.gm = -1.0f;
    s.bypass = 9;
    designBell(20000, 0.4f, kSampleRate, s);
    const double w0 = 20000 * 2 * M_PI / kSampleRate;
    // q becomes w0 / pi * 1.05 in place of 0.4, rounded to single.
    EXPECT_NEAR(s.q, w0 / M_PI * 1.05, 1e-6);
    // With w0 = 2.85, the requested q of 0.4 would give w0 / q = 7.1, well past pi. The
    // replacement is 0.907 * 1.05 = 0.952, and w0 / 0.952 = 2.99 lies just under pi.
    EXPECT_LT(w0 / s.q, M_PI);
    EXPECT_EQ(s.fc, 20000);
    // The gains and the bypass flag belong to the setters.
    EXPECT_EQ(s.g, 3.0f);
    EXPECT_EQ(s.gp, 2.0f);
    EXPECT_EQ(s.gm, -1.0f);
    EXPECT_EQ(s.bypass, 9);

    // Here w0 / q is about 0.121 / 1.8 = 0.067, far below pi, so q must come through unchanged.
    // The same struct is used again, so the adjusted q of the first call must not linger.
    designBell(850.9f, 1.8f, kSampleRate, s);
    EXPECT_EQ(s.fc, 850);  // truncated toward zero
    EXPECT_EQ(s.q, 1.8f);
}

TEST_F(FilterTest, ShelvesHaveTheirGainAtTheirEnd)
{
    const struct {
        const char* name;
        float gain;
        int32_t isLowShelf;
    } cases[] = {{"low cut", 0.3f, 1}, {"low boost", 3.0f, 1}, {"high cut", 0.5f, 0}, {"high boost", 2.5f, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ShelfSection s = shelf(c.gain, c.isLowShelf);
        // A low shelf acts at 0 Hz and is flat at Nyquist, a high shelf the other way round. A
        // gain that landed at the wrong end would fail both checks below.
        const double shelved = c.isLowShelf ? 0.0 : kSampleRate / 2;
        const double flat = c.isLowShelf ? kSampleRate / 2 : 0.0;
        // The requested gain, after its rounding to single in the setter.
        EXPECT_NEAR(std::abs(shelfResponse(s, shelved)), c.gain, 1e-6 * c.gain);
        EXPECT_NEAR(std::abs(shelfResponse(s, flat)), 1.0, 1e-6);

        // And measured: a constant for 0 Hz, +-1 alternating for Nyquist.
        float memory[2] = {};
        std::vector<float> block(2 * 4096);
        for (int n = 0; n < 4096; ++n) {
            // A single constant or alternating value is a signal at exactly 0 Hz or Nyquist, so
            // the settled output divided by 0.25 is the gain itself and no projection is needed.
            // The last frame, 4095, is odd and negative for a high shelf, which is why the check
            // takes the absolute value.
            block[2 * n] = c.isLowShelf ? 0.25f : (n % 2 ? -0.25f : 0.25f);
        }
        runShelf(memory, s, block.data(), 4096);
        // The recursion's pole at 0.866 has died out to 1e-250 by the end.
        EXPECT_NEAR(std::fabs(block[2 * 4095]) / 0.25, c.gain, 1e-5 * c.gain);
    }
}

TEST_F(FilterTest, ABoostShelfFollowedByTheMatchingCutGivesBackTheInput)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (int32_t isLowShelf : {1, 0}) {
        for (float gain : {1.5f, 2.0f, 3.9810718f}) {
            SCOPED_TRACE(::testing::Message() << (isLowShelf ? "low" : "high") << " shelf, boost " << gain);
            const ShelfSection boost = shelf(gain, isLowShelf);
            // The cut is built from the g the boost has stored, not from a fresh 1 / gain, so both
            // sections start from the same single-precision number. For a boost of 2 that is 0.5,
            // and for 3.9810718 it is 0.25118864, still just inside the setter's lower limit.
            const ShelfSection cut = shelf(boost.g, isLowShelf);
            // Without these two checks, a pair of shelves that both do nothing would also return
            // the input and the test would prove little.
            ASSERT_EQ(boost.boost, 1);
            ASSERT_EQ(cut.boost, 0);
            std::vector<float> block(2 * kBlockFrames), input(2 * kBlockFrames);
            for (float& v : input) {
                v = sample(random);
            }
            block = input;
            // Both sections start from rest. The cancellation holds from the first frame only
            // because neither memory contains a past that the other does not know about.
            float boostMemory[2] = {}, cutMemory[2] = {};
            runShelf(boostMemory, boost, block.data(), kBlockFrames);
            runShelf(cutMemory, cut, block.data(), kBlockFrames);
            for (int n = 0; n < kBlockFrames; ++n) {
                // A few single-precision roundings in each section, with the
                // boost's gain of up to 4 in between.
                ASSERT_NEAR(block[2 * n], input[2 * n], 3e-6) << "frame " << n;
            }
        }
    }
}

// At the corner both halves are at 0.5 and in phase, so they add up to 1. Elsewhere the sum keeps
// its level but shifts in phase, which measureSineGain ignores. The levels of the halves are taken
// from the coefficients, while the sum is measured through the run routines.
TEST_F(FilterTest, CrossoverHalvesMeetAtMinusSixDecibelsAndSumToAnAllPass)
{
    for (int32_t fc : {100, 400, 850, 5000}) {
        SCOPED_TRACE(::testing::Message() << fc << " Hz");
        const BiquadSection low = fourthOrder(fc, true);
        const BiquadSection high = fourthOrder(fc, false);
        // alpha = ((beta + 0.5) -+ gamma) / 4 is a difference of two numbers
        // near 1 rounded to single, while alpha itself is only about w^2 / 8:
        // its relative error is up to 2^-24 / (w^2 / 8), which dominates the
        // corner's level for low corners (2e-3 at 100 Hz, 3e-5 at 850 Hz).
        const double w = 2 * M_PI * fc / kSampleRate;
        // The factor 2 covers the squaring in biquadResponse, which doubles a small relative
        // error. At 100 Hz, w is 0.01425 and w * w / 8 is 2.5e-5, so the tolerance is about
        // 4.7e-3. At 5000 Hz it falls to about 3e-6.
        const double designTolerance = 2.0 * std::ldexp(1.0, -24) / (w * w / 8) + 1e-6;
        EXPECT_NEAR(std::abs(biquadResponse(low, fc)), 0.5, 0.5 * designTolerance);
        EXPECT_NEAR(std::abs(biquadResponse(high, fc)), 0.5, 0.5 * designTolerance);

        for (double hz : {25.0, 100.0, 850.0, 1000.0, 5000.0, 15000.0}) {
            // Declared outside the lambda and captured by reference, so the state carries over
            // from block to block within one measurement and starts from zero for the next
            // frequency.
            float lowMemory[8] = {}, highMemory[8] = {};
            const ChannelProcess summed = [&](float* x, int n) {
                // Both halves must read the same input, so they write to buffers of their own, and
                // x is overwritten last, by the sum. Running the low half in place would feed the
                // high half an already filtered signal. The sum touches one channel, which leaves
                // the marker in x intact.
                std::vector<float> lowBand(2 * n), highBand(2 * n);
                runBiquad(lowMemory, low, x, lowBand.data(), n);
                runBiquad(highMemory, high, x, highBand.data(), n);
                sumChannels2(lowBand.data(), highBand.data(), x, n);
            };
            bool markerIntact = false;
            // The design's rounding as above, plus 1e-4 for the single-precision loops.
            EXPECT_NEAR(measureSineGain(summed, hz, &markerIntact), 1.0, designTolerance + 1e-4) << hz << " Hz";
            EXPECT_TRUE(markerIntact);
        }
    }
}

TEST_F(FilterTest, FourthOrderDesignWritesItsTypeAndKeepsTheBypassFlag)
{
    BiquadSection s{};
    s.bypass = 3;
    designLowPass(850, kSampleRate, s);
    EXPECT_EQ(s.fc, 850);
    EXPECT_EQ(s.isLowPass, 1);
    EXPECT_EQ(s.bypass, 3);
    // 2 alpha and 4 alpha from one alpha: exact multiples.
    EXPECT_EQ(s.b2, s.b0);
    EXPECT_EQ(s.b1, 2.0f * s.b0);
    // Designing over the finished low-pass shows that a change of kind rewrites the type and the
    // coefficients but not bypass. The sign of b1 tells the two apart: b0 * (1 - 2 + 1) = 0 blocks
    // 0 Hz in the high-pass, while the same sum is 4 * b0 in the low-pass.
    designHighPass(850, kSampleRate, s);
    EXPECT_EQ(s.isLowPass, 0);
    EXPECT_EQ(s.bypass, 3);
    EXPECT_EQ(s.b2, s.b0);
    EXPECT_EQ(s.b1, -2.0f * s.b0);
}

// ---- Run routines ---------------------------------------------------------------

TEST_F(FilterTest, UnitySectionsPassTheSignalUnchanged)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> input(2 * 512);
    for (float& v : input) {
        v = value(random);
    }
    // A bell at g = 1 (gp 1, gm 0) whatever its all-pass and memory.
    BellSection unityBell = bell(3000, 2.0f, 1.0f);
    // A nonzero past makes the check stricter. The memory does produce an all-pass output, but gm
    // = 0 multiplies it away, and 1 * x + 0 is exactly x, so plain equality is enough.
    float bellMemory[4] = {0.3f, -0.2f, 0.7f, 0.1f};
    std::vector<float> block = input;
    runBell(bellMemory, unityBell, block.data(), 512);
    EXPECT_EQ(block, input);

    // A shelf at gain 1.0 of either type.
    for (int32_t isLowShelf : {1, 0}) {
        const ShelfSection unityShelf = shelf(1.0f, isLowShelf);
        EXPECT_EQ(unityShelf.g, 1.0f);
        EXPECT_EQ(unityShelf.gp, 1.0f);
        EXPECT_EQ(unityShelf.gm, 0.0f);
        EXPECT_EQ(unityShelf.gs, 0.0f);
        // A gain of exactly 1 belongs to the cuts. That fixes which branch a flat shelf takes: gs
        // stays 0, and the output is the input times gp = 1 plus a term multiplied by gm = 0.
        EXPECT_EQ(unityShelf.boost, 0);
        float shelfMemory[2] = {0.4f, 0.0f};
        block = input;
        runShelf(shelfMemory, unityShelf, block.data(), 512);
        EXPECT_EQ(block, input);
    }
}

TEST_F(FilterTest, BypassedSectionsTouchNeitherSamplesNorMemory)
{
    BellSection b = bell(1000, 1.0f, 4.0f);
    b.bypass = 1;
    ShelfSection s = shelf(2.0f, 1);
    s.bypass = 1;
    BiquadSection q = fourthOrder(850, true);
    q.bypass = 1;

    std::vector<float> input(2 * 64);
    for (int i = 0; i < 128; ++i) {
        input[i] = 0.01f * i;
    }
    std::vector<float> block = input;
    // Distinct nonzero values, so a cleared, swapped or advanced memory shows. The stereo calls
    // below are given overlapping pointers, which is acceptable here because a bypassed section
    // must not use its memory at all.
    float memory[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<float> memoryBefore(memory, memory + 8);
    runBell(memory, b, block.data(), 64);
    runShelf(memory, s, block.data(), 64);
    runBiquad(memory, q, block.data(), block.data(), 64);
    runBellStereo(memory, memory + 4, b, block.data(), 64);
    runShelfStereo(memory, memory + 1, s, block.data(), 64);
    EXPECT_EQ(block, input);
    EXPECT_EQ(std::vector<float>(memory, memory + 8), memoryBefore);

    // Separate output: not written at all.
    std::vector<float> output(2 * 64, -7.0f);
    // With a separate output, bypass does not turn into a copy: the output keeps its old contents.
    // A caller that bypasses such a section must supply the signal in the output block itself.
    runBiquad(memory, q, input.data(), output.data(), 64);
    runBiquadStereo(memory, memory, q, input.data(), output.data(), 64);
    EXPECT_EQ(output, std::vector<float>(2 * 64, -7.0f));
}

// One block, one-frame blocks and odd pieces give the same bits, and the
// two-channel routines give each channel the bits of the one-channel routine.
// A state that is not carried, or carried wrongly, shows here.
TEST_F(FilterTest, BlockSplitAndStereoPassesGiveIdenticalBits)
{
    struct Section {
        const char* name;
        int memoryFloats;
        std::function<void(float* memory, float* channel, int frames)> mono;
        std::function<void(float* left, float* right, float* frames, int count)> stereo;
    };
    const BellSection b = bell(700, 3.0f, 6.0f);
    const ShelfSection cut = shelf(0.3f, 0);
    const ShelfSection boost = shelf(3.5f, 1);
    const BiquadSection low = fourthOrder(300, true);
    const Section sections[] = {
        {"bell", 4, [&](float* m, float* x, int n) { runBell(m, b, x, n); },
         [&](float* l, float* r, float* x, int n) { runBellStereo(l, r, b, x, n); }},
        {"shelf cut", 1, [&](float* m, float* x, int n) { runShelf(m, cut, x, n); },
         [&](float* l, float* r, float* x, int n) { runShelfStereo(l, r, cut, x, n); }},
        {"shelf boost", 1, [&](float* m, float* x, int n) { runShelf(m, boost, x, n); },
         [&](float* l, float* r, float* x, int n) { runShelfStereo(l, r, boost, x, n); }},
        {"fourth order", 8, [&](float* m, float* x, int n) { runBiquad(m, low, x, x, n); },
         [&](float* l, float* r, float* x, int n) { runBiquadStereo(l, r, low, x, x, n); }},
    };
    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    constexpr int kFrames = 1000;
    std::vector<float> input(2 * kFrames);
    for (float& v : input) {
        v = value(random);
    }
    // The pieces of a split must add up to 1000, as 42 + 250 + 333 + 375 does in the last one. The
    // ASSERT after the loop catches a split that does not, before partly processed blocks are
    // compared.
    const std::vector<std::vector<int>> splits = {
        {kFrames}, std::vector<int>(kFrames, 1), {1, 2, 3, 5, 7, 11, 13, 250, 333, 375}};

    for (const Section& s : sections) {
        SCOPED_TRACE(s.name);
        // Reference: each channel alone, in one block.
        std::vector<float> reference = input;
        // Eight floats per channel is the largest need, that of the fourth-order section, so the
        // right channel starts at index 8 for the smaller sections too. Unused floats stay zero on
        // both sides and compare equal.
        std::vector<float> referenceMemory(2 * 8, 0.0f);
        s.mono(&referenceMemory[0], &reference[0], kFrames);
        s.mono(&referenceMemory[8], &reference[1], kFrames);

        for (const auto& split : splits) {
            SCOPED_TRACE(::testing::Message() << split.size() << " pieces");
            std::vector<float> mono = input, stereo = input;
            std::vector<float> monoMemory(16, 0.0f), stereoMemory(16, 0.0f);
            int start = 0;
            for (int piece : split) {
                // The one-channel routine is given the address of its channel's first sample and
                // steps over the other channel, so the right channel is the same call one float
                // further on.
                s.mono(&monoMemory[0], &mono[2 * start], piece);
                s.mono(&monoMemory[8], &mono[2 * start + 1], piece);
                s.stereo(&stereoMemory[0], &stereoMemory[8], &stereo[2 * start], piece);
                start += piece;
            }
            ASSERT_EQ(start, kFrames);
            // memcmp instead of == so that even a zero with a different sign counts as a
            // difference. The memories are compared as well, because equal samples with different
            // states would drift apart in the next block.
            EXPECT_EQ(0, std::memcmp(mono.data(), reference.data(), reference.size() * sizeof(float)));
            EXPECT_EQ(0, std::memcmp(stereo.data(), reference.data(), reference.size() * sizeof(float)));
            EXPECT_EQ(0, std::memcmp(monoMemory.data(), referenceMemory.data(), 16 * sizeof(float)));
            EXPECT_EQ(0, std::memcmp(stereoMemory.data(), referenceMemory.data(), 16 * sizeof(float)));
        }
    }
}

// A compressor for the cascades: 3:1 from a threshold that a swelling block
// crosses both ways, fast enough to move within a block.
struct TestCompressor {
    std::vector<double> table = std::vector<double>(kGainTableSize);
    CompressorParams params{};

    TestCompressor()
    {
        fillGainTable(table.data(), 3);
        params.attack = smoothingCoefficient(2.0f, kSampleRate);
        params.release = smoothingCoefficient(30.0f, kSampleRate);
        params.makeupGain = 1.4f;
        params.threshold = 0.2f;
        // The reciprocal fields are worked out here from the threshold and do not follow it. A new
        // threshold has to be entered in all three lines: for 0.2 they hold 0.2, 1 / 0.2 = 5 and
        // 14.285714 / 0.2, about 71.4.
        params.inverseThreshold = 1.0f / 0.2f;
        params.kidsafe_inverseThreshold = 14.285714f / 0.2f;
        params.ratio = 3;
        // Points into the table owned by this object, so the object must outlive its params. A
        // copy of the struct would have a table of its own but still point to the one in the
        // original.
        params.gainTable = table.data();
    }
};

// A cascade against one runBiquadStereo, runShelfStereo or runBellStereo call
// per section in order: the same samples and memories to the bit, for every
// number of shelves (cut and boost, low and high, mixed in one register) and
// bells or a fourth-order section before the shelves, a band compressor at
// the end (against runCompressorStereo), some bypassed, blocks shorter than the
// cascade is deep, and blocks in pieces.
TEST_F(FilterTest, CascadeGivesTheBitsOfOneCallPerSection)
{
    std::mt19937 random(23);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::uniform_real_distribution<float> gain(0.2f, 5.0f);
    std::uniform_real_distribution<float> shelfGain(0.26f, 3.9f);
    std::uniform_int_distribution<int> centre(30, 18000);
    TestCompressor testCompressor;
    CompressorParams& compressor = testCompressor.params;
    for (int shelfCount = 0; shelfCount <= kMaxCascadeShelves; ++shelfCount) {
        // -1 bells: a fourth-order section first, then the shelves alone.
        for (int bellCount = -1; bellCount <= kMaxCascadeBells; ++bellCount) {
            for (bool someBypassed : {false, true}) {
                // The compressor in every other case, bypassed in some.
                const bool hasCompressor = (shelfCount + bellCount) % 2 == 0;
                // The params object is shared by all cases, so bypass is written in each one,
                // including back to 0. The remainders are only compared with 0, so the bell count
                // of -1 is harmless: -1 % 2 and -1 % 3 are both -1 in C++.
                compressor.bypass = someBypassed && bellCount % 3 == 0 ? 1 : 0;
                SCOPED_TRACE(::testing::Message() << shelfCount << " shelves, " << bellCount << " bells"
                                                  << (someBypassed ? ", some bypassed" : "")
                                                  << (hasCompressor ? ", a compressor" : ""));
                const bool hasFourthOrder = bellCount < 0;
                BiquadSection lowCut = fourthOrder(centre(random), random() % 2 == 0);
                // The section may be a low-pass or a high-pass, at random. It is bypassed only
                // when there are no shelves; for a bell count of -1 the cascade then holds this
                // one section, no compressor is added, and the block and the memories must stay as
                // they were.
                lowCut.bypass = someBypassed && shelfCount == 0 ? 1 : 0;
                std::vector<ShelfSection> shelves;
                for (int i = 0; i < shelfCount; ++i) {
                    // The gain range of 0.26 to 3.9 lies inside the setter's limits. A refused
                    // draw would silently return the previous shelf again.
                    ShelfSection s = shelf(shelfGain(random), random() % 2);
                    // The second shelf is the bypassed one, so with three or more it sits between
                    // active neighbours and the signal has to pass across the gap. For the bells,
                    // numbers 1, 4, 7 and so on play that part.
                    s.bypass = someBypassed && i == 1 ? 1 : 0;
                    shelves.push_back(s);
                }
                std::vector<BellSection> bells;
                for (int i = 0; i < std::max(bellCount, 0); ++i) {
                    BellSection b = bell(centre(random), 0.5f + 4.0f * std::fabs(value(random)), gain(random));
                    b.bypass = someBypassed && i % 3 == 1 ? 1 : 0;
                    bells.push_back(b);
                }
                // Four floats per bell and channel, one per shelf and channel
                // (in the same layout: shelves first), from a running state,
                // and the fourth-order section's eight per channel after them;
                // always some, so that the comparison below has bytes to
                // compare.
                const int sections = shelfCount + std::max(bellCount, 0);
                std::vector<float> memory(2 * 4 * sections + 16);
                // Section k has its left state at 8 * k and its right state at 8 * k + 4. With two
                // shelves and three bells that makes 40 floats, and the fourth-order section uses
                // 40 to 55.
                const int lowCutMemory = 2 * 4 * sections;
                for (float& m : memory) {
                    m = 0.1f * value(random);
                }
                // The cascade is given addresses inside this vector and is run for all the pieces
                // below, so the vector must not be resized before the final comparison.
                std::vector<float> cascadeMemory = memory;
                StereoCascade cascade;
                if (hasFourthOrder) {
                    // The order of the add calls is the order in which the signal passes the
                    // sections, so it must match the order of the reference calls further down:
                    // fourth-order, shelves, bells, compressor.
                    cascade.addFourthOrder(lowCut, &cascadeMemory[lowCutMemory], &cascadeMemory[lowCutMemory + 8]);
                }
                for (int i = 0; i < shelfCount; ++i) {
                    cascade.addShelf(shelves[i], &cascadeMemory[8 * i], &cascadeMemory[8 * i + 4]);
                }
                for (int i = 0; i < std::max(bellCount, 0); ++i) {
                    const int k = shelfCount + i;
                    cascade.addBell(bells[i], &cascadeMemory[8 * k], &cascadeMemory[8 * k + 4]);
                }
                // Different levels left and right, so an exchange of the two channels would show
                // in the envelopes.
                double envelope[2] = {0.3, 0.05};
                double referenceEnvelope[2] = {0.3, 0.05};
                if (hasCompressor) {
                    cascade.addCompressor(compressor, envelope[0], envelope[1], someBypassed ? 1 : 0);
                }
                std::vector<float> block(2 * 1200);
                for (std::size_t n = 0; n < block.size(); ++n) {
                    const float swell = 0.5f + 0.5f * std::sin(static_cast<float>(n) * 0.01f);
                    block[n] = swell * value(random);
                }
                std::vector<float> out = block, reference = block;
                std::vector<float> referenceMemory = memory;
                int start = 0;
                // The lengths straddle the depth of the cascade, one frame less, equal and far
                // more, where starting and draining an interleaved loop goes wrong most easily.
                // They sum to 1013 + 6 * sections for one section or more, so 1200 frames are
                // enough for up to 31. With no sections, sections - 1 is -1, and the next line
                // turns it into an empty piece.
                for (int piece : {0, 1, 2, 3, sections - 1, sections, 4 * sections + 1, 7, 1000}) {
                    piece = std::max(piece, 0);
                    runCascadeStereo(cascade, &out[2 * start], piece);
                    if (hasFourthOrder) {
                        runBiquadStereo(&referenceMemory[lowCutMemory], &referenceMemory[lowCutMemory + 8], lowCut,
                                        &reference[2 * start], &reference[2 * start], piece);
                    }
                    for (int i = 0; i < shelfCount; ++i) {
                        runShelfStereo(&referenceMemory[8 * i], &referenceMemory[8 * i + 4], shelves[i],
                                       &reference[2 * start], piece);
                    }
                    for (int i = 0; i < std::max(bellCount, 0); ++i) {
                        const int k = shelfCount + i;
                        runBellStereo(&referenceMemory[8 * k], &referenceMemory[8 * k + 4], bells[i],
                                      &reference[2 * start], piece);
                    }
                    if (hasCompressor) {
                        runCompressorStereo(&reference[2 * start], compressor, referenceEnvelope[0],
                                            referenceEnvelope[1], piece, someBypassed ? 1 : 0);
                    }
                    start += piece;
                }
                ASSERT_LE(start, 1200);
                // The whole buffers are compared, including the frames after the last piece. Those
                // were not processed, so a write past the end of a piece would be found there.
                EXPECT_EQ(0, std::memcmp(out.data(), reference.data(), out.size() * sizeof(float)));
                EXPECT_EQ(0, std::memcmp(cascadeMemory.data(), referenceMemory.data(), memory.size() * sizeof(float)));
                EXPECT_EQ(0, std::memcmp(envelope, referenceEnvelope, sizeof envelope));
            }
        }
    }
}

// Fourth-order sections routed between blocks, then band compressors on some
// of them, against one runBiquadStereo call per section and one
// runCompressorStereo call per compressor in order: the same blocks, memories
// and envelopes to the bit, for the routes the chain and the widener use
// (three and two bands, two halves of one input, one in place) and a few
// more, in pieces of every size.
TEST_F(FilterTest, RoutedFourthOrderSectionsGiveTheBitsOfOneCallPerSection)
{
    struct Route {
        int input;  // block index: 0 is the band stage's input
        int output;
    };
    struct Case {
        const char* name;
        // The order is part of the meaning: a route that reads a block written by an earlier route
        // must see the filtered samples. In {0, 1}, {1, 1}, {0, 2} the second section works on the
        // output of the first, while the third still reads the untouched input.
        std::vector<Route> routes;
        // A block may be listed twice. With {1, 1}, two compressors with separate envelopes work
        // on block 1 one after the other.
        std::vector<int> compressed;  // blocks a band compressor then works on, in order
    };
    const Case cases[] = {
        {"three bands", {{0, 1}, {0, 2}, {0, 3}, {3, 3}}, {1, 2}},
        {"two bands", {{0, 1}, {0, 3}}, {1, 3}},
        {"two bands, the upper one not compressed", {{0, 1}, {0, 3}}, {1}},
        {"widener halves", {{0, 1}, {0, 2}}, {}},
        {"one in place", {{0, 0}}, {0}},
        {"three in place", {{0, 0}, {0, 0}, {0, 0}}, {}},
        {"a band and its own second section", {{0, 1}, {1, 1}, {0, 2}}, {1, 1}},
        {"four in a row between blocks", {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, {3, 0}},
    };
    TestCompressor compressor;
    std::mt19937 random(25);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::uniform_int_distribution<int> corner(28, 20000);
    constexpr int kFrames = 1200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int count = static_cast<int>(c.routes.size());
        std::vector<BiquadSection> sections;
        for (int i = 0; i < count; ++i) {
            sections.push_back(fourthOrder(corner(random), random() % 2 == 0));
        }
        std::vector<float> memory(16 * count);
        for (float& m : memory) {
            m = 0.1f * value(random);  // a running state, not a fresh one
        }
        // Output blocks also start with noise, equal in both sets. A frame that a route fails to
        // write keeps that noise and differs from the reference, and a block that no route names
        // must come out unchanged.
        std::vector<std::vector<float>> blocks(4, std::vector<float>(2 * kFrames));
        for (auto& block : blocks) {
            for (std::size_t n = 0; n < block.size(); ++n) {
                const float swell = 0.5f + 0.5f * std::sin(static_cast<float>(n) * 0.01f);
                block[n] = swell * value(random);
            }
        }
        const int compressorCount = static_cast<int>(c.compressed.size());
        std::vector<double> envelopes(2 * compressorCount, 0.1);
        std::vector<double> referenceEnvelopes = envelopes;
        std::vector<std::vector<float>> reference = blocks;
        std::vector<float> referenceMemory = memory;
        int start = 0;
        for (int piece : {0, 1, 2, 3, 4, 5, 9, 13, 1000}) {
            // Rebuilt for each piece because the sample pointers move on by 2 * start floats. The
            // memory pointers stay the same, which is how the state passes from one piece to the
            // next. The pieces sum to 1037 frames, within the 1200 available.
            std::vector<StereoBiquadRoute> routes;
            for (int i = 0; i < count; ++i) {
                routes.push_back({&sections[i], {&memory[16 * i], &memory[16 * i + 8]},
                                  &blocks[c.routes[i].input][2 * start], &blocks[c.routes[i].output][2 * start]});
            }
            std::vector<StereoBandCompressor> compressors;
            for (int k = 0; k < compressorCount; ++k) {
                compressors.push_back({&compressor.params,
                                       {&envelopes[2 * k], &envelopes[2 * k + 1]},
                                       0,
                                       &blocks[c.compressed[k]][2 * start]});
            }
            runBiquadsStereo(routes.data(), count, piece, compressors.data(), compressorCount);
            for (int i = 0; i < count; ++i) {
                // The reference finishes a whole piece in one section before the next begins. The
                // combined call may interleave its sections as it likes, provided the result is
                // the same as in this order.
                runBiquadStereo(&referenceMemory[16 * i], &referenceMemory[16 * i + 8], sections[i],
                                &reference[c.routes[i].input][2 * start], &reference[c.routes[i].output][2 * start],
                                piece);
            }
            for (int k = 0; k < compressorCount; ++k) {
                runCompressorStereo(&reference[c.compressed[k]][2 * start], compressor.params,
                                    referenceEnvelopes[2 * k], referenceEnvelopes[2 * k + 1], piece, 0);
            }
            start += piece;
        }
        ASSERT_LE(start, kFrames);
        for (int b = 0; b < 4; ++b) {
            EXPECT_EQ(0, std::memcmp(blocks[b].data(), reference[b].data(), blocks[b].size() * sizeof(float)))
                << "block " << b;
        }
        EXPECT_EQ(0, std::memcmp(memory.data(), referenceMemory.data(), memory.size() * sizeof(float)));
        // Some cases have no compressor and therefore an empty vector, whose data pointer may be
        // null. std::equal then makes no comparison at all, where a direct memcmp would be handed
        // that pointer. Each pair of doubles is still compared by its bytes.
        EXPECT_TRUE(std::equal(envelopes.begin(), envelopes.end(), referenceEnvelopes.begin(),
                               [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }));
    }
}

TEST_F(FilterTest, ChannelUtilitiesWriteOnlyTheirChannel)
{
    constexpr int kFrames = 5;
    std::vector<float> a(2 * kFrames), b(2 * kFrames), c(2 * kFrames);
    for (int i = 0; i < 2 * kFrames; ++i) {
        // The factors 1, 100 and 10000 keep the three inputs apart in a sum: at index 2 the total
        // is 2 + 200 + 20000 = 20202, so a missing or doubled input is visible. All the results
        // are exact in single precision, so == can be used.
        a[i] = float(i);
        b[i] = float(100 * i);
        c[i] = float(10000 * i);
    }
    std::vector<float> out(2 * kFrames + 2, -1.0f);
    copyStereo(a.data(), out.data(), kFrames);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 2 * kFrames), a);
    EXPECT_EQ(out[2 * kFrames], -1.0f);  // 2 * frames samples, no more

    std::vector<float> scaled = a;
    // Passing the address of index 1 selects the right channel. The same holds for summed2, while
    // summed3 uses the left, so both positions are covered.
    scaleChannel(0.5f, &scaled[1], kFrames);
    std::vector<float> summed2(2 * kFrames, -1.0f), summed3(2 * kFrames, -1.0f);
    sumChannels2(&a[1], &b[1], &summed2[1], kFrames);
    sumChannels3(&a[0], &b[0], &c[0], &summed3[0], kFrames);
    for (int n = 0; n < kFrames; ++n) {
        EXPECT_EQ(scaled[2 * n], a[2 * n]);
        EXPECT_EQ(scaled[2 * n + 1], 0.5f * a[2 * n + 1]);
        EXPECT_EQ(summed2[2 * n], -1.0f);
        EXPECT_EQ(summed2[2 * n + 1], a[2 * n + 1] + b[2 * n + 1]);
        EXPECT_EQ(summed3[2 * n], a[2 * n] + b[2 * n] + c[2 * n]);
        EXPECT_EQ(summed3[2 * n + 1], -1.0f);
    }
}

// ---- Setters --------------------------------------------------------------------

// The state a setter may change: the whole record and the knob positions.
struct Snapshot {
    // Raw bytes of the record, so a change to any field is caught without listing the fields here,
    // and fields added later are covered too.
    std::vector<unsigned char> record;
    int32_t knobs[6];

    static Snapshot take()
    {
        Snapshot s;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&testRecord);
        s.record.assign(bytes, bytes + sizeof testRecord);
        // The three arrays are packed one after another at offsets 0, 2 and 4, which relies on
        // each holding two 32-bit values. A third band would make the copies overlap and the last
        // one run past the end of knobs.
        std::memcpy(&s.knobs[0], fcKnobIndex, sizeof fcKnobIndex);
        std::memcpy(&s.knobs[2], qKnobIndex, sizeof qKnobIndex);
        std::memcpy(&s.knobs[4], gKnobIndex, sizeof gKnobIndex);
        return s;
    }
    bool operator==(const Snapshot& o) const
    {
        return record == o.record && std::memcmp(knobs, o.knobs, sizeof knobs) == 0;
    }
};

TEST_F(FilterTest, FloatSettersAcceptTheirRangeToTheLastFloat)
{
    const struct {
        const char* name;
        std::function<void(float)> set;
        std::function<float()> stored;
        // The limits are doubles, and the floats beside them rarely hit them exactly. The float
        // 0.1f, for example, lies about 1.5e-9 above 0.1 and is therefore inside the range.
        double low, high;
    } cases[] = {
        {"setBellGain", [](float v) { setBellGain(testRecord, 4, v); }, [] { return testRecord.bellFilter[4].g; }, 0.1, 10.0},
        {"setUserEqGain", [](float v) { setUserEqGain(testRecord, 1, v); }, [] { return testRecord.userEq[1].g; }, 0.1, 10.0},
        {"setUserEqBand q", [](float v) { setUserEqBand(testRecord, 0, 400, v); }, [] { return testRecord.userEq[0].q; }, 0.4,
         8.0},
        {"setShelfGain", [](float v) { setShelfGain(testRecord, 3, v); }, [] { return testRecord.shelfFilter[3].gain; },
         0.2511885, 3.9810718},
        {"setWidenShelfLOGain", [](float v) { setWidenShelfLOGain(testRecord, v); },
         [] { return testRecord.stereoWidener.shelfFilterLO.gain; }, 0.2511885, 3.9810718},
        {"setWidenShelfHIGain", [](float v) { setWidenShelfHIGain(testRecord, v); },
         [] { return testRecord.stereoWidener.shelfFilterHI.gain; }, 0.2511885, 3.9810718},
    };
    for (const auto& c : cases) {
        for (const BoundFloats bound : {lowerBound(c.low), upperBound(c.high)}) {
            SCOPED_TRACE(::testing::Message() << c.name << " around " << bound.inside);
            // A fresh record for each bound, so the stored field is 0 before the accepted value
            // arrives. Finding bound.inside there afterwards proves that this call wrote it and
            // not an earlier one.
            SetUp();
            const Snapshot before = Snapshot::take();
            // The refused value goes first, while the record is still clean. The comparison covers
            // the knob positions too, so a setter that marks a knob before checking its range
            // fails here.
            c.set(bound.outside);
            EXPECT_TRUE(Snapshot::take() == before) << "refused value " << bound.outside << " changed the state";
            c.set(bound.inside);
            EXPECT_EQ(c.stored(), bound.inside);
        }
    }
}

TEST_F(FilterTest, FrequencySettersAcceptTheirRangeAndNothingBeyond)
{
    const struct {
        const char* name;
        std::function<void(int32_t)> set;
        std::function<int32_t()> stored;
        int32_t low, high;
    } cases[] = {
        {"setUserEqBand band 0", [](int32_t fc) { setUserEqBand(testRecord, 0, fc, 1.0f); },
         [] { return testRecord.userEq[0].fc; }, 28, 850},
        {"setUserEqBand band 1", [](int32_t fc) { setUserEqBand(testRecord, 1, fc, 1.0f); },
         [] { return testRecord.userEq[1].fc; }, 850, 20000},
        {"setLRFrequency", [](int32_t fc) { setLRFrequency(testRecord, 2, fc); }, [] { return testRecord.LRFilter[2].fc; }, 28,
         20000},
    };
    for (const auto& c : cases) {
        for (const auto& [inside, outside] : {std::pair{c.low, c.low - 1}, std::pair{c.high, c.high + 1}}) {
            SCOPED_TRACE(::testing::Message() << c.name << " at " << inside);
            SetUp();
            const Snapshot before = Snapshot::take();
            c.set(outside);
            EXPECT_TRUE(Snapshot::take() == before) << "refused " << outside << " Hz changed the state";
            c.set(inside);
            EXPECT_EQ(c.stored(), inside);
        }
    }
}

TEST_F(FilterTest, GainSettersDeriveTheHalfSumAndHalfDifference)
{
    // (1 + 2) / 2 = 1.5 and (1 - 2) / 2 = -0.5. These gains and their halves are exact in binary,
    // so the test can ask for equality.
    setBellGain(testRecord, 2, 2.0f);
    EXPECT_EQ(testRecord.bellFilter[2].g, 2.0f);
    EXPECT_EQ(testRecord.bellFilter[2].gp, 1.5f);
    EXPECT_EQ(testRecord.bellFilter[2].gm, -0.5f);
    EXPECT_EQ(testRecord.bellFilter[2].b0, 0.0f);  // the design is left alone

    setUserEqGain(testRecord, 0, 0.5f);
    EXPECT_EQ(testRecord.userEq[0].gp, 0.75f);
    EXPECT_EQ(testRecord.userEq[0].gm, 0.25f);
    // Only the knob of the band that was set becomes -1; the other band keeps its 7. setUserEqBand
    // below does the same for the frequency and q knobs and leaves the gain knob alone.
    EXPECT_EQ(gKnobIndex[0], -1);
    EXPECT_EQ(gKnobIndex[1], 7);

    setUserEqBand(testRecord, 1, 900, 0.8f);
    EXPECT_EQ(testRecord.userEq[1].fc, 900);
    EXPECT_EQ(testRecord.userEq[1].q, 0.8f);
    // The section was all zeros, so a nonzero b1 shows that the setter ran the design and did not
    // merely store fc and q.
    EXPECT_NE(testRecord.userEq[1].b1, 0.0f);
    EXPECT_EQ(fcKnobIndex[1], -1);
    EXPECT_EQ(qKnobIndex[1], -1);
    EXPECT_EQ(gKnobIndex[1], 7);
    EXPECT_EQ(fcKnobIndex[0], 5);
}

TEST_F(FilterTest, ShelfGainBoostsWithTheInverseOfTheCut)
{
    const struct {
        const char* name;
        float gain;
        int32_t isLowShelf;
        float g;
        int32_t boost;
    } cases[] = {{"unity", 1.0f, 1, 1.0f, 0},
                 {"cut 0.5", 0.5f, 0, 0.5f, 0},
                 {"boost 2", 2.0f, 1, 0.5f, 1},
                 {"boost +12 dB", 3.9810718f, 0, 0.25118864f, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ShelfSection s = shelf(c.gain, c.isLowShelf);
        EXPECT_EQ(s.gain, c.gain);
        EXPECT_EQ(s.boost, c.boost);
        EXPECT_EQ(s.g, c.g);
        // The halves, each one rounding from the exact value.
        EXPECT_EQ(s.gp, static_cast<float>((1.0 + c.g) / 2));
        EXPECT_EQ(s.gm, static_cast<float>((1.0 - c.g) / 2));
        if (c.boost) {
            // The reciprocal of the cut's leading coefficient, to single precision.
            const double lead = s.gp + (c.isLowShelf ? 1 : -1) * 0.866 * s.gm;
            // For the boost of 2 on a low shelf, g is 0.5, gp 0.75 and gm 0.25, so lead is 0.75 +
            // 0.2165 = 0.9665 and gs about 1.035. A cut does not need gs, which stays 0.
            EXPECT_NEAR(s.gs * lead, 1.0, 3e-7);
        } else {
            EXPECT_EQ(s.gs, 0.0f);
        }
    }
}

TEST_F(FilterTest, ShelfTypeAndWidenerUpdatesRecomputeTheBoostNormalisation)
{
    setShelfGain(testRecord, 1, 2.0f);
    // Here the gain is set before the type, the reverse of the shelf helper. The type setter must
    // therefore recompute gs by itself: about 1.035 as a low shelf and 1 / 0.5335 = 1.874 as a
    // high one. With a stale gs the boost would no longer be the inverse of its cut.
    setShelfType(testRecord, 1, 1);
    const float lowGs = testRecord.shelfFilter[1].gs;
    setShelfType(testRecord, 1, 0);
    const float highGs = testRecord.shelfFilter[1].gs;
    EXPECT_NEAR(lowGs * (0.75 + 0.866 * 0.25), 1.0, 3e-7);
    EXPECT_NEAR(highGs * (0.75 - 0.866 * 0.25), 1.0, 3e-7);

    // A cutting shelf keeps gs at 0; the type is stored as given.
    setShelfGain(testRecord, 2, 0.5f);
    setShelfType(testRecord, 2, 5);
    EXPECT_EQ(testRecord.shelfFilter[2].isLowShelf, 5);
    EXPECT_EQ(testRecord.shelfFilter[2].gs, 0.0f);

    // The widener's update recomputes gs whether or not the shelf boosts.
    setWidenShelfLOGain(testRecord, 0.5f);
    // The type is written straight into the field, so gs does not follow until the update call.
    // Code that changes the widener's type in this way has to call the update afterwards.
    testRecord.stereoWidener.shelfFilterLO.isLowShelf = 1;
    updateWidenShelfLOBoost(testRecord);
    EXPECT_NEAR(testRecord.stereoWidener.shelfFilterLO.gs * (0.75 + 0.866 * 0.25), 1.0, 3e-7);
    setWidenShelfHIGain(testRecord, 2.0f);
    testRecord.stereoWidener.shelfFilterHI.isLowShelf = 0;
    updateWidenShelfHIBoost(testRecord);
    // Gain 2 and the high type give the same inputs as the ordinary shelf above, so the result
    // must be equal to the bit and not merely close.
    EXPECT_EQ(testRecord.stereoWidener.shelfFilterHI.gs, highGs);
}

TEST_F(FilterTest, CrossoverSettersKeepOrSetTheTypeFlag)
{
    designLowPass(850, kSampleRate, testRecord.LRFilter[0]);
    // Any nonzero value means low-pass. The 5 shows two things at once: setLRFrequency chooses the
    // low-pass design for it, as b0 and a1 confirm, and does not tidy the flag to 1.
    testRecord.LRFilter[0].isLowPass = 5;
    setLRFrequency(testRecord, 0, 1200);
    BiquadSection lowAt1200{};
    designLowPass(1200, kSampleRate, lowAt1200);
    EXPECT_EQ(testRecord.LRFilter[0].fc, 1200);
    EXPECT_EQ(testRecord.LRFilter[0].b0, lowAt1200.b0);
    EXPECT_EQ(testRecord.LRFilter[0].a1, lowAt1200.a1);
    EXPECT_EQ(testRecord.LRFilter[0].isLowPass, 5);  // kept as it was, not written as 1

    // The type setter gets no frequency and must redesign from the stored fc of 1200. b1 is the
    // telling coefficient, because its sign differs between the two kinds.
    setLRType(testRecord, 0, 0);
    BiquadSection highAt1200{};
    designHighPass(1200, kSampleRate, highAt1200);
    EXPECT_EQ(testRecord.LRFilter[0].b1, highAt1200.b1);
    EXPECT_EQ(testRecord.LRFilter[0].isLowPass, 0);
    setLRType(testRecord, 0, 7);
    EXPECT_EQ(testRecord.LRFilter[0].b1, lowAt1200.b1);
    EXPECT_EQ(testRecord.LRFilter[0].isLowPass, 7);

    // A section whose fc is outside 28 to 20000 cannot change type.
    designHighPass(20, kSampleRate, testRecord.LRFilter[3]);
    const Snapshot before = Snapshot::take();
    // The section is a high-pass with type 0 and the request is for 1, so a change that went
    // through would alter both the flag and the coefficients. The refusal must leave the whole
    // record as it was.
    setLRType(testRecord, 3, 1);
    EXPECT_TRUE(Snapshot::take() == before);
}

}  // namespace
