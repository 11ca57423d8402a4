/*
 * Serves line-based requests on a Unix socket from one thread. start() checks the folders, clears
 * a stale socket, binds and launches serve(), which polls a wake pipe, the listening socket and
 * the clients together. Bytes gather in a client's input until a line is complete, the controller
 * answers it, and the answer waits in the client's output until the peer takes it. stop() wakes
 * the thread through the pipe, joins it, and only then closes the descriptors that the thread was
 * using, so no lock is needed around them.
 */
#include "tools/control/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <vector>

#include "tools/control/controller.h"

namespace {

// A request is a short line; anything longer is not one of ours.
constexpr size_t kMaxRequestBytes = 64 * 1024;
// A client beyond this number is accepted and closed at once, without an answer.
constexpr size_t kMaxClients = 16;
// Answers a client has asked for and not read; past this it is not reading
// at all, and it goes.
constexpr size_t kMaxUnreadBytes = 4 * 1024 * 1024;

// Reads errno when called, so it has to come straight after the failed call, before a close or
// another system call can overwrite it.
std::string describeErrno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// A folder that is the user's alone: a real folder (not a link), owned by
// the user, with no access for group or others.
bool isPrivateFolder(const std::string& path, std::string& error)
{
    // lstat looks at the path itself: a link to a folder shows up as a link and fails the folder
    // test below, where stat would have followed it.
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        error = describeErrno(path);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = path + " is not a folder";
        return false;
    }
    if (info.st_uid != getuid()) {
        error = path + " belongs to another user";
        return false;
    }
    // 077 selects the bits of group and others: mode 0750 leaves 050 and is refused, 0700 leaves 0
    // and passes.
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(info.st_mode & 0777));
        error = path + " is open to other users (mode " + mode + ")";
        return false;
    }
    return true;
}

// There is no quoting here: a word with a space in it can only be sent in the JSON array form. A
// blank line gives an empty list.
std::vector<std::string> splitWords(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

// One line in, one JSON answer out. Whatever goes wrong in a request stays
// in its answer: the sound plays on.
std::string answerLine(Controller& controller, const std::string& line)
{
    // Stays null as long as the request is well formed; a failure stored here keeps execute() from
    // being called.
    nlohmann::json answer;
    try {
        std::vector<std::string> words;
        const size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos && (line[first] == '[' || line[first] == '{')) {
            // With exceptions turned off, broken JSON gives a discarded value, which is not an
            // array and so ends in the same failure as an object or a mixed array.
            const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
            bool wellFormed = request.is_array();
            for (const auto& word : request) {
                wellFormed = wellFormed && word.is_string();
            }
            if (wellFormed) {
                words = request.get<std::vector<std::string>>();
            } else {
                answer = failure("a request is a JSON array of strings, or words separated by spaces");
            }
        } else {
            words = splitWords(line);
        }
        if (answer.is_null()) {
            answer = controller.execute(words, Caller::script);
        }
    } catch (const std::exception& e) {
        answer = failure(std::string("the request failed: ") + e.what());
    }
    // Invalid UTF-8 (a device or file name) comes back replaced, not as a throw.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// in holds what came after the last complete line, out the answers not yet sent.
struct Client {
    int fd;
    std::string in;
    std::string out;
    bool closing;  // the peer is done, or sent too much: flush, then close
};

}  // namespace

std::string controlSocketPath(std::string& error)
{
    std::string runtime;
    // A relative or empty value is ignored in favour of /run/user/<uid>. Only that fallback is
    // checked for existence here; a folder from the variable is examined by start().
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && dir[0] == '/') {
        runtime = dir;
    } else {
        runtime = "/run/user/" + std::to_string(getuid());
        struct stat info {};
        if (stat(runtime.c_str(), &info) != 0) {
            error = "no runtime folder (XDG_RUNTIME_DIR is not set and " + runtime + " does not exist)";
            return "";
        }
    }
    return runtime + "/bte/control.sock";
}

ControlSocket::~ControlSocket()
{
    stop();
}

