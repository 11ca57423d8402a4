#pragma once

// The control socket of `bte run`: a Unix stream socket in the user's runtime
// folder, one request per line, one JSON answer per line. A request is a JSON
// array of strings (the words of a `bte ctl` command), or, for a quick
// `socat`, the words themselves separated by spaces.
//
// Only the user who runs `bte run` gets in: the folder that holds the socket
// is theirs alone (0700), the socket is 0600, and every client's credentials
// are checked once more on accept.

#include <string>
#include <thread>

class Controller;

// The socket's path, <runtime folder>/bte/control.sock, where the runtime
// folder is $XDG_RUNTIME_DIR or /run/user/<uid>. Empty, with the reason in
// error, when there is no runtime folder. Creates nothing.
std::string controlSocketPath(std::string& error);

class ControlSocket {
public:
    explicit ControlSocket(Controller& controller) : controller_(controller) {}
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Makes the folder, binds the socket and starts serving on a thread of
    // its own; false with the reason in error, and then nothing is left behind.
    bool start(std::string& error);
    // Stops serving, closes every client and removes the socket. Idempotent.
    void stop();

    const std::string& path() const { return path_; }

private:
    void serve();

    Controller& controller_;
    std::string path_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};  // stop() writes a byte; the serving thread wakes
    unsigned long long socketInode_ = 0;  // so that stop() removes only our own socket
    std::thread thread_;
};
