/*
 * Starts the tool as a child process and lets a test follow it through files and signals.
 * RunningTool sends the tool's standard error to a file that errors() rereads, and stop() or the
 * destructor ends and reaps the child. SimRun builds on it and polls until the run is ready, while
 * ctl() runs a second command to its end against the same runtime folder.
 */
#include "tests/tools/running_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/tools/tool_support.h"

std::string makePrivateFolder()
{
    // mkdtemp makes it 0700. Short, since a Unix socket's path is at most 107 bytes.
    std::string pattern = "/tmp/bte_ctl_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const char* made = mkdtemp(name.data());
    return made != nullptr ? std::string(made) : std::string();
}

RunningTool::RunningTool(const std::string& arguments, const std::string& environment)
    : errPath_(temp("run_stderr.txt"))
{
    // Text left by an earlier run in the same test could otherwise be taken for this one's.
    std::remove(errPath_.c_str());
    // exec replaces the shell, and env then becomes the tool, so pid_ is the tool's own and
    // signals reach it directly.
    const std::string command = "exec env " + environment + " " + BTE_TOOL_PATH + " " + arguments + " >" +
                                temp("run_stdout.txt") + " 2>" + errPath_;
    pid_ = fork();
    if (pid_ == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
}

RunningTool::~RunningTool()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string RunningTool::errors() const
{
    return readText(errPath_);
}

int RunningTool::stop(int sig)
{
    if (pid_ <= 0) {
        return -2;
    }
    kill(pid_, sig);
    int status = 0;
    const bool ended = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // The child is reaped and its number may be reused, so neither the destructor nor a second
    // stop() may signal it.
    pid_ = -1;
    if (!ended) {
        return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SimRun::SimRun(const std::string& runtimeFolder, int sineHz, const std::string& extraArguments)
    : runtime(runtimeFolder),
      tool("run " + extraArguments,
           "BTE_PLATFORM=sim BTE_SIM_SOURCE=sine:" + std::to_string(sineHz) + " XDG_RUNTIME_DIR=" + runtimeFolder)
{
    const std::string socketPath = runtime + "/bte/control.sock";
    listening = waitFor([&] {
        struct stat info {};
        // Listening, and the meter has shown the sound.
        const std::string errors = tool.errors();
        // The socket file alone would not show that sound is playing.
        return errors.find("live control") != std::string::npos && errors.find("dBFS") != std::string::npos &&
               stat(socketPath.c_str(), &info) == 0;
    });
}

int ctl(const std::string& runtimeFolder, const std::string& words, std::string* answer, std::string* errors)
{
    const int status = runTool("ctl " + words, errors, "XDG_RUNTIME_DIR=" + runtimeFolder + " ");
    if (answer != nullptr) {
        *answer = readText(temp("stdout.txt"));
    }
    return status;
}
