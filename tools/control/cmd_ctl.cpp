/*
 * Sends one request to a running bte run and prints the answer. The command's words travel as a
 * JSON array on one line over a Unix stream socket, and one line of JSON comes back. The exit
 * status follows the answer's "ok" field; a failure before that point, such as no listener or no
 * answer in time, ends through sayFailure with status 1.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/control/session.h"
#include "tools/control/socket_server.h"

const char* const kCtlHelp =
    "usage: bte ctl REQUEST...\n"
    "\n"
    "Changes the sound of a running `bte run` while it plays, and reads it back.\n"
    "Prints the answer as JSON on standard output (indented on a terminal, one\n"
    "line otherwise); an error's message also goes to standard error.\n"
    "\n"
    "requests:\n"
    "  status                      engine, switches, preset, knobs, limiters, output, devices, levels, latency\n"
    "  engine on|off               the engine (crossfades within a block)\n"
    "  preset NAME|FILE            a preset by name (see presets) or a preset file (fades over two blocks)\n"
    "  presets                     the preset names on offer: $XDG_DATA_HOME/bte/presets, then the shipped ones\n"
    "  profile FILE                a widener profile file\n"
    "  flatten                     every setting back to its default, the user EQ flat\n"
    "  kid-safe on|off             quieter input, lower thresholds\n"
    "  widen on|off                the stereo widener\n"
    "  widen-gain DB               the widener's side gain, 0 to 12 dB\n"
    "  knob fc|q|g BAND POSITION   a user-EQ knob of band 0 or 1: fc 0-57 (band 0 takes 0-29, band 1 30-57),\n"
    "                              q 0-15, g 0-60 (24 is 0 dB, half a dB a step)\n"
    "  limiter y|w1|both|off       which limiters run\n"
    "  ylim on|off                 the smoothed limiter\n"
    "  ylim soft-clip on|off       its soft clip\n"
    "  ylim input-gain|threshold|ceiling DB, ylim release MS\n"
    "  w1 on|off                   the look-ahead limiter\n"
    "  w1 input-gain|threshold|ceiling DB, w1 release MS\n"
    "  output NAME                 play on that output device (a name from status)\n"
    "  spectrum                    the last block's spectrum, dB per 25 Hz bin, both channels\n"
    "  levels                      the last block's level of each channel, dBFS (null: silence)\n"
    "\n"
    "The socket is $XDG_RUNTIME_DIR/bte/control.sock. Exit status: 0 done,\n"
    "1 the request failed or no bte run is listening.\n";

namespace {

// Long enough for a stream to move to another device on a busy machine.
constexpr int kAnswerPatienceMs = 15000;

// Returns the exit status as well, so that a caller can report and leave in one statement.
int sayFailure(const std::string& message)
{
    std::fprintf(stderr, "bte ctl: %s\n", message.c_str());
    return 1;
}

}  // namespace

int runCtl(const Arguments& args)
{
    if (args.empty()) {
        return sayFailure("which request? see bte ctl --help");
    }
    std::string error;
    const std::string path = controlSocketPath(error);
    if (path.empty()) {
        return sayFailure(error);
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, because the terminating zero must fit: with a sun_path of 108
    // bytes the longest usable path has 107. The copy below relies on this when it takes size() +
    // 1 bytes.
    if (path.size() >= sizeof address.sun_path) {
        return sayFailure("the socket's path is too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return sayFailure("no bte run is listening on " + path);
    }

    // dump() without an indent escapes line breaks inside strings, so the newline added here is
    // the only one and marks the end of the request.
    const std::string request = nlohmann::json(args).dump() + "\n";
    bool sent = true;
    for (size_t done = 0; sent && done < request.size();) {
        // send may take only part of the data, hence the loop over the rest. MSG_NOSIGNAL makes a
        // closed peer show up as a failed call; otherwise SIGPIPE would end the process without a
        // message.
        const ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        sent = n > 0;
        done += sent ? static_cast<size_t>(n) : 0;
    }
    std::string line;
    // One deadline covers the whole answer, so an answer that arrives in small pieces does not
    // renew the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerPatienceMs);
    while (sent && line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable {fd, POLLIN, 0};
        // The remaining time is tested before poll because a negative timeout would make poll wait
        // without limit.
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[8192];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        line.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    const size_t end = line.find('\n');
    // A failed send, a timeout and a connection closed early all end up here, since none of them
    // leaves a complete line.
    if (end == std::string::npos) {
        return sayFailure("bte run gave no answer");
    }
    // With exceptions turned off, bad input gives a discarded value, which is no object and so
    // fails the next test.
    const nlohmann::json answer = nlohmann::json::parse(line.substr(0, end), nullptr, false);
    if (!answer.is_object()) {
        return sayFailure("bte run's answer is not JSON");
    }
    const std::string shown = isatty(1) != 0 ? answer.dump(2) : answer.dump();
    std::printf("%s\n", shown.c_str());
    // An answer without "ok" counts as failed.
    if (answer.value("ok", false)) {
        return 0;
    }
    const auto message = answer.find("error");
    return sayFailure(message != answer.end() && message->is_string() ? message->get<std::string>() : "failed");
}
