/*
 * Checks what initialisation, reset and flattening leave in the global engine record and in the
 * knob tables beside it. Each test first sets its own starting point, with initEngine or by
 * zeroing the memory, because the record is shared and keeps whatever an earlier test left. It
 * then disturbs the record through setters or direct writes, runs the call under test and
 * compares. Single values are widened to double and compared exactly in tables, while filter
 * memories and whole records are compared byte by byte. Gain curves are shared and reached by
 * pointer, so they are checked by content and, where sharing matters, by address.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/block.h"
#include "dsp/compressor.h"
#include "dsp/filters.h"
#include "dsp/settings_exchange.h"
#include "dsp/state.h"
#include "presets/defaults.h"
#include "tests/support/capture_stdout.h"

namespace {

// exp(log10(0.01) / n) with n samples, evaluated here from its definition.
double smoothing(double ms)
{
    // log10(0.01) is -2, and 30 ms are 1323 samples, so the result is exp(-2 / 1323), about
    // 0.99849. Callers compare it exactly, so even regrouping the factors could change the last
    // bit and fail a test.
    return std::exp(-2.0 / (44100.0 * 0.001 * ms));
}

// Floats and the small integers used here widen to double without loss, so one exact comparison
// serves all of them. The expected value needs the field's own precision: 0.8f equals a float
// field set to 0.8f, but the double 0.8 does not.
struct Field {
    const char* name;
    double actual;
    double expected;
};

void expectFields(const std::vector<Field>& fields)
{
    for (const Field& f : fields) {
        // A non-fatal check, so one run lists every field that differs and not just the first.
        EXPECT_EQ(f.actual, f.expected) << f.name;
    }
}

// The three band compressors and the widener's own share these defaults. All rows carry the
// compressor's name, so a failure is traced to its field by the values printed.
std::vector<Field> compressorFields(const char* name, const CompressorParams& c)
{
    return {
        {name, c.attackTime, 30.0},
        {name, c.attack, smoothing(30.0)},
        {name, c.releaseTime, 150.0},
        {name, c.release, smoothing(150.0)},
        {name, c.makeupGain, 1.0},
        {name, c.threshold, 1.0},
        {name, c.inverseThreshold, 1.0},
        {name, c.kidsafe_inverseThreshold, 14.285714f},
        {name, static_cast<double>(c.ratio), 1.0},
        {name, static_cast<double>(c.bypass), 0.0},
    };
}

// The curve of ratio 1: 0 at entry 0, 1 everywhere else.
bool isUnityCurve(const double* table)
{
    // The null test comes first so that a compressor without a curve fails the check and does not
    // crash it.
    if (table == nullptr || table[0] != 0.0) {
        return false;
    }
    for (int k = 1; k < kGainTableSize; ++k) {
        if (table[k] != 1.0) {
            return false;
        }
    }
    return true;
}

// An array argument is deduced as the array type itself, so sizeof covers all its elements. The
// test is stricter than comparing with zero: -0.0 has its sign bit set and fails, and padding
// bytes count too.
template <class T>
bool bytesZero(const T& object)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&object);
    for (size_t i = 0; i < sizeof(T); ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(InitEngine, LeavesTheRecordAtItsDefaultsWithTheEngineOnAndACrossfadePending)
{
    initEngine();
    const EngineState& s = thisBTE;
    // A float, so that the limiter coefficients in the table are worked out in float and can match
    // exactly. 150 ms are 44100 * 150 / 1000 = 6615 samples; over that time ylimiter.coeff decays
    // to 0.001 and w1limiter.coeff to 0.1.
    const float rate = 44100.0f;
    // Several pitch shifter rows depend on each other and must change together. With a frame of
    // 1024 and oversampling 8, the hop is 1024 / 8 = 128, the bin width 44100 / 1024 =
    // 43.06640625, the phase step 2 pi * 128 / 1024 = pi / 4, and the input latency 1024 - 128 =
    // 896.
    std::vector<Field> fields = {
        {"engineEnabled", static_cast<double>(s.engineEnabled), 1},
        {"crossfadePending", static_cast<double>(s.crossfadePending), 1},
        {"profileFadeState", static_cast<double>(s.profileFadeState), 0},
        {"kidSafe", static_cast<double>(s.kidSafe), 0},
        {"sampleRate", s.sampleRate, 44100.0},
        {"userEq[0].fc", static_cast<double>(s.userEq[0].fc), 28},
        {"userEq[0].q", s.userEq[0].q, 0.8f},
        {"userEq[0].g", s.userEq[0].g, 1.0},
        {"userEq[0].bypass", static_cast<double>(s.userEq[0].bypass), 0},
        {"userEq[1].fc", static_cast<double>(s.userEq[1].fc), 900},
        {"userEq[1].q", s.userEq[1].q, 0.8f},
        {"userEq[1].g", s.userEq[1].g, 1.0},
        {"userEq[1].bypass", static_cast<double>(s.userEq[1].bypass), 0},
        {"userGain", s.userGain, 1.0},
        {"fcKnobIndex[0]", static_cast<double>(fcKnobIndex[0]), 0},
        {"fcKnobIndex[1]", static_cast<double>(fcKnobIndex[1]), 30},
        {"qKnobIndex[0]", static_cast<double>(qKnobIndex[0]), 4},
        {"qKnobIndex[1]", static_cast<double>(qKnobIndex[1]), 4},
        {"gKnobIndex[0]", static_cast<double>(gKnobIndex[0]), 24},
        {"gKnobIndex[1]", static_cast<double>(gKnobIndex[1]), 24},
        {"lowCutFilter.fc", static_cast<double>(s.lowCutFilter.fc), 20},
        {"lowCutFilter.isLowPass", static_cast<double>(s.lowCutFilter.isLowPass), 0},
        {"lowCutFilter.bypass", static_cast<double>(s.lowCutFilter.bypass), 0},
        {"ylimiter.inputGain", s.ylimiter.inputGain, 1},
        {"ylimiter.threshold", s.ylimiter.threshold, 1},
        {"ylimiter.ceiling", s.ylimiter.ceiling, 1},
        {"ylimiter.releaseTime", s.ylimiter.releaseTime, 150},
        {"ylimiter.fgain", s.ylimiter.fgain, 1},
        {"ylimiter.outgain", s.ylimiter.outgain, 1},
        {"ylimiter.coeff", s.ylimiter.coeff, std::pow(0.001f, 1.0f / (rate * 150.0f / 1000.0f))},
        {"ylimiter.softClip", static_cast<double>(s.ylimiter.softClip), 0},
        {"ylimiter.bypass", static_cast<double>(s.ylimiter.bypass), 1},
        {"w1limiter.inputGain", s.w1limiter.inputGain, 1},
        {"w1limiter.threshold", s.w1limiter.threshold, 1},
        {"w1limiter.ceiling", s.w1limiter.ceiling, 1},
        {"w1limiter.releaseTime", s.w1limiter.releaseTime, 150},
        {"w1limiter.ingain", s.w1limiter.ingain, 1},
        {"w1limiter.outgain", s.w1limiter.outgain, 0.0009746589f},
        {"w1limiter.coeff", s.w1limiter.coeff, std::pow(0.1f, 1.0f / (rate * 150.0f / 1000.0f))},
        {"w1limiter.bypass", static_cast<double>(s.w1limiter.bypass), 1},
        {"pitchShifter.pitchFactor", s.pitchShifter.pitchFactor, 1},
        {"pitchShifter.bypass", static_cast<double>(s.pitchShifter.bypass), 1},
        {"pitchShifter.frameSize", static_cast<double>(s.pitchShifter.frameSize), 1024},
        {"pitchShifter.oversampling", static_cast<double>(s.pitchShifter.oversampling), 8},
        {"pitchShifter.halfFrame", static_cast<double>(s.pitchShifter.halfFrame), 512},
        {"pitchShifter.hopSize", static_cast<double>(s.pitchShifter.hopSize), 128},
        {"pitchShifter.binWidth", s.pitchShifter.binWidth, 43.06640625},
        {"pitchShifter.expectedPhaseStep", s.pitchShifter.expectedPhaseStep, 0.7853981633974483},
        {"pitchShifter.inputLatency", static_cast<double>(s.pitchShifter.inputLatency), 896},
        {"global_input_gain", s.global_input_gain, 1},
        {"global_output_gain", s.global_output_gain, 1},
        {"kidsafe_input_gain", s.kidsafe_input_gain, 0.07f},
        {"global_bypass_multiband", static_cast<double>(s.global_bypass_multiband), 1},
        {"global_bypass_highband", static_cast<double>(s.global_bypass_highband), 1},
        {"global_bypass_midband", static_cast<double>(s.global_bypass_midband), 1},
        {"global_usereq_position", static_cast<double>(s.global_usereq_position), 0},
        {"stereoWidener.bypass", static_cast<double>(s.stereoWidener.bypass), 1},
        {"stereoWidener.loGain", s.stereoWidener.loGain, 1},
        {"stereoWidener.mGain", s.stereoWidener.mGain, 1},
        {"stereoWidener.midGain", s.stereoWidener.midGain, 1.58489f},
        {"stereoWidener.sGain", s.stereoWidener.sGain, 1},
        {"stereoWidener.grlimit", s.stereoWidener.grlimit, 1},
        {"stereoWidener.shelfFilterLO.isLowShelf", static_cast<double>(s.stereoWidener.shelfFilterLO.isLowShelf), 1},
        {"stereoWidener.shelfFilterHI.isLowShelf", static_cast<double>(s.stereoWidener.shelfFilterHI.isLowShelf), 0},
        {"stereoWidener.xover1LO.fc", static_cast<double>(s.stereoWidener.xover1LO.fc), 400},
        {"stereoWidener.xover1LO.isLowPass", static_cast<double>(s.stereoWidener.xover1LO.isLowPass), 1},
        {"stereoWidener.xover1HI.fc", static_cast<double>(s.stereoWidener.xover1HI.fc), 400},
        {"stereoWidener.xover1HI.isLowPass", static_cast<double>(s.stereoWidener.xover1HI.isLowPass), 0},
        {"yLimiterMemory.s0", s.yLimiterMemory.s0, 6},
        {"yLimiterMemory.s1", s.yLimiterMemory.s1, 36},
        {"yLimiterMemory.s2", s.yLimiterMemory.s2, 216},
        {"yLimiterMemory.s3", s.yLimiterMemory.s3, 1296},
        {"yLimiterMemory.env1", s.yLimiterMemory.env1, 1},
        {"yLimiterMemory.env2", s.yLimiterMemory.env2, 1},
        {"yLimiterMemory.holdIndex", static_cast<double>(s.yLimiterMemory.holdIndex), 0},
        {"w1LimiterMemory.gain", s.w1LimiterMemory.gain, 1},
        {"w1LimiterMemory.index", static_cast<double>(s.w1LimiterMemory.index), 0},
    };
    for (int i = 0; i < 4; ++i) {
        // The name is a fixed text, so a failure does not tell which index was wrong.
        fields.push_back({"yLimiterMemory.hold[i]", s.yLimiterMemory.hold[i], 1});
    }
    for (float stage : s.w1LimiterMemory.peakStages) {
        fields.push_back({"w1LimiterMemory.peakStages[i]", stage, 1});
    }
    for (const BellSection& bell : s.bellFilter) {
        fields.push_back({"bellFilter[i].fc", static_cast<double>(bell.fc), 850});
        fields.push_back({"bellFilter[i].q", bell.q, 1.8f});
        fields.push_back({"bellFilter[i].g", bell.g, 1});
        fields.push_back({"bellFilter[i].gp", bell.gp, 1});
        fields.push_back({"bellFilter[i].gm", bell.gm, 0});
    }
    // Shelves and crossover filters alternate in their arrays: entries 0 and 2 are low shelf and
    // low-pass, entries 1 and 3 their high counterparts.
    for (int i = 0; i < 4; ++i) {
        const ShelfSection& shelf = s.shelfFilter[i];
        fields.push_back({"shelfFilter[i].isLowShelf", static_cast<double>(shelf.isLowShelf), i % 2 == 0 ? 1.0 : 0.0});
        fields.push_back({"shelfFilter[i].g", shelf.g, 1});
        fields.push_back({"shelfFilter[i].gs", shelf.gs, 0});
        fields.push_back({"shelfFilter[i].boost", static_cast<double>(shelf.boost), 0});
        fields.push_back({"LRFilter[i].fc", static_cast<double>(s.LRFilter[i].fc), 850});
        fields.push_back({"LRFilter[i].isLowPass", static_cast<double>(s.LRFilter[i].isLowPass), i % 2 == 0 ? 1.0 : 0.0});
        fields.push_back({"LRFilter[i].bypass", static_cast<double>(s.LRFilter[i].bypass), 0});
    }
    const char* compressorNames[] = {"compressor[0]", "compressor[1]", "compressor[2]"};
    for (int i = 0; i < 3; ++i) {
        const auto more = compressorFields(compressorNames[i], s.compressor[i]);
        fields.insert(fields.end(), more.begin(), more.end());
        // A curve does not fit into a Field, so its contents are checked here, apart from the
        // compressor's scalar values.
        EXPECT_TRUE(isUnityCurve(s.compressor[i].gainTable)) << compressorNames[i];
    }
    const auto widener = compressorFields("stereoWidener.compressor1", s.stereoWidener.compressor1);
    fields.insert(fields.end(), widener.begin(), widener.end());
    EXPECT_TRUE(isUnityCurve(s.stereoWidener.compressor1.gainTable));
    expectFields(fields);

    // Every processing memory is clear but for the limiters' start values.
    EXPECT_TRUE(bytesZero(s.shelfMemory) && bytesZero(s.lowCutMemory) && bytesZero(s.lrMemory) &&
                bytesZero(s.bellMemory) && bytesZero(s.userEqMemory) && bytesZero(s.compressorEnvelope) &&
                bytesZero(s.xover1LOMemory) && bytesZero(s.xover1HIMemory) && bytesZero(s.widenerShelfLOMemory) &&
                bytesZero(s.widenerShelfHIMemory) && s.widenerCompressorEnvelope == 0.0 &&
                bytesZero(s.pitchShifterState));
    // This limiter memory cannot be compared as a whole, since its gain and peak stages start at
    // 1; only its two rings must be zero.
    EXPECT_TRUE(bytesZero(s.w1LimiterMemory.boxRing) && bytesZero(s.w1LimiterMemory.delayRing));
}

// The compressors share one curve per ratio, from a pool that the host
// side fills; initialisation points every compressor back at a ratio-1 curve
// and adds none while one is at hand.
TEST(InitEngine, GainCurvesComeFromAPoolThatInitialisationDoesNotGrow)
{
    initEngine();
    // compressorOf numbers the compressors of a record in one sequence, so this loop needs no
    // separate case for the widener. The assertion stops at a bad curve before addresses are
    // compared.
    for (int k = 0; k < kCompressorsPerRecord; ++k) {
        ASSERT_TRUE(isUnityCurve(compressorOf(thisBTE, k).gainTable)) << k;
        // Equal addresses, not just equal contents: ratio 1 must be one shared curve and not a
        // copy for each compressor.
        EXPECT_EQ(compressorOf(thisBTE, k).gainTable, thisBTE.compressor[0].gainTable) << k;
    }
    const int curves = gainCurveCount();

    {
        // The block ends the edit before initEngine runs below, so the initialisation is not
        // nested in it.
        SettingsEdit edit;
        setCompressorRatio(thisBTE, 1, 4);
    }
    // If the ratio change had not moved this compressor off the unity curve, the checks after the
    // second initialisation would prove nothing.
    ASSERT_FALSE(isUnityCurve(thisBTE.compressor[1].gainTable));
    initEngine();
    EXPECT_TRUE(isUnityCurve(thisBTE.compressor[1].gainTable));
    EXPECT_EQ(thisBTE.compressor[1].gainTable, thisBTE.compressor[0].gainTable);
    // An upper bound and not an equality, because an earlier test in the same process may already
    // have put the ratio-4 curve into the pool. The count then grows by 0, otherwise by 1.
    EXPECT_LE(gainCurveCount(), curves + 1) << "at most the ratio-4 curve was added";
    EXPECT_TRUE(allocateGainTables());
}

// A reset must bring every chain field back whatever the record held: run the
// engine on busy settings for a while, reset, and compare with a reset made
// from a fresh initialisation (the fields the reset keeps copied over).
TEST(ResetEngineState, GivesTheSameRecordWhateverCameBefore)
{
    initEngine();
    auto fresh = std::make_unique<EngineState>();
    // The reference is taken before anything is disturbed, and it copies the curve pointers along
    // with the values.
    copyEngineState(*fresh, thisBTE);

    // These parts are bypassed by default. Switching them on, here and further down, lets the
    // blocks fill their memories, so that the reset has something to clear.
    thisBTE.global_bypass_multiband = 0;
    thisBTE.global_bypass_highband = 0;
    for (int i = 0; i < 3; ++i) {
        setCompressorRatio(thisBTE, i, 8);
        // The threshold lies far below the sine's peak of 1, so the compressors have a signal well
        // above it to work on.
        setCompressorThreshold(thisBTE, i, 0.05f);
    }
    setWidenCompressorRatio(thisBTE, 0, 4);
    setLRFrequency(thisBTE, 2, 3000);
    setBellGain(thisBTE, 3, 4.0f);
    setShelfGain(thisBTE, 2, 3.0f);
    thisBTE.w1limiter.bypass = 0;
    thisBTE.stereoWidener.bypass = 0;
    thisBTE.pitchShifter.bypass = 0;
    thisBTE.pitchShifter.pitchFactor = 0.5f;
    thisBTE.global_input_gain = 3.0f;
    thisBTE.global_usereq_position = 1;
    // Published after the last edit and before the first block, so the run below uses the complete
    // set of settings.
    publishSettings();
    std::vector<float> block(2 * 1764);
    {
        StdoutCapture quiet;
        for (int k = 0; k < 5; ++k) {
            for (size_t i = 0; i < block.size(); ++i) {
                // The index runs on across blocks, so block 1 starts at sin(0.01 * 3528) and the
                // sine has no jump at the boundary. Five blocks of 40 ms make 200 ms, longer than
                // the 150 ms release times.
                block[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i + k * block.size())));
            }
            processBlock(block.data(), 1764);
        }
    }

    resetEngineState(thisBTE);
    // Fields the reset leaves alone; here they hold what the busy run left.
    thisBTE.crossfadePending = fresh->crossfadePending;
    // The reset also keeps the user EQ, the user gain and the kid-safe switch, but nothing above
    // changed those, so they match the reference without being copied.
    thisBTE.profileFadeState = fresh->profileFadeState;
    thisBTE.engineEnabled = fresh->engineEnabled;
    // The comparison covers curve pointers and padding as well. The reset must therefore return
    // each compressor to the same shared curve, and a new field that it forgets fails here once
    // the busy run has changed it.
    EXPECT_EQ(std::memcmp(&thisBTE, fresh.get(), sizeof(EngineState)), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(isUnityCurve(thisBTE.compressor[i].gainTable)) << i;
    }
    EXPECT_TRUE(isUnityCurve(thisBTE.stereoWidener.compressor1.gainTable));
}

TEST(ResetEngineState, KeepsTheUserSettingsAndTheSwitches)
{
    initEngine();
    thisBTE.version = 2;
    thisBTE.crossfadePending = 0;
    thisBTE.profileFadeState = 2;
    // Neither 0 nor the default 1, so the check also catches a reset that reduces the value to
    // plain on or off.
    thisBTE.engineEnabled = 5;
    setUserEqGain(thisBTE, 1, 3.0f);
    setUserEqBand(thisBTE, 1, 5000, 2.0f);
    thisBTE.userEq[0].bypass = 1;
    thisBTE.userGain = 0.5f;
    thisBTE.kidSafe = 1;
    thisBTE.stereoWidener.sGain = 2.0f;
    thisBTE.stereoWidener.grlimit = 0.5f;
    // The knob indices live outside the record, so they need a check of their own; 7 differs from
    // the default of 24.
    gKnobIndex[0] = 7;
    // A copy of the whole section, taken after both setters, so that derived values are compared
    // along with frequency, q and gain.
    const BellSection userEq1 = thisBTE.userEq[1];

    resetEngineState(thisBTE);
    const struct {
        const char* name;
        double actual, expected;
    } cases[] = {
        {"version", static_cast<double>(thisBTE.version), 2},
        {"crossfadePending", static_cast<double>(thisBTE.crossfadePending), 0},
        {"profileFadeState", static_cast<double>(thisBTE.profileFadeState), 2},
        {"engineEnabled", static_cast<double>(thisBTE.engineEnabled), 5},
        {"userEq[0].bypass", static_cast<double>(thisBTE.userEq[0].bypass), 1},
        {"userGain", thisBTE.userGain, 0.5},
        {"kidSafe", static_cast<double>(thisBTE.kidSafe), 1},
        {"stereoWidener.sGain", thisBTE.stereoWidener.sGain, 2},
        {"stereoWidener.grlimit", thisBTE.stereoWidener.grlimit, 0.5},
        {"gKnobIndex[0]", static_cast<double>(gKnobIndex[0]), 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
    EXPECT_EQ(std::memcmp(&thisBTE.userEq[1], &userEq1, sizeof userEq1), 0);
}

TEST(FlattenAll, SetsTheUserEqFlatAndKeepsItsBypassSwitches)
{
    initEngine();
    setUserEqGain(thisBTE, 0, 4.0f);
    setUserEqBand(thisBTE, 1, 10000, 5.0f);
    thisBTE.userEq[1].bypass = 1;
    thisBTE.userGain = 0.25f;
    // The side gain and the limit below it survive resetEngineState but not a flatten, which is
    // the main difference between the two calls.
    thisBTE.stereoWidener.sGain = 3.0f;
    thisBTE.stereoWidener.grlimit = 0.33f;
    thisBTE.kidSafe = 1;
    // Moved off its default of 1 so that the test also sees flattenAll restore the processing
    // chain, not only the user's settings.
    thisBTE.global_bypass_multiband = 0;

    flattenAll(thisBTE);
    EXPECT_EQ(thisBTE.userEq[0].g, 1.0f);
    EXPECT_EQ(thisBTE.userEq[0].fc, 28);
    EXPECT_EQ(thisBTE.userEq[1].fc, 900);
    EXPECT_EQ(thisBTE.userEq[1].q, 0.8f);
    EXPECT_EQ(thisBTE.userEq[1].bypass, 1);
    EXPECT_EQ(thisBTE.userGain, 1.0f);
    EXPECT_EQ(thisBTE.stereoWidener.sGain, 1.0f);
    EXPECT_EQ(thisBTE.stereoWidener.grlimit, 1.0f);
    EXPECT_EQ(thisBTE.kidSafe, 1) << "flatten is no switch";
    EXPECT_EQ(thisBTE.global_bypass_multiband, 1);
    // The knob positions must agree with the values checked above: 30 belongs to 900 Hz, 4 to a q
    // of 0.8 and 24 to a gain of 1, the same pairs that initEngine leaves.
    EXPECT_EQ(fcKnobIndex[1], 30);
    EXPECT_EQ(qKnobIndex[1], 4);
    EXPECT_EQ(gKnobIndex[1], 24);
}

// Before the first initialisation the record is all zero: no gain curves,
// no knob gain table. A flatten then brings both along instead of writing
// through null references.
TEST(FlattenAll, BeforeTheFirstInitialisationBringsTheCurvesAndTheKnobTable)
{
    // Earlier tests may have initialised the engine in this process, so the untouched state is
    // recreated by hand. The knob gain table is a separate array and has to be cleared separately.
    std::memset(&thisBTE, 0, sizeof thisBTE);
    std::memset(gKnobTable, 0, sizeof gKnobTable);

    flattenAll(thisBTE);
    EXPECT_TRUE(isUnityCurve(thisBTE.compressor[0].gainTable));
    EXPECT_TRUE(isUnityCurve(thisBTE.stereoWidener.compressor1.gainTable));
    // Entry 24 is the neutral knob position, so the table must be filled for the index checked
    // below to mean a gain of 1.
    EXPECT_EQ(gKnobTable[24], 1.0f);
    EXPECT_EQ(thisBTE.userEq[0].g, 1.0f);
    EXPECT_EQ(thisBTE.userEq[1].fc, 900);
    EXPECT_EQ(gKnobIndex[0], 24);
    // This goes one step past the flatten: a ratio change straight afterwards must work without
    // initEngine ever being called.
    setCompressorRatio(thisBTE, 2, 4);
    EXPECT_EQ(thisBTE.compressor[2].ratio, 4) << "the ratio setter has a curve to fill";
}

}  // namespace
