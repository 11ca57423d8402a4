// The pulse backend's devices and endpoints on a real (private) server,
// checked against what the server's own tool, pactl, reports.

#include <cmath>

#include "platform/pulse/connection.h"
#include "platform/pulse/pulse.h"
#include "tests/pulse/server_support.h"

namespace {

using namespace pulsetest;
using platform::Status;

// Ids run from 0 to count - 1, so an entry's position is its id. A failed lookup is reported, yet
// its entry is still added, which keeps later names at their own ids.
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

bool serverHasSink(const std::string& name)
{
    for (const ServerSink& sink : serverSinks()) {
        if (sink.name == name) {
            return true;
        }
    }
    return false;
}

using PulseDevices = ServerTest;

TEST_F(PulseDevices, AreTheSinksInIndexOrderNamedByTheirDescriptions)
{
    // Sinks added after the server's two, with the virtual one made in
    // between by the first listing.
    ASSERT_EQ(platform::outputDeviceCount(), 3u);
    struct Extra {
        const char* sinkName;
        const char* description;
        std::u16string listedAs;
    };
    // The first description is expected back cut to its first 31 characters, ending in "descr". In
    // the second, the two UTF-8 bytes C3 B6 must come back as the single UTF-16 unit 00F6.
    const Extra extras[] = {
        {"long_one", "Speakers of a rather long description that goes on", u"Speakers of a rather long descr"},
        {"umlaut", "Kopfh\xC3\xB6rer", u"Kopfh\u00F6rer"},
    };
    std::vector<int> modules;
    for (const Extra& extra : extras) {
        modules.push_back(loadNullSink(extra.sinkName, extra.description));
        ASSERT_GE(modules.back(), 0);
    }

    const std::vector<std::u16string> expectedNames = {u"Speakers", u"Headphones", u"Brisvane Tonal Engine",
                                                       extras[0].listedAs, extras[1].listedAs};
    // Endpoint ids are the sinks' names, not their descriptions, in the same order as
    // expectedNames.
    const std::vector<std::u16string> expectedIds = {u"speakers", u"headphones", u"brisvane_tonal_engine",
                                                     u"long_one", u"umlaut"};
    EXPECT_EQ(deviceNames(), expectedNames);
    for (uint32_t id = 0; id < expectedIds.size(); ++id) {
        SCOPED_TRACE(id);
        std::u16string endpointId;
        EXPECT_EQ(platform::outputDeviceEndpointId(id, endpointId), Status::ok);
        EXPECT_EQ(endpointId, expectedIds[id]);
    }
    // Five sinks take ids 0 to 4, so 5 is the first id out of range.
    std::u16string ignored;
    EXPECT_EQ(platform::outputDeviceName(5, ignored), Status::badId);
    EXPECT_EQ(platform::outputDeviceEndpointId(5, ignored), Status::badId);

    for (int module : modules) {
        unloadModule(module);
    }
}

TEST_F(PulseDevices, TheVirtualSinkIsMadeWhenMissingAndRemovedOnlyWhenOurs)
{
    struct Case {
        const char* name;
        bool presentBefore;  // made by someone else before we connect
    };
    const Case cases[] = {{"missing: we make it and remove it", false},
                          {"someone else's: used and left alone", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has to start unconnected and without the virtual sink, or the listing below
        // would find one left from before.
        pulse::disconnect();
        ASSERT_FALSE(serverHasSink(pulse::kVirtualSinkName));
        // Loaded before deviceNames(), the first backend call after the disconnect, so that the
        // listing already finds the sink; -1 stands for no module.
        int foreignModule = c.presentBefore ? loadNullSink(pulse::kVirtualSinkName, pulse::kVirtualSinkDescription) : -1;

        EXPECT_EQ(deviceNames(), (std::vector<std::u16string>{u"Speakers", u"Headphones", u"Brisvane Tonal Engine"}));
        EXPECT_TRUE(serverHasSink(pulse::kVirtualSinkName));
        // The listing looks the same in both cases; only ownership tells them apart, and it
        // decides whether the disconnect below takes the sink away.
        EXPECT_EQ(pulse::ownsVirtualSink(), !c.presentBefore);
        EXPECT_EQ(serverSinkProperty(pulse::kVirtualSinkName, "device.description"), pulse::kVirtualSinkDescription);

        pulse::disconnect();
        EXPECT_EQ(serverHasSink(pulse::kVirtualSinkName), c.presentBefore);
        unloadModule(foreignModule);
    }
}

TEST_F(PulseDevices, TheDefaultEndpointIsTheServersDefaultSink)
{
    std::u16string original;
    ASSERT_EQ(platform::getDefaultRenderEndpoint(original), Status::ok);
    EXPECT_EQ(original, u"speakers");

    // Something already playing to the default follows it, as applications'
    // sound does when the system's default device changes.
    std::vector<int16_t> quiet(2 * 44100 * 5, 100);
    // No sink is named, so the stream goes to the default. The file holds five seconds of stereo
    // at 44100 Hz and must outlast the loop, which looks up the sink of this one stream.
    int player = startInBackground("paplay " + writeWav("long.wav", quiet));
    ASSERT_TRUE(waitForStreams(1));

    // The speakers are the default at the start, so they come last: each step is then a real
    // change, and the test ends with the default it found.
    for (const std::u16string id : {u"brisvane_tonal_engine", u"headphones", u"speakers"}) {
        SCOPED_TRACE(pulse::toUtf8(id));
        EXPECT_EQ(platform::setDefaultRenderEndpoint(id), Status::ok);
        std::u16string now;
        EXPECT_EQ(platform::getDefaultRenderEndpoint(now), Status::ok);
        EXPECT_EQ(now, id);
        EXPECT_EQ(serverDefaultSink(), pulse::toUtf8(id));
        EXPECT_EQ(sinkOfOnlyStream(), pulse::toUtf8(id));
    }
    stopBackground(player);

    // An unknown id must fail without disturbing the default, still the speakers from the loop's
    // last step.
    EXPECT_EQ(platform::setDefaultRenderEndpoint(u"no_such_sink"), Status::notFound);
    EXPECT_EQ(serverDefaultSink(), "speakers");
}

TEST_F(PulseDevices, EndpointVolumesAreFractionsOfTheNormalVolume)
{
    // pactl's percentages are of the normal volume (65536 = 100%).
    struct Case {
        const char* name;
        const char* serverVolume;  // set through pactl first
        float expectedBefore;
        float set;
        const char* expectedServerAfter;  // "left right" in raw volume units
    };
    // With unequal channels the level expected is the louder one's, 32768 / 65536 = 0.5, not the
    // mean. Setting 0.8 scales both by 1.6: 52428.8 rounds to 52429 and 26214.4 to 26214. Silence
    // has no ratio to scale, so both channels get 0.25 * 65536 = 16384. The boost, 98304 / 65536 =
    // 1.5, reads as 1.0, and setting 1.0 brings it down to 65536.
    const Case cases[] = {
        {"full", "65536", 1.0f, 0.4f, "26214 26214"},  // 0.4 * 65536 = 26214.4
        {"silent", "0", 0.0f, 0.25f, "16384 16384"},
        {"balance kept", "32768 16384", 0.5f, 0.8f, "52429 26214"},  // scaled by 0.8 / 0.5
        {"boost reads as full", "98304", 1.0f, 1.0f, "65536 65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(std::string("pactl set-sink-volume headphones ") + c.serverVolume);
        // Starts outside the range of valid levels, so a call that reports ok without writing a
        // level fails the check below.
        float level = -1.0f;
        EXPECT_EQ(platform::getEndpointVolume(u"headphones", level), Status::ok);
        // The server keeps whole volume units: within one unit of the fraction.
        EXPECT_NEAR(level, c.expectedBefore, 1.0f / 65536);
        EXPECT_EQ(platform::setEndpointVolume(u"headphones", c.set), Status::ok);
        EXPECT_EQ(rawVolumes("headphones"), c.expectedServerAfter);
    }
    float level;
    EXPECT_EQ(platform::getEndpointVolume(u"no_such_sink", level), Status::notFound);
    EXPECT_EQ(platform::setEndpointVolume(u"no_such_sink", 0.5f), Status::notFound);
    // A failed EXPECT does not end the test, so this line still puts the headphones back to normal
    // volume when a case above went wrong.
    run("pactl set-sink-volume headphones 65536");
}

}  // namespace
