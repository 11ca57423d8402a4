/*
 * Checks the log's line format, its level filter and the separate path for lines of the audio
 * thread. A line logged on an ordinary thread goes straight to standard output, while one from a
 * marked thread waits in a queue until a flush or the writer thread takes it. The tests capture
 * standard output and compare it byte for byte. The chosen level is state of the whole process, so
 * tests that depend on it set the variable and read it again first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "tests/support/capture_stdout.h"

namespace {

// Null removes the variable. On Windows an empty value does that, so there unset and empty are the
// same case.
void setLogLevelVariable(const char* value)
{
#if defined(_WIN32)
    _putenv_s("BTE_LOG_LEVEL", value != nullptr ? value : "");
#else
    if (value != nullptr) {
        setenv("BTE_LOG_LEVEL", value, 1);
    } else {
        unsetenv("BTE_LOG_LEVEL");
    }
#endif
}

// Every line from now on, whatever the environment of the test run.
struct EveryLine {
    EveryLine()
    {
        // The variable has to go before the level is read, since the level is kept from then on.
        // Nothing is put back when the object ends.
        setLogLevelVariable(nullptr);
        readLogLevelFromEnvironment();
    }
};

// Runs body on a thread that has marked itself as the audio thread.
template <class Body>
void onAudioThread(Body body)
{
    std::thread audio([&] {
        markAudioThreadForLog();
        body();
    });
    // The join lets body capture locals by reference, and it means that the lines are already
    // queued when the caller flushes.
    audio.join();
}

struct LogCase {
    const char* name;
    int level;
    const char* tag;
    const char* message;
    const char* expected;
};

TEST(LogMessage, WritesLevelWordTagMessageAndLineFeed)
{
    EveryLine everyLine;
    // The level word is padded to ten columns: "<INFO>" takes four spaces and "<UNKNOWN>" one. A
    // null tag drops the brackets too, and a message with its own line feed still gets another.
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
        {
            StdoutCapture capture;
            logMessage(c.level, c.tag, "%s", c.message);
            EXPECT_EQ(capture.take(), c.expected) << "host thread";
        }
        // The audio thread's lines are the same bytes, written later by
        // whoever takes them from its queue.
        StdoutCapture capture;
        onAudioThread([&] { logMessage(c.level, c.tag, "%s", c.message); });
        // Pushes out what stdio may still hold, so that a line wrongly written by the audio thread
        // would show in the capture.
        std::fflush(stdout);
        EXPECT_EQ(capture.take(), "") << "the audio thread wrote itself";
        // Opened while the outer capture still lives. Locals are destroyed in reverse order, so
        // this one gives standard output back first.
        StdoutCapture flushed;
        flushAudioThreadLog();
        EXPECT_EQ(flushed.take(), c.expected) << "audio thread";
    }
}

TEST(AudioThreadLog, KeepsItsLinesInOrderAndCountsWhatFoundNoRoom)
{
    EveryLine everyLine;
    // Must exceed kAudioLogQueueLines, or nothing is dropped and the expected notice never comes.
    // Being constexpr, it can be read in the lambdas without a capture.
    constexpr int kLogged = 1000;
    StdoutCapture capture;
    // No writer runs, so nothing takes lines until the flush: the queue
    // fills after its first kAudioLogQueueLines lines and drops the rest.
    onAudioThread([] {
        for (int i = 1; i <= kLogged; ++i) {
            logMessage(LogInfo, "quenfold", "line %d", i);
        }
    });
    flushAudioThreadLog();
    // With room again: first the count, then the line.
    onAudioThread([] { logMessage(LogInfo, "quenfold", "line %d", kLogged + 1); });
    flushAudioThreadLog();
    // And no second notice once nothing more was lost.
    onAudioThread([] { logMessage(LogInfo, "quenfold", "line %d", kLogged + 2); });
    flushAudioThreadLog();

    std::string expected;
    for (int i = 1; i <= kAudioLogQueueLines; ++i) {
        expected += "<INFO>    [quenfold] line " + std::to_string(i) + "\n";
    }
    expected += "<WARN>    [bteDriverLib] Log: " + std::to_string(kLogged - kAudioLogQueueLines) +
                " lines of the audio thread dropped, standard output did not take them\n";
    expected += "<INFO>    [quenfold] line " + std::to_string(kLogged + 1) + "\n";
    expected += "<INFO>    [quenfold] line " + std::to_string(kLogged + 2) + "\n";
    EXPECT_EQ(capture.take(), expected);
}

TEST(AudioThreadLog, CutsALineTooLongForItsSlotAndKeepsTheLineFeed)
{
    EveryLine everyLine;
    // Long enough only while a slot holds fewer characters than the prefix and these 300 together.
    const std::string word(300, 'x');
    StdoutCapture capture;
    onAudioThread([&] { logMessage(LogInfo, "quenfold", "%s", word.c_str()); });
    flushAudioThreadLog();
    const std::string prefix = "<INFO>    [quenfold] ";
    // The slot size counts the line feed but no terminator. The prefix has 21 characters, so a
    // slot of 100 would keep 100 - 1 - 21 = 78 of the x.
    EXPECT_EQ(capture.take(),
              prefix + std::string(static_cast<size_t>(kAudioLogLineChars) - 1 - prefix.size(), 'x') + "\n");
}

TEST(AudioThreadLog, TheWriterThreadWritesEveryLineByTheTimeItStops)
{
    EveryLine everyLine;
    constexpr int kLogged = 100;  // fewer than the queue holds: none may be dropped
    StdoutCapture capture;
    startLogWriter();
    onAudioThread([] {
        for (int i = 1; i <= kLogged; ++i) {
            logMessage(LogInfo, "quenfold", "line %d", i);
        }
    });
    logMessage(LogInfo, "host", "between");
    // Stopping has to drain the queue before it returns, because the capture is taken right after
    // and nothing flushes by hand.
    stopLogWriter();
    const std::string text = capture.take();

    // The host's line is written directly while the writer works, so its place among the others is
    // not fixed. It is counted apart, and the audio lines are compared in their own order.
    std::string audioLines;
    size_t hostLines = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        // Has to end the test and not merely record a failure: with npos, end + 1 wraps to 0 and
        // the loop would start over for ever.
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end + 1 - at);
        if (line == "<INFO>    [host] between\n") {
            ++hostLines;
        } else {
            audioLines += line;
        }
        at = end + 1;
    }
    std::string expected;
    for (int i = 1; i <= kLogged; ++i) {
        expected += "<INFO>    [quenfold] line " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(audioLines, expected);
    EXPECT_EQ(hostLines, 1u);
}

TEST(LogLevel, TheVariableChoosesTheLowestLevelWritten)
{
    // Runs parallel to letters below; index k picks the level and the letter that stands for it.
    const int levels[] = {LogDebug, LogInfo, LogWarn, LogError, 7};
    struct Case {
        const char* value;  // null: unset
        const char* written;  // one letter a written level: D I W E, U for level 7
    };
    // Names match in any case but must be exact: "INFO" works, while "info " with its space,
    // "warn" and "verbose" fall back to writing everything. "off" silences even level 7.
    const Case cases[] = {
        {nullptr, "DIWEU"}, {"", "DIWEU"},      {"debug", "DIWEU"}, {"info", "IWEU"},     {"warning", "WEU"},
        {"error", "EU"},    {"off", ""},        {"INFO", "IWEU"},   {"Error", "EU"},      {"verbose", "DIWEU"},
        {"warn", "DIWEU"},  {"info ", "DIWEU"},
    };
    const char letters[] = {'D', 'I', 'W', 'E', 'U'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? std::string("\"") + c.value + "\"" : std::string("unset"));
        setLogLevelVariable(c.value);
        readLogLevelFromEnvironment();
        std::string written;
        // A fresh capture for each level, so that a letter is added only if that very level wrote
        // something.
        for (size_t k = 0; k < std::size(levels); ++k) {
            StdoutCapture capture;
            logMessage(levels[k], "t", "m");
            if (!capture.take().empty()) {
                written += letters[k];
            }
        }
        EXPECT_EQ(written, c.written);

        // The audio thread's lines pass the same filter.
        std::string audioWritten;
        for (size_t k = 0; k < std::size(levels); ++k) {
            StdoutCapture capture;
            onAudioThread([&] { logMessage(levels[k], "t", "m"); });
            flushAudioThreadLog();
            if (!capture.take().empty()) {
                audioWritten += letters[k];
            }
        }
        EXPECT_EQ(audioWritten, c.written) << "audio thread";
    }
    // Later tests in this process would otherwise inherit the last case's level.
    setLogLevelVariable(nullptr);
    readLogLevelFromEnvironment();
}

#if !defined(_WIN32)
// In a process of its own (the death-test machinery starts the test binary
// afresh), so that the line below is the process's first.
TEST(LogLevelDeathTest, IsReadAtTheFirstLineAndNotAgain)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process, where a failed expectation would not reach this test,
    // so the comparison is reported as the exit code: 0 when both warnings and nothing else came
    // out.
    EXPECT_EXIT(
        {
            setLogLevelVariable("warning");
            StdoutCapture capture;
            logMessage(LogInfo, "t", "not written");
            logMessage(LogWarn, "t", "written");
            setLogLevelVariable("off");  // too late: the level was read
            logMessage(LogWarn, "t", "still written");
            const bool ok = capture.take() == "<WARN>    [t] written\n<WARN>    [t] still written\n";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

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
    // Positions count from 0, so 10 is column eleven. The tag with brackets and space takes 15
    // more, which puts the message at 25.
    EXPECT_EQ(line.find('['), 10u);
    EXPECT_EQ(line.find("Output"), 25u);
}

TEST(LogMessage, SurvivesAHostWithoutStandardOutput)
{
    // Writes out what earlier tests left buffered while descriptor 1 still leads somewhere.
    std::fflush(stdout);
    const int saved = dup(1);
    close(1);  // as in a host process that has no console attached
    logMessage(LogDebug, "t", "into the void");
    // Sends a line down the queued path as well, so that the writer thread also meets the closed
    // descriptor.
    startLogWriter();
    onAudioThread([] { logMessage(LogInfo, "quenfold", "from the audio thread, into the void"); });
    stopLogWriter();
    // Whatever is still buffered is tried against the closed descriptor here, and the error flag
    // this may set is cleared before standard output is restored.
    std::fflush(stdout);
    clearerr(stdout);
    dup2(saved, 1);
    close(saved);
    SUCCEED();
}

}  // namespace
