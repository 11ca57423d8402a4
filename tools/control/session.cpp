/*
 * Ties the live control of a run together and switches it on and off as one unit. One controller
 * wraps the engine handle, and the socket and the page are both built on that same controller. The
 * options are taken from the arguments first; then the session is built, started, perhaps
 * suspended and resumed, and stopped, at the latest by its destructor.
 */
#include "tools/control/session.h"

#include <cstdio>

#include "tools/control/controller.h"
#include "tools/control/page_server.h"
#include "tools/control/socket_server.h"
#include "tools/preset_folders.h"

struct ControlSession::Parts {
    Parts(EngineHandle& handle, const ControlOptions& options, const std::string& loadedPreset)
        : options(options),
          controller(handle, presetFolders(), loadedPreset),
          socket(controller),
          page(controller)
    {
    }

    // The order of these members matters: the socket and the page are constructed with the
    // controller, so it comes before them, and destruction in reverse order ends both while it
    // still exists.
    ControlOptions options;
    Controller controller;
    ControlSocket socket;
    ControlPage page;
};

bool takeControlOptions(Arguments& args, ControlOptions& options, std::string& error)
{
    Arguments rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--ui") {
            rest.push_back(args[i]);
            continue;
        }
        options.page = true;
        // The port is optional: a following word made of digits is one.
        if (i + 1 < args.size() && !args[i + 1].empty() &&
            args[i + 1].find_first_not_of("0123456789") == std::string::npos) {
            const std::string& port = args[++i];
            // The length is tested first so that std::stoi never meets a number too large for int:
            // 123456 stops at its six digits, 70000 goes on to the range test and fails there.
            if (port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
                error = "--ui takes a port from 1 to 65535";
                return false;
            }
            options.pagePort = std::stoi(port);
        }
    }
    // Replaced only on success, so after a bad port the caller still has its arguments as they
    // were.
    args = rest;
    return true;
}

ControlSession::ControlSession(EngineHandle& handle, const ControlOptions& options, const std::string& loadedPreset)
    : parts_(std::make_unique<Parts>(handle, options, loadedPreset))
{
}

ControlSession::~ControlSession()
{
    stop();
}

bool ControlSession::start()
{
    std::string error;
    if (parts_->socket.start(error)) {
        std::fprintf(stderr, "bte run: live control on %s (bte ctl status)\n", parts_->socket.path().c_str());
    } else {
        std::fprintf(stderr, "bte run: no live control: %s\n", error.c_str());
    }
    if (!parts_->options.page) {
        return true;
    }
    if (!parts_->page.start(parts_->options.pagePort, error)) {
        std::fprintf(stderr, "bte run: no control page: %s\n", error.c_str());
        return false;
    }
    // The address holds the token: it goes to the terminal only, never into
    // a log line of the library.
    std::fprintf(stderr, "bte run: control page at %s\n", parts_->page.url().c_str());
    return true;
}

void ControlSession::suspend()
{
    parts_->controller.suspend();
}

void ControlSession::resume(const std::string& loadedPreset)
{
    parts_->controller.resume(loadedPreset);
}

void ControlSession::stop()
{
    parts_->page.stop();
    parts_->socket.stop();
}
