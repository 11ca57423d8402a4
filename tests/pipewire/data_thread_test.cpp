// The streams' process callbacks on the library's data thread: the graph
// waits for them in every cycle, so they must not wait for anything of ours.
// While a host call holds the loop thread's lock (as a slow one may, for up
// to the daemon's reply timeout), the virtual node still takes in what an
// application plays and the output stream still takes and hands back the
// audio thread's buffers. And the host calls that reach into what the
// callbacks own (a reset, the statistics, a close) hand over to the data
// thread without a race; the thread sanitizer's run of this suite checks it.

#include <algorithm>
#include <atomic>

#include "device/transport.h"
#include "platform/pipewire/graph.h"
#include "platform/pipewire/pipewire.h"
#include "tests/pipewire/graph_support.h"

namespace {

using namespace pulsetest;
using namespace pipewiretest;
using platform::Status;

// The engine's side: the ring read a buffer at a time into an output stream
// on the speakers, counting the frames of the counter signal (graph_support.h's
// ramp) that came out of the ring, and the buffers filled.
struct Listener {
    OpenTransport transport;
    std::atomic<uint64_t> rampFrames{0};
    std::atomic<uint64_t> buffers{0};
    Player player{static_cast<uint32_t>(std::max(deviceIdNamed(u"Speakers"), 0)),
                  [this](int16_t* samples, uint64_t) {
                      readRing(transport.handle, samples, kBufferBytes);
                      uint64_t frames = 0;
                      for (uint32_t j = 0; j < kBufferSamples / 2; ++j) {
                          frames += samples[2 * j] != 0 && samples[2 * j + 1] == static_cast<int16_t>(~samples[2 * j]);
                      }
                      rampFrames.fetch_add(frames);
                      buffers.fetch_add(1);
                  }};

    // On the speakers, with the first buffers played.
    bool served() const { return deviceIdNamed(u"Speakers") >= 0 && player.opened() && player.waitForServed(5); }
};

using PipeWireDataThread = GraphTest;

TEST_F(PipeWireDataThread, TheStreamsKeepPlayingWhileAHostCallHoldsTheLoopThread)
{
    Listener heard;
    ASSERT_TRUE(heard.served());
    Player& player = heard.player;
    const std::string wav = writeWav("counter.wav", ramp(30 * 44100));
    const int application = startInBackground("pw-play --target brisvane_tonal_engine " + wav);
    ASSERT_TRUE(waitUntilTrue([&] { return heard.rampFrames.load() > 4410; }));

    uint64_t framesBefore = 0;
    uint64_t framesDuring = 0;
    bool served = false;
    {
        // The lock the loop thread runs its events under: nothing of the
        // daemon's that needs the loop thread gets through meanwhile.
        pipewire::GraphLock lock;
        framesBefore = heard.rampFrames.load();
        // A second of play: the output's buffers come back only as the
        // graph takes their sound, and what comes back out of the ring
        // counts only if the virtual node took it in.
        served = player.waitForServed(heard.buffers.load() + 25);
        framesDuring = heard.rampFrames.load() - framesBefore;
    }
    stopBackground(application);
    ASSERT_TRUE(player.stop());
    EXPECT_EQ(player.close(), Status::ok);
    EXPECT_TRUE(served) << "the output stream stopped while the loop thread was held";
    // 25 buffers are 44100 frames; the ring's lag and a buffer or two held
    // by the output are all that may not have come through yet.
    EXPECT_GT(framesDuring, 44100u / 2) << "the virtual node stopped while the loop thread was held";
}

TEST_F(PipeWireDataThread, HostCallsReachWhatTheCallbacksOwnWithoutARace)
{
    Listener heard;
    ASSERT_TRUE(heard.served());
    Player& player = heard.player;
    const int application = startInBackground("paplay -d brisvane_tonal_engine --raw /dev/zero");

    // Resets hand every held buffer back (on the data thread, between two
    // cycles) while the callbacks run and the audio thread writes them
    // again; the counts are read meanwhile.
    uint64_t lastPlayed = 0;
    for (int round = 0; round < 40; ++round) {
        EXPECT_EQ(platform::resetOutputDevice(player.stream()), Status::ok);
        pipewire::PlaybackStatistics playback;
        EXPECT_EQ(pipewire::playbackStatistics(player.stream(), playback), Status::ok);
        pipewire::CaptureStatistics capture;
        pipewire::captureStatistics(capture);
        EXPECT_GE(playback.playedBytes, lastPlayed);
        EXPECT_LE(playback.queuedBytes, 5u * kBufferBytes);
        lastPlayed = playback.playedBytes;
        ASSERT_TRUE(player.waitForServed(heard.buffers.load() + 1));
    }
    // Still in play after them: every buffer came back each time.
    ASSERT_TRUE(player.waitForServed(heard.buffers.load() + 10));
    stopBackground(application);
    ASSERT_TRUE(player.stop());
    EXPECT_EQ(player.close(), Status::ok);

    pipewire::CaptureStatistics capture;
    pipewire::captureStatistics(capture);
    EXPECT_GT(capture.cycles, 0u);
    EXPECT_NE(capture.driverId, ~0u);
}

}  // namespace
