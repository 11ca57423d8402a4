// The control page of `bte run --ui`, in a real browser: headless Chromium,
// driven through chromium-driver's WebDriver protocol, against a run on the
// simulated system playing a 1 kHz sine. And the page's guards, asked
// directly with requests a foreign page or a rebinding name would send.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/tools/running_tool.h"
#include "tests/tools/tool_support.h"

using nlohmann::json;

namespace {

// A port nobody listens on at this moment, for the driver.
int freePort()
{
    // The address stays zeroed apart from family and host, so port 0 is asked for and the kernel
    // picks a free one; getsockname() then reads back which. The socket is closed before returning
    // because the driver has to bind that port itself.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// Each character adds six bits to value, and a byte leaves as soon as eight are waiting. "TWFu"
// starts with T=19 and W=22: 19*64+22 is 1238 with 12 bits, and 1238>>4 gives 77, 'M'; the four
// bits left over begin the next byte.
std::string decodeBase64(const std::string& text)
{
    std::string out;
    int value = 0;
    int bits = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= 'A' && c <= 'Z') digit = c - 'A';
        else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9') digit = c - '0' + 52;
        else if (c == '+') digit = 62;
        else if (c == '/') digit = 63;
        // Padding and line breaks carry no bits and are passed over. Bits that do not fill a byte
        // at the end are dropped: "TQ==" gives 'M' and leaves four.
        if (digit < 0) {
            continue;
        }
        value = (value << 6) | digit;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// chromium-driver with one headless Chromium session, each in a fresh
// profile; both end with this object.
class Browser {
public:
    Browser() : profile_(makePrivateFolder()), port_(freePort()), driver_("127.0.0.1", port_)
    {
        driverPid_ = fork();
        if (driverPid_ == 0) {
            const std::string port = "--port=" + std::to_string(port_);
            const std::string log = "--log-path=" + temp("chromedriver.log");
            // execlp() returns only when it fails. The child then leaves by _exit(), so it does
            // not run the exit handlers or flush the buffers it copied from the test process.
            execlp("chromedriver", "chromedriver", port.c_str(), log.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // WebDriver answers a command when its work is done, so starting the browser or loading a
        // page can hold a reply back for a long while.
        driver_.set_read_timeout(60, 0);
        // Until the driver listens, Get() gives an empty result and the && stops before the body
        // is touched. An answer without "ready" counts as not ready.
        const bool up = waitFor([&] {
            const auto res = driver_.Get("/status");
            return res && res->status == 200 && json::parse(res->body, nullptr, false)["value"].value("ready", false);
        });
        // session_ stays empty, which ready() reports to the test; the destructor still ends the
        // driver and removes the profile.
        if (!up) {
            return;
        }
        std::vector<std::string> args = {"--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--window-size=1280,1000",
                                         "--user-data-dir=" + profile_};
        // The sandbox cannot start as root; anyone else keeps it.
        if (geteuid() == 0) {
            args.push_back("--no-sandbox");
        }
        // nlohmann reads a braced list as an object when its elements are pairs that begin with a
        // string. That is why an object with a single key needs a second pair of braces around it.
        const json capabilities = {
            {"capabilities",
             {{"alwaysMatch",
               {{"browserName", "chrome"},
                {"goog:chromeOptions", {{"binary", "/usr/bin/chromium"}, {"args", args}}}}}}}};
        const json answer = call("POST", "/session", capabilities);
        // A refused session carries an error instead of a sessionId, so the default leaves
        // session_ empty. The whole answer is kept for the test's failure message.
        session_ = answer["value"].value("sessionId", "");
        startError_ = answer.dump();
    }

    ~Browser()
    {
        // The order matters: the session is closed while the driver can still answer, then the
        // driver is stopped and reaped, and the profile goes last, when the browser should no
        // longer be writing to it.
        if (!session_.empty()) {
            call("DELETE", "/session/" + session_, nullptr);
        }
        // After a failed fork driverPid_ is -1, and kill(-1, ...) would signal every process this
        // user may signal.
        if (driverPid_ > 0) {
            kill(driverPid_, SIGTERM);
            waitpid(driverPid_, nullptr, 0);
        }
        std::filesystem::remove_all(profile_);
    }

    bool ready() const { return !session_.empty(); }
    const std::string& startError() const { return startError_; }

    void open(const std::string& url) { command("POST", "/url", {{"url", url}}); }
    // The text is run as the body of a function, so it must use return to hand a value back; a
    // script without one gives null.
    json script(const std::string& body) { return command("POST", "/execute/sync", {{"script", body}, {"args", json::array()}})["value"]; }
    // Finds the element first, then clicks it by its id. The function returns void because
    // ASSERT_TRUE leaves it with a plain return, which also means a failed lookup does not stop
    // the calling test.
    void click(const std::string& cssSelector)
    {
        const json found = command("POST", "/element", {{"using", "css selector"}, {"value", cssSelector}});
        const json& element = found["value"];
        ASSERT_TRUE(element.is_object() && !element.empty()) << cssSelector << ": " << found.dump();
        // An element reference is an object whose one key is a fixed identifier from the WebDriver
        // standard; taking the first member's value gets the id without spelling that key.
        const std::string id = element.begin().value().get<std::string>();
        command("POST", "/element/" + id + "/click", json::object());
    }
    std::string screenshotPng() { return decodeBase64(command("GET", "/screenshot", nullptr)["value"].get<std::string>()); }

private:
    // Puts the session's path in front, so it needs a session: call it only when ready() is true.
    json command(const std::string& method, const std::string& path, const json& body)
    {
        return call(method, "/session/" + session_ + path, body);
    }

    // A request that got no reply gives a null value and a reply that is not JSON a discarded one,
    // neither by an exception. The body is used for POST alone, which is also what any method
    // other than GET and DELETE becomes.
    json call(const std::string& method, const std::string& path, const json& body)
    {
        const auto answer = [](const httplib::Result& res) { return res ? json::parse(res->body, nullptr, false) : json(); };
        if (method == "GET") {
            return answer(driver_.Get(path.c_str()));
        }
        if (method == "DELETE") {
            return answer(driver_.Delete(path.c_str()));
        }
        return answer(driver_.Post(path.c_str(), body.dump(), "application/json"));
    }

    std::string profile_;
    // Must stay declared before driver_: members are initialised in this order, and the client is
    // built from the port.
    int port_;
    httplib::Client driver_;
    pid_t driverPid_ = -1;
    std::string session_;
    std::string startError_;
};

// Each test has its own folder as XDG_RUNTIME_DIR. The run puts its control socket there and
// status() points ctl at the same place, so the two meet.
class ControlPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime = makePrivateFolder();
        ASSERT_FALSE(runtime.empty());
    }
    void TearDown() override { std::filesystem::remove_all(runtime); }

    json status()
    {
        // Asks the engine over the control socket, not through the page, so it can confirm what
        // the page did. The space at the end separates the setting from the tool's path, which
        // runTool() appends directly.
        runTool("ctl status", nullptr, "XDG_RUNTIME_DIR=" + runtime + " ");
        return json::parse(readText(temp("stdout.txt")), nullptr, false);
    }

    std::string runtime;
};

// The page's address as bte run printed it, and its port.
std::string pageUrl(const std::string& messages, int& port)
{
    const std::string marker = "control page at ";
    const size_t at = messages.find(marker);
    if (at == std::string::npos) {
        return "";
    }
    // The address runs to the end of its line. The last colon is the one before the port, as the
    // scheme has a colon too, and stoi() stops at the first character that is not a digit:
    // "8123/?token=" gives 8123.
    const size_t start = at + marker.size();
    const std::string url = messages.substr(start, messages.find('\n', start) - start);
    port = std::stoi(url.substr(url.rfind(':') + 1));
    return url;
}

TEST_F(ControlPage, ShowsTheLiveSpectrumAndItsControlsChangeTheEngine)
{
    SimRun run(runtime, 1000, "--ui");
    ASSERT_TRUE(run.listening) << run.tool.errors();
    int port = 0;
    const std::string url = pageUrl(run.tool.errors(), port);
    ASSERT_FALSE(url.empty()) << run.tool.errors();

    {
        // The inner block ends the browser while the run goes on, so the checks after it see the
        // engine without a page.
        Browser browser;
        ASSERT_TRUE(browser.ready()) << browser.startError() << readText(temp("chromedriver.log"));
        browser.open(url);

        // The spectrum moves: picture after picture arrives and is drawn.
        const auto frames = [&] { return browser.script("return window.bteView ? window.bteView.frames : 0;").get<int>(); };
        // A page whose script has not run yet counts as zero frames, so the wait can begin right
        // after open().
        ASSERT_TRUE(waitFor([&] { return frames() >= 3; }));
        const int seen = frames();
        EXPECT_TRUE(waitFor([&] { return frames() >= seen + 5; }));
        // 1 kHz is bin 40 of the 25 Hz bins, on both channels.
        const json peak = browser.script("return window.bteView.peakBin;");
        EXPECT_EQ(peak["left"], 40) << peak.dump();
        EXPECT_EQ(peak["right"], 40) << peak.dump();
        // The controls show the engine's state: the run switched it on.
        EXPECT_TRUE(waitFor([&] { return browser.script("return document.getElementById('engine').checked;") == true; }));

        // A click on the switch goes to the engine, as `bte ctl status` sees it.
        browser.click("#engine");
        // The default is the opposite of the awaited value, here and in the wait below, so a
        // status without the field keeps waiting instead of passing.
        EXPECT_TRUE(waitFor([&] { return status().value("engine", true) == false; })) << status().dump();
        browser.click("#engine");
        EXPECT_TRUE(waitFor([&] { return status().value("engine", false) == true; })) << status().dump();

        // So does a preset chosen from the list.
        browser.click("#preset");
        // WebDriver treats a click on an option as choosing it and fires the list's change event,
        // as a user's choice would.
        browser.click("#preset option[value='movies']");
        EXPECT_TRUE(waitFor([&] { return status()["preset"].value("name", "") == "movies"; })) << status().dump();

        // A knob: band 2's gain to +3 dB (position 30).
        browser.click(".band[data-band='1'] select[data-knob='g'] option[value='30']");
        // Bands count from 0 both on the page and in the status, so band 2 is data-band 1 and
        // knobs[1].
        EXPECT_TRUE(waitFor([&] { return status()["knobs"][1].value("g", -1) == 30; })) << status().dump();

        // And a change made elsewhere shows on the page.
        runTool("ctl kid-safe on", nullptr, "XDG_RUNTIME_DIR=" + runtime + " ");
        EXPECT_TRUE(
            waitFor([&] { return browser.script("return document.getElementById('kid-safe').checked;") == true; }));
        runTool("ctl kid-safe off", nullptr, "XDG_RUNTIME_DIR=" + runtime + " ");

        // Let the picture settle on the new preset, then keep it for the docs.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string png = browser.screenshotPng();
        // These eight bytes open every PNG file; they show that the answer was decoded to a
        // picture, not what is in it.
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        // Without BTE_SCREENSHOT the picture lands in the test process's own folder, which is
        // removed when the tests end.
        const char* keep = std::getenv("BTE_SCREENSHOT");
        std::ofstream(keep != nullptr ? std::string(keep) : temp("control-page.png"), std::ios::binary) << png;
    }
    // The browser has gone, page and stream with it; the sound plays on.
    EXPECT_TRUE(waitFor([&] { return status()["levels"]["left"].is_number(); })) << status().dump();
    // Zero means the tool caught the signal and exited by itself; death by the signal would give
    // -1.
    EXPECT_EQ(run.tool.stop(SIGINT), 0);
}

TEST_F(ControlPage, RefusesRequestsThatDoNotComeFromThePage)
{
    SimRun run(runtime, 1000, "--ui");
    ASSERT_TRUE(run.listening) << run.tool.errors();
    int port = 0;
    const std::string url = pageUrl(run.tool.errors(), port);
    ASSERT_FALSE(url.empty()) << run.tool.errors();
    // The token is everything after "token=", whose six characters the offset skips.
    const std::string token = url.substr(url.find("token=") + 6);
    ASSERT_GE(token.size(), 32u);  // 128 bits at least, in hex
    const std::string ours = "127.0.0.1:" + std::to_string(port);
    // Browsers share cookies between all ports of a host, so the port in the name keeps the
    // cookies of two runs apart.
    const std::string cookie = "bte_token_" + std::to_string(port) + "=" + token;
    // The run starts with the engine on, so if this change were carried out the status at the end
    // would show it.
    const std::string change = R"({"request":["engine","off"]})";

    struct Case {
        const char* name;
        const char* method;
        std::string path;
        httplib::Headers headers;
        std::string body;
        int expected;
        const char* contentType = "application/json";
    };
    // Most refused rows carry valid credentials and get one thing wrong, so the status tells which
    // guard answered. After rebinding, a foreign name leads to loopback but still stands in the
    // Host header. A page can post text/plain to another origin without asking first, while JSON
    // needs a preflight, hence the 415. The last three rows are the proper way in.
    const Case cases[] = {
        {"no token", "GET", "/", {}, "", 403},
        {"no token for the data", "GET", "/api/status", {}, "", 403},
        {"a wrong token", "GET", "/?token=" + std::string(token.size(), '0'), {}, "", 403},
        {"the token under a foreign name (DNS rebinding)", "GET", "/?token=" + token,
         {{"Host", "attacker.example:" + std::to_string(port)}}, "", 403},
        {"the cookie under a foreign name", "GET", "/api/status",
         {{"Host", "attacker.example:" + std::to_string(port)}, {"Cookie", cookie}}, "", 403},
        {"loopback on another port", "GET", "/api/status", {{"Host", "127.0.0.1:1"}, {"Cookie", cookie}}, "", 403},
        {"a change from a foreign page", "POST", "/api/command",
         {{"Cookie", cookie}, {"Origin", "http://attacker.example"}}, change, 403},
        {"a change without an origin", "POST", "/api/command", {{"Cookie", cookie}}, change, 403},
        {"a change as a form", "POST", "/api/command", {{"Cookie", cookie}, {"Origin", "http://" + ours}}, change, 415,
         "text/plain"},
        {"a change by GET", "GET", "/api/command?request=engine", {{"Cookie", cookie}}, "", 404},
        {"a body too large", "POST", "/api/command",
         {{"Cookie", cookie}, {"Origin", "http://" + ours}}, std::string(5000, ' '), 413},
        {"a preset by path", "POST", "/api/command",
         {{"Cookie", cookie}, {"Origin", "http://" + ours}}, R"({"request":["preset",")" BTE_PRESET_DIR R"(/movies.txt"]})", 400},
        {"a profile file", "POST", "/api/command",
         {{"Cookie", cookie}, {"Origin", "http://" + ours}}, R"({"request":["profile",")" BTE_PRESET_DIR R"(/widener.txt"]})", 400},
        {"the token trades for a cookie", "GET", "/?token=" + token, {}, "", 303},
        {"the page with the cookie", "GET", "/", {{"Cookie", cookie}}, "", 200},
        {"the page as localhost", "GET", "/", {{"Host", "localhost:" + std::to_string(port)}, {"Cookie", cookie}}, "", 200},
    };
    // The client stores no cookies and does not follow redirects by default, so a row sends just
    // the credentials it lists and the 303 itself is seen.
    httplib::Client client("127.0.0.1", port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // method is a plain pointer; without std::string the == would compare addresses instead of
        // text.
        const auto res = std::string(c.method) == "GET"
                             ? client.Get(c.path.c_str(), c.headers)
                             : client.Post(c.path.c_str(), c.headers, c.body, c.contentType);
        // A refusal has to be a real HTTP answer, not a dropped connection.
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.expected) << res->body;
    }
    const json after = status();
    // Nothing the refused requests asked for happened.
    EXPECT_EQ(after.value("engine", false), true) << after.dump();
    EXPECT_EQ(after["preset"].value("name", ""), "music") << after.dump();
    EXPECT_TRUE(after["profile"].is_null()) << after.dump();
    EXPECT_EQ(run.tool.stop(SIGINT), 0);
}

TEST_F(ControlPage, APortItCannotHaveEndsTheRunWithAMessage)
{
    // Someone else holds the port on 127.0.0.1.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A listening socket keeps the port even from a bind with SO_REUSEADDR.
    ASSERT_EQ(listen(holder, 1), 0);
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string port = std::to_string(ntohs(address.sin_port));

    struct Case {
        std::string arguments;
        std::string message;
    };
    // One port that is taken and one on either side of the range. Cut to 16 bits, 123456 would be
    // 57920, a valid port, so the check has to come before any narrowing.
    const Case cases[] = {
        {"--ui " + port, "no control page: cannot listen on 127.0.0.1 port " + port},
        {"--ui 0", "--ui takes a port from 1 to 65535"},
        {"--ui 123456", "--ui takes a port from 1 to 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string errors;
        // runTool() waits for the command, so the run must end by itself for the test to go on.
        EXPECT_EQ(runTool("run " + c.arguments, &errors,
                          "BTE_PLATFORM=sim BTE_SIM_SOURCE=sine:1000 XDG_RUNTIME_DIR=" + runtime + " "),
                  1);
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    }
    // Kept open until here because the first case needs the port taken.
    close(holder);
    // Nothing is left listening.
    EXPECT_FALSE(std::filesystem::exists(runtime + "/bte/control.sock"));
}

}  // namespace
