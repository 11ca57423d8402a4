/*
 * Runs the tool's check command on preset and widener profile texts and compares its exit status
 * and output with what each text should give. The texts go to temporary files named on the command
 * line, and the findings are read back from stdout.txt after the run. A table drives the cases
 * that look for one finding each. The last two tests use the findings of a check as the warnings
 * expected from process and run on the same preset. Exit status 0 stands for no finding, 1 for
 * findings or a refused command line, and 2 for a file that cannot be read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/running_tool.h"
#include "tests/tools/tool_support.h"
#include "tools/wav.h"

namespace {

const std::string kPresets = BTE_PRESET_DIR;

// Binary mode keeps bytes such as \x01 and \xff as given. The stream is a temporary that closes at
// the end of its statement, so the text is on disk before the path is returned. A name used again
// replaces the earlier file.
std::string written(const std::string& name, const std::string& text)
{
    const std::string path = temp(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Splits at each newline and drops it. A final newline adds no empty line, but one between lines
// does: "a\n\nb\n" gives "a", "" and "b". Empty text gives an empty list, so a loop over it checks
// nothing.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

TEST(BteCheck, EveryShippedPresetAndProfileDoesWhatItSays)
{
    const std::string files = kPresets + "/bass.txt " + kPresets + "/movies.txt " + kPresets + "/music.txt " +
                              kPresets + "/night.txt " + kPresets + "/voice.txt --widener-profile " + kPresets +
                              "/widener.txt";
    std::string errors;
    EXPECT_EQ(runTool("check " + files, &errors), 0) << errors;
    EXPECT_EQ(readText(temp("stdout.txt")), "");  // no finding, and no log line among them
}

// One file each, the finding expected at its line. The texts are what a
// user might write; each row is a different way to be misunderstood.
struct Case {
    const char* name;
    std::string text;
    bool isProfile;
    const char* expected;  // ":LINE: ..." part of a finding line
};

const std::string kParameterForm = "version\n2\n";

const Case kCases[] = {
    {"a mistyped key", kParameterForm + "belFilter1\n1.5\n", false,
     ":3: \"belFilter1\" is not a key and is ignored; the nearest key is \"bellFilter1\""},
    {"a key in the wrong case", "# bass\nbellfilter2\n", false,
     ":2: \"bellfilter2\" is not a key and is ignored; the nearest key is \"bellFilter2\" (keys are case-sensitive)"},
    {"a key with its value on the same line", kParameterForm + "globalInputGain 0.5\n0.5\n", false,
     ":3: \"0.5\" after the key \"globalInputGain\" is not read; its value goes on the next line"},
    {"a key that must stand alone", "kidSafe 1\n", false,
     ":1: \"kidSafe 1\" is ignored: the key \"kidSafe\" must stand alone on its line"},
    {"a frequency out of range", kParameterForm + "bellFilter1\n3.98\n30000\n-1\n0\n", false,
     ":5: \"bellFilter1\" frequency (Hz) 30000 is outside 28 to 20000 and is dropped; 850 stays in force"},
    {"a Q out of range", kParameterForm + "bellFilter1\n3.98\n30000\n-1\n0\n", false,
     ":6: \"bellFilter1\" Q -1 is outside 0.4 to 8 and is dropped; 1.8 stays in force"},
    {"a gain out of range", kParameterForm + "shelfFilter2\n8\n0\n0\n", false,
     ":4: \"shelfFilter2\" gain 8 is outside 0.2511885 to 3.9810718 and is dropped; 1 stays in force"},
    {"a block cut short by the next key", kParameterForm + "compressor1\n20\n200\n1\n0.5\nbellFilter1\n1\n", false,
     ":8: the key line \"bellFilter1\" is taken as value 5 of \"compressor1\" (line 3), which needs 6 value lines"},
    {"a block cut short by the end", "ylimiter\n1\n", false,
     ":1: \"ylimiter\" is cut short: the text read ends 5 of its 6 value lines early"},
    {"an index out of range", kParameterForm + "bellFilter11\n1\n100\n1\n0\n", false,
     ":3: \"bellFilter11\" has no index from 1 to 10: its 4 value lines are read and not applied"},
    {"a number with a unit", kParameterForm + "globalInputGain\n1.5dB\n", false,
     ":4: value \"1.5dB\" of \"globalInputGain\" reads as 1.5; \"dB\" is not read"},
    {"an integer given a fraction", kParameterForm + "bellFilter3\n1\n1000.5\n1\n0\n", false,
     ":5: value \"1000.5\" of \"bellFilter3\" reads as 1000; \".5\" is not read"},
    {"a value that is no number", kParameterForm + "globalOutputGain\nloud\n", false,
     ":4: value \"loud\" of \"globalOutputGain\" is not a number and reads as 0"},
    {"a line longer than a preset keeps", kParameterForm + "globalInputGain\n0.50000000000000000000000000000000\n", false,
     ":4: the line is longer than 31 characters"},
    {"a file longer than is read", kParameterForm + std::string(4000, '#') + "\nkidSafe\n1\n", false,
     ":3: the file is longer than the 4000 bytes that are read"},
    {"a profile given as a preset", "loGain\n1.2\nFixed-point Stereo Widening Coefficients:\n", false,
     ":1: this reads like a widener profile (\"loGain\"), not a preset; load it as one"},
    {"a preset given as a profile", kParameterForm + "bellFilter1\n1\n100\n1\n0\n", true,
     ":1: this reads like a preset (\"version\"), not a widener profile; load it as one"},
    {"non-finite raw coefficients", "bellFilter1\nnan\n0\n0.5\n0.1\n0\n", false,
     ":1: \"bellFilter1\" stores coefficients that are not finite numbers"},
    {"an unstable raw low-cut", "lowCutFilter\n1\n0\n0\n-2.1\n1.2\n0\n", false,
     ":1: \"lowCutFilter\" stores coefficients with poles not inside the unit circle (a1 -2.1, a2 1.2)"},
    {"an unstable raw bell", "bellFilter4\n0.5\n0.5\n1.0\n0.1\n0\n", false,
     ":1: \"bellFilter4\" stores coefficients with poles not inside the unit circle (b0 1, b1 0.1)"},
    // Boost pole 0.866 + 0.250044 * 0.9 * 10 = 3.12.
    {"an unstable raw widener shelf", "shelfFilterLO\n1\n0.9\n0\n10\n0\n0\n0\n0\n1\n1\n", true,
     ":1: \"shelfFilterLO\" stores coefficients with poles not inside the unit circle (boost pole 3.116"},
    {"a raw compressor that never settles", "compressor2\n1.0\n0.999\n1\n1\n0\n", false,
     ":1: \"compressor2\" stores coefficients with poles not inside the unit circle (attack 1, release 0.999)"},
    {"text that holds no key", "Lorem ipsum dolor sit amet\n\x01\x02\x7f\xff\n", false,
     ": no line of it is a preset key, so it sets nothing"},
};

TEST(BteCheck, TellsWhereAFileDoesNotDoWhatItSays)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = written("case.txt", c.text);
        std::string errors;
        EXPECT_EQ(runTool(std::string("check ") + (c.isProfile ? "--widener-profile " : "") + path, &errors), 1)
            << errors;
        // The expected part may sit anywhere in the output, since other findings may stand around
        // it.
        const std::string findings = readText(temp("stdout.txt"));
        EXPECT_NE(findings.find(path + c.expected), std::string::npos) << findings;
        for (const std::string& line : linesOf(findings)) {
            // rfind from position 0 matches only at the start of the line, so a log line mixed in
            // with the findings fails here.
            EXPECT_EQ(line.rfind(path + ":", 0), 0u) << "not a finding: " << line;
        }
    }
}

TEST(BteCheck, ExitsTwoWhenAFileCannotBeReadAndStillChecksTheOthers)
{
    const std::string bad = written("bad.txt", "belFilter1\n");
    std::string errors;
    // The unreadable path comes first, so the finding for bad.txt shows that the check went on
    // after it. That finding alone would give 1; the unreadable file raises the status to 2.
    EXPECT_EQ(runTool("check " + temp("missing.txt") + " " + bad + " " + kPresets + "/music.txt", &errors), 2);
    EXPECT_NE(errors.find("cannot read " + temp("missing.txt")), std::string::npos) << errors;
    EXPECT_NE(readText(temp("stdout.txt")).find(bad + ":1: "), std::string::npos);
    // No file at all, or an unknown option, also ends with 1, so the status alone does not tell
    // these from findings.
    EXPECT_EQ(runTool("check", &errors), 1);
    EXPECT_EQ(runTool("check --bogus " + bad, &errors), 1);
}

// The warnings of a load are the check's findings, and the load is the one
// the library makes: a preset whose dropped values are left out sounds the same.
TEST(BteCheck, ProcessPrintsTheSameWarningsAndLoadsAsTheLibraryDoes)
{
    const std::string noisy = written("noisy.txt", kParameterForm + "bellFilter1\n3.98\n30000\n-1\n0\nbelFilter2\n2\n");
    // Writes out 850 and 1.8, the values that stay in force when 30000 and -1 are dropped.
    const std::string clean = written("clean.txt", kParameterForm + "bellFilter1\n3.98\n850\n1.8\n0\n");

    // 4410 interleaved stereo frames, a tenth of a second. The tone sits at the bell's 850 Hz,
    // where its gain acts in full, and the channels differ in level and sign. Even 3000 times 3.98
    // is 11940, within the 16-bit range.
    std::vector<int16_t> samples(2 * 4410);
    for (std::size_t n = 0; n < samples.size() / 2; ++n) {
        const double v = std::sin(2.0 * M_PI * 850.0 * static_cast<double>(n) / 44100.0);
        samples[2 * n] = static_cast<int16_t>(std::lround(3000.0 * v));
        samples[2 * n + 1] = static_cast<int16_t>(std::lround(-2000.0 * v));
    }
    WavWriter input;
    ASSERT_TRUE(input.open(temp("in.wav"), 2, 44100) && input.writeFrames(samples.data(), samples.size() / 2) &&
                input.close());

    ASSERT_EQ(runTool("check " + noisy), 1);
    const std::vector<std::string> findings = linesOf(readText(temp("stdout.txt")));
    // Without a fixed count, two empty lists would pass the comparison below.
    ASSERT_EQ(findings.size(), 3u);

    std::string errors;
    ASSERT_EQ(runTool("process --preset " + noisy + " " + temp("in.wav") + " " + temp("noisy.wav"), &errors), 0);
    std::vector<std::string> warnings;
    for (const std::string& line : linesOf(errors)) {
        if (line.rfind("bte: warning: ", 0) == 0) {
            // The prefix is 14 characters long; what follows must equal the finding, path and line
            // number included.
            warnings.push_back(line.substr(14));
        }
    }
    EXPECT_EQ(warnings, findings);

    ASSERT_EQ(runTool("process --preset " + clean + " " + temp("in.wav") + " " + temp("clean.wav"), &errors), 0);
    EXPECT_EQ(errors.find("warning"), std::string::npos) << errors;
    const std::string noisyOut = readText(temp("noisy.wav"));
    // Two empty results would compare equal, so one is checked first; then the whole files are
    // compared, header and samples.
    EXPECT_FALSE(noisyOut.empty());
    EXPECT_EQ(noisyOut, readText(temp("clean.wav")));
}

TEST(BteCheck, RunPrintsTheSameWarningsAndPlaysOn)
{
    const std::string noisy = written("noisy.txt", kParameterForm + "bellFilter1\n3.98\n30000\n-1\n0\nbelFilter2\n2\n");
    ASSERT_EQ(runTool("check " + noisy), 1);
    const std::vector<std::string> findings = linesOf(readText(temp("stdout.txt")));
    ASSERT_EQ(findings.size(), 3u);

    SimRun run(makePrivateFolder(), 1000, "--preset " + noisy);
    // The error output is read once, without waiting, so the warnings must be out by the time the
    // run is listening.
    ASSERT_TRUE(run.listening) << run.tool.errors();
    std::vector<std::string> warnings;
    for (const std::string& line : linesOf(run.tool.errors())) {
        if (line.rfind("bte: warning: ", 0) == 0) {
            warnings.push_back(line.substr(14));
        }
    }
    EXPECT_EQ(warnings, findings);
    // A status of 0 on SIGINT shows an orderly end in spite of the findings.
    EXPECT_EQ(run.tool.stop(SIGINT), 0);
}

}  // namespace
