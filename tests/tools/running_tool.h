#pragma once

// A `bte run` (or any tool command) in the background, as a user starts it
// from a shell, with a runtime folder of its own so that tests running side
// by side never meet on one control socket.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

// Long enough for a loaded machine; only a stuck tool takes this long.
constexpr auto kToolPatience = std::chrono::seconds(15);

// Polls done() until it holds or kToolPatience has passed.
template <class Done>
bool waitFor(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + kToolPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A fresh private folder (0700) under the test temporary directory.
std::string makePrivateFolder();

class RunningTool {
public:
    // Starts `bte ARGUMENTS` with `env ENVIRONMENT` in front, its standard
    // output into temp("run_stdout.txt") and its errors into a file of the
    // test's own.
    RunningTool(const std::string& arguments, const std::string& environment);
    // Kills a tool still running (SIGKILL) and reaps it.
    ~RunningTool();
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    pid_t pid() const { return pid_; }
    std::string errors() const;  // what it wrote to standard error so far
    // Sends sig and waits: the exit status, -1 when it ended by a signal,
    // -2 when it did not end in time (it is killed then).
    int stop(int sig);

private:
    pid_t pid_ = -1;
    std::string errPath_;
};

// `bte run` on the simulated system playing a sine of that many hertz, its
// control socket in runtimeFolder. Waits until the socket is there and the
// sound plays; listening is false when that never came.
struct SimRun {
    SimRun(const std::string& runtimeFolder, int sineHz, const std::string& extraArguments = "");
    std::string runtime;
    RunningTool tool;
    bool listening = false;
};

// `bte ctl WORDS` against that runtime folder: the exit status; its answer
// (standard output) into answer, its messages into errors.
int ctl(const std::string& runtimeFolder, const std::string& words, std::string* answer = nullptr,
        std::string* errors = nullptr);
