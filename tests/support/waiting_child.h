#pragma once

// A process that runs and does nothing until the test is done with it: an
// owner that is alive, for the tests that tell a running engine's leftovers
// from a dead one's. Killed and reaped at the end, whatever the test did.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

class WaitingChild {
public:
    WaitingChild() : pid_(::fork())
    {
        if (pid_ == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~WaitingChild()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};