bool ControlSocket::start(std::string& error)
{
    path_ = controlSocketPath(error);
    if (path_.empty()) {
        return false;
    }
    // For /run/user/1000/bte/control.sock this gives the folder /run/user/1000/bte and the runtime
    // folder /run/user/1000. Only the former is ever created.
    const std::string folder = path_.substr(0, path_.rfind('/'));
    const std::string runtime = folder.substr(0, folder.rfind('/'));
    if (!isPrivateFolder(runtime, error)) {
        error = "the runtime folder is not private: " + error;
        return false;
    }
    // A folder that is already there is accepted at this point, and the check that follows decides
    // whether its owner and mode will do.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = describeErrno("cannot make " + folder);
        return false;
    }
    if (!isPrivateFolder(folder, error)) {
        return false;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, because the copy below includes the terminating zero.
    if (path_.size() >= sizeof address.sun_path) {
        error = "the socket's path is too long for a Unix socket: " + path_;
        return false;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);

    // A socket left by a run that died is removed; one that answers belongs
    // to a run that is still going, and there is one engine per machine.
    struct stat existing {};
    if (lstat(path_.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            error = path_ + " exists and is not a socket";
            return false;
        }
        // The probe only finds out whether someone listens; it sends no request and is closed
        // whatever the outcome.
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answered = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) {
            close(probe);
        }
        if (answered) {
            error = "another bte run is listening on " + path_;
            return false;
        }
        unlink(path_.c_str());
    }

    // Non-blocking, so that a client that vanishes between poll and accept4 cannot hold up the
    // serving thread.
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
        error = describeErrno("socket");
        return false;
    }
    // The folder is 0700, so nobody else reaches the socket in the moment
    // between bind and chmod.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path_.c_str(), 0600) != 0 || listen(listenFd_, 8) != 0 || pipe2(wakeFds_, O_CLOEXEC) != 0) {
        // The message is made before stop(), whose own system calls could change errno.
        error = describeErrno("cannot listen on " + path_);
        stop();
        return false;
    }
    struct stat mine {};
    if (lstat(path_.c_str(), &mine) == 0) {
        socketInode_ = mine.st_ino;
    }
    // The thread starts last, since serve() reads the descriptors set up above without a lock.
    thread_ = std::thread([this] { serve(); });
    return true;
}

void ControlSocket::stop()
{
    // There is no thread to join after a failed start or an earlier stop, so both come through
    // here unharmed.
    if (thread_.joinable()) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFds_[1], &byte, 1);
        thread_.join();
    }
    // The serving thread has ended; the descriptors are ours alone.
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
        struct stat info {};
        if (lstat(path_.c_str(), &info) == 0 && info.st_ino == socketInode_) {
            unlink(path_.c_str());
        }
    }
    for (int& fd : wakeFds_) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

void ControlSocket::serve()
{
    std::vector<Client> clients;
    for (;;) {
        // Rebuilt for each round: entry 0 is the wake pipe, entry 1 the listening socket, and
        // client i sits at i + 2. The list of clients must therefore keep its order until the loop
        // over them is done.
        std::vector<pollfd> watched = {{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (const Client& client : clients) {
            // A closing client is no longer read; it is watched for writing only while answers
            // remain.
            const short events = static_cast<short>((client.closing ? 0 : POLLIN) | (client.out.empty() ? 0 : POLLOUT));
            watched.push_back({client.fd, events, 0});
        }
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (watched[0].revents != 0) {
            break;
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& client = clients[i];
            const short events = watched[i + 2].revents;
            // A hang-up also leads to recv, so bytes sent just before it are still read and
            // answered.
            if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !client.closing) {
                char buffer[4096];
                const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
                if (got > 0) {
                    client.in.append(buffer, static_cast<size_t>(got));
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    client.closing = true;
                }
                // One read may bring several lines or a part of one: after "a\nb" the line "a" is
                // answered and "b" waits for the rest.
                for (size_t end; (end = client.in.find('\n')) != std::string::npos;) {
                    client.out += answerLine(controller_, client.in.substr(0, end));
                    client.in.erase(0, end + 1);
                    if (client.out.size() > kMaxUnreadBytes) {
                        client.out.clear();
                        // Emptying the input also ends the loop over its lines.
                        client.in.clear();
                        client.closing = true;
                    }
                }
                // Complete lines are gone by now, so this measures a single unfinished line.
                if (client.in.size() > kMaxRequestBytes) {
                    client.out += failure("the request is longer than " + std::to_string(kMaxRequestBytes) + " bytes")
                                      .dump() +
                                  "\n";
                    client.in.clear();
                    client.closing = true;
                }
            } else if ((events & (POLLHUP | POLLERR)) != 0) {
                // The peer of a closing client has hung up and nobody will read the rest; with the
                // output empty, the client is removed below.
                client.out.clear();
            }
            if (!client.out.empty()) {
                // Tried at once, without waiting for POLLOUT. What the socket does not take stays
                // in out and makes the next round watch for it. MSG_NOSIGNAL turns a closed peer
                // into an error instead of a SIGPIPE that would end the run.
                const ssize_t sent = send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    client.out.erase(0, static_cast<size_t>(sent));
                } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                    client.out.clear();
                    client.closing = true;
                }
            }
        }
        // Going backwards, an erase does not shift the clients still to be looked at.
        for (size_t i = clients.size(); i-- > 0;) {
            if (clients[i].closing && clients[i].out.empty()) {
                close(clients[i].fd);
                clients.erase(clients.begin() + static_cast<long>(i));
            }
        }
        // New clients come last because they have no entry in this round's watched list.
        if ((watched[1].revents & POLLIN) != 0) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                ucred peer {};
                socklen_t size = sizeof peer;
                // The kernel supplies these credentials, not the client.
                const bool isUser = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
                if (isUser && clients.size() < kMaxClients) {
                    clients.push_back({fd, "", "", false});
                } else {
                    close(fd);
                }
            }
        }
    }
    // Answers not yet sent are dropped here. The listening socket and the pipe are left to stop().
    for (const Client& client : clients) {
        close(client.fd);
    }
}
