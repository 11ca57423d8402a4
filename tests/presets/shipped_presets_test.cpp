/*
 * Loads shipped presets through the loader into the global engine state thisBTE, then checks that
 * state against the text of the file and plays audio through the block processor. settingFields
 * maps a key to the fields its value lines set, and splitKey turns a numbered key line into such a
 * key and an element index, so the load test can walk the text on its own and compare value by
 * value. Because the state is global, every test calls initEngine before it loads.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/block.h"
#include "dsp/compressor.h"
#include "dsp/filters.h"
#include "dsp/state.h"
#include "presets/defaults.h"
#include "presets/preset_reader.h"
#include "presets/profile_reader.h"
#include "tests/presets/engine_image.h"
#include "tests/support/capture_stdout.h"

namespace {

// What a setting line of a parameter-form preset sets, read back from the
// record: a file loads cleanly when every value it names is what the record
// holds afterwards (a value a setter refused would leave the default).
struct SettingField {
    // Lambdas without captures convert to this plain function pointer. The state is read when get
    // is called, not when the table is built, so one table serves every preset. The element counts
    // from zero and is not range-checked.
    double (*get)(int element);
    // Chooses how the expected text is parsed: atoi when true, strtof when false.
    bool isInteger;
};

// The lambda's parameter has to be called i, because the table's expressions index their arrays
// with that name. The (void)i avoids an unused-parameter warning for expressions without an index.
#define FLOAT_FIELD(expr) SettingField{[](int i) { (void)i; return static_cast<double>(expr); }, false}
#define INT_FIELD(expr) SettingField{[](int i) { (void)i; return static_cast<double>(expr); }, true}

// The order of the fields in an entry is the order of the value lines below that key; swapping two
// would compare a value with the wrong field. For example, compressor2 and its six lines are
// checked against attack, release, makeup gain, threshold, ratio and bypass of compressor[1].
const std::map<std::string, std::vector<SettingField>>& settingFields()
{
    // Built once and shared by later calls. The load test needs that: it compares an iterator from
    // one call with end() from another, which is valid only within the same map.
    static const std::map<std::string, std::vector<SettingField>> fields = {
        {"version", {INT_FIELD(thisBTE.version)}},
        {"kidSafe", {INT_FIELD(thisBTE.kidSafe)}},
        {"userGain", {FLOAT_FIELD(thisBTE.userGain)}},
        {"globalInputGain", {FLOAT_FIELD(thisBTE.global_input_gain)}},
        {"globalOutputGain", {FLOAT_FIELD(thisBTE.global_output_gain)}},
        {"bypassMultiband", {INT_FIELD(thisBTE.global_bypass_multiband)}},
        {"bypassHighband", {INT_FIELD(thisBTE.global_bypass_highband)}},
        {"bypassMidband", {INT_FIELD(thisBTE.global_bypass_midband)}},
        {"userEQPosition", {INT_FIELD(thisBTE.global_usereq_position)}},
        {"compressor",
         {FLOAT_FIELD(thisBTE.compressor[i].attackTime), FLOAT_FIELD(thisBTE.compressor[i].releaseTime),
          FLOAT_FIELD(thisBTE.compressor[i].makeupGain), FLOAT_FIELD(thisBTE.compressor[i].threshold),
          INT_FIELD(thisBTE.compressor[i].ratio), INT_FIELD(thisBTE.compressor[i].bypass)}},
        {"shelfFilter",
         {FLOAT_FIELD(thisBTE.shelfFilter[i].gain), INT_FIELD(thisBTE.shelfFilter[i].isLowShelf),
          INT_FIELD(thisBTE.shelfFilter[i].bypass)}},
        {"lowCutFilter",
         {INT_FIELD(thisBTE.lowCutFilter.fc), INT_FIELD(thisBTE.lowCutFilter.isLowPass),
          INT_FIELD(thisBTE.lowCutFilter.bypass)}},
        {"LRFilter",
         {INT_FIELD(thisBTE.LRFilter[i].fc), INT_FIELD(thisBTE.LRFilter[i].isLowPass),
          INT_FIELD(thisBTE.LRFilter[i].bypass)}},
        {"bellFilter",
         {FLOAT_FIELD(thisBTE.bellFilter[i].g), INT_FIELD(thisBTE.bellFilter[i].fc),
          FLOAT_FIELD(thisBTE.bellFilter[i].q), INT_FIELD(thisBTE.bellFilter[i].bypass)}},
        {"ylimiter",
         {FLOAT_FIELD(thisBTE.ylimiter.inputGain), FLOAT_FIELD(thisBTE.ylimiter.threshold),
          FLOAT_FIELD(thisBTE.ylimiter.ceiling), FLOAT_FIELD(thisBTE.ylimiter.releaseTime),
          INT_FIELD(thisBTE.ylimiter.softClip), INT_FIELD(thisBTE.ylimiter.bypass)}},
        {"w1limiter",
         {FLOAT_FIELD(thisBTE.w1limiter.inputGain), FLOAT_FIELD(thisBTE.w1limiter.threshold),
          FLOAT_FIELD(thisBTE.w1limiter.ceiling), FLOAT_FIELD(thisBTE.w1limiter.releaseTime),
          INT_FIELD(thisBTE.w1limiter.bypass)}},
        {"stereowiden.compressor",
         {FLOAT_FIELD(thisBTE.stereoWidener.compressor1.attackTime),
          FLOAT_FIELD(thisBTE.stereoWidener.compressor1.releaseTime),
          FLOAT_FIELD(thisBTE.stereoWidener.compressor1.makeupGain),
          FLOAT_FIELD(thisBTE.stereoWidener.compressor1.threshold),
          INT_FIELD(thisBTE.stereoWidener.compressor1.ratio),
          INT_FIELD(thisBTE.stereoWidener.compressor1.bypass)}},
        {"stereowiden.shelfFilterLO",
         {FLOAT_FIELD(thisBTE.stereoWidener.shelfFilterLO.gain),
          INT_FIELD(thisBTE.stereoWidener.shelfFilterLO.isLowShelf),
          INT_FIELD(thisBTE.stereoWidener.shelfFilterLO.bypass)}},
        {"stereowiden.shelfFilterHI",
         {FLOAT_FIELD(thisBTE.stereoWidener.shelfFilterHI.gain),
          INT_FIELD(thisBTE.stereoWidener.shelfFilterHI.isLowShelf),
          INT_FIELD(thisBTE.stereoWidener.shelfFilterHI.bypass)}},
        {"stereowiden.xover1LO",
         {INT_FIELD(thisBTE.stereoWidener.xover1LO.fc), INT_FIELD(thisBTE.stereoWidener.xover1LO.isLowPass),
          INT_FIELD(thisBTE.stereoWidener.xover1LO.bypass)}},
        {"stereowiden.xover1HI",
         {INT_FIELD(thisBTE.stereoWidener.xover1HI.fc), INT_FIELD(thisBTE.stereoWidener.xover1HI.isLowPass),
          INT_FIELD(thisBTE.stereoWidener.xover1HI.bypass)}},
        {"stereowiden.loGain", {FLOAT_FIELD(thisBTE.stereoWidener.loGain)}},
        {"stereowiden.midGain", {FLOAT_FIELD(thisBTE.stereoWidener.midGain)}},
        {"stereowiden.mGain", {FLOAT_FIELD(thisBTE.stereoWidener.mGain)}},
        {"stereowiden.sGain", {FLOAT_FIELD(thisBTE.stereoWidener.sGain)}},
        {"stereowiden.bypass", {INT_FIELD(thisBTE.stereoWidener.bypass)}},
    };
    return fields;
}

#undef FLOAT_FIELD
#undef INT_FIELD

// Binary mode keeps carriage returns and the true byte count, which the '\r' check and the size
// limits depend on. A file that cannot be opened gives an empty string.
std::string fileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Splits at '\n' only, so a '\r' stays at the end of its line. A final newline adds no empty line:
// "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// "bellFilter10" -> "bellFilter", element 9; "stereowiden.compressor1" -> element 0.
void splitKey(const std::string& line, std::string& name, int& element)
{
    // Only digits at the end are cut, so the 1 inside stereowiden.xover1LO stays in the name. For
    // bellFilter10 the walk stops at end = 10, leaving "10" for atoi.
    std::size_t end = line.size();
    // isdigit is undefined for negative values other than EOF, hence the cast to unsigned char.
    while (end > 0 && std::isdigit(static_cast<unsigned char>(line[end - 1])) != 0) {
        --end;
    }
    name = line.substr(0, end);
    // Keys count from 1, arrays from 0. A key without a number gets element 0, which fields
    // without an index ignore.
    element = end < line.size() ? std::atoi(line.c_str() + end) - 1 : 0;
}

// The parameter is the bare file name; presetDataPath makes the path from it.
class ShippedPreset : public ::testing::TestWithParam<const char*> {};

TEST_P(ShippedPreset, LoadsCleanlyWithEveryValueItNames)
{
    const std::string path = presetDataPath(GetParam());
    const std::string text = fileText(path);
    ASSERT_FALSE(text.empty()) << path;
    EXPECT_LE(text.size(), 4000u) << "the loader reads only 4000 bytes";
    // Without this, values left by an earlier test in the same process could satisfy the
    // comparisons below.
    initEngine();
    {
        // The inner scope limits the capture to the load, so the line checks below run outside it.
        StdoutCapture quiet;
        ASSERT_EQ(loadPreset(path.c_str()), 0);
    }

    const auto lines = linesOf(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Fixed-Point Preset");
    bool namesVersion = false;
    bool namesKidSafe = false;
    // The bound leaves out the last line, the closing marker checked above.
    for (std::size_t n = 0; n + 1 < lines.size(); ++n) {
        const std::string& line = lines[n];
        SCOPED_TRACE("line " + std::to_string(n + 1) + ": " + line);
        // Checked before the skip below, so it holds for comment lines too: if a longer one were
        // cut at this length, its tail could be taken for a line of its own.
        EXPECT_LE(line.size(), 31u);
        EXPECT_EQ(line.find('\r'), std::string::npos);
        if (line.empty() || line[0] == '#') {
            continue;  // comments: lines that match no key
        }
        std::string name;
        int element = 0;
        splitKey(line, name, element);
        const auto found = settingFields().find(name);
        // Fatal, because the loop below dereferences found, which must not be the end iterator.
        ASSERT_NE(found, settingFields().end()) << "not a key of the parameter form";
        namesVersion = namesVersion || name == "version";
        namesKidSafe = namesKidSafe || name == "kidSafe";
        for (const SettingField& field : found->second) {
            // Moves the outer loop's index, so the next outer step lands on the next key. With
            // compressor1 at index 4, the values are at 5 to 10 and the next key at 11.
            ++n;
            // The + 1 keeps the closing marker from being read as a value.
            ASSERT_LT(n + 1, lines.size());
            const std::string& value = lines[n];
            SCOPED_TRACE("value " + value);
            // strtof rounds to single precision before the exact comparison: 0.1 parsed as a
            // double would not equal 0.1f.
            const double expected = field.isInteger ? static_cast<double>(std::atoi(value.c_str()))
                                                    : static_cast<double>(std::strtof(value.c_str(), nullptr));
            EXPECT_EQ(field.get(element), expected);
        }
    }
    EXPECT_TRUE(namesVersion);
    EXPECT_NE(thisBTE.version, 1) << "shipped presets use the parameter form";
    // Kid-safe survives the reset; every preset says what it wants.
    EXPECT_TRUE(namesKidSafe);
}

// Seeded noise with a 100 Hz tone (peaks near full scale) through the whole
// block processor: every output sample finite, and the level within a few dB
// of the input. A preset shapes the sound; a change of more than 6 dB would
// mean a misread gain. Night listening is kid-safe: its input is 0.07 (-23 dB).
TEST_P(ShippedPreset, PlaysNoiseAtASensibleLevel)
{
    initEngine();
    {
        StdoutCapture quiet;
        ASSERT_EQ(loadPreset(presetDataPath(GetParam()).c_str()), 0);
    }
    // The fixed seed repeats the same noise on each run. The standard does not fix
    // normal_distribution's algorithm, so samples may differ between libraries; the test therefore
    // judges levels.
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0.0f, 0.25f);
    // Interleaved stereo, 1764 frames or 40 ms at 44100 Hz. The output replaces the input in this
    // buffer, so the input energy must be summed before processBlock.
    std::vector<float> block(2 * 1764);
    double inputEnergy = 0.0;
    double outputEnergy = 0.0;
    bool allFinite = true;
    StdoutCapture quiet;  // the fade lines of the first blocks
    for (int n = 0; n < 100; ++n) {
        for (int i = 0; i < 1764; ++i) {
            // A block holds exactly four periods of the tone (1764 * 100 / 44100), so it runs on
            // smoothly across blocks.
            const float tone = 0.2f * std::sin(static_cast<float>(2.0 * 3.141592653589793 * 100.0 * (n * 1764 + i) / 44100.0));
            block[2 * i] = noise(random) + tone;
            // Partly correlated with the left channel, so both the sum and the difference of the
            // channels carry signal.
            block[2 * i + 1] = 0.7f * block[2 * i] + 0.3f * noise(random);
        }
        // Blocks 0 to 19, the first 0.8 s, count in neither energy, but the finite check covers
        // them too.
        const bool isSettled = n >= 20;  // past the start-up crossfade and the preset fade
        for (const float x : block) {
            inputEnergy += isSettled ? static_cast<double>(x) * x : 0.0;
        }
        processBlock(block.data(), 1764);
        for (const float y : block) {
            allFinite = allFinite && std::isfinite(y);
            outputEnergy += isSettled ? static_cast<double>(y) * y : 0.0;
        }
    }
    // A ratio of energies, hence the factor 10: half the energy gives about -3 dB. Both sums cover
    // the same 80 blocks, so no averaging is needed.
    const double levelDb = 10.0 * std::log10(outputEnergy / inputEnergy);
    EXPECT_TRUE(allFinite);
    // The std::string makes this compare text; two char pointers would compare addresses.
    if (std::string(GetParam()) == "night.txt") {
        EXPECT_GT(levelDb, -32.0);
        EXPECT_LT(levelDb, -18.0);
    } else {
        EXPECT_GT(levelDb, -6.0);
        EXPECT_LT(levelDb, 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Data, ShippedPreset,
                         ::testing::Values("music.txt", "movies.txt", "voice.txt", "bass.txt", "night.txt"),
                         [](const auto& info) {
                             // GoogleTest does not accept a dot in a parameter name, so music.txt
                             // becomes music.
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

// The load test accepts whatever values the file names; this one pins the values themselves. A
// bypass of 0 means the stage runs.
TEST(ShippedPresets, NightListeningIsKidSafeWithTheLookAheadLimiter)
{
    initEngine();
    StdoutCapture quiet;
    ASSERT_EQ(loadPreset(presetDataPath("night.txt").c_str()), 0);
    EXPECT_EQ(thisBTE.kidSafe, 1);
    EXPECT_EQ(thisBTE.w1limiter.bypass, 0);
    EXPECT_EQ(thisBTE.ylimiter.bypass, 1);
}

// Swapped low-pass flags would still pass the load test, which only compares the state with the
// file.
TEST(ShippedPresets, MoviesSwitchTheWidenerOn)
{
    initEngine();
    StdoutCapture quiet;
    ASSERT_EQ(loadPreset(presetDataPath("movies.txt").c_str()), 0);
    EXPECT_EQ(thisBTE.stereoWidener.bypass, 0);
    EXPECT_EQ(thisBTE.stereoWidener.xover1LO.isLowPass, 1);
    EXPECT_EQ(thisBTE.stereoWidener.xover1HI.isLowPass, 0);
}

// The shipped profile's coefficients are a 300 Hz crossover pair and a 5 ms /
// 120 ms side compressor, written with nine significant digits, which give
// back each single-precision value exactly.
TEST(ShippedPresets, TheWidenerProfileHoldsAThreeHundredHertzCrossoverPair)
{
    initEngine();
    const std::string path = presetDataPath("widener.txt");
    EXPECT_LE(fileText(path).size(), 500u) << "the loader reads only 500 bytes";
    {
        StdoutCapture quiet;
        ASSERT_EQ(loadWidenerProfile(path.c_str()), 0);
    }
    const StereoWidenerParams& w = thisBTE.stereoWidener;
    BiquadSection lowPass{};
    BiquadSection highPass{};
    // The reference comes from the design functions at run time, so changing their arithmetic can
    // fail this test even with the profile untouched.
    designLowPass(300, 44100.0f, lowPass);
    designHighPass(300, 44100.0f, highPass);
    const struct {
        const char* name;
        const BiquadSection& loaded;
        const BiquadSection& designed;
    } crossovers[] = {{"xover1LO", w.xover1LO, lowPass}, {"xover1HI", w.xover1HI, highPass}};
    for (const auto& x : crossovers) {
        SCOPED_TRACE(x.name);
        EXPECT_EQ(x.loaded.b0, x.designed.b0);
        EXPECT_EQ(x.loaded.b1, x.designed.b1);
        EXPECT_EQ(x.loaded.b2, x.designed.b2);
        EXPECT_EQ(x.loaded.a1, x.designed.a1);
        EXPECT_EQ(x.loaded.a2, x.designed.a2);
        EXPECT_EQ(x.loaded.bypass, 0);
    }
    // The compressor uses its coefficients rounded to single precision.
    EXPECT_EQ(static_cast<float>(w.compressor1.attack), static_cast<float>(smoothingCoefficient(5.0f, 44100.0f)));
    EXPECT_EQ(static_cast<float>(w.compressor1.release),
              static_cast<float>(smoothingCoefficient(120.0f, 44100.0f)));
    EXPECT_EQ(w.compressor1.ratio, 3);
    // grlimit must be the reciprocal of sGain: an sGain of 2 goes with 0.5.
    EXPECT_EQ(w.grlimit, static_cast<float>(1.0 / static_cast<double>(w.sGain)));
    // Half the sum and half the difference of 1 and 0.5, so 0.75 and 0.25. Both are exact in
    // binary and need no tolerance.
    EXPECT_EQ(w.shelfFilterLO.gp, (1.0f + 0.5f) / 2.0f);
    EXPECT_EQ(w.shelfFilterLO.gm, (1.0f - 0.5f) / 2.0f);
}

}  // namespace
