#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/state.h"
#include "presets/dump.h"
#include "tests/support/capture_stdout.h"

namespace {

std::vector<std::string> dumpLines()
{
    StdoutCapture capture;
    dumpEngineState();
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
    void SetUp() override
    {
        std::memset(&thisBTE, 0, sizeof thisBTE);
        thisBTE.version = 3;
        thisBTE.global_input_gain = 0.5f;
        thisBTE.compressor[1].attack = 0.25;
        thisBTE.compressor[1].release = 0.75;
        thisBTE.compressor[2].ratio = 800;
        thisBTE.bellFilter[9].fc = 16000;
        thisBTE.bellFilter[9].b1 = -1.25f;
        thisBTE.userEq[1].q = 0.8f;
        thisBTE.shelfFilter[3].g = 0.5f;  // a shelf set to 2.0 keeps its cut gain
        thisBTE.shelfFilter[3].gain = 2.0f;
        thisBTE.shelfFilter[3].boost = 1;
        thisBTE.LRFilter[3].a2 = 0.000012f;
        thisBTE.stereoWidener.compressor1.bypass = 5;
        thisBTE.stereoWidener.xover1HI.a2 = 0.125f;
        thisBTE.stereoWidener.bypass = 1;
        thisBTE.ylimiter.outgain = 9.0f;   // not printed
        thisBTE.w1limiter.coeff = 0.999f;
    }
    void TearDown() override { std::memset(&thisBTE, 0, sizeof thisBTE); }
};

TEST_F(StateDump, WritesTwoHundredSixtyThreeDebugLinesInTheFixedOrder)
{
    const auto lines = dumpLines();
    ASSERT_EQ(lines.size(), 263u);
    for (const auto& l : lines) {
        ASSERT_EQ(l.compare(0, kPrefix.size(), kPrefix), 0) << l;
    }
    // Whole lines at the joints of the groups, by position.
    const struct {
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
        EXPECT_EQ(l.find(".gain:"), std::string::npos) << "a shelf's requested gain is not printed";
    }
}

TEST_F(StateDump, PrintsADecimalPointUnderADecimalCommaLocale)
{
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    bool haveCommaLocale = false;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            haveCommaLocale = true;
            break;
        }
    }
    if (!haveCommaLocale) {
        GTEST_SKIP() << "no decimal-comma locale installed";
    }
    const auto lines = dumpLines();
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_EQ(lines.size(), 263u);
    EXPECT_EQ(lines[1], kPrefix + "thisBTE.global_input_gain: 0.500000");
}

}  // namespace
