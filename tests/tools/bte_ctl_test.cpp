// `bte ctl` against a `bte run` on the simulated system playing a sine: each
// request reaches the running engine through the exports and shows in the
// status; bad requests come back as errors while the sound plays on; the
// socket is the user's alone and survives clients that misbehave.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/tools/running_tool.h"
#include "tests/tools/tool_support.h"

using nlohmann::json;

namespace {

const std::string kPresetDir = BTE_PRESET_DIR;

class BteCtl : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime = makePrivateFolder();
        ASSERT_FALSE(runtime.empty());
    }
    void TearDown() override { std::filesystem::remove_all(runtime); }

    // The answer to one request; status its exit status.
    json ask(const std::string& words, int* status = nullptr, std::string* errors = nullptr)
    {
        std::string answer;
        const int exitStatus = ctl(runtime, words, &answer, errors);
        if (status != nullptr) {
            *status = exitStatus;
        }
        return json::parse(answer, nullptr, false);
    }

    std::string runtime;
};

// The status without what moves by itself and what only a change reports.
json settled(json status)
{
    status.erase("levels");
    status.erase("warnings");
    return status;
}

// One connection to the control socket: what it sends, what it reads back.
class RawClient {
public:
    explicit RawClient(const std::string& socketPath)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // The next answer line; empty when the server closed first.
    std::string line()
    {
        std::string text;
        char c = 0;
        timeval patience {15, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        while (recv(fd_, &c, 1, 0) == 1 && c != '\n') {
            text += c;
        }
        return text;
    }
    // True when the server has closed this connection.
    bool closedByServer()
    {
        char c = 0;
        timeval patience {15, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        // A peer that closes with our bytes still unread resets the connection.
        const ssize_t got = recv(fd_, &c, 1, 0);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST_F(BteCtl, ChangesReachTheRunningEngineAndStatusShowsThem)
{
    SimRun run(runtime, 1000);
    ASSERT_TRUE(run.listening) << run.tool.errors();

    struct Case {
        std::string request;
        const char* field;  // a JSON pointer into the status
        json expected;
    };
    const Case cases[] = {
        {"engine off", "/engine", false},
        {"engine on", "/engine", true},
        {"kid-safe on", "/kidSafe", true},
        {"kid-safe off", "/kidSafe", false},
        {"widen on", "/widener/enabled", true},
        {"widen-gain 6", "/widener/gainDb", 6.0},
        {"knob g 1 30", "/knobs/1/gainDb", 3.0},  // 24 is 0 dB, half a dB a step
        {"knob q 0 9", "/knobs/0/qValue", 2.0},
        {"knob fc 0 20", "/knobs/0/fcHz", 280},
        {"limiter w1", "/limiter", "w1"},
        {"w1 threshold -3", "/w1limiter/thresholdDb", -3.0},
        {"w1 release 50", "/w1limiter/releaseMs", 50.0},
        {"w1 off", "/w1limiter/enabled", false},
        {"ylim on", "/limiter", "y"},
        {"ylim ceiling -1.5", "/ylimiter/ceilingDb", -1.5},
        {"ylim soft-clip off", "/ylimiter/softClip", false},
        {"preset movies", "/preset/name", "movies"},
        {"preset " + kPresetDir + "/voice.txt", "/preset/path", kPresetDir + "/voice.txt"},
        {"profile " + kPresetDir + "/widener.txt", "/profile", kPresetDir + "/widener.txt"},
        {"flatten", "/preset", nullptr},
        {"flatten", "/knobs/1/fcHz", 900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        int status = -1;
        const json answer = ask(c.request, &status);
        EXPECT_EQ(status, 0);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer.value("ok", false), true);
        // The answer is the status after the change; a fresh one says the same.
        const json later = ask("status");
        const json::json_pointer field(c.field);
        ASSERT_TRUE(later.contains(field));
        if (c.expected.is_number_float()) {
            EXPECT_NEAR(later[field].get<double>(), c.expected.get<double>(), 1e-9);
        } else {
            EXPECT_EQ(later[field], c.expected);
        }
        EXPECT_EQ(settled(answer), settled(later));
    }

    // A preset that does not do what it says loads, and the answer says where.
    const std::string mistyped = temp("mistyped.txt");
    std::ofstream(mistyped) << "version\n2\nbelFilter1\n1.5\n";
    int status = -1;
    const json answer = ask("preset " + mistyped, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answer["preset"].value("path", ""), mistyped);
    ASSERT_TRUE(answer["warnings"].is_array()) << answer.dump();
    ASSERT_EQ(answer["warnings"].size(), 1u) << answer.dump();
    EXPECT_NE(answer["warnings"][0].get<std::string>().find(mistyped + ":3: \"belFilter1\" is not a key"),
              std::string::npos)
        << answer.dump();
    EXPECT_EQ(run.tool.stop(SIGINT), 0);
}

TEST_F(BteCtl, RefusesWhatItCannotDoAndTheSoundPlaysOn)
{
    SimRun run(runtime, 1000);
    ASSERT_TRUE(run.listening) << run.tool.errors();
    const json before = ask("status");
    ASSERT_TRUE(before.is_object());

    struct Case {
        const char* request;
        const char* message;
    };
    const Case cases[] = {
        {"knob fc 2 3", "bands 0 and 1"},
        {"knob g 0 61", "g positions are 0 to 60"},
        {"knob q 0 -1", "q positions are 0 to 15"},
        {"knob fc 0 3.5", "fc positions are 0 to 57"},
        {"knob x 0 3", "usage: knob"},
        {"widen-gain 13", "0 to 12 dB"},
        {"widen-gain loud", "usage: widen-gain"},
        {"engine maybe", "usage: engine on|off"},
        {"ylim threshold -20", "-10 to 0 dB"},
        {"w1 release 0.5", "1 to 300 ms"},
        {"w1 ceiling nan", "usage: w1"},
        {"limiter y1", "usage: limiter"},
        {"preset /nonexistent/x.txt", "no such file"},
        {"profile /nonexistent/p.txt", "cannot read the widener profile"},
        {"output Nope", "no output device is called 'Nope'"},
        {"output 'Brisvane Tonal Engine'", "cannot play its own sound"},
        {"status now", "usage: status"},
        {"frobnicate", "unknown request 'frobnicate'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        int status = -1;
        std::string errors;
        const json answer = ask(c.request, &status, &errors);
        EXPECT_EQ(status, 1);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer.value("ok", true), false);
        EXPECT_NE(answer.value("error", "").find(c.message), std::string::npos) << answer.dump();
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    }
    const json after = ask("status");
    EXPECT_EQ(settled(after), settled(before));
    EXPECT_TRUE(after["levels"]["left"].is_number()) << after.dump();
    EXPECT_EQ(run.tool.stop(SIGINT), 0);
}

TEST_F(BteCtl, SpectrumAndLevelsShowTheTone)
{
    SimRun run(runtime, 1000);
    ASSERT_TRUE(run.listening) << run.tool.errors();
    int status = -1;
    const json spectrum = ask("spectrum", &status);
    EXPECT_EQ(status, 0);
    const json levels = ask("levels");
    ASSERT_TRUE(spectrum.is_object() && levels.is_object());
    EXPECT_EQ(spectrum["bins"], 882);
    EXPECT_EQ(spectrum["binHz"], 25.0);
    for (const char* channel : {"left", "right"}) {
        SCOPED_TRACE(channel);
        const std::vector<double> bins = spectrum[channel].get<std::vector<double>>();
        ASSERT_EQ(bins.size(), 882u);
        // 1000 Hz is bin 40 of 25 Hz bins, and a sine on a bin leaks nowhere.
        const auto peak = std::max_element(bins.begin(), bins.end());
        EXPECT_EQ(peak - bins.begin(), 40);
        // A lone sine's level in dBFS is its bin's magnitude against full
        // scale; 0.5 dB leaves room for the chain's faint harmonics and for
        // the block between the two requests.
        ASSERT_TRUE(levels["levels"][channel].is_number()) << levels.dump();
        EXPECT_NEAR(*peak, levels["levels"][channel].get<double>(), 0.5);
        EXPECT_LT(*peak, -3.0);
        EXPECT_GT(*peak, -30.0);
    }
    EXPECT_EQ(run.tool.stop(SIGINT), 0);
}

TEST_F(BteCtl, TheSocketIsTheUsersAloneAndOneRunHoldsIt)
{
    SimRun first(runtime, 1000);
    ASSERT_TRUE(first.listening) << first.tool.errors();
    struct stat folder {};
    struct stat socketFile {};
    ASSERT_EQ(stat((runtime + "/bte").c_str(), &folder), 0);
    ASSERT_EQ(stat((runtime + "/bte/control.sock").c_str(), &socketFile), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(socketFile.st_mode & 0777, 0600u);

    {
        // A second run finds the socket taken; it plays without control,
        // and the first one keeps answering.
        RunningTool second("run", "BTE_PLATFORM=sim BTE_SIM_SOURCE=sine:500 XDG_RUNTIME_DIR=" + runtime);
        EXPECT_TRUE(waitFor([&] { return second.errors().find("dBFS") != std::string::npos; })) << second.errors();
        EXPECT_NE(second.errors().find("another bte run is listening"), std::string::npos) << second.errors();
        EXPECT_EQ(second.stop(SIGINT), 0);
        int status = -1;
        EXPECT_EQ(ask("status", &status).value("ok", false), true);
        EXPECT_EQ(status, 0);
    }

    // A run that dies leaves its socket behind; the next run takes it over.
    EXPECT_EQ(first.tool.stop(SIGKILL), -1);
    SimRun next(runtime, 1000);
    ASSERT_TRUE(next.listening) << next.tool.errors();
    int status = -1;
    EXPECT_EQ(ask("status", &status).value("ok", false), true);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(next.tool.stop(SIGINT), 0);
    // A clean end takes the socket away.
    EXPECT_FALSE(std::filesystem::exists(runtime + "/bte/control.sock"));
}

TEST_F(BteCtl, ARuntimeFolderOthersCanEnterGetsNoSocket)
{
    ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
    RunningTool run("run", "BTE_PLATFORM=sim BTE_SIM_SOURCE=sine:1000 XDG_RUNTIME_DIR=" + runtime);
    EXPECT_TRUE(waitFor([&] { return run.errors().find("dBFS") != std::string::npos; })) << run.errors();
    EXPECT_NE(run.errors().find("no live control: the runtime folder is not private"), std::string::npos)
        << run.errors();
    EXPECT_FALSE(std::filesystem::exists(runtime + "/bte"));
    std::string errors;
    EXPECT_EQ(ctl(runtime, "status", nullptr, &errors), 1);
    EXPECT_NE(errors.find("no bte run is listening"), std::string::npos) << errors;
    EXPECT_EQ(run.stop(SIGINT), 0);
}

TEST_F(BteCtl, ClientsThatMisbehaveNeverStopTheSound)
{
    SimRun run(runtime, 1000);
    ASSERT_TRUE(run.listening) << run.tool.errors();
    const std::string socketPath = runtime + "/bte/control.sock";
    {
        // Words or a JSON array, several requests on one connection.
        RawClient client(socketPath);
        ASSERT_TRUE(client.connected());
        client.send("knob g 0 30\n[\"kid-safe\",\"on\"]\n{\"not\":\"a list\"}\n[1,2]\n");
        EXPECT_EQ(json::parse(client.line(), nullptr, false).value("ok", false), true);
        EXPECT_EQ(json::parse(client.line(), nullptr, false).value("kidSafe", false), true);
        for (int i = 0; i < 2; ++i) {
            const json answer = json::parse(client.line(), nullptr, false);
            EXPECT_EQ(answer.value("ok", true), false);
            EXPECT_NE(answer.value("error", "").find("a JSON array of strings"), std::string::npos) << answer.dump();
        }
    }
    {
        // Half a request, then gone.
        RawClient client(socketPath);
        ASSERT_TRUE(client.connected());
        client.send("sta");
    }
    {
        // A line without an end: refused, and the connection closed.
        RawClient client(socketPath);
        ASSERT_TRUE(client.connected());
        client.send(std::string(70000, 'x'));
        const json answer = json::parse(client.line(), nullptr, false);
        EXPECT_NE(answer.value("error", "").find("longer than"), std::string::npos) << answer.dump();
        EXPECT_TRUE(client.closedByServer());
    }
    {
        // A client that asks and never reads its answers.
        RawClient client(socketPath);
        ASSERT_TRUE(client.connected());
        for (int i = 0; i < 50; ++i) {
            client.send("spectrum\n");
        }
    }
    const json status = ask("status");
    EXPECT_EQ(status["knobs"][0]["g"], 30);
    EXPECT_TRUE(status["levels"]["left"].is_number()) << status.dump();
    EXPECT_EQ(run.tool.stop(SIGINT), 0);
}

// What a run on the simulated system wrote to standard output (the
// library's log) in the time it took to start playing, with these arguments
// and this environment in front.
std::string logOfARun(const std::string& runtime, const std::string& arguments, const std::string& environment)
{
    RunningTool run("run " + arguments, environment + " BTE_PLATFORM=sim BTE_SIM_SOURCE=sine:1000 XDG_RUNTIME_DIR=" +
                                            runtime);
    EXPECT_TRUE(waitFor([&] { return run.errors().find("dBFS") != std::string::npos; })) << run.errors();
    EXPECT_EQ(run.stop(SIGINT), 0);
    return readText(temp("run_stdout.txt"));
}

TEST_F(BteCtl, TheRunsLogHoldsDebugLinesOnlyWhenVerbose)
{
    EXPECT_EQ(logOfARun(runtime, "", "").find("<DEBUG>"), std::string::npos);
    // The preset's state dump is the run's DEBUG part.
    EXPECT_NE(logOfARun(runtime, "--verbose", "").find("<DEBUG>"), std::string::npos);
}

}  // namespace
