#pragma once

// What the tests against a real PipeWire graph add to the pulse tests'
// helpers (tests/pulse/server_support.h), whose pactl, paplay and parec speak
// to the graph through its pulse layer: a fixture that puts the pipewire
// backend in place, and the daemon's own view of a node (pw-dump).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/pulse/server_support.h"

namespace pipewiretest {

// Every test talks to the private graph through the pipewire backend, and
// ends with the backend disconnected (so the next one connects afresh, and
// the virtual node is made again).
class GraphTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Polls done until it is true or the time (seconds) has passed.
bool waitUntilTrue(const std::function<bool()>& done, double seconds = 10.0);
bool waitForSinkCount(size_t count);
bool waitForDefault(const std::string& sinkName);
bool hasSink(const std::string& sinkName);
// The volumes of a sink's two channels as pactl shows them: "40% 40%".
std::string percentVolumes(const std::string& sinkName);
// The first of the node's channel volumes as the daemon keeps it (linear).
double linearVolumeOf(const std::string& nodeName);
// The process id of the client that owns the node; 0 when unknown.
long clientOfSink(const std::string& nodeName);
// The node's id in the graph, from the daemon's own dump; -1 when none.
long nodeIdOf(const std::string& nodeName);
// Frame f of a counter signal: left f + 1 (16 bits, wrapping), right its
// complement, so that every sample names its frame and its channel and no
// frame is silence.
std::vector<int16_t> ramp(size_t frames);
// A daemon's process id, from the test script's record ("pipewire",
// "wireplumber", "pipewire-pulse").
int daemonPid(const std::string& daemon);

}  // namespace pipewiretest
