// The pipewire backend on a real (private) PipeWire graph: its devices, the
// default sink and the levels, checked against what the pulse layer's pactl
// reports, and the virtual node, which lives exactly as long as our
// connection.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>

#include "platform/pipewire/pipewire.h"
#include "tests/pipewire/graph_support.h"

namespace {

using namespace pulsetest;
using namespace pipewiretest;
using platform::Status;

std::vector<std::u16string> deviceNames()
{
    std::vector<std::u16string> names;
    uint32_t count = platform::outputDeviceCount();
    for (uint32_t id = 0; id < count; ++id) {
        std::u16string name;
        EXPECT_EQ(platform::outputDeviceName(id, name), Status::ok);
        names.push_back(name);
    }
    return names;
}

std::u16string endpointOf(uint32_t id)
{
    std::u16string endpointId;
    EXPECT_EQ(platform::outputDeviceEndpointId(id, endpointId), Status::ok);
    return endpointId;
}

using PipeWireDevices = GraphTest;

TEST_F(PipeWireDevices, AreTheSinkNodesInTheOrderMadeNamedByTheirDescriptions)
{
    // The daemon's two sinks, our virtual node, then two made after it.
    ASSERT_EQ(platform::outputDeviceCount(), 3u);
    const int longOne = loadNullSink("long_one", "Speakers of a rather long description that goes on");
    const int umlaut = loadNullSink("umlaut", "Kopfh\xC3\xB6rer");
    ASSERT_GE(longOne, 0);
    ASSERT_GE(umlaut, 0);
    ASSERT_TRUE(waitForSinkCount(5));

    const std::vector<std::u16string> expectedNames = {u"Speakers", u"Headphones", u"Brisvane Tonal Engine",
                                                       u"Speakers of a rather long descr", u"Kopfh\u00F6rer"};
    const std::vector<std::u16string> expectedIds = {u"speakers", u"headphones", u"brisvane_tonal_engine",
                                                     u"long_one", u"umlaut"};
    EXPECT_EQ(deviceNames(), expectedNames);
    for (uint32_t id = 0; id < expectedIds.size(); ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(endpointOf(id), expectedIds[id]);
    }
    std::u16string ignored;
    EXPECT_EQ(platform::outputDeviceName(5, ignored), Status::badId);

    // A sink that goes leaves the list at once; the others keep their order.
    unloadModule(longOne);
    ASSERT_TRUE(waitForSinkCount(4));
    EXPECT_EQ(deviceNames(), (std::vector<std::u16string>{u"Speakers", u"Headphones", u"Brisvane Tonal Engine",
                                                          u"Kopfh\u00F6rer"}));
    unloadModule(umlaut);
}

TEST_F(PipeWireDevices, TheDefaultIsTheSessionManagersAndFollowsUsBothWays)
{
    run("pactl set-default-sink speakers");
    ASSERT_TRUE(waitForDefault("speakers"));
    std::u16string endpointId;
    ASSERT_EQ(platform::getDefaultRenderEndpoint(endpointId), Status::ok);
    EXPECT_EQ(endpointId, u"speakers");

    ASSERT_EQ(platform::setDefaultRenderEndpoint(u"brisvane_tonal_engine"), Status::ok);
    EXPECT_EQ(serverDefaultSink(), "brisvane_tonal_engine") << "the pulse layer sees it at once";
    ASSERT_EQ(platform::getDefaultRenderEndpoint(endpointId), Status::ok);
    EXPECT_EQ(endpointId, u"brisvane_tonal_engine");

    ASSERT_EQ(platform::setDefaultRenderEndpoint(u"speakers"), Status::ok);
    EXPECT_EQ(serverDefaultSink(), "speakers");
    EXPECT_EQ(platform::setDefaultRenderEndpoint(u"no_such_sink"), Status::notFound);
    EXPECT_EQ(serverDefaultSink(), "speakers");
}

TEST_F(PipeWireDevices, LevelsAreWhatASliderShowsTheCubeRootOfTheLinearVolumes)
{
    // pactl shows the pulse layer's volumes, which are the cube root of the
    // daemon's linear channel volumes, as the system's sliders are; so must
    // ours be, on the real sinks and on our own node alike.
    for (const char* sink : {"speakers", "brisvane_tonal_engine"}) {
        SCOPED_TRACE(sink);
        const std::u16string endpoint = sink[0] == 's' ? u"speakers" : u"brisvane_tonal_engine";
        run(std::string("pactl set-sink-volume ") + sink + " 40%");
        float level = -1.0f;
        ASSERT_TRUE(waitUntilTrue([&] {
            return platform::getEndpointVolume(endpoint, level) == Status::ok && std::fabs(level - 0.4f) < 0.001f;
        })) << level;

        ASSERT_EQ(platform::setEndpointVolume(endpoint, 0.5f), Status::ok);
        ASSERT_TRUE(waitUntilTrue([&] { return percentVolumes(sink) == "50% 50%"; })) << percentVolumes(sink);
        EXPECT_NEAR(linearVolumeOf(sink), 0.125, 1e-4) << "0.5 on the slider is 0.125 as an amplitude";
        ASSERT_EQ(platform::getEndpointVolume(endpoint, level), Status::ok);
        EXPECT_NEAR(level, 0.5f, 1e-4f);

        // The balance stays: left at 60%, right at 30%, moved to 0.9 overall,
        // is 90% and 45% (scaling the linear volumes together keeps the ratio
        // of their cube roots too).
        run(std::string("pactl set-sink-volume ") + sink + " 60% 30%");
        ASSERT_TRUE(waitUntilTrue([&] { return percentVolumes(sink) == "60% 30%"; }));
        ASSERT_EQ(platform::setEndpointVolume(endpoint, 0.9f), Status::ok);
        ASSERT_TRUE(waitUntilTrue([&] { return percentVolumes(sink) == "90% 45%"; })) << percentVolumes(sink);
        run(std::string("pactl set-sink-volume ") + sink + " 100%");
    }
}

TEST_F(PipeWireDevices, TheVirtualNodeIsOursAndGoesWithOurConnection)
{
    ASSERT_EQ(platform::outputDeviceCount(), 3u);
    EXPECT_TRUE(hasSink("brisvane_tonal_engine"));
    EXPECT_EQ(clientOfSink("brisvane_tonal_engine"), getpid()) << "owned by this process, not by the daemon";

    // An application on it, through the default; when the node goes, the
    // session manager moves it back to the default before.
    run("pactl set-default-sink headphones");
    ASSERT_TRUE(waitForDefault("headphones"));
    ASSERT_EQ(platform::setDefaultRenderEndpoint(u"brisvane_tonal_engine"), Status::ok);
    int player = startInBackground("paplay --raw --format=s16le --rate=44100 --channels=2 /dev/zero");
    ASSERT_TRUE(waitUntilTrue([] { return sinkOfOnlyStream() == "brisvane_tonal_engine"; }));

    pipewire::disconnect();
    EXPECT_TRUE(waitUntilTrue([] { return !hasSink("brisvane_tonal_engine"); }, 1.0));
    EXPECT_TRUE(waitUntilTrue([] { return sinkOfOnlyStream() == "headphones"; }, 1.0))
        << "the application plays on " << sinkOfOnlyStream();
    EXPECT_EQ(serverDefaultSink(), "headphones");
    stopBackground(player);

    // The next call connects afresh and makes it again.
    EXPECT_EQ(platform::outputDeviceCount(), 3u);
    EXPECT_TRUE(hasSink("brisvane_tonal_engine"));
    run("pactl set-default-sink speakers");
}

}  // namespace

