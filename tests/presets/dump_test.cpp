/*
 * Checks the text that the engine's state dump prints, by position and by whole lines. The
 * StateDump tests fill testRecord by hand, zeros but for a few telling values, dump it through
 * dumpLines and compare with the prefix left on. The last test goes the long way: it initialises
 * the live engine, parses a preset and reads the dump which that parse prints. Both ways must come
 * to 263 lines, and both are tried under a decimal-comma locale too, where one is installed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/state.h"
#include "presets/defaults.h"
#include "presets/dump.h"
#include "tests/presets/engine_image.h"
#include "tests/support/capture_stdout.h"

namespace {

// The record the fixed-order tests set up and dump: their own, not the
// engine's (the load below goes through the engine's).
EngineState testRecord;

std::vector<std::string> dumpLines()
{
    // The capture has to stand before the dump runs, or the text would go to the real standard
    // output. Lines keep their prefix here, unlike those of dumpedLines, so that the fixed-order
    // test can check it.
    StdoutCapture capture;
    dumpEngineState(testRecord);
    std::istringstream text(capture.take());
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

const std::string kPrefix = "<DEBUG>   [quenfold] ";

class StateDump : public ::testing::Test {
protected:
    // The record is put back afterwards: other tests in this program rely on
    // the gain curves that initialisation gave it.
    void SetUp() override
    {
        // Copied as raw bytes, so the gain table pointers come back in TearDown although the next
        // step zeroes them.
        std::memcpy(&saved_, &testRecord, sizeof testRecord);
        std::memset(&testRecord, 0, sizeof testRecord);
        testRecord.version = 3;
        testRecord.global_input_gain = 0.5f;
        testRecord.compressor[1].attack = 0.25;
        testRecord.compressor[1].release = 0.75;
        testRecord.compressor[2].ratio = 800;
        testRecord.bellFilter[9].fc = 16000;
        testRecord.bellFilter[9].b1 = -1.25f;
        testRecord.userEq[1].q = 0.8f;
        testRecord.shelfFilter[3].g = 0.5f;  // a shelf set to 2.0 keeps its cut gain
        testRecord.shelfFilter[3].gain = 2.0f;
        testRecord.shelfFilter[3].boost = 1;
        testRecord.LRFilter[3].a2 = 0.000012f;
        // Neither 0 nor 1, so the dump must print the number as stored and not a mere yes or no.
        testRecord.stereoWidener.compressor1.bypass = 5;
        testRecord.stereoWidener.xover1HI.a2 = 0.125f;
        testRecord.stereoWidener.bypass = 1;
        testRecord.ylimiter.outgain = 9.0f;   // not printed
        testRecord.w1limiter.coeff = 0.999f;
    }
    void TearDown() override { std::memcpy(&testRecord, &saved_, sizeof testRecord); }

    static EngineState saved_;
};

EngineState StateDump::saved_;

TEST_F(StateDump, WritesTwoHundredSixtyThreeDebugLinesInTheFixedOrder)
{
    const auto lines = dumpLines();
    // A wrong count stops the test here, since the positions below could then index past the end.
    ASSERT_EQ(lines.size(), 263u);
    for (const auto& l : lines) {
        ASSERT_EQ(l.compare(0, kPrefix.size(), kPrefix), 0) << l;
    }
    // Whole lines at the joints of the groups, by position.
    const struct {
        // A position is the start of the group, plus element times lines per element, plus the
        // line within the element. Bells start at 37 with eight lines each, so b1 of bellFilter[9]
        // is at 37 + 72 + 7 = 116 and userEq follows at 117. A field added to the dump shifts each
        // later position.
        size_t index;
        const char* text;
    } expected[] = {
        {0, "thisBTE.version: 3"},
        {1, "thisBTE.global_input_gain: 0.500000"},
        {6, "thisBTE.global_usereq_position: 0"},
        {7, "thisBTE.compressor[0].attackTime: 0.000000"},
        {23, "thisBTE.compressor[1].attack: 0.250000"},
        {24, "thisBTE.compressor[1].release: 0.750000"},
        {31, "thisBTE.compressor[2].ratio: 800"},
        {37, "thisBTE.bellFilter[0].g: 0.000000"},
        {37 + 9 * 8 + 1, "thisBTE.bellFilter[9].fc: 16000"},
        {37 + 9 * 8 + 7, "thisBTE.bellFilter[9].b1: -1.250000"},
        {117 + 8 + 2, "thisBTE.userEq[1].q: 0.800000"},
        {133 + 3 * 7, "thisBTE.shelfFilter[3].g: 0.500000"},
        {133 + 3 * 7 + 6, "thisBTE.shelfFilter[3].boost: 1"},
        {161, "thisBTE.lowCutFilter.fc: 0"},
        {169 + 3 * 8 + 7, "thisBTE.LRFilter[3].a2: 0.000012"},
        {201, "stereoWidener.compressor1.attackTime: 0.000000"},
        {206, "stereoWidener.compresso1.bypass: 5"},
        {211, "stereoWidener.shelfFilterLO.g: 0.000000"},
        {225, "stereoWidener.xover1LO.fc: 0"},
        {240, "stereoWidener.xover1HI.a2: 0.125000"},
        {241, "stereoWidener.loGain: 0.000000"},
        {246, "stereoWidener.bypass: 1"},
        {247, "thisBTE.ylimiter.inputGain: 0.000000"},
        {254, "thisBTE.ylimiter.coeff: 0.000000"},
        {255, "thisBTE.w1limiter.inputGain: 0.000000"},
        {262, "thisBTE.w1limiter.coeff: 0.999000"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.text);
        EXPECT_EQ(lines[e.index], kPrefix + e.text);
    }
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("outgain: 9"), std::string::npos) << "ylimiter.outgain is not printed";
        // The dot before "gain" keeps global_input_gain, which is printed, from matching.
        EXPECT_EQ(l.find(".gain:"), std::string::npos) << "a shelf's requested gain is not printed";
    }
}

TEST_F(StateDump, PrintsADecimalPointUnderADecimalCommaLocale)
{
    std::vector<std::string> lines;
    {
        // Lives only in this inner block: the dump runs under the comma, and the former locale is
        // back before the checks.
        DecimalCommaLocale comma;
        if (!comma.isActive()) {
            GTEST_SKIP() << "no decimal-comma locale installed";
        }
        lines = dumpLines();
    }
    ASSERT_EQ(lines.size(), 263u);
    // Formatting that followed the locale would give 0,500000 here.
    EXPECT_EQ(lines[1], kPrefix + "thisBTE.global_input_gain: 0.500000");
}

// After a real load: the coefficient-form bell shows its default g, fc and q
// beside the loaded gp, gm, b0 and b1; a shelf set to 2.0 shows its cut gain
// 0.5 with boost 1; a flag set to 5 shows 5. The positions are those of the
// fixed order: bells from line 37, eight lines each; shelves from 133, seven each.
TEST(StateDumpAfterALoad, ShowsWhatThePresetSetInWholeLines)
{
    initEngine();
    thisBTE.engineEnabled = 0;
    // bellFilter1 stands before the version line and is read as coefficients: gp, gm, b0, b1,
    // bypass. After version 2, shelfFilter4 is read as parameters: gain, type, bypass.
    const std::string preset =
        "bellFilter1\n0.75\n0.25\n0.125\n-0.5\n1\n"
        "version\n2\nshelfFilter4\n2.0\n0\n0\nbypassMidband\n5\n";
    const struct {
        std::size_t index;
        const char* text;
    } expected[] = {
        {0, "thisBTE.version: 2"},
        {5, "thisBTE.global_bypass_midband: 5"},
        {37, "thisBTE.bellFilter[0].g: 1.000000"},
        {38, "thisBTE.bellFilter[0].fc: 850"},
        {39, "thisBTE.bellFilter[0].q: 1.800000"},
        {40, "thisBTE.bellFilter[0].bypass: 1"},
        {41, "thisBTE.bellFilter[0].gp: 0.750000"},
        {42, "thisBTE.bellFilter[0].gm: 0.250000"},
        {43, "thisBTE.bellFilter[0].b0: 0.125000"},
        {44, "thisBTE.bellFilter[0].b1: -0.500000"},
        {154, "thisBTE.shelfFilter[3].g: 0.500000"},
        {155, "thisBTE.shelfFilter[3].isLowShelf: 0"},
        {156, "thisBTE.shelfFilter[3].bypass: 0"},
        {157, "thisBTE.shelfFilter[3].gp: 0.750000"},
        {158, "thisBTE.shelfFilter[3].gm: 0.250000"},
        {160, "thisBTE.shelfFilter[3].boost: 1"},
    };
    for (const bool underDecimalComma : {false, true}) {
        SCOPED_TRACE(underDecimalComma ? "decimal-comma locale" : "C locale");
        std::optional<DecimalCommaLocale> comma;
        // The first round stops at the left operand and never constructs the locale.
        if (underDecimalComma && !comma.emplace().isActive()) {
            continue;  // none installed
        }
        // The parse prints the dump itself, so 263 lines also mean that it printed nothing else.
        const std::vector<std::string> lines = dumpedLines(capturedPresetParse(preset));
        comma.reset();
        ASSERT_EQ(lines.size(), 263u);
        for (const auto& e : expected) {
            SCOPED_TRACE(e.text);
            EXPECT_EQ(lines[e.index], e.text);
        }
    }
}

}  // namespace
