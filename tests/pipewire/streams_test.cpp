// The pipewire backend's streams on a real (private) graph: the virtual
// driver's ring read through the device layer's transport, and the output
// stream served as the audio thread serves it. What the graph played is
// recorded from the real sink's monitor with parec, an independent witness.

#include <algorithm>
#include <cmath>
#include <mutex>

#include "device/transport.h"
#include "platform/pipewire/pipewire.h"
#include "tests/pipewire/graph_support.h"

namespace {

using namespace pulsetest;
using namespace pipewiretest;
using platform::Status;

using PipeWireDriver = GraphTest;

TEST_F(PipeWireDriver, WhatPlaysToTheVirtualNodeComesOutOfTheRealSinkSampleForSample)
{
    // The graph runs at 44100 Hz here (the test script says so), so nothing
    // is resampled; 16-bit samples pass its float mix unchanged. At half
    // volume on the slider the node scales by 0.125 in float, which the
    // conversion back to 16 bits rounds: within one step of x / 8.
    struct Case {
        const char* name;
        const char* virtualVolume;
        int tolerance;
        double scale;
    };
    const Case cases[] = {
        {"normal volume: the samples as played", "100%", 0, 1.0},
        {"half volume: scaled once, by the graph", "50%", 1, 0.125},
    };
    const std::vector<int16_t> played = ramp(22050);  // 0.5 s
    const std::string wav = writeWav("ramp.wav", played);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenTransport transport;
        run(std::string("pactl set-sink-volume brisvane_tonal_engine ") + c.virtualVolume);
        // The node applies its volume in this process, once the request has
        // come round to it.
        const float level = c.scale < 1.0 ? 0.5f : 1.0f;
        ASSERT_TRUE(waitUntilTrue([level] {
            float now = -1.0f;
            return platform::getEndpointVolume(u"brisvane_tonal_engine", now) == Status::ok &&
                   std::abs(now - level) < 1e-3f;
        }));
        MonitorRecording recording("speakers");
        std::mutex mutex;
        std::vector<int16_t> heard;
        Player player(0, [&](int16_t* samples, uint64_t) {
            readRing(transport.handle, samples, kBufferBytes);
            std::lock_guard lock(mutex);
            heard.insert(heard.end(), samples, samples + kBufferSamples);
        });
        ASSERT_TRUE(player.opened());
        ASSERT_TRUE(player.waitForServed(5));
        run("paplay -d brisvane_tonal_engine " + wav);
        ASSERT_TRUE(player.waitForServed(5 + 13 + 10));
        ASSERT_TRUE(player.stop());
        EXPECT_EQ(player.close(), Status::ok);

        std::lock_guard lock(mutex);
        for (const auto& [where, samples] :
             {std::pair{"read through the transport", heard}, std::pair{"played on the speakers", recording.take()}}) {
            SCOPED_TRACE(where);
            // The first frame is 1 at full volume; at an eighth it rounds to 0,
            // so the search starts from the frame that names itself.
            const size_t first = c.scale < 1.0 ? 64 : 0;
            auto start = std::find_if(samples.begin(), samples.end(), [&](int16_t s) {
                return std::abs(s - static_cast<int>(played[2 * first] * c.scale)) <= c.tolerance;
            });
            long best = -1;
            for (auto at = start; at != samples.end() && best < 0; ++at) {
                size_t offset = static_cast<size_t>(at - samples.begin());
                if (offset % 2 != 0 || offset + played.size() - 2 * first > samples.size()) {
                    continue;
                }
                bool all = true;
                for (size_t k = 2 * first; k < played.size() && all; ++k) {
                    all = std::abs(samples[offset + k - 2 * first] - played[k] * c.scale) <= c.tolerance + 0.5;
                }
                if (all) {
                    best = static_cast<long>(offset);
                }
            }
            EXPECT_GE(best, 0);
        }
    }
    run("pactl set-sink-volume brisvane_tonal_engine 100%");
}

using PipeWirePlayback = GraphTest;

TEST_F(PipeWirePlayback, ASinkThatGoesMidPlayEndsTheStreamsWaits)
{
    const int module = loadNullSink("doomed", "Doomed");
    ASSERT_GE(module, 0);
    ASSERT_TRUE(waitUntilTrue([] { return platform::outputDeviceCount() == 4; }));
    const int id = deviceIdNamed(u"Doomed");
    ASSERT_GE(id, 0);
    Player player(static_cast<uint32_t>(id),
                  [](int16_t* samples, uint64_t) { std::fill(samples, samples + kBufferSamples, 1000); });
    ASSERT_TRUE(player.opened());
    ASSERT_TRUE(player.waitForServed(5));
    unloadModule(module);
    EXPECT_TRUE(player.waitForEnd()) << "the audio thread still waits";
    EXPECT_TRUE(player.waitFailed());
    EXPECT_EQ(player.close(), Status::ok);
}

TEST_F(PipeWirePlayback, KeepsAboutOneBlockQueuedAfterThePriming)
{
    // Four buffers of silence primed, then sound: what the graph has played
    // when a buffer comes back is never more than a block and a half behind
    // what we have handed over, so the stream adds no more than that.
    std::atomic<uint64_t> served{0};
    Player player(0, [&](int16_t* samples, uint64_t index) {
        std::fill(samples, samples + kBufferSamples, static_cast<int16_t>(index + 1));
        served = index + 1;
    });
    ASSERT_TRUE(player.opened());
    ASSERT_TRUE(player.waitForServed(30));
    pipewire::PlaybackStatistics statistics;
    ASSERT_EQ(pipewire::playbackStatistics(player.stream(), statistics), Status::ok);
    EXPECT_LE(statistics.queuedBytes, kBufferBytes + kBufferBytes / 2);
    EXPECT_EQ(statistics.underruns, 0u);
    ASSERT_TRUE(player.stop());
    EXPECT_EQ(player.close(), Status::ok);
}

}  // namespace
