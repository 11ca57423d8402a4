#pragma once

// The control page of `bte run --ui`: one page served on the loopback
// addresses only (127.0.0.1 and, where the machine has it, ::1), with the
// live spectrum as server-sent events and the controls as JSON posts.
//
// Any web page the user opens can make the browser send requests to
// loopback, so each request must show it comes from our page:
// - the URL carries a random token of 256 bits; the page trades it for a
//   cookie at once; a request with neither gets 403;
// - the Host header must name the loopback address or localhost with our
//   port, so a foreign name resolved to 127.0.0.1 (DNS rebinding) gets 403;
// - state changes only by POST, with an Origin of our own and a JSON body
//   (which a foreign page cannot send without a preflight we never grant);
// - bodies are small, and presets go by name from the offered list only.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class Controller;
namespace httplib {
class Server;
}

class ControlPage {
public:
    explicit ControlPage(Controller& controller);
    ~ControlPage();
    ControlPage(const ControlPage&) = delete;
    ControlPage& operator=(const ControlPage&) = delete;

    // Binds port (0: a free one) on the loopback addresses and serves on
    // threads of its own; false with the reason in error.
    bool start(int port, std::string& error);
    // Ends every request and stream and closes the ports. Idempotent.
    void stop();

    // The address to open, token included.
    std::string url() const;

private:
    void route(httplib::Server& server);

    Controller& controller_;
    std::string token_;
    int port_ = 0;
    std::vector<std::unique_ptr<httplib::Server>> servers_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> streams_{0};
};
