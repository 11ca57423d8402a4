/*
 * Checks what loading a preset does to the engine: the settings it leaves, how its lines are cut
 * and counted, and when it asks for a fade. The central tests build two images from one start, one
 * by parsing a text and one by a reset plus hand-written settings, and expect describeDifference
 * to find nothing. Others feed in odd text or unreadable files and look at the result codes. The
 * fade tests follow the published settings into processBlock. The tests share the live record
 * thisBTE, so initEngine runs at the start of each.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dsp/block.h"
#include "dsp/chain.h"
#include "dsp/compressor.h"
#include "dsp/filters.h"
#include "dsp/pitchshifter.h"
#include "dsp/settings_exchange.h"
#include "dsp/state.h"
#include "dsp/w1limiter.h"
#include "dsp/widener.h"
#include "dsp/ylimiter.h"
#include "presets/defaults.h"
#include "presets/preset_reader.h"
#include "tests/presets/engine_image.h"
#include "tests/support/capture_stdout.h"

namespace {

// Each load is compared bit for bit with a reference that starts from the same
// state, runs the reset and applies by hand what the text means: setters for
// the parameter form, plain stores for the coefficient form. The engine is off
// here, so no fade is asked for (the fade rules have their own tests).
class PresetText : public ::testing::Test {
protected:
    // Initialisation comes first and the image last, so that before_ holds the values set in
    // between.
    void SetUp() override
    {
        initEngine();
        thisBTE.engineEnabled = 0;
        // Fields the reset leaves alone, away from their defaults: a load that
        // does not name them must keep them.
        thisBTE.userGain = 0.8f;
        setUserEqGain(thisBTE, 1, 1.5f);
        setWidenSideGain(thisBTE, 2.0f);
        // A ratio away from 1, so that the reset's curve rebuild shows.
        setCompressorRatio(thisBTE, 1, 4);
        before_ = EngineImage::take();
    }

    // Besides returning the image, this leaves thisBTE as the load left it, and a test may read it
    // there directly. The dump that the parse prints is thrown away.
    EngineImage parsed(const std::string& text)
    {
        return imageAfter(before_, [&] { capturedPresetParse(text); });
    }

    // apply is a plain function pointer, so a lambda passed here cannot capture and must work from
    // thisBTE and constants. The reset has to come before it, as it would otherwise undo settings
    // just applied.
    EngineImage reference(void (*apply)())
    {
        return imageAfter(before_, [&] {
            resetEngineState(thisBTE);
            apply();
        });
    }

    // The common start of parsed and reference. Both restore it first, so the cases of a loop do
    // not build on each other.
    EngineImage before_;
};

// Read at the time of the call: kPresetCases is built before initEngine has run, but its lambdas
// run afterwards.
float rate()
{
    return thisBTE.sampleRate;
}

// One row of the table below: name goes into the failure trace, text is what gets parsed, and
// apply does by hand what the text should do after a reset.
struct PresetCase {
    const char* name;
    std::string text;
    void (*apply)();
};

// Must stay above kPresetCases: globals of one file are initialised from top to bottom, and the
// table's 40-character line is built from this string.
const std::string kPadding15 = "               ";  // 16-character key + 15 = a 31-character line

// An empty apply says that the text changes nothing beyond the reset. Where a text gives a value
// which the reset leaves anyway, such as a bypass of 0, apply may omit it. Numbers in keys count
// from 1 and array indices from 0, so bellFilter2 is bellFilter[1].
const PresetCase kPresetCases[] = {
    {"empty text: the defaults", "", [] {}},
    {"unknown lines are ignored", "hello\n# comment\n0.5\n", [] {}},
    {"coefficient form without a version line", "bellFilter2\n0.9\n0.1\n0.5\n-0.4\n1\n",
     [] {
         // Five value lines go into gp, gm, b0, b1 and bypass as they are. g, fc and q are not
         // touched and keep what the reset gave them.
         BellSection& b = thisBTE.bellFilter[1];
         b.gp = 0.9f;
         b.gm = 0.1f;
         b.b0 = 0.5f;
         b.b1 = -0.4f;
         b.bypass = 1;
     }},
    {"version 1 keeps the coefficient form", "version\n1\nbellFilter1\n0.9\n0.1\n0.5\n-0.4\n0\n",
     [] {
         // The version number is stored too, so a reference for a text with a version line has to
         // set it.
         thisBTE.version = 1;
         BellSection& b = thisBTE.bellFilter[0];
         b.gp = 0.9f;
         b.gm = 0.1f;
         b.b0 = 0.5f;
         b.b1 = -0.4f;
     }},
    {"version 2 selects the parameter form", "version\n2\nbellFilter2\n2.0\n1000\n1.2\n1\n",
     [] {
         // In this form the four lines are gain, frequency, Q and bypass. The text gives frequency
         // and Q one at a time, while the reference designs once with both; only the final state
         // is compared.
         thisBTE.version = 2;
         setBellGain(thisBTE, 1, 2.0f);
         designBell(1000.0f, 1.2f, rate(), thisBTE.bellFilter[1]);
         thisBTE.bellFilter[1].bypass = 1;
     }},
    {"any version but 1 is the parameter form, 0 and -1 too",
     "version\n-1\nshelfFilter1\n2.0\n0\n1\nversion\n0\nLRFilter2\n1000\n1\n0\n",
     [] {
         // The form follows the latest version line: the shelf is read under -1 and the crossover
         // under 0, both as parameters, and 0 is the number that remains.
         thisBTE.version = 0;
         setShelfGain(thisBTE, 0, 2.0f);
         setShelfType(thisBTE, 0, 0);
         thisBTE.shelfFilter[0].bypass = 1;
         setLRFrequency(thisBTE, 1, 1000);
         setLRType(thisBTE, 1, 1);
     }},
    {"a bell at 25 Hz keeps its design; gain and bypass apply",
     "version\n2\nbellFilter1\n2.0\n25\n1.8\n1\n",
     [] {
         // The 25 Hz line is dropped and 1.8 is the Q the bell already has, so there is no
         // designBell here. The lines around the dropped one still count and apply.
         thisBTE.version = 2;
         setBellGain(thisBTE, 0, 2.0f);
         thisBTE.bellFilter[0].bypass = 1;
     }},
    {"a bell Q outside 0.4 to 8 is dropped", "version\n2\nbellFilter3\n1\n2000\n9\n0\n",
     [] {
         // Q 9 is dropped, so the new 2000 Hz design uses 1.8, the Q left by the reset.
         thisBTE.version = 2;
         setBellGain(thisBTE, 2, 1.0f);
         designBell(2000.0f, 1.8f, rate(), thisBTE.bellFilter[2]);
     }},
    {"bellFilter10 is the tenth bell", "bellFilter10\n0.9\n0.1\n0.5\n-0.4\n1\n",
     [] {
         // The whole number after the key is read: 10 means index 9, not the first bell followed
         // by a stray 0.
         BellSection& b = thisBTE.bellFilter[9];
         b.gp = 0.9f;
         b.gm = 0.1f;
         b.b0 = 0.5f;
         b.b1 = -0.4f;
         b.bypass = 1;
     }},
    {"LRFilter1 is the first crossover", "LRFilter1\n0.1\n0.2\n0.3\n-0.4\n0.5\n1\n",
     [] {
         // The order of the lines is b0, b1, b2, a1, a2, bypass. No version line comes first, so
         // they are stored without any design.
         BiquadSection& s = thisBTE.LRFilter[0];
         s.b0 = 0.1f;
         s.b1 = 0.2f;
         s.b2 = 0.3f;
         s.a1 = -0.4f;
         s.a2 = 0.5f;
         s.bypass = 1;
     }},
    {"coefficient compressor: ratio code 4 gives 6", "compressor1\n0.5\n0.25\n2.0\n4.0\n4\n",
     [] {
         // The fourth value feeds two fields: inverseThreshold gets 4 and kidsafe_inverseThreshold
         // 4 * 14.285714, about 57.14. The last line is a code and not a ratio, and the ratio goes
         // through its setter because the gain curve depends on it.
         CompressorParams& c = thisBTE.compressor[0];
         c.attack = 0.5;
         c.release = 0.25;
         c.makeupGain = 2.0f;
         c.inverseThreshold = 4.0f;
         c.kidsafe_inverseThreshold = 4.0f * 14.285714f;
         setCompressorRatio(thisBTE, 0, 6);
     }},
    {"coefficient compressor: ratio code 9 gives 1", "compressor3\n0.99\n0.999\n1\n2\n9\n",
     [] {
         // Code 9 stands for ratio 1, where the case above had code 4 for ratio 6. This form has
         // no bypass line.
         CompressorParams& c = thisBTE.compressor[2];
         c.attack = 0.99;
         c.release = 0.999;
         c.makeupGain = 1.0f;
         c.inverseThreshold = 2.0f;
         c.kidsafe_inverseThreshold = 2.0f * 14.285714f;
         setCompressorRatio(thisBTE, 2, 1);
     }},
    {"coefficients keep every digit of double", "compressor2\n0.12345678901234567\n1\n1\n1\n5\n",
     [] {
         // attack is a double, and reading the text through float would already differ after about
         // eight digits and fail the bitwise comparison. Code 5 gives ratio 800.
         CompressorParams& c = thisBTE.compressor[1];
         c.attack = 0.12345678901234567;
         c.release = 1.0;
         c.makeupGain = 1.0f;
         c.inverseThreshold = 1.0f;
         c.kidsafe_inverseThreshold = 14.285714f;
         setCompressorRatio(thisBTE, 1, 800);
     }},
    {"parameter compressor", "version\n3\ncompressor2\n10\n100\n2.0\n0.5\n4\n1\n",
     [] {
         // Six lines: attack time, release time, makeup gain, threshold, ratio, bypass. Here 4 is
         // the ratio itself, not a code as in the coefficient form.
         thisBTE.version = 3;
         setCompressorAttackTime(thisBTE, 1, 10.0f);
         setCompressorReleaseTime(thisBTE, 1, 100.0f);
         setCompressorMakeupGain(thisBTE, 1, 2.0f);
         setCompressorThreshold(thisBTE, 1, 0.5f);
         setCompressorRatio(thisBTE, 1, 4);
         thisBTE.compressor[1].bypass = 1;
     }},
    {"a parameter compressor cut short: the key line is its bypass 0",
     "version\n2\ncompressor2\n10\n100\n2.0\n0.5\n4\nbellFilter1\n0.5\n",
     [] {
         // The block still wants its sixth line and takes "bellFilter1" for it, which reads as 0.
         // The 0.5 after it is then an unknown line, so the bell stays at its defaults.
         thisBTE.version = 2;
         setCompressorAttackTime(thisBTE, 1, 10.0f);
         setCompressorReleaseTime(thisBTE, 1, 100.0f);
         setCompressorMakeupGain(thisBTE, 1, 2.0f);
         setCompressorThreshold(thisBTE, 1, 0.5f);
         setCompressorRatio(thisBTE, 1, 4);
     }},
    {"a parameter ratio below 1 is dropped", "version\n2\ncompressor3\n1\n1\n1\n1\n0\n0\n",
     [] {
         // Ratio 0 is dropped and the reset's ratio stays. The makeup gain and threshold of 1 are
         // what the reset leaves, so they need no setter here.
         thisBTE.version = 2;
         setCompressorAttackTime(thisBTE, 2, 1.0f);
         setCompressorReleaseTime(thisBTE, 2, 1.0f);
     }},
    {"a block open at the end keeps what it received", "version\n2\ncompressor1\n10\n100",
     [] {
         // The final 100 has no line end and still counts as a line. The values that never came
         // keep what the reset gave.
         thisBTE.version = 2;
         setCompressorAttackTime(thisBTE, 0, 10.0f);
         setCompressorReleaseTime(thisBTE, 0, 100.0f);
     }},
    {"coefficient shelf", "shelfFilter3\n0.6\n0.4\n9\n1.5\n9\n9\n9\n9\n1\n0\n",
     [] {
         // Of the ten lines the first two are gp and gm, the fourth is gs, and the last two are
         // boost and isLowShelf. The lines holding 9 are read and ignored; storing one of them
         // would show in the comparison.
         ShelfSection& s = thisBTE.shelfFilter[2];
         s.gp = 0.6f;
         s.gm = 0.4f;
         s.gs = 1.5f;
         s.boost = 1;
         s.isLowShelf = 0;
     }},
    {"parameter shelf", "version\n2\nshelfFilter4\n2.0\n1\n1\n",
     [] {
         // Three lines here instead of ten: gain, type, bypass.
         thisBTE.version = 2;
         setShelfGain(thisBTE, 3, 2.0f);
         setShelfType(thisBTE, 3, 1);
         thisBTE.shelfFilter[3].bypass = 1;
     }},
    {"coefficient low-cut", "lowCutFilter\n0.1\n0.2\n0.3\n0.4\n0.5\n1\n",
     [] {
         BiquadSection& s = thisBTE.lowCutFilter;
         s.b0 = 0.1f;
         s.b1 = 0.2f;
         s.b2 = 0.3f;
         s.a1 = 0.4f;
         s.a2 = 0.5f;
         s.bypass = 1;
     }},
    {"parameter low-cut: frequency, then the type", "version\n2\nlowCutFilter\n100\n7\n1\n",
     [] {
         // Type 7 gives the same section as a plain low-pass design at 100 Hz, so the 7 itself is
         // not kept, unlike in the widener crossovers below.
         thisBTE.version = 2;
         designLowPass(100, rate(), thisBTE.lowCutFilter);
         thisBTE.lowCutFilter.bypass = 1;
     }},
    {"parameter low-cut above 400 Hz: only the type applies", "version\n2\nlowCutFilter\n401\n1\n0\n",
     [] {
         // 401 is dropped, but type 1 still designs a low-pass, at the 20 Hz that the section had
         // before.
         thisBTE.version = 2;
         designLowPass(20, rate(), thisBTE.lowCutFilter);
     }},
    {"parameter crossover", "version\n2\nLRFilter3\n1200\n5\n1\n",
     [] {
         thisBTE.version = 2;
         setLRFrequency(thisBTE, 2, 1200);
         setLRType(thisBTE, 2, 5);
         thisBTE.LRFilter[2].bypass = 1;
     }},
    {"user EQ band 2 through its setters", "userEq2\n2.0\n1000\n2.0\n5\n",
     [] {
         // These are parameters even without a version line: gain, frequency, Q, bypass. A bypass
         // of 5 ends up as 1 here, whereas the band flags further down keep their 5.
         setUserEqGain(thisBTE, 1, 2.0f);
         setUserEqBand(thisBTE, 1, 1000, 2.0f);
         thisBTE.userEq[1].bypass = 1;
     }},
    {"user gain 0.0001 is below its bound in double", "userGain\n0.0001\n", [] {}},
    {"user gain 10 is accepted", "userGain\n10\n", [] { thisBTE.userGain = 10.0f; }},
    {"input gain sets the kid-safe input gain", "globalInputGain\n0.5\n",
     [] {
         // Two fields follow from one line: 0.5 gives 0.5 and 0.5 * 0.07 = 0.035.
         thisBTE.global_input_gain = 0.5f;
         thisBTE.kidsafe_input_gain = 0.5f * 0.07f;
     }},
    {"input gain 4 is out of range", "globalInputGain\n4\n", [] {}},
    {"output gain and the band flags, stored as given",
     "globalOutputGain\n0.5\nbypassMultiband\n0\nbypassHighband\n5\nbypassMidband\n-1\nuserEQPosition\n2\n",
     [] {
         // The flags and the position are plain stores, so 5, -1 and 2 arrive unchanged; only the
         // output gain has a setter.
         setGlobalOutputGain(thisBTE, 0.5f);
         thisBTE.global_bypass_multiband = 0;
         thisBTE.global_bypass_highband = 5;
         thisBTE.global_bypass_midband = -1;
         thisBTE.global_usereq_position = 2;
     }},
    {"kidSafe alone on its line", "kidSafe\n5\n", [] { thisBTE.kidSafe = 5; }},
    {"kidSafe with more on its line is no key", "kidSafe 1\n5\nkidSafeX\n5\n", [] {}},
    {"Y limiter", "ylimiter\n2.0\n0.5\n0.25\n50\n1\n0\n",
     [] {
         // The reference hands over the first three values in one call, while the text brings them
         // one line after another. Release time, softClip and bypass follow.
         setYLimiter(thisBTE, 2.0f, 0.5f, 0.25f);
         setYLimiterReleaseTime(thisBTE, 50.0f);
         thisBTE.ylimiter.softClip = 1;
         thisBTE.ylimiter.bypass = 0;
     }},
    {"a Y limiter value out of range drops that line only", "ylimiter\n9\n0.5\n0.25\n500\n0\n0\n",
     [] {
         // 9 and 500 are dropped. The first value therefore stays at 1.0 and the release time as
         // the reset left it, while 0.5 and 0.25 between them still apply.
         setYLimiter(thisBTE, 1.0f, 0.5f, 0.25f);
         thisBTE.ylimiter.bypass = 0;
     }},
    {"W1 limiter", "w1limiter\n1.5\n0.7\n0.9\n20\n0\n",
     [] {
         // Five lines, one fewer than the Y limiter: there is none for softClip.
         setW1Limiter(thisBTE, 1.5f, 0.7f, 0.9f);
         setW1LimiterReleaseTime(thisBTE, 20.0f);
         thisBTE.w1limiter.bypass = 0;
     }},
    {"pitchShifter is compared over nine characters", "pitchShifXYZ\n0.5\n1\n0\n",
     [] {
         // The comparison ends after "pitchShif", so what follows on the key line does not matter.
         thisBTE.pitchShifter.pitchFactor = 0.5f;
         pitchShifterSetMode(thisBTE, 1);
         thisBTE.pitchShifter.bypass = 0;
     }},
    {"a pitch factor above 1 is dropped", "pitchShifter\n1.5\n2\n0\n",
     [] {
         pitchShifterSetMode(thisBTE, 2);
         thisBTE.pitchShifter.bypass = 0;
     }},
    {"stereowiden.compressor1 in either form", "stereowiden.compressor1\n10\n100\n2\n0.5\n3\n0\n",
     [] {
         // There is no version line, yet the values are read as times, gains and a plain ratio:
         // this key has the same six lines in both forms.
         setWidenCompressorAttackTime(thisBTE, 0, 10.0f);
         setWidenCompressorReleaseTime(thisBTE, 0, 100.0f);
         setWidenCompressorMakeupGain(thisBTE, 0, 2.0f);
         setWidenCompressorThreshold(thisBTE, 0, 0.5f);
         setWidenCompressorRatio(thisBTE, 0, 3);
     }},
    {"the widener shelf key is compared without its last character",
     "stereowiden.shelfFilterLX\n2.0\n0\n1\n",
     [] {
         // "LX" still finds the low shelf, because the last character is not compared. The boost
         // update runs after gain and type are both in place.
         setWidenShelfLOGain(thisBTE, 2.0f);
         thisBTE.stereoWidener.shelfFilterLO.isLowShelf = 0;
         updateWidenShelfLOBoost(thisBTE);
         thisBTE.stereoWidener.shelfFilterLO.bypass = 1;
     }},
    {"widener high shelf without boost", "stereowiden.shelfFilterHI\n0.5\n1\n0\n",
     [] {
         // Same three lines as the low shelf, but the reference calls no boost update for this
         // one.
         setWidenShelfHIGain(thisBTE, 0.5f);
         thisBTE.stereoWidener.shelfFilterHI.isLowShelf = 1;
     }},
    {"widener crossover: a real frequency truncated, a type kept as given",
     "stereowiden.xover1HI\n1000.7\n5\n1\n",
     [] {
         // 1000.7 is cut to 1000, not rounded to 1001. The type goes in after the design, so that
         // 5 is the value which remains.
         designLowPass(1000, rate(), thisBTE.stereoWidener.xover1HI);
         thisBTE.stereoWidener.xover1HI.isLowPass = 5;
         thisBTE.stereoWidener.xover1HI.bypass = 1;
     }},
    {"widener crossover: a new frequency keeps a type given earlier",
     "stereowiden.xover1LO\n400\n5\n0\nstereowiden.xover1LO\n1000\n",
     [] {
         // The second block ends after its frequency line. The non-zero type from the first block
         // still selects the low-pass design and is still 5 afterwards.
         designLowPass(1000, rate(), thisBTE.stereoWidener.xover1LO);
         thisBTE.stereoWidener.xover1LO.isLowPass = 5;
     }},
    {"widener crossover: a frequency too large for any integer is dropped",
     "stereowiden.xover1LO\n1e30\n0\n0\n",
     [] { designHighPass(400, rate(), thisBTE.stereoWidener.xover1LO); }},
    {"widener gains through their setters; sGain sets grlimit too",
     "stereowiden.loGain\n2.0\nstereowiden.midGain\n0.5\nstereowiden.mGain\n3\n"
     "stereowiden.sGain\n1.5\nstereowiden.bypass\n0\n",
     [] {
         // One line per key, each through its own setter. setWidenSideGain stands for sGain and
         // covers grlimit as well, so the reference has no separate store for it.
         setWidenLoGain(thisBTE, 2.0f);
         setWidenMidGain(thisBTE, 0.5f);
         setWidenMGain(thisBTE, 3.0f);
         setWidenSideGain(thisBTE, 1.5f);
         thisBTE.stereoWidener.bypass = 0;
     }},
    {"a widener gain out of range is dropped", "stereowiden.loGain\n5.0\n", [] {}},
    {"the end marker stops reading, trailing text and all",
     "kidSafe\n1\nFixed-Point Preset v2\nkidSafe\n2\n", [] { thisBTE.kidSafe = 1; }},
    {"the end marker inside a block is a value",
     "kidSafe\nFixed-Point Preset\nuserGain\n0.5\n",
     [] {
         // kidSafe is waiting for a value, so the marker text is taken as that value and reads as
         // 0. Reading then goes on, which the userGain line proves.
         thisBTE.kidSafe = 0;
         thisBTE.userGain = 0.5f;
     }},
    {"a 40-character line: the 32nd character is lost",
     "globalOutputGain" + kPadding15 + "9" + "2.5     \n", [] { setGlobalOutputGain(thisBTE, 2.5f); }},
    {"a 31-character value line keeps its last character",
     "bypassMidband\n0000000000000000000000000000007\n", [] { thisBTE.global_bypass_midband = 7; }},
    {"an integer beyond 32 bits holds at the end", "bypassHighband\n99999999999\n",
     [] { thisBTE.global_bypass_highband = std::numeric_limits<int32_t>::max(); }},
    {"a run of line ends at the start, and no line end at the end", "\r\n\r\nkidSafe\n1",
     [] { thisBTE.kidSafe = 1; }},
};

TEST_F(PresetText, LeavesWhatTheReferenceLeaves)
{
    for (const PresetCase& c : kPresetCases) {
        SCOPED_TRACE(c.name);
        // An image owns copies of the record and of the curve contents, so it stays valid while
        // the reference run below changes the live engine.
        const EngineImage actual = parsed(c.text);
        const EngineImage expected = reference(c.apply);
        EXPECT_EQ(describeDifference(actual, expected), "");
    }
}

// The same text with every kind of line end gives the same engine.
TEST_F(PresetText, ReadsLfCrAndCrLfAlike)
{
    const char* lines[] = {"version", "2", "bellFilter4", "1.5", "3000", "2.5", "0", "userGain", "0.5"};
    const auto apply = [] {
        thisBTE.version = 2;
        setBellGain(thisBTE, 3, 1.5f);
        designBell(3000.0f, 2.5f, rate(), thisBTE.bellFilter[3]);
        thisBTE.userGain = 0.5f;
    };
    // The last variant is a run of several ends after each line. It must count as one, or empty
    // lines would be taken for values and shift the rest of a block.
    for (const char* lineEnd : {"\n", "\r", "\r\n", "\n\r\n\r\r"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(lineEnd)));
        std::string text;
        for (const char* l : lines) {
            text += std::string(l) + lineEnd;
        }
        const EngineImage actual = parsed(text);
        EXPECT_EQ(describeDifference(actual, reference(apply)), "");
    }
}

// Every key takes exactly its number of value lines in each form, whatever
// those lines hold, and an index out of range still opens its block. After
// the block the text names "kidSafe" twice and 7: only a block of the right
// length leaves kidSafe at 7 (one line too short reads the second "kidSafe" as
// the value, one too long swallows the key).
TEST_F(PresetText, EveryKeyTakesItsNumberOfValueLines)
{
    // The counts are value lines after the key. Keys whose two counts agree are read alike in both
    // forms, and an entry with a bad or absent index has the same counts as its valid neighbour.
    const struct {
        const char* keyLine;
        int coefficientLines;
        int parameterLines;
    } keys[] = {
        {"version", 1, 1},
        {"userEq1", 4, 4},
        {"userEq3", 4, 4},
        {"kidSafe", 1, 1},
        {"userGain", 1, 1},
        {"globalInputGain", 1, 1},
        {"compressor1", 5, 6},
        {"compressor0", 5, 6},
        {"compressor4", 5, 6},
        {"shelfFilter4", 10, 3},
        {"shelfFilter5", 10, 3},
        {"lowCutFilter", 6, 3},
        {"LRFilter4", 6, 3},
        {"LRFilter", 6, 3},
        {"bellFilter1", 5, 4},
        {"bellFilter11", 5, 4},
        {"bellFilter-1", 5, 4},
        {"globalOutputGain", 1, 1},
        {"bypassMultiband", 1, 1},
        {"bypassHighband", 1, 1},
        {"bypassMidband", 1, 1},
        {"userEQPosition", 1, 1},
        {"ylimiter", 6, 6},
        {"w1limiter", 5, 5},
        {"pitchShifter", 3, 3},
        {"stereowiden.compressor1", 6, 6},
        {"stereowiden.compressor2", 6, 6},
        {"stereowiden.shelfFilterLO", 3, 3},
        {"stereowiden.shelfFilterHI", 3, 3},
        {"stereowiden.xover1LO", 3, 3},
        {"stereowiden.xover1HI", 3, 3},
        {"stereowiden.loGain", 1, 1},
        {"stereowiden.midGain", 1, 1},
        {"stereowiden.mGain", 1, 1},
        {"stereowiden.sGain", 1, 1},
        {"stereowiden.bypass", 1, 1},
    };
    for (const auto& k : keys) {
        for (const bool isParameterForm : {false, true}) {
            SCOPED_TRACE(std::string(k.keyLine) + (isParameterForm ? ", parameter form" : ", coefficient form"));
            // The version line itself is the one key whose value changes the form.
            const bool isVersion = std::strcmp(k.keyLine, "version") == 0;
            // For "version" itself no form is set beforehand, so both rounds read the same text.
            std::string text = isParameterForm && !isVersion ? "version\n2\n" : "";
            text += std::string(k.keyLine) + "\n";
            // Starts at 1 and so writes one line fewer than the count: the first "kidSafe" below
            // is the block's last value. For bellFilter1 as coefficients, four "x" lines and that
            // "kidSafe" make five.
            for (int n = 1; n < (isParameterForm ? k.parameterLines : k.coefficientLines); ++n) {
                text += "x\n";
            }
            text += "kidSafe\nkidSafe\n7\n";
            parsed(text);
            // Read from the live record, which parsed leaves as the load made it; the returned
            // image is not needed.
            EXPECT_EQ(thisBTE.kidSafe, 7);
        }
    }
}

// An indexed block whose index is out of range applies none of its values.
TEST_F(PresetText, AnIndexOutOfRangeAppliesNothing)
{
    // Covers numbers just below and just above the valid range, and a key with no number at all.
    for (const char* keyLine : {"bellFilter0", "bellFilter11", "bellFilter", "compressor4", "userEq0",
                                "shelfFilter5", "LRFilter0", "stereowiden.compressor2"}) {
        SCOPED_TRACE(keyLine);
        // Six values are enough for the longest of these blocks in the parameter form. Where a
        // block is shorter, the left-over "1" lines match no key and are ignored.
        const std::string text = "version\n2\n" + std::string(keyLine) + "\n0.5\n1000\n0.5\n1\n1\n1\n";
        const EngineImage actual = parsed(text);
        // Only the version may differ from a plain reset.
        EXPECT_EQ(describeDifference(actual, reference([] { thisBTE.version = 2; })), "");
    }
}

TEST_F(PresetText, ReadsNumbersWithADecimalPointUnderADecimalCommaLocale)
{
    DecimalCommaLocale comma;
    if (!comma.isActive()) {
        GTEST_SKIP() << "no decimal-comma locale installed";
    }
    // Reading numbers by the locale would stop at the point: 0.5 would become 0 and 1.5 would
    // become 1.
    const EngineImage actual = parsed("version\n2\nuserGain\n0.5\nbellFilter1\n1.5\n2000\n0.7\n0\n");
    const EngineImage expected = reference([] {
        thisBTE.version = 2;
        thisBTE.userGain = 0.5f;
        setBellGain(thisBTE, 0, 1.5f);
        designBell(2000.0f, 0.7f, rate(), thisBTE.bellFilter[0]);
    });
    EXPECT_EQ(describeDifference(actual, expected), "");
}

// Whatever the text, the load ends (result 0) without touching memory outside
// its buffers (the sanitizer build checks that) and leaves the gain-curve
// references as they were.
TEST_F(PresetText, AnyContentIsSafe)
{
    // 31 characters are the most a line keeps, so a key with this behind it runs past the limit.
    const std::string maxLine(31, 'A');
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"4000 characters without a line end", std::string(4000, 'A')},
        {"4000 line ends", std::string(4000, '\r')},
        {"4000 NUL bytes", std::string(4000, '\0')},
        {"bytes 1 to 255 over and over", [] {
             // The value comes from the length so far: 1 at the start, 255 at length 254, then 1
             // again. CR and LF are among the bytes, so the text breaks into lines too.
             std::string t;
             while (t.size() < 4000) {
                 t += static_cast<char>(1 + t.size() % 255);
             }
             return t;
         }()},
        {"an index beyond every integer", "bellFilter99999999999999999999\n1\n1\n1\n1\n1\n"},
        {"the smallest index", "compressor-2147483648\n1\n1\n1\n1\n1\n1\n"},
        {"numbers beyond every range",
         "version\n2\nbellFilter1\n1e999\n-99999999999\nnan\n1e-400\nlowCutFilter\n1e99\n-1\n"
         "stereowiden.xover1LO\nnan\ninf\n-inf\npitchShifter\nnan\n2147483647\n-2147483648\n"},
        {"a key split over a line end", "bellFil\nter1\n0.5\n"},
        {"indexed keys run into junk at the line length", "userEq" + maxLine + "compressor" + maxLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // parsePreset is called directly here for its result, so the start that parsed would
        // restore has to be restored by hand.
        before_.restore();
        // Only the address is remembered. The load may change what a curve holds, but must not
        // leave the compressor pointing to another one.
        const double* curve = thisBTE.compressor[0].gainTable;
        StdoutCapture quiet;
        EXPECT_EQ(parsePreset(c.text.data(), c.text.size()), 0);
        EXPECT_EQ(thisBTE.compressor[0].gainTable, curve);
    }
    StdoutCapture quiet;
    // A null pointer is not read even though the length says 100; the result is 0 as for any other
    // text.
    EXPECT_EQ(parsePreset(nullptr, 100), 0) << "no text is an empty text";
}

// ---- Files ---------------------------------------------------------------------

TEST_F(PresetText, ReadsOnlyTheFirst4000BytesOfAFile)
{
    // "0.25" starts at byte 3997: the load sees "0.2", and nothing after.
    const std::string text = fillerText(3979) + "\nglobalOutputGain\n" + "0.25\nuserGain\n0.5\n";
    // Guards the arithmetic: 3979 filler bytes, one line end and the 17 bytes of the key line put
    // "0.25" at 3997, so the 4000-byte limit falls right after "0.2".
    ASSERT_EQ(text.find("0.25"), 3997u);
    const std::string path = writeTemporaryFile("long-preset.txt", text);
    before_.restore();
    EXPECT_EQ(loadPreset(path.c_str()), 0);
    const EngineImage actual = EngineImage::take();
    // A load that read further would set 0.25 and a userGain of 0.5, and both would show here.
    EXPECT_EQ(describeDifference(actual, reference([] { setGlobalOutputGain(thisBTE, 0.2f); })), "");
    std::remove(path.c_str());
}

TEST_F(PresetText, AFileThatCannotBeReadChangesNothing)
{
    // Kept in a named string because the table below stores only its c_str pointer.
    const std::string folder = presetDataPath("");
    const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"no such file", "/nonexistent/folder/preset.txt"},
        {"a folder", folder.c_str()},
        {"no path", nullptr},
    };
    thisBTE.engineEnabled = 1;  // a load that went ahead would ask for a fade too
    // Publishing and then running a block of no frames takes up whatever was waiting. Without
    // this, isFresh could be true from the set-up and the check at the end of the loop would say
    // nothing about the load.
    publishSettings();
    {
        StdoutCapture quiet;
        float noFrames[2] = {};
        processBlock(noFrames, 0);  // nothing waits for the blocks now
    }
    // Taken after the set-up, with the engine switched on, and not replaced by before_, where it
    // is off.
    const EngineImage live = EngineImage::take();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Failure is 1 and success 0. A caller cannot expect defaults after a failure: the old
        // settings stay.
        EXPECT_EQ(loadPreset(c.path), 1);
        EXPECT_EQ(describeDifference(EngineImage::take(), live), "");
        EXPECT_FALSE(waitingSettings().isFresh) << "nothing was published";
    }
}

// ---- The fade ------------------------------------------------------------------------

class PresetFade : public ::testing::Test {
protected:
    void SetUp() override
    {
        initEngine();
        // Clears the start-up crossfade, so that the block below does not start with one and the
        // cases set the fade state themselves.
        sharedStore(thisBTE.crossfadePending, 0);
        StdoutCapture quiet;
        float noFrames[2] = {};
        processBlock(noFrames, 0);  // the blocks hold a set: a fade has a sound to start from
    }
};

// The request travels with the set the load publishes; whether it becomes a
// fade-out or is taken in by a pending fade-in is the blocks' to decide
// (tests/dsp/block_test.cpp).
TEST_F(PresetFade, AsksForAFadeOnlyWhileTheEngineIsOn)
{
    // In profileFadeState 0 is idle, 1 a pending fade-out and 2 a pending fade-in. asksForFade
    // depends on the engine being on, while fadeStateAfter also depends on the state before: from
    // 2 it stays 2 although a fade is asked for.
    const struct {
        const char* name;
        int32_t engineEnabled;
        int32_t fadeStateBefore;
        bool asksForFade;
        int32_t fadeStateAfter;
    } cases[] = {
        {"engine on, idle", 1, 0, true, 1},
        // The old sound has faded out already: the pending fade-in brings in
        // the new settings.
        {"engine on, fade-in pending: the fade-in brings the new settings", 1, 2, true, 2},
        {"engine on, fade-out still pending", 1, 1, true, 1},
        {"engine on with any non-zero value", 5, 0, true, 1},
        {"engine off: no fade", 0, 0, false, 0},
        {"engine off, fade-in pending", 0, 2, false, 2},
    };
    const std::string text = "version\n2\nbellFilter6\n0.5\n900\n1\n0\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        initEngine();  // nothing waiting from the case before
        // Both fields are set after initEngine and before the load, which reads them when it
        // decides about the fade.
        thisBTE.engineEnabled = c.engineEnabled;
        thisBTE.profileFadeState = c.fadeStateBefore;

        capturedPresetParse(text);

        EXPECT_EQ(thisBTE.profileFadeState, c.fadeStateAfter);
        // Checked in each case: with the engine off the preset still applies, only the fade is
        // left out.
        EXPECT_EQ(thisBTE.bellFilter[5].fc, 900);
        // The request is read from the published set, not from the live record, because that set
        // is what the blocks receive.
        const WaitingSettings waiting = waitingSettings();
        EXPECT_TRUE(waiting.isFresh);
        EXPECT_EQ(waiting.asksForFade, c.asksForFade);
    }
}

}  // namespace

namespace {

// Two loads within one block: the second comes after the first one's
// fade-out block, while its fade-in is pending. The fade-in brings in the
// second preset, from silence, and no second fade-out follows.
TEST(PresetFadeTwice, ASecondLoadWhileTheFadeInIsPendingIsFadedInWithoutAClick)
{
    initEngine();
    // 64 frames of two samples each.
    std::vector<float> block(2 * 64);
    auto run = [&block] {
        StdoutCapture quiet;  // the fade lines
        // processBlock writes its output over its input, so the block is filled anew before each
        // run.
        std::fill(block.begin(), block.end(), 0.25f);
        processBlock(block.data(), 64);
    };
    run();  // the start-up crossfade
    capturedPresetParse("version\n2\nglobalOutputGain\n0.5\n");
    // ASSERT here and below: without the expected fade state, the blocks that follow would test
    // something else.
    ASSERT_EQ(thisBTE.profileFadeState, 1);
    run();
    EXPECT_EQ(block.back(), 0.0f) << "the fade-out ends in silence";
    ASSERT_EQ(thisBTE.profileFadeState, 2);

    // Comes between the fade-out block and the fade-in block, exactly while the state is 2.
    capturedPresetParse("version\n2\nglobalOutputGain\n2.0\n");
    EXPECT_EQ(thisBTE.profileFadeState, 2) << "no second fade-out";
    std::vector<float> expected(2 * 64, 0.25f);
    {
        auto record = std::make_unique<EngineState>();
        // The expected sound is computed on a copy and before the next run, so that runChain does
        // not advance the live record.
        copyEngineState(*record, thisBTE);
        runChain(*record, 1, expected.data(), expected.data(), 64);
    }
    run();
    EXPECT_EQ(thisBTE.profileFadeState, 0);
    EXPECT_EQ(block.front(), 0.0f) << "the fade-in starts from silence";
    const size_t last = block.size() - 1;
    // The last sample carries the full new sound, so it equals the chain's own output, here
    // limited to the range -1 to 1 because runChain is called without that step.
    EXPECT_EQ(block[last], std::clamp(expected[last], -1.0f, 1.0f)) << "and ends on the second preset's sound";
}

}  // namespace
