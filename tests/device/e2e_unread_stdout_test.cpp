// A host whose standard output is a pipe that nobody reads (a parent that
// captures its children's output and ignores it, a stopped pager). Its own
// log lines block it; the audio thread must go on playing all the same, and
// once the pipe is read again every audio-thread line that found room in the
// queue comes out, in order, with the count of those that did not.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BTEDriverLib.h"
#include "base/log.h"
#include "tests/device/stream_support.h"

namespace {

using namespace std::chrono_literals;

// Standard output on a pipe of the smallest size while it lives; read() then
// starts taking what is written, until the pipe closes.
class UnreadStdout {
public:
    UnreadStdout()
    {
        std::fflush(stdout);
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("no pipe");
        }
        readFd_ = fds[0];
        writeFd_ = fds[1];
#ifdef F_SETPIPE_SZ
        fcntl(writeFd_, F_SETPIPE_SZ, 4096);  // one page: full after a quarter of a state dump
#endif
        savedFd_ = dup(1);
        dup2(writeFd_, 1);
    }
    ~UnreadStdout()
    {
        if (savedFd_ >= 0) {
            startReading();
            finish();
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        close(readFd_);
    }
    UnreadStdout(const UnreadStdout&) = delete;
    UnreadStdout& operator=(const UnreadStdout&) = delete;

    void startReading()
    {
        if (reader_.joinable()) {
            return;
        }
        reader_ = std::thread([this] {
            char chunk[4096];
            for (;;) {
                const ssize_t n = ::read(readFd_, chunk, sizeof chunk);
                if (n <= 0) {
                    return;
                }
                text_.append(chunk, static_cast<size_t>(n));
            }
        });
    }

    // Everything written, once everyone who writes is done: standard output
    // goes back, the pipe closes and the reader takes the rest.
    std::string finish()
    {
        startReading();
        std::fflush(stdout);
        dup2(savedFd_, 1);
        close(savedFd_);
        savedFd_ = -1;
        close(writeFd_);
        reader_.join();
        return text_;
    }

private:
    int readFd_ = -1;
    int writeFd_ = -1;
    int savedFd_ = -1;
    std::thread reader_;
    std::string text_;
};

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

const std::regex kDroppedNotice(
    R"(<WARN>    \[bteDriverLib\] Log: (\d+) lines of the audio thread dropped, standard output did not take them)");

// Waits for a thread's work without hanging the test: a thread that waits on
// standard output never ends, and the test fails instead.
bool endsInTime(std::future<void>& done)
{
    return done.wait_for(30s) == std::future_status::ready;
}

TEST(UnreadStdout, TheAudioThreadNeverWaitsAndItsLinesComeOutInOrderWithTheDroppedCount)
{
    setenv("BTE_LOG_LEVEL", "", 1);
    readLogLevelFromEnvironment();
    constexpr int kLogged = 3000;
    std::atomic<bool> logged{false};
    std::string text;
    {
        UnreadStdout unread;
        // The host side first fills the pipe, so the writer blocks on its
        // first line and the queue fills behind it.
        std::thread host([] {
            for (int i = 0; i < 200; ++i) {
                logMessage(LogDebug, "host", "%0100d", i);
            }
        });
        startLogWriter();
        std::promise<void> audioDone;
        std::future<void> audioFinished = audioDone.get_future();
        std::promise<void> roomAgain;
        std::thread audio([&, room = roomAgain.get_future()] {
            markAudioThreadForLog();
            for (int i = 1; i < kLogged; ++i) {
                logMessage(LogInfo, "quenfold", "line %d", i);
            }
            audioDone.set_value();
            room.wait();
            logMessage(LogInfo, "quenfold", "line %d", kLogged);
            logged.store(true);
        });
        const bool audioEndedUnread = endsInTime(audioFinished);
        unread.startReading();
        flushAudioThreadLog();  // returns once the writer has taken everything queued
        roomAgain.set_value();
        audio.join();
        host.join();
        stopLogWriter();
        text = unread.finish();
        EXPECT_TRUE(audioEndedUnread) << "the audio thread waited on standard output";
    }
    ASSERT_TRUE(logged.load());

    // Every numbered line, or a notice that accounts exactly for the gap
    // before the next one.
    int expectedNext = 1;
    long dropped = 0;
    long notices = 0;
    long hostLines = 0;
    for (const std::string& line : linesOf(text)) {
        std::smatch match;
        if (std::regex_match(line, match, kDroppedNotice)) {
            const int count = std::stoi(match[1]);
            EXPECT_GT(count, 0);
            expectedNext += count;
            dropped += count;
            ++notices;
        } else if (line.rfind("<INFO>    [quenfold] line ", 0) == 0) {
            EXPECT_EQ(line, "<INFO>    [quenfold] line " + std::to_string(expectedNext));
            ++expectedNext;
        } else {
            EXPECT_EQ(line.rfind("<DEBUG>   [host] ", 0), 0u) << line;
            ++hostLines;
        }
    }
    // The last line found room (the pipe was being read by then), so the
    // count of every drop came out before it.
    EXPECT_EQ(expectedNext, kLogged + 1);
    EXPECT_EQ(hostLines, 200);
    // The queue held what it could while the pipe stood full: drops show the
    // stall was real; what came through shows the queue held on.
    EXPECT_GT(dropped, 0);
    EXPECT_GE(kLogged - dropped, kAudioLogQueueLines);
    EXPECT_GE(notices, 1);
}

// The scenario of a host that captures its output and never reads it: 100
// preset loads (each prints the state dump, hundreds of lines) and 100 engine
// switches from host threads, while the device keeps asking for buffers. The
// loading thread blocks in its first dump; the audio thread must not.
TEST(UnreadStdout, EveryBufferIsPlayedOnTimeWhileTheHostIsStuckInItsDump)
{
    setenv("BTE_LOG_LEVEL", "", 1);
    readLogLevelFromEnvironment();
    SimEngine engine;
    engine.system.change([](sim::Config& c) { c.source = looped(noisyTone(30 * kStreamBufferFrames, 16000, 5)); });
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 0), ResultOk);
    BTEDriverLib_BTESetBTEEnabled(1);
    const size_t dumpLines = linesOf(engineStateDump()).size();
    ASSERT_GT(dumpLines, 100u);

    constexpr int kLoads = 100;
    constexpr int kSwitches = 100;
    std::atomic<int> loadsDone{0};
    int buffersWhileStuck = 0;
    int loadsWhileStuck = -1;
    bool stalledWhileStuck = false;
    bool stalledWhileRead = false;
    std::string text;
    {
        UnreadStdout unread;
        std::promise<void> hostDone;
        std::future<void> hostFinished = hostDone.get_future();
        std::thread host([&] {
            for (int i = 0; i < kLoads; ++i) {
                BTEDriverLib_BTELoadPreset(kShippedPresets[static_cast<size_t>(i) % kShippedPresets.size()].c_str());
                loadsDone.store(i + 1);
            }
            hostDone.set_value();
        });
        // The switches from a host thread of their own, which logs nothing,
        // so that they go on while the loader is stuck: every crossfade
        // block then has a line for the audio thread to log.
        std::thread switcher([] {
            for (int i = 0; i < kSwitches; ++i) {
                BTEDriverLib_BTESetBTEEnabled(i % 2);
                std::this_thread::sleep_for(1ms);
            }
        });
        // Nothing may print here: standard output is what is stuck.
        for (; buffersWhileStuck < 100 && !stalledWhileStuck; ++buffersWhileStuck) {
            stalledWhileStuck = !engine.playBuffer();
        }
        loadsWhileStuck = loadsDone.load();

        unread.startReading();
        while (hostFinished.wait_for(0ms) != std::future_status::ready && !stalledWhileRead) {
            stalledWhileRead = !engine.playBuffer();
        }
        host.join();
        switcher.join();
        BTEDriverLib_BTESetBTEEnabled(1);  // the last load fades out and in
        stalledWhileRead = stalledWhileRead || !engine.playBuffers(3);
        BTEDriverLib_RestoreDrivers(engine.handle);
        text = unread.finish();
    }
    EXPECT_FALSE(stalledWhileStuck) << "a buffer was not re-queued after " << buffersWhileStuck << " buffers";
    EXPECT_FALSE(stalledWhileRead);
    // The instrument: the pipe really did stop the host.
    EXPECT_LT(loadsWhileStuck, kLoads);

    // Every line whole (a line of one thread never inside one of another's),
    // every dump complete, and the audio thread's lines in the order its
    // blocks make them: each fade's start, then (in the same block, maybe
    // after a crossfade's end) its end.
    const std::regex kLine(R"(<(DEBUG|INFO|WARN)> +(\[(quenfold|bteDriverLib)\] .*))");
    const std::regex kAudio(R"(<INFO>    \[quenfold\] (PROFILE FADE (IN|OUT) --  \d, (START|END)|CROSSFADE --  \d, END) \.\.\.)");
    size_t dumpLinesSeen = 0;
    int fadeOuts = 0;
    int crossfades = 0;
    std::string openFade;  // "IN" or "OUT" between a start and its end
    for (const std::string& line : linesOf(text)) {
        ASSERT_TRUE(std::regex_match(line, kLine)) << line;
        EXPECT_FALSE(std::regex_match(line, kDroppedNotice)) << "the queue holds more than this scenario logs";
        if (line.rfind("<DEBUG>   [quenfold] ", 0) == 0) {  // the state dump
            ++dumpLinesSeen;
            continue;
        }
        std::smatch match;
        if (!std::regex_match(line, match, kAudio)) {
            continue;
        }
        if (match[1].str().rfind("CROSSFADE", 0) == 0) {
            ++crossfades;
        } else if (match[3] == "START") {
            EXPECT_EQ(openFade, "") << line;
            openFade = match[2];
        } else {
            EXPECT_EQ(openFade, match[2].str()) << line;
            fadeOuts += openFade == "OUT" ? 1 : 0;
            openFade.clear();
        }
    }
    EXPECT_EQ(openFade, "");
    EXPECT_EQ(dumpLinesSeen, kLoads * dumpLines);
    // Loads that land close together share a fade, so at most one each. A
    // switch caught between its two stores costs a second crossfade (the
    // block never waits for the host), so switches give at most two each:
    // the test's, the start-up's and the last one's included.
    EXPECT_GE(fadeOuts, 1);
    EXPECT_LE(fadeOuts, kLoads);
    EXPECT_GE(crossfades, 1);
    EXPECT_LE(crossfades, 2 * (kSwitches + 2));
}

}  // namespace
