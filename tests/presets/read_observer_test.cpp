/*
 * Checks what the preset and profile readers tell an observer while they load. A Recorder handed
 * to the parser or a loader turns each callback it records into a short string, and keeps the
 * numbers of values that were not taken as given. The tests compare those records with expected
 * events, with the setters' ranges at both ends, and with the byte limits of the loaders. One test
 * compares engine images instead, to show that watching a load does not alter it. The fixture
 * initialises the engine once per test, so several loads within a test follow one another on the
 * same state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/state.h"
#include "presets/defaults.h"
#include "presets/preset_reader.h"
#include "presets/profile_reader.h"
#include "tests/presets/engine_image.h"
#include "tests/support/capture_stdout.h"

namespace {

// Writes down what the reader tells it, one event a string.
class Recorder : public ReadObserver {
public:
    // Has to be called before the other events of a line, because at() prefixes them with the
    // number kept here. A line that is not cut leaves no event of its own.
    void line(int lineNumber, const char*, bool isCutAtLength) override
    {
        line_ = lineNumber;
        if (isCutAtLength) {
            events.push_back(at() + "cut");
        }
    }
    void ignored() override { events.push_back(at() + "ignored"); }
    void blockOpened(const char* key, std::size_t, int valueLines) override
    {
        events.push_back(at() + "open " + key + " " + std::to_string(valueLines));
    }
    void indexOutOfRange(int elementCount) override
    {
        events.push_back(at() + "no index 1.." + std::to_string(elementCount));
    }
    // Covers two outcomes: a value out of range, and one in range that was stored differently. The
    // numbers go to dropped, while the event string names only the setting, so event lists stay
    // short.
    void notTaken(const char* setting, double given, double stored, ValueRange range, bool isInRange) override
    {
        dropped.push_back({setting, given, stored, range, isInRange});
        events.push_back(at() + "not taken " + setting);
    }
    void blockCutShort(int valuesMissing) override
    {
        events.push_back(at() + "short by " + std::to_string(valuesMissing));
    }
    void endMarker() override { events.push_back(at() + "end"); }
    // Carries no line prefix, since it concerns the whole text and not one of its lines.
    void textCut(std::size_t keptBytes) override { events.push_back("text cut at " + std::to_string(keptBytes)); }
    // The section's type picks the overload, and only the kind is written down, not the values.
    void stored(const BellSection&) override { events.push_back(at() + "stored bell"); }
    void stored(const BiquadSection&) override { events.push_back(at() + "stored biquad"); }
    void stored(const ShelfSection&) override { events.push_back(at() + "stored shelf"); }
    void stored(const CompressorParams&) override { events.push_back(at() + "stored compressor"); }

    struct Drop {
        // A string of its own, so that the record does not depend on how long the reader's pointer
        // stays valid.
        std::string setting;
        double given;
        double stored;
        ValueRange range;
        bool isInRange;
    };
    std::vector<std::string> events;
    std::vector<Drop> dropped;

private:
    std::string at() const { return std::to_string(line_) + ": "; }
    int line_ = 0;
};

class ReadObserverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        initEngine();
        thisBTE.engineEnabled = 0;
    }

    Recorder parsedPreset(const std::string& text)
    {
        Recorder recorder;
        StdoutCapture quiet;
        parsePreset(text.data(), text.size(), &recorder);
        return recorder;
    }
};

// The physical line numbers the messages quote: CR LF, lone CR and blank
// lines all counted, a split line's second piece on the line it came from.
TEST_F(ReadObserverTest, EventsNameThePhysicalLineOfTheFile)
{
    // 31 characters kept, X lost, and "7" read as the next value, the mode.
    const std::string longValue = "0.5" + std::string(28, '0') + "X7";
    const std::string text = "version\r\n2\r\n\r\nbelFilter1\n\nbellFilter11\r1\r2\r3\r4\n"
                             "pitchShifter\n" + longValue + "\n0\nFixed-Point Preset\nbellFilter1\n";
    const std::vector<std::string> expected = {
        "1: open version 1",     "4: ignored",        "6: open bellFilter 4", "6: no index 1..10",
        "11: open pitchShifter 3", "12: cut",          "12: not taken mode", "14: end",
    };
    EXPECT_EQ(parsedPreset(text).events, expected);
}

TEST_F(ReadObserverTest, ABlockLeftOpenIsReportedWithWhatItStored)
{
    // Coefficient form: the bell's raw values are handed over when the block
    // ends, whether it ran to its end or the data did.
    const Recorder complete = parsedPreset("bellFilter2\n0.9\n0.1\n0.5\n-1.2\n0\n");
    EXPECT_EQ(complete.events.back(), "6: stored bell");
    const Recorder cut = parsedPreset("lowCutFilter\n1\n2\n");
    // Guards the index below, which would wrap round on a shorter list.
    ASSERT_GE(cut.events.size(), 2u);
    // The low cut takes six values here and got two. The shortfall is reported first, then the
    // section with what it received.
    EXPECT_EQ(cut.events[cut.events.size() - 2], "3: short by 4");
    EXPECT_EQ(cut.events.back(), "3: stored biquad");
    // The parameter form goes through the setters, which check for themselves.
    const Recorder parameters = parsedPreset("version\n2\nbellFilter2\n0.9\n100\n1.0\n0\n");
    EXPECT_EQ(parameters.events.back(), "3: open bellFilter 4");
}

// Whatever an observer sees, the load is the load without one.
TEST_F(ReadObserverTest, AnObservedLoadStoresExactlyWhatAnUnobservedOneDoes)
{
    // The first text mixes refused values, keys with a value on the same line and a misspelt key;
    // the second is in coefficient form; the third is one long line without an end.
    std::vector<std::string> texts = {
        "version\n2\nbellFilter1\n3.98\n30000\n-1\n0\nkidSafe 1\nglobalInputGain 1.0\nbellfilter2\n",
        "compressor1\n0.99\n0.999\n1\n4\n4\nshelfFilter1\n0.8\n0.2\n0\n1.1\n0\n0\n0\n0\n1\n1\n",
        std::string(4100, 'x'),
    };
    for (const char* name : {"bass.txt", "movies.txt", "music.txt", "night.txt", "voice.txt"}) {
        std::FILE* f = std::fopen(presetDataPath(name).c_str(), "rb");
        ASSERT_NE(f, nullptr) << name;
        char buffer[4000];
        // The read is an argument, so it fills the buffer before the string is built. The byte
        // count sets the length, and the buffer needs no terminating null.
        texts.emplace_back(buffer, std::fread(buffer, 1, sizeof buffer, f));
        std::fclose(f);
    }
    const EngineImage start = EngineImage::take();
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const EngineImage plain = imageAfter(start, [&] { capturedPresetParse(text); });
        // Starts from the same image as the plain load, so the observer is the one difference
        // between the two runs.
        const EngineImage observed = imageAfter(start, [&] {
            Recorder recorder;
            StdoutCapture quiet;
            parsePreset(text.data(), text.size(), &recorder);
        });
        EXPECT_EQ(describeDifference(observed, plain), "");
    }
}

// The ranges a check quotes are the setters' own: at each end the value is
// taken, one step beyond it is dropped and reported with that range. A row
// whose range disagreed with its setter would fail one of the four loads.
struct RangeCase {
    const char* name;
    const char* textBefore;  // the lines before the value, after "version\n2\n"
    const char* textAfter;   // the block's remaining lines
    double low;
    double high;
    bool isInteger;
};

// A row becomes a text by joining its parts. Bell Q at 0.4 gives "version", "2", "bellFilter1",
// "1.0", "1000", "0.4" and "0", each on its own line. The fixed values around the tested one must
// be in range themselves, or a second report would break the count of one. That is why the low
// user EQ band uses 100 Hz and the high band 1000 Hz.
const RangeCase kRanges[] = {
    {"bell gain", "bellFilter1\n", "1000\n1.0\n0\n", 0.1, 10.0, false},
    {"bell frequency", "bellFilter1\n1.0\n", "1.0\n0\n", 28, 20000, true},
    {"bell Q", "bellFilter1\n1.0\n1000\n", "0\n", 0.4, 8.0, false},
    {"user EQ gain", "userEq1\n", "100\n1.0\n0\n", 0.1, 10.0, false},
    {"user EQ low band frequency", "userEq1\n1.0\n", "1.0\n0\n", 28, 850, true},
    {"user EQ high band frequency", "userEq2\n1.0\n", "1.0\n0\n", 850, 20000, true},
    {"user EQ Q", "userEq2\n1.0\n1000\n", "0\n", 0.4, 8.0, false},
    {"user gain", "userGain\n", "", 0.0001, 10.0, false},
    {"input gain", "globalInputGain\n", "", 0.009999, 3.98107171, false},
    {"output gain", "globalOutputGain\n", "", 0.009999, 3.981072, false},
    {"compressor attack", "compressor2\n", "100\n1\n0.5\n2\n0\n", 0, 99, false},
    {"compressor release", "compressor2\n10\n", "1\n0.5\n2\n0\n", 0, 495, false},
    {"compressor makeup", "compressor2\n10\n100\n", "0.5\n2\n0\n", 0.009999, 14.9623566, false},
    {"compressor threshold", "compressor2\n10\n100\n1\n", "2\n0\n", 0.0025117, 1.0, false},
    {"compressor ratio", "compressor2\n10\n100\n1\n0.5\n", "0\n", 1, 800, true},
    {"shelf gain", "shelfFilter3\n", "1\n0\n", 0.2511885, 3.9810718, false},
    {"low-cut frequency", "lowCutFilter\n", "0\n0\n", 20, 400, true},
    {"crossover frequency", "LRFilter2\n", "0\n0\n", 28, 20000, true},
    {"Y limiter input gain", "ylimiter\n", "1\n1\n100\n0\n0\n", 0, 3.162278, false},
    {"Y limiter threshold", "ylimiter\n1\n", "1\n100\n0\n0\n", 0.3162278, 1.0, false},
    {"Y limiter ceiling", "ylimiter\n1\n1\n", "100\n0\n0\n", 0.031623, 1.0, false},
    {"Y limiter release", "ylimiter\n1\n1\n1\n", "0\n0\n", 1, 300, false},
    {"W1 limiter input gain", "w1limiter\n", "1\n1\n100\n0\n", 0, 3.162278, false},
    {"W1 limiter threshold", "w1limiter\n1\n", "1\n100\n0\n", 0.3162278, 1.0, false},
    {"W1 limiter ceiling", "w1limiter\n1\n1\n", "100\n0\n", 0.031623, 1.0, false},
    {"W1 limiter release", "w1limiter\n1\n1\n1\n", "0\n", 1, 300, false},
    {"pitch factor", "pitchShifter\n", "1\n1\n", 0, 1, false},
    {"pitch mode", "pitchShifter\n0.5\n", "1\n", 0, 2, true},
    {"widener compressor attack", "stereowiden.compressor1\n", "100\n1\n0.5\n2\n0\n", 0, 99, false},
    {"widener compressor ratio", "stereowiden.compressor1\n10\n100\n1\n0.5\n", "0\n", 1, 800, true},
    {"widener low shelf gain", "stereowiden.shelfFilterLO\n", "1\n0\n", 0.2511885, 3.9810718, false},
    {"widener high shelf gain", "stereowiden.shelfFilterHI\n", "0\n0\n", 0.2511885, 3.9810718, false},
    // A real, cut to whole hertz: whole steps show the bounds.
    {"widener crossover frequency", "stereowiden.xover1HI\n", "0\n0\n", 28, 20000, true},
    {"widener low gain", "stereowiden.loGain\n", "", 0.398106, 2.511887, false},
    {"widener mid gain", "stereowiden.midGain\n", "", 0.398106, 2.511887, false},
    {"widener M gain", "stereowiden.mGain\n", "", 0.251187, 3.981072, false},
    {"widener side gain", "stereowiden.sGain\n", "", 1.0, 3.981072, false},
};

// The float nearest a bound on the accepted side of it (bounds are decimals
// compared in double), and the next float beyond.
float acceptedEnd(double bound, bool isLow)
{
    // Rounding to float can land on either side of the decimal. 0.1 becomes about 0.1000000015,
    // already above the bound, so it serves as the low end unchanged. Had it rounded below, the
    // setter would refuse it, and the next float up is taken instead.
    float f = static_cast<float>(bound);
    if (isLow && static_cast<double>(f) < bound) {
        f = std::nextafter(f, INFINITY);
    }
    if (!isLow && static_cast<double>(f) > bound) {
        f = std::nextafter(f, -INFINITY);
    }
    return f;
}

std::string written(double value, bool isInteger)
{
    char text[40];
    // Nine significant digits are enough to bring any float back exactly. With fewer, a bound and
    // its neighbour could be written alike, and the refused value would turn into an accepted one.
    std::snprintf(text, sizeof text, isInteger ? "%.0f" : "%.9g", value);
    return text;
}

TEST_F(ReadObserverTest, EveryReportedRangeIsTheOneItsSetterKeeps)
{
    for (const RangeCase& c : kRanges) {
        SCOPED_TRACE(c.name);
        const double low = c.isInteger ? c.low : acceptedEnd(c.low, true);
        const double high = c.isInteger ? c.high : acceptedEnd(c.high, false);
        // The cast selects the float version of nextafter; a step in double would be lost when the
        // value is read as a float. For a low bound of 0 the step gives the smallest negative
        // float. Whole-number rows step by one, so 28 is tried with 27.
        const double below = c.isInteger ? c.low - 1 : std::nextafter(static_cast<float>(low), -INFINITY);
        const double above = c.isInteger ? c.high + 1 : std::nextafter(static_cast<float>(high), INFINITY);
        const auto run = [&](double value) {
            return parsedPreset(std::string("version\n2\n") + c.textBefore + written(value, c.isInteger) + "\n" +
                                c.textAfter);
        };
        // An empty list means more than not refused: a value stored differently would be listed as
        // well.
        for (double accepted : {low, high}) {
            EXPECT_TRUE(run(accepted).dropped.empty()) << "refused " << written(accepted, c.isInteger);
        }
        for (double refused : {below, above}) {
            const Recorder r = run(refused);
            // Exactly one report shows that the rest of the block was taken without complaint. The
            // assertion also protects the element access below.
            ASSERT_EQ(r.dropped.size(), 1u) << "took " << written(refused, c.isInteger);
            EXPECT_FALSE(r.dropped[0].isInRange);
            // Compared exactly, so a row has to quote the same decimal as the reader, not a
            // rounded one.
            EXPECT_EQ(r.dropped[0].range.low, c.low);
            EXPECT_EQ(r.dropped[0].range.high, c.high);
        }
    }
}

// A value the design changes is reported as stored otherwise, not as dropped.
TEST_F(ReadObserverTest, AQNarrowedAtTheTopOfTheBandIsReportedWithTheQStored)
{
    // 0.4 is the lowest Q the range allows, so it is not refused, but at 20000 Hz a higher Q is
    // stored in its place.
    const Recorder r = parsedPreset("version\n2\nbellFilter1\n2.0\n20000\n0.4\n0\n");
    ASSERT_EQ(r.dropped.size(), 1u);
    EXPECT_TRUE(r.dropped[0].isInRange);
    // The text is read as a float, so the value given is 0.4f widened to double, which is not the
    // same number as the double 0.4.
    EXPECT_EQ(r.dropped[0].given, static_cast<double>(0.4f));
    // Elements count from 1 in the text and from 0 in the array, so bellFilter1 is element 0.
    EXPECT_EQ(r.dropped[0].stored, static_cast<double>(thisBTE.bellFilter[0].q));
    EXPECT_GT(r.dropped[0].stored, 0.4);
}

TEST_F(ReadObserverTest, TheLoadersTellOfTextBeyondWhatTheyRead)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool isProfile;
        bool isCut;
    };
    // The rows sit on the edge of each limit. Exactly 4000 bytes is not a cut and one more is,
    // unless only line ends lie beyond.
    const Case cases[] = {
        {"preset of 4000 bytes", fillerText(4000), false, false},
        {"preset of 4001 bytes", fillerText(4000) + "x", false, true},
        {"preset with only line ends beyond", fillerText(4000) + "\r\n\r\n", false, false},
        {"profile of 501 bytes", fillerText(500) + "x", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeTemporaryFile("observed.txt", c.bytes);
        // A new recorder for each row, so that an earlier row's cut cannot be mistaken for this
        // one's.
        Recorder r;
        StdoutCapture quiet;
        ASSERT_EQ(c.isProfile ? loadWidenerProfile(path.c_str(), &r) : loadPreset(path.c_str(), &r), 0);
        // Ends the capture before the check below, whose failure message would otherwise go into
        // it.
        quiet.take();
        const std::string cut = std::string("text cut at ") + (c.isProfile ? "500" : "4000");
        // Covers both kinds of row at once: the cut must be the last event where one is expected,
        // and must not be last elsewhere. The test for an empty list comes first because back()
        // needs an element.
        EXPECT_EQ(!r.events.empty() && r.events.back() == cut, c.isCut);
    }
}

}  // namespace
