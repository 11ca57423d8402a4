// Live control speaks over a Unix socket and a loopback web server; a Windows
// build runs without it and says so when asked for it.

#include <cstdio>

#include "tools/control/session.h"

const char* const kCtlHelp =
    "usage: bte ctl REQUEST...\n"
    "\n"
    "Changes the sound of a running `bte run` while it plays. This build has no\n"
    "live control (it needs Linux).\n";

struct ControlSession::Parts {};

bool takeControlOptions(Arguments& args, ControlOptions& options, std::string& error)
{
    for (const std::string& a : args) {
        if (a == "--ui") {
            error = "--ui: this build has no control page (it needs Linux)";
            return false;
        }
    }
    options = ControlOptions{};
    return true;
}

ControlSession::ControlSession(EngineHandle&, const ControlOptions&, const std::string&) {}
ControlSession::~ControlSession() = default;

bool ControlSession::start()
{
    return true;
}

void ControlSession::suspend() {}
void ControlSession::resume(const std::string&) {}
void ControlSession::stop() {}

int runCtl(const Arguments&)
{
    std::fprintf(stderr, "bte ctl: this build has no live control (it needs Linux)\n");
    return 1;
}