namespace {

using namespace pulsetest;
using namespace pipewiretest;

// The latency the graph tells an application about its sound: the Latency
// parameters of its stream's output ports (direction Input: what lies
// downstream of them), as the daemon's own dump shows them.
std::vector<int64_t> downstreamLatencyOf(const std::string& applicationName)
{
    std::vector<int64_t> found;
    nlohmann::json dump = nlohmann::json::parse(run("pw-dump"), nullptr, false);
    if (!dump.is_array()) {
        return found;
    }
    std::set<int64_t> nodes;
    for (const auto& object : dump) {
        if (object.value("type", "") == "PipeWire:Interface:Node" &&
            object["info"]["props"].value("application.name", "") == applicationName &&
            object["info"]["props"].value("media.class", "") == "Stream/Output/Audio") {
            nodes.insert(object.value("id", int64_t{-1}));
        }
    }
    for (const auto& object : dump) {
        if (object.value("type", "") != "PipeWire:Interface:Port") {
            continue;
        }
        const auto& info = object["info"];
        if (nodes.count(info["props"].value("node.id", int64_t{-1})) == 0 || info.value("direction", "") != "output") {
            continue;
        }
        for (const auto& latency : info["params"].value("Latency", nlohmann::json::array())) {
            if (latency.value("direction", "") == "Input") {
                found.push_back(latency.value("minNs", int64_t{-1}));
            }
        }
    }
    return found;
}

TEST_F(PipeWireDevices, AnApplicationOnTheVirtualNodeIsToldWhatTheEngineAdds)
{
    // Played straight to a real sink, nothing is added; on the virtual node,
    // the engine's 80 ms, so that a player keeps its picture in step.
    ASSERT_EQ(platform::outputDeviceCount(), 3u);
    struct Case {
        const char* sink;
        int64_t expectedNs;
    };
    for (const Case& c : {Case{"speakers", 0}, Case{"brisvane_tonal_engine", 80'000'000}}) {
        SCOPED_TRACE(c.sink);
        int player = startInBackground(std::string("paplay -d ") + c.sink +
                                       " --client-name=bte-latency-witness --raw /dev/zero");
        std::vector<int64_t> seen;
        EXPECT_TRUE(waitUntilTrue([&] {
            seen = downstreamLatencyOf("bte-latency-witness");
            return seen.size() == 2 && seen[0] == c.expectedNs && seen[1] == c.expectedNs;
        })) << (seen.empty() ? std::string("none") : std::to_string(seen[0]));
        stopBackground(player);
    }
}

}  // namespace
