#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "engine/log.h"
#include "tests/support/capture_stdout.h"

namespace {

struct LogCase {
    const char* name;
    int level;
    const char* tag;
    const char* message;
    const char* expected;
};

TEST(LogMessage, WritesLevelWordTagMessageAndLineFeed)
{
    const LogCase cases[] = {
        {"debug", 3, "bteDriverLib", "Output driver failed to open!",
         "<DEBUG>   [bteDriverLib] Output driver failed to open!\n"},
        {"info", 4, "quenfold", "x", "<INFO>    [quenfold] x\n"},
        {"warn", 5, "t", "w", "<WARN>    [t] w\n"},
        {"error", 6, "t", "e", "<ERROR>   [t] e\n"},
        {"level 7", 7, "t", "u", "<UNKNOWN> [t] u\n"},
        {"level 0", 0, "t", "u", "<UNKNOWN> [t] u\n"},
        {"level -1", -1, "t", "u", "<UNKNOWN> [t] u\n"},
        {"null tag", 3, nullptr, "plain", "<DEBUG>   plain\n"},
        {"own line feed", 4, "q", "two\n", "<INFO>    [q] two\n\n"},
        {"empty message", 4, nullptr, "", "<INFO>    \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StdoutCapture capture;
        logMessage(c.level, c.tag, "%s", c.message);
        EXPECT_EQ(capture.take(), c.expected);
    }
}

TEST(LogMessage, ExpandsPrintfConversions)
{
    StdoutCapture capture;
    logMessage(LogInfo, "quenfold", "--  BTE Win use - version %d.%d.%d --", 2, 1, 2);
    EXPECT_EQ(capture.take(), "<INFO>    [quenfold] --  BTE Win use - version 2.1.2 --\n");
}

TEST(LogMessage, TagBracketStandsInColumnElevenAndMessageInTwentySix)
{
    StdoutCapture capture;
    logMessage(LogDebug, "bteDriverLib", "Output driver failed to open!");
    const std::string line = capture.take();
    EXPECT_EQ(line.find('['), 10u);
    EXPECT_EQ(line.find("Output"), 25u);
}

TEST(LogMessage, SurvivesAHostWithoutStandardOutput)
{
    std::fflush(stdout);
    const int saved = dup(1);
    close(1);  // as in a host process that has no console attached
    logMessage(LogDebug, "t", "into the void");
    std::fflush(stdout);
    clearerr(stdout);
    dup2(saved, 1);
    close(saved);
    SUCCEED();
}

}  // namespace
