#pragma once

// Live control of `bte run`: the control socket that `bte ctl` speaks to and,
// when asked for, the control page. The run command makes one session once
// the engine plays and stops it before it puts the system back.

#include <memory>
#include <string>

#include "tools/commands.h"

struct EngineHandle;

struct ControlOptions {
    bool page = false;  // --ui
    int pagePort = 0;   // --ui PORT; 0: a free port
};

// Takes `--ui [PORT]` out of args, leaving the rest for the caller; false
// with the reason in error for a port that is not one.
bool takeControlOptions(Arguments& args, ControlOptions& options, std::string& error);

class ControlSession {
public:
    // handle is Running; loadedPreset is the preset the run loaded.
    ControlSession(EngineHandle& handle, const ControlOptions& options, const std::string& loadedPreset);
    ~ControlSession();
    ControlSession(const ControlSession&) = delete;
    ControlSession& operator=(const ControlSession&) = delete;

    // Starts what was asked for and says on standard error where it listens.
    // A control socket that cannot be made is a warning (the sound plays on
    // without it); a page that was asked for and cannot be served is a failure.
    bool start();
    // While the host routes the handle again (the sound server went away),
    // requests are answered with a wait and touch nothing; suspend returns
    // once no request is running. resume hands the handle back, with the
    // preset the host has loaded anew. Host thread.
    void suspend();
    void resume(const std::string& loadedPreset);
    // Ends every client and removes the socket. The handle is the caller's
    // alone again afterwards. Idempotent.
    void stop();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// `bte ctl`: one request to the running `bte run`, its answer on stdout.
int runCtl(const Arguments& args);
extern const char* const kCtlHelp;
