/*
 * Serves the control page and its JSON API on the loopback addresses, one httplib server and one
 * listening thread per address. A request passes the pre-routing checks in route first, and what
 * gets through becomes words for the shared Controller, whose JSON answer goes back with a status
 * code. The event stream instead pushes spectra and status until the browser leaves or stop is
 * called. The servers share one token, one port number, one stream count and one stopping flag, so
 * start must settle the token and port before a thread listens.
 */
#include "tools/control/page_server.h"

#include <httplib.h>
#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/control/controller.h"
#include "tools/control/page_assets.h"

using nlohmann::json;

namespace {

// At least ten pictures a second; twenty make the spectrum move smoothly.
constexpr auto kFrameInterval = std::chrono::milliseconds(50);
// The status rides along every so many pictures, so that changes made
// elsewhere (`bte ctl`) show on the page within half a second.
constexpr int kFramesPerStatus = 10;
// A stream holds one server thread for as long as the page is open.
constexpr int kMaxStreams = 4;
// A request the page sends is a handful of short words.
constexpr size_t kMaxBodyBytes = 4096;
constexpr size_t kMaxWords = 8;
constexpr size_t kMaxWordBytes = 256;

// Turns 32 random bytes into 64 hex digits. On false the token is left as it was, and start gives
// up before it binds anything.
bool randomToken(std::string& token)
{
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked for, so the loop continues behind those
        // already filled.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    token.clear();
    for (unsigned char b : bytes) {
        // High half first: the byte 0xa7 becomes "a7".
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return true;
}

// Compares in time that does not depend on where the first difference is,
// so the token cannot be guessed a character at a time.
bool sameSecret(const std::string& a, const std::string& b)
{
    // Only the length can end the comparison early, and the token's is fixed at 64. A missing
    // cookie arrives here as an empty string and fails on this line.
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Differing bits accumulate and are never cleared, so one unequal character anywhere
        // leaves the result nonzero.
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// Walks the "name=value" pairs between semicolons and returns the first match, or an empty string
// if there is none. With "a=1; b=2" and the name "b", the second piece is " b=2", loses its
// leading space and yields "2".
std::string cookieValue(const std::string& header, const std::string& name)
{
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find(';', start);
        if (end == std::string::npos) {
            end = header.size();
        }
        std::string pair = header.substr(start, end - start);
        pair.erase(0, pair.find_first_not_of(' '));
        // The "=" is part of the comparison, so a cookie whose name merely begins with the wanted
        // one does not match.
        if (pair.compare(0, name.size() + 1, name + "=") == 0) {
            return pair.substr(name.size() + 1);
        }
        start = end + 1;
    }
    return "";
}

void refuse(httplib::Response& res, int status, const std::string& why)
{
    res.status = status;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// The answer must be a JSON object, since value throws on other types; one without "ok" counts as
// success. The replace handler swaps invalid UTF-8, such as in a file name, for a replacement
// character where dump would otherwise throw.
void answerJson(httplib::Response& res, const json& answer)
{
    res.status = answer.value("ok", true) ? 200 : 400;
    res.set_content(answer.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace

ControlPage::ControlPage(Controller& controller) : controller_(controller) {}

// The listening threads must be joined before the members go: destroying a joinable std::thread
// ends the process. After an earlier stop both lists are empty and this does nothing more.
ControlPage::~ControlPage()
{
    stop();
}

std::string ControlPage::url() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

bool ControlPage::start(int port, std::string& error)
{
    if (!randomToken(token_)) {
        error = "no random numbers for the page's token";
        return false;
    }
    for (const char* address : {"127.0.0.1", "::1"}) {
        auto server = std::make_unique<httplib::Server>();
        route(*server);
        const bool first = servers_.empty();
        bool bound = false;
        if (first && port == 0) {
            port_ = server->bind_to_any_port(address);
            bound = port_ > 0;
        } else {
            bound = server->bind_to_port(address, first ? port : port_);
            if (first && bound) {
                port_ = port;
            }
        }
        if (!bound) {
            if (first) {
                error = "cannot listen on 127.0.0.1 port " + std::to_string(port) + " (in use?)";
                return false;
            }
            // A machine without IPv6 loopback serves 127.0.0.1 alone.
            continue;
        }
        servers_.push_back(std::move(server));
    }
    // Threads start only after both binds, so port_ and servers_ no longer change while handlers
    // run. The raw pointer stays valid because stop joins the threads before it clears servers_.
    for (auto& server : servers_) {
        threads_.emplace_back([s = server.get()] { s->listen_after_bind(); });
    }
    return true;
}

// The flag comes first so that open streams end themselves; a listening thread returns only once
// its workers are done, and join would otherwise wait on a stream.
void ControlPage::stop()
{
    stopping_ = true;
    for (auto& server : servers_) {
        server->stop();
    }
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
    servers_.clear();
}

void ControlPage::route(httplib::Server& server)
{
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_default_headers({
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });

    // Every request passes here first: the Host and the token, before any
    // handler sees it.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Read per request, not when the routes are set up: with port 0 the number is not yet
        // known then.
        const std::string port = std::to_string(port_);
        const std::string host = req.get_header_value("Host");
        // A foreign host name that resolves to this machine still arrives in the Host header under
        // its own name, and is refused here.
        if (host != "127.0.0.1:" + port && host != "localhost:" + port && host != "[::1]:" + port) {
            refuse(res, 403, "forbidden: this page answers to 127.0.0.1, [::1] or localhost on port " + port);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Browsers do not keep cookies apart by port, so the port in the name stops two running
        // engines from overwriting each other's token.
        const std::string cookieName = "bte_token_" + port;
        const bool hasCookie = sameSecret(cookieValue(req.get_header_value("Cookie"), cookieName), token_);
        const bool hasToken = req.has_param("token") && sameSecret(req.get_param_value("token"), token_);
        if (!hasCookie && !hasToken) {
            refuse(res, 403, "forbidden: open the address bte run printed, token included");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (hasToken && req.method == "GET" && req.path == "/") {
            // The token leaves the address bar and the history at once; the
            // cookie carries it from here on, to this port only.
            res.status = 303;
            res.set_header("Location", "/");
            res.set_header("Set-Cookie", cookieName + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST") {
            const std::string origin = req.get_header_value("Origin");
            // The origin must match the very host the request names: a page opened as localhost
            // cannot post to 127.0.0.1. A missing Origin reads as empty and is refused.
            if (origin != "http://" + host) {
                refuse(res, 403, "forbidden: changes come from this page only");
                return httplib::Server::HandlerResponse::Handled;
            }
            // A prefix test, so "application/json; charset=utf-8" passes as well.
            if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
                refuse(res, 415, "a change is a JSON body");
                return httplib::Server::HandlerResponse::Handled;
            }
        } else if (req.method != "GET") {
            refuse(res, 405, "GET and POST only");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    for (size_t i = 0; i < kPageAssetCount; ++i) {
        const PageAsset& asset = kPageAssets[i];
        // Capturing by reference works because the asset table has static storage and outlives the
        // servers.
        server.Get(asset.path, [&asset](const httplib::Request&, httplib::Response& res) {
            res.set_content(asset.body, asset.contentType);
        });
    }

    server.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
        answerJson(res, controller_.execute({"status"}, Caller::page));
    });
    server.Get("/api/presets", [this](const httplib::Request&, httplib::Response& res) {
        answerJson(res, controller_.execute({"presets"}, Caller::page));
    });

    server.Post("/api/command", [this](const httplib::Request& req, httplib::Response& res) {
        // With exceptions off, a malformed body gives a discarded value, which is not an object
        // and so fails the next check.
        const json body = json::parse(req.body, nullptr, false);
        const bool isObject = body.is_object() && body.contains("request") && body["request"].is_array();
        bool wellFormed = isObject && body["request"].size() <= kMaxWords;
        if (wellFormed) {
            for (const json& word : body["request"]) {
                // The order matters: get_ref throws on a word that is not a string, so is_string
                // has to be tested before it.
                wellFormed = wellFormed && word.is_string() && word.get_ref<const std::string&>().size() <= kMaxWordBytes;
            }
        }
        if (!wellFormed) {
            answerJson(res, failure("a change is {\"request\": [words]}"));
            return;
        }
        answerJson(res, controller_.execute(body["request"].get<std::vector<std::string>>(), Caller::page));
    });

    server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
        // Counts first and checks the old value, so two simultaneous requests cannot both take the
        // last place. With four streams open the fifth reads 4, takes its count back and gets 503;
        // an accepted stream gives its place back in the releaser below.
        if (streams_.fetch_add(1) >= kMaxStreams) {
            streams_.fetch_sub(1);
            refuse(res, 503, "too many pages are open");
            return;
        }
        // Shared because the provider is stored as a copyable function; the counter lives as long
        // as that stream.
        auto frame = std::make_shared<int>(0);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, frame](size_t, httplib::DataSink& sink) {
                if (stopping_) {
                    return false;
                }
                std::string event = "event: spectrum\ndata: " + controller_.spectrum().dump() + "\n\n";
                // True for pictures 0, 10, 20 and so on, so a new page gets the status with its
                // first picture.
                if (*frame % kFramesPerStatus == 0) {
                    const json status = controller_.execute({"status"}, Caller::page);
                    event += "event: status\ndata: " +
                             status.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
                }
                ++*frame;
                if (!sink.write(event.data(), event.size())) {
                    return false;
                }
                std::this_thread::sleep_for(kFrameInterval);
                // Checked again after the sleep, so that a stop during the pause ends the stream
                // without another picture.
                return !stopping_;
            },
            [this](bool) { streams_.fetch_sub(1); });
    });
}
