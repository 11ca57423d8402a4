// How much of the library's log the tool shows: from info up unless asked,
// every line with --verbose, a level of the user's above both, and always
// the state dump for `bte dump`, whose output it is.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/tool_support.h"

namespace {

const std::string kPresets = BTE_PRESET_DIR;

int dumpLines(const std::string& output)
{
    std::istringstream lines(output);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += line.rfind("<DEBUG>   [quenfold] ", 0) == 0;
    }
    return count;
}

TEST(BteLogLevel, TheStateDumpShowsOnlyWhenAskedFor)
{
    std::vector<int16_t> silence(2 * 1764, 1);
    writeWav(temp("in.wav"), silence);
    const std::string process = "process --preset " + kPresets + "/music.txt " + temp("in.wav") + " " + temp("out.wav");
    struct Case {
        const char* name;
        std::string environment;
        std::string arguments;
        int dumpLines;
    };
    const Case cases[] = {
        {"by default", "", process, 0},
        {"--verbose first", "", "--verbose " + process, 263},
        {"--verbose among the options", "", "process --verbose" + process.substr(7), 263},
        {"the user's level", "BTE_LOG_LEVEL=debug ", process, 263},
        {"the user's quieter level beats --verbose", "BTE_LOG_LEVEL=off ", "--verbose " + process, 0},
        {"dump", "", "dump " + kPresets + "/music.txt", 263},
        {"dump under a level of off", "BTE_LOG_LEVEL=off ", "dump " + kPresets + "/music.txt", 263},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string errors;
        ASSERT_EQ(runTool(c.arguments, &errors, c.environment), 0) << errors;
        EXPECT_EQ(dumpLines(readText(temp("stdout.txt"))), c.dumpLines);
    }
}

// The list alone on standard output, whatever the library says meanwhile
// (with every line let through).
TEST(BteLogLevel, DevicesKeepsStandardOutputForTheList)
{
    std::string errors;
    ASSERT_EQ(runTool("devices", &errors, "BTE_LOG_LEVEL=debug "), 0) << errors;
    EXPECT_EQ(readText(temp("stdout.txt")), "0\tSpeakers\n1\tBrisvane Tonal Engine\n");
}

}  // namespace
