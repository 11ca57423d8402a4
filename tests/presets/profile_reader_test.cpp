/*
 * Checks the widener profile reader by comparing engine images. One image is taken after a text or
 * file has been loaded, the other after plain stores that spell out the expected result, and
 * describeDifference is expected to return an empty string for the pair. Both start from before_,
 * which SetUp takes from a freshly initialised engine, so a field touched by mistake shows up as
 * surely as one that was missed. A table holds the text cases; separate tests cover publishing,
 * the byte limit, unreadable paths and the locale.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dsp/compressor.h"
#include "dsp/settings_exchange.h"
#include "dsp/state.h"
#include "dsp/widener.h"
#include "presets/defaults.h"
#include "presets/profile_reader.h"
#include "tests/presets/engine_image.h"

namespace {

// A profile neither resets nor fades: each load is compared bit for bit with
// the starting state plus the stores the text stands for.
class WidenerProfile : public ::testing::Test {
protected:
    void SetUp() override
    {
        initEngine();
        thisBTE.profileFadeState = 0;
        // The setter gives both fields known values. The row that loads only sGain 3 expects
        // grlimit to stay 0.5, which shows that the reader stores the gain alone.
        setWidenSideGain(thisBTE, 2.0f);  // sGain 2, grlimit 0.5
        // Taken last, so that the image includes the two settings above.
        before_ = EngineImage::take();
    }

    EngineImage parsed(const std::string& text)
    {
        return imageAfter(before_, [&] { capturedProfileParse(text); });
    }

    // Takes a plain function pointer, so the lambdas passed in cannot capture; they reach the
    // engine through widener() and thisBTE.
    EngineImage reference(void (*apply)()) { return imageAfter(before_, apply); }

    EngineImage before_;
};

StereoWidenerParams& widener()
{
    return thisBTE.stereoWidener;
}

// Must stay above the table, whose strings are built from it at start-up in order of definition.
// In the 50-character row the 9 is the 48th character and is lost, and the remaining "3." is read
// as loGain's value, 3.0.
const std::string kPadding41(41, ' ');  // "loGain" + 41 = a 47-character line

const struct {
    const char* name;
    std::string text;
    void (*apply)();
} kProfileCases[] = {
    {"empty text changes nothing", "", [] {}},
    {"sGain alone leaves grlimit as it was", "sGain\n3.0\n", [] { widener().sGain = 3.0f; }},
    {"gains are stored unchecked", "loGain\n5.0\nmidGain\n-1\nmGain\n0\ngrlimit\n7\n",
     [] {
         widener().loGain = 5.0f;
         widener().midGain = -1.0f;
         widener().mGain = 0.0f;
         widener().grlimit = 7.0f;
     }},
    {"compressor1: coefficients, ratio code 5 gives 800", "compressor1\n0.5\n0.25\n2.0\n4.0\n5\n",
     [] {
         CompressorParams& c = widener().compressor1;
         c.attack = 0.5;
         c.release = 0.25;
         c.makeupGain = 2.0f;
         c.inverseThreshold = 4.0f;
         // The text has no line for this field: the fourth value, 4.0, must also give it, as 4 *
         // 14.285714 = about 57.142856.
         c.kidsafe_inverseThreshold = 4.0f * 14.285714f;
         setWidenCompressorRatio(thisBTE, 0, 800);
     }},
    {"compressor1: an unknown ratio code gives 1", "compressor1\n0.5\n0.25\n2.0\n4.0\n-3\n",
     [] {
         CompressorParams& c = widener().compressor1;
         c.attack = 0.5;
         c.release = 0.25;
         c.makeupGain = 2.0f;
         c.inverseThreshold = 4.0f;
         c.kidsafe_inverseThreshold = 4.0f * 14.285714f;
         // Code -3 matches no ratio, so 1 is expected; the other values of the block are stored
         // all the same.
         setWidenCompressorRatio(thisBTE, 0, 1);
     }},
    {"shelves: lines 3 and 5 to 8 are ignored",
     "shelfFilterLO\n0.6\n0.4\n9\n1.5\n9\n9\n9\n9\n1\n0\nshelfFilterHI\n0.7\n0.3\n9\n0\n9\n9\n9\n9\n0\n1\n",
     [] {
         ShelfSection& lo = widener().shelfFilterLO;
         lo.gp = 0.6f;
         lo.gm = 0.4f;
         lo.gs = 1.5f;
         lo.boost = 1;
         lo.isLowShelf = 0;
         ShelfSection& hi = widener().shelfFilterHI;
         hi.gp = 0.7f;
         hi.gm = 0.3f;
         hi.gs = 0.0f;
         hi.boost = 0;
         hi.isLowShelf = 1;
     }},
    {"crossovers: coefficients and bypass, never fc or type",
     "xover1LO\n0.1\n0.2\n0.3\n0.4\n0.5\n1\nxover1HI\n-0.1\n-0.2\n-0.3\n-0.4\n-0.5\n3\n",
     [] {
         BiquadSection& lo = widener().xover1LO;
         lo.b0 = 0.1f;
         lo.b1 = 0.2f;
         lo.b2 = 0.3f;
         lo.a1 = 0.4f;
         lo.a2 = 0.5f;
         lo.bypass = 1;
         BiquadSection& hi = widener().xover1HI;
         hi.b0 = -0.1f;
         hi.b1 = -0.2f;
         hi.b2 = -0.3f;
         hi.a1 = -0.4f;
         hi.a2 = -0.5f;
         // The 3 is stored as given, not reduced to 0 or 1.
         hi.bypass = 3;
     }},
    {"keys are compared over their own length", "compressor1X\n1\n1\n1\n1\n0\nmGainful\n2\n",
     [] {
         CompressorParams& c = widener().compressor1;
         c.attack = 1.0;
         c.release = 1.0;
         c.makeupGain = 1.0f;
         c.inverseThreshold = 1.0f;
         c.kidsafe_inverseThreshold = 14.285714f;
         setWidenCompressorRatio(thisBTE, 0, 1);
         widener().mGain = 2.0f;
     }},
    {"the end marker stops reading",
     "loGain\n1.5\nFixed-point Stereo Widening Coefficients:\nsGain\n3\n", [] { widener().loGain = 1.5f; }},
    {"the preset's capital P is no end marker here",
     "Fixed-Point Stereo Widening Coefficients:\nsGain\n3\n", [] { widener().sGain = 3.0f; }},
    {"preset keys mean nothing in a profile", "stereowiden.bypass\n0\nkidSafe\n1\nversion\n2\n", [] {}},
    {"CR LF after the last line", "sGain\r\n3.0\r\n", [] { widener().sGain = 3.0f; }},
    {"a 50-character line: 47, the 48th lost, then 49 and 50", "loGain" + kPadding41 + "9" + "3.\n",
     [] { widener().loGain = 3.0f; }},
    {"a 47-character value line keeps its last character",
     "xover1LO\n1\n1\n1\n1\n1\n" + std::string(46, '0') + "7\n",
     [] {
         BiquadSection& lo = widener().xover1LO;
         lo.b0 = lo.b1 = lo.b2 = lo.a1 = lo.a2 = 1.0f;
         // The value line is 46 zeros and a 7, 47 characters in all; without its last character it
         // would read as 0.
         lo.bypass = 7;
     }},
    {"a block open at the end keeps what it received", "xover1HI\n0.5\n0.25",
     [] {
         // The text ends right after "0.25" with no line end, and that value still counts. The
         // block's other four fields keep what they held before.
         widener().xover1HI.b0 = 0.5f;
         widener().xover1HI.b1 = 0.25f;
     }},
};

TEST_F(WidenerProfile, LeavesWhatTheReferenceLeaves)
{
    for (const auto& c : kProfileCases) {
        SCOPED_TRACE(c.name);
        const EngineImage actual = parsed(c.text);
        EXPECT_EQ(describeDifference(actual, reference(c.apply)), "");
    }
}

TEST_F(WidenerProfile, IsPublishedWithoutAFade)
{
    thisBTE.engineEnabled = 1;
    capturedProfileParse("loGain\n1.5\n");
    EXPECT_EQ(thisBTE.profileFadeState, 0);
    const WaitingSettings waiting = waitingSettings();
    EXPECT_TRUE(waiting.isFresh) << "the blocks take it at once";
    EXPECT_FALSE(waiting.asksForFade);
}

TEST_F(WidenerProfile, ReadsOnlyTheFirst500BytesOfAFile)
{
    // A crossover block cut by the limit keeps the values it received: its
    // third value "0.375" starts at byte 497 and is read as "0.3".
    const std::string text = fillerText(478) + "\nxover1LO\n0.5\n0.25\n0.375\n1\n1\n0\nsGain\n3\n";
    // Pins the offset the case rests on: 478 filler bytes, a line end, 9 bytes of key line, 4 for
    // "0.5" and 5 for "0.25" make 497. Bytes 497 to 499 are then "0.3", the last the loader reads.
    // A change to the text must keep this sum.
    ASSERT_EQ(text.find("0.375"), 497u);
    const std::string path = writeTemporaryFile("long-profile.txt", text);
    before_.restore();
    EXPECT_EQ(loadWidenerProfile(path.c_str()), 0);
    const EngineImage actual = EngineImage::take();
    EXPECT_EQ(describeDifference(actual, reference([] {
                  widener().xover1LO.b0 = 0.5f;
                  widener().xover1LO.b1 = 0.25f;
                  widener().xover1LO.b2 = 0.3f;
              })),
              "");
    std::remove(path.c_str());
}

TEST_F(WidenerProfile, AFileThatCannotBeReadChangesNothing)
{
    // The cast gives the list one element type; a bare nullptr beside the string literals would
    // not compile.
    for (const char* path : {"/nonexistent/profile.txt", "/", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(path != nullptr ? path : "no path");
        EXPECT_EQ(loadWidenerProfile(path), 1);
        // The engine is not restored between paths, so a change made by one would show in the
        // later rounds too.
        EXPECT_EQ(describeDifference(EngineImage::take(), before_), "");
    }
}

TEST_F(WidenerProfile, ReadsNumbersWithADecimalPointUnderADecimalCommaLocale)
{
    DecimalCommaLocale comma;
    // Without such a locale the load would run with a decimal point anyway and prove nothing, so
    // the test is skipped rather than passed.
    if (!comma.isActive()) {
        GTEST_SKIP() << "no decimal-comma locale installed";
    }
    const EngineImage actual = parsed("compressor1\n0.990970716\n0.5\n1.5\n4.0\n1\nmGain\n0.75\n");
    EXPECT_EQ(describeDifference(actual, reference([] {
                  CompressorParams& c = widener().compressor1;
                  // A reader that followed the locale would stop at the point and store 0 here.
                  c.attack = 0.990970716;
                  c.release = 0.5;
                  c.makeupGain = 1.5f;
                  c.inverseThreshold = 4.0f;
                  c.kidsafe_inverseThreshold = 4.0f * 14.285714f;
                  setWidenCompressorRatio(thisBTE, 0, 2);
                  widener().mGain = 0.75f;
              })),
              "");
}

}  // namespace
