/*
 * Puts the pipewire backend in place around each test and reads the graph's state back from
 * outside it. Sink volumes and node details come from the text that pactl and pw-dump print,
 * picked apart by regular expressions or as JSON, so they don't depend on the backend's own
 * answers. What can't be found comes back as a plain value (false, an empty string, 0 or -1)
 * rather than a failure, which lets a test poll these lookups through waitUntilTrue while the
 * graph settles.
 */
#include "tests/pipewire/graph_support.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/backend.h"
#include "platform/pipewire/pipewire.h"

namespace pipewiretest {

using pulsetest::run;

void GraphTest::SetUp()
{
    if (std::getenv("BTE_PIPEWIRE_TEST_DIR") == nullptr) {
        GTEST_SKIP() << "needs the private PipeWire graph of scripts/pipewire-native-test.sh";
    }
    platform::overrideBackend(&pipewire::backend);
}

void GraphTest::TearDown()
{
    // GoogleTest calls TearDown even when SetUp has skipped the test, so the check is repeated
    // here.
    if (std::getenv("BTE_PIPEWIRE_TEST_DIR") == nullptr) {
        return;
    }
    pipewire::disconnect();
    platform::overrideBackend(nullptr);
}

bool waitUntilTrue(const std::function<bool()>& done, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tried before the clock is looked at, so it runs at least once even with a
    // time of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool waitForSinkCount(size_t count)
{
    return waitUntilTrue([count] { return platform::outputDeviceCount() == count; });
}

bool waitForDefault(const std::string& sinkName)
{
    return waitUntilTrue([&] { return pulsetest::serverDefaultSink() == sinkName; });
}

bool hasSink(const std::string& sinkName)
{
    for (const pulsetest::ServerSink& sink : pulsetest::serverSinks()) {
        if (sink.name == sinkName) {
            return true;
        }
    }
    return false;
}

std::string percentVolumes(const std::string& sinkName)
{
    // "Volume: front-left: 26214 /  40% / -23.88 dB,   front-right: ..."
    std::string line = run("pactl get-sink-volume " + sinkName + " | head -n 1");
    // Only digits directly before a percent sign match, so the raw 26214 and the decibels are
    // passed over.
    std::regex percent("([0-9]+)%");
    std::string out;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), percent); it != std::sregex_iterator(); ++it) {
        out += (out.empty() ? "" : " ") + (*it)[1].str() + "%";
    }
    return out;
}

double linearVolumeOf(const std::string& nodeName)
{
    std::string dump = run("pw-dump " + nodeName);
    std::smatch match;
    if (!std::regex_search(dump, match, std::regex("\"channelVolumes\": \\[ *([0-9.]+)"))) {
        return -1.0;
    }
    return std::stod(match[1].str());
}

long clientOfSink(const std::string& nodeName)
{
    // The match points into the string it searched, so each dump is kept in a named variable while
    // its match is read.
    std::smatch match;
    std::string node = run("pw-dump " + nodeName);
    if (!std::regex_search(node, match, std::regex("\"client.id\": ([0-9]+)"))) {
        return 0;
    }
    std::string client = run("pw-dump " + match[1].str());
    if (!std::regex_search(client, match, std::regex("\"application.process.id\": \"?([0-9]+)"))) {
        return 0;
    }
    return std::stol(match[1].str());
}

long nodeIdOf(const std::string& nodeName)
{
    // With exceptions turned off, output that is no JSON gives a discarded value, which is no
    // array and so ends in -1.
    nlohmann::json dump = nlohmann::json::parse(run("pw-dump"), nullptr, false);
    if (!dump.is_array()) {
        return -1;
    }
    for (const auto& object : dump) {
        if (object.value("type", "") == "PipeWire:Interface:Node" &&
            object["info"]["props"].value("node.name", "") == nodeName) {
            return object.value("id", -1L);
        }
    }
    return -1;
}

std::vector<int16_t> ramp(size_t frames)
{
    std::vector<int16_t> samples(2 * frames);
    for (size_t j = 0; j < frames; ++j) {
        // Frame 0 is 1 and -2; frame 32767 wraps to -32768 and 32767; frame 65535 has 0 on the
        // left, but -1 on the right.
        auto left = static_cast<int16_t>(static_cast<uint16_t>(j + 1));
        samples[2 * j] = left;
        samples[2 * j + 1] = static_cast<int16_t>(~left);
    }
    return samples;
}

int daemonPid(const std::string& daemon)
{
    std::ifstream file(std::string(std::getenv("BTE_PIPEWIRE_TEST_DIR")) + "/" + daemon + ".pid");
    // Stays 0 when the file can't be opened.
    int pid = 0;
    file >> pid;
    return pid;
}

}  // namespace pipewiretest
