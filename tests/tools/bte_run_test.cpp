// `bte run` on the simulated system: it shows the devices and the meter, ends
// cleanly on a signal, and refuses what it cannot do before it changes
// anything. (Against a real sound server it runs in scripts/pulse-test.sh.)

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/tools/running_tool.h"
#include "tests/tools/tool_support.h"

namespace {

// `bte run` in the background on the simulated system, its messages in
// temp("stderr.txt"); its process id.
pid_t startRun(const std::string& simSource)
{
    std::remove(temp("stderr.txt").c_str());  // an earlier run's messages would show a level at once
    const std::string command = "exec env BTE_PLATFORM=sim BTE_SIM_SOURCE=" + simSource + " " + BTE_TOOL_PATH +
                                " run >" + temp("stdout.txt") + " 2>" + temp("stderr.txt");
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The exit status once the process has ended; -1 when it ended otherwise,
// -2 when it did not end in time (it is then killed).
int waitForExit(pid_t pid)
{
    int status = 0;
    if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BteRun, ShowsTheDevicesAndTheLevelAndPutsThingsBackOnASignal)
{
    struct Case {
        const char* name;
        int signal;
    };
    const Case cases[] = {{"Ctrl-C", SIGINT}, {"SIGTERM", SIGTERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A sine of amplitude 0.25 at 1 kHz: the music preset plays it at
        // about -12 dBFS.
        const pid_t pid = startRun("sine:1000");
        ASSERT_GT(pid, 0);
        // The first meter lines may fall in the preset's fade-in or the
        // compressors' attack on a slow build; wait for the settled level.
        const bool showedLevel =
            waitFor([] { return readText(temp("stderr.txt")).find("-12.0 dBFS  R [") != std::string::npos; });
        kill(pid, c.signal);
        EXPECT_EQ(waitForExit(pid), 0);
        const std::string messages = readText(temp("stderr.txt"));
        EXPECT_TRUE(showedLevel) << messages;
        EXPECT_NE(messages.find("  0  Speakers  <- plays the processed sound\n"), std::string::npos) << messages;
        EXPECT_NE(messages.find("  1  Brisvane Tonal Engine  <- the system's sound comes in here"), std::string::npos)
            << messages;
        EXPECT_NE(messages.find("the default output was Speakers; it comes back at the end"), std::string::npos)
            << messages;
        EXPECT_NE(messages.find("-12.0 dBFS"), std::string::npos) << messages;
        EXPECT_NE(messages.find("the default output and the volumes go back"), std::string::npos) << messages;
    }
}

TEST(BteRun, RefusesWhatItCannotDoWithAMessage)
{
    struct Case {
        const char* name;
        std::string command;
        const char* message;
    };
    const Case cases[] = {
        {"a preset that is not there", "run --preset /nonexistent/preset.txt",
         "bte: run: cannot read the preset /nonexistent/preset.txt\n"},
        {"an output nobody has", "run --output Nowhere", "bte: run: no output device is called 'Nowhere'"},
        {"the virtual device as output", "run --output Brisvane",
         "bte: run: the virtual device cannot play its own sound; name a real device\n"},
        {"a word it does not take", "run music.txt", "bte: run: takes no file names; see bte run --help\n"},
        {"an option it does not know", "run --seconds 3", "bte: run: unknown option --seconds; see bte run --help\n"},
        {"a wait that is no number", "run --server-wait soon",
         "bte: run: --server-wait takes a whole number of seconds from 0 to 86400, not 'soon'\n"},
        {"a negative wait", "run --server-wait -5",
         "bte: run: --server-wait takes a whole number of seconds from 0 to 86400, not '-5'\n"},
        {"restore with an argument", "restore now", "bte: restore: takes no arguments; see bte restore --help\n"},
        // A platform that is not there has no devices: ConfigureDrivers finds
        // no virtual device.
        {"no sound system", "run", "bte: run: BTEDriverLib_ConfigureDrivers returned 1001: no output device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string platform = c.command == "run" ? "BTE_PLATFORM=none " : "BTE_PLATFORM=sim ";
        std::string errors;
        EXPECT_EQ(runTool(c.command, &errors, platform), 1);
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    }
}

// A source the simulated system cannot play from is refused at once, without
// a byte read, so `bte run` starts on silence and Ctrl-C ends it as ever.
TEST(BteRun, EndsOnCtrlCWhatEverTheSimulatedSourceIs)
{
    const std::string fifo = temp("source.fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& source : {std::string("/dev/zero"), fifo}) {
        SCOPED_TRACE(source);
        const pid_t pid = startRun(source);
        ASSERT_GT(pid, 0);
        const bool playing = waitFor([] { return readText(temp("stderr.txt")).find("silence  R [") != std::string::npos; });
        kill(pid, SIGINT);
        EXPECT_EQ(waitForExit(pid), 0);
        const std::string messages = readText(temp("stderr.txt"));
        EXPECT_TRUE(playing) << messages;
        EXPECT_NE(messages.find(source + ": not a regular file; playing silence"), std::string::npos) << messages;
        EXPECT_NE(messages.find("the default output and the volumes go back"), std::string::npos) << messages;
    }
    std::remove(fifo.c_str());
}

}  // namespace
