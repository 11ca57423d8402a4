// The pulse backend's streams on a real (private) server: the output stream
// served as the audio thread serves it, and the virtual driver's capture read
// through the device layer's transport. What the server played is recorded
// from the sinks' monitors with parec, an independent witness.

#include <algorithm>
#include <mutex>

#include "platform/pulse/pulse.h"
#include "platform/pulse/streams.h"
#include "tests/pulse/server_support.h"

namespace {

using namespace pulsetest;
using platform::Status;

// Frame f of the test signal: left f + 1, right its complement, so that every
// sample names its frame and its channel (and no frame is silence).
void rampFrames(int16_t* samples, uint64_t firstFrame, size_t frames)
{
    for (size_t j = 0; j < frames; ++j) {
        auto left = static_cast<int16_t>(static_cast<uint16_t>(firstFrame + j + 1));
        samples[2 * j] = left;
        samples[2 * j + 1] = static_cast<int16_t>(~left);
    }
}

std::vector<int16_t> ramp(size_t frames)
{
    std::vector<int16_t> samples(2 * frames);
    rampFrames(samples.data(), 0, frames);
    return samples;
}

// The device layer's side of a case through the virtual sink: an output
// stream on the speakers that plays what the ring holds, read through the
// transport as the audio thread reads it, keeping what it read.
struct RingPlayer {
    explicit RingPlayer(OpenTransport& transport)
        : player(0, [this, &transport](int16_t* samples, uint64_t) {
              readRing(transport.handle, samples, kBufferBytes);
              std::lock_guard lock(mutex);
              heard.insert(heard.end(), samples, samples + kBufferSamples);
          })
    {
    }
    std::vector<int16_t> takeHeard()
    {
        std::lock_guard lock(mutex);
        return std::move(heard);
    }

    std::mutex mutex;
    std::vector<int16_t> heard;
    Player player;
};

using PulsePlayback = ServerTest;

TEST_F(PulsePlayback, TakesBuffersAtTheServersPaceAndPlaysThemInOrder)
{
    constexpr uint64_t kBuffers = 30;  // 1.2 s
    int headphones = deviceIdNamed(u"Headphones");
    ASSERT_GE(headphones, 0);
    MonitorRecording recording("headphones");

    // The server's clock paces us: what it has taken of ours is never more
    // than it has played plus what it keeps queued (one 10 ms request on top
    // may be in flight between the two readings).
    std::mutex mutex;
    std::vector<pulse::PlaybackProgress> readings;
    Player player(
        static_cast<uint32_t>(headphones),
        [](int16_t* samples, uint64_t index) {
            rampFrames(samples, index * (kBufferSamples / 2), kBufferSamples / 2);
        },
        [&](Player& self) {
            pulse::PlaybackProgress progress;
            if (pulse::playbackProgress(self.stream(), progress) == Status::ok) {
                std::lock_guard lock(mutex);
                readings.push_back(progress);
            }
        });
    ASSERT_TRUE(player.opened());
    // A few more than we check, so that those have left the server's queue
    // and reached the monitor before the stream stops.
    ASSERT_TRUE(player.waitForServed(kBuffers + 4));
    ASSERT_TRUE(player.stop());
    EXPECT_EQ(player.close(), Status::ok);

    std::lock_guard lock(mutex);
    ASSERT_FALSE(readings.empty());
    for (const pulse::PlaybackProgress& progress : readings) {
        EXPECT_LE(progress.takenBytes, progress.playedBytes + progress.serverBufferBytes + 1764)
            << "played " << progress.playedBytes;
    }
    // Every buffer reached the sink whole and in order.
    EXPECT_GE(findSequence(recording.take(), ramp(kBuffers * kBufferSamples / 2)), 0);
}

TEST_F(PulsePlayback, AResetHandsEveryQueuedBufferBackAtOnce)
{
    platform::Event* event = platform::createEvent();
    platform::OutputStream* stream = nullptr;
    ASSERT_EQ(platform::openOutputDevice(0, event, stream), Status::ok);
    std::vector<int16_t> samples[kBufferCount];
    platform::BufferHeader headers[kBufferCount] = {};
    for (uint32_t i = 0; i < kBufferCount; ++i) {
        samples[i].assign(kBufferSamples, 0);
        headers[i].data = reinterpret_cast<uint8_t*>(samples[i].data());
        headers[i].bytes = kBufferBytes;
        EXPECT_EQ(platform::writeBuffer(stream, &headers[i]), Status::notPrepared);
        platform::prepareBuffer(stream, &headers[i]);
        EXPECT_EQ(platform::writeBuffer(stream, &headers[i]), Status::ok);
    }
    platform::BufferHeader partFrame{};
    partFrame.data = headers[0].data;
    partFrame.bytes = kBufferBytes - 2;
    partFrame.flags = platform::kBufferPrepared;
    EXPECT_EQ(platform::writeBuffer(stream, &partFrame), Status::badArgument);

    platform::resetEvent(event);
    EXPECT_EQ(platform::resetOutputDevice(stream), Status::ok);
    EXPECT_EQ(platform::waitEvent(event), Status::ok);
    for (platform::BufferHeader& header : headers) {
        EXPECT_TRUE(platform::loadBufferFlags(header) & platform::kBufferDone);
        EXPECT_EQ(platform::unprepareBuffer(stream, &header), Status::ok);
    }
    EXPECT_EQ(platform::closeOutputDevice(stream), Status::ok);
    platform::closeEvent(event);
}

using PulseDriver = ServerTest;

TEST_F(PulseDriver, TheRingFillsWhenSomethingPlaysToTheVirtualSink)
{
    OpenTransport transport;
    VtDevice* device = transport.handle.transport;
    ASSERT_TRUE(device != nullptr && device->ringBase != nullptr);
    EXPECT_EQ(device->ringBytes, 16u * kBufferBytes);

    int player = startInBackground("paplay -d brisvane_tonal_engine " +
                                   writeWav("constant.wav", std::vector<int16_t>(2 * 44100, 1000)));
    bool heard = false;
    for (int tries = 0; tries < 1000 && !heard; ++tries) {
        for (uint32_t i = 0; i < device->ringBytes / 2 && !heard; ++i) {
            heard = std::atomic_ref<int16_t>(device->ringBase[i]).load(std::memory_order_relaxed) == 1000;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopBackground(player);
    EXPECT_TRUE(heard);

    // The exchange reports 0 dB: the capture already carries the sink's volume.
    run("pactl set-sink-volume brisvane_tonal_engine 50%");
    uint32_t position = 0;
    device->driverVolume = 12345;
    device->AudioDataNotify(position);
    EXPECT_EQ(device->driverVolume, 0);
    EXPECT_EQ(position % 4, 0u);
}

TEST_F(PulseDriver, WhatPlaysToTheVirtualSinkComesOutOfTheRealOneSampleForSample)
{
    struct Case {
        const char* name;
        const char* virtualVolume;
        // What the server's mix makes of a sample at that volume: the server
        // scales 16-bit samples by a 16.16 factor and shifts (so rounds toward
        // minus infinity); 50% is 0.5^3 = 0.125 as an amplitude, 8192 / 65536.
        int16_t (*expected)(int16_t);
    };
    const Case cases[] = {
        {"normal volume: the samples as played", "100%", [](int16_t x) { return x; }},
        {"half volume: scaled once, by the server",
         "50%", [](int16_t x) { return static_cast<int16_t>((int32_t{x} * 8192) >> 16); }},
    };
    const std::vector<int16_t> played = ramp(22050);  // 0.5 s
    const std::string wav = writeWav("ramp.wav", played);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> expected(played.size());
        std::transform(played.begin(), played.end(), expected.begin(), c.expected);

        OpenTransport transport;
        run(std::string("pactl set-sink-volume brisvane_tonal_engine ") + c.virtualVolume);
        MonitorRecording recording("speakers");
        RingPlayer reading(transport);
        Player& player = reading.player;
        ASSERT_TRUE(player.opened());
        ASSERT_TRUE(player.waitForServed(5));
        run("paplay -d brisvane_tonal_engine " + wav);
        // Until the ring's lag and the four buffers have drained.
        ASSERT_TRUE(player.waitForServed(5 + 13 + 10));
        ASSERT_TRUE(player.stop());
        EXPECT_EQ(player.close(), Status::ok);

        EXPECT_GE(findSequence(reading.takeHeard(), expected), 0) << "read through the transport";
        EXPECT_GE(findSequence(recording.take(), expected), 0) << "played on the speakers";
    }
    run("pactl set-sink-volume brisvane_tonal_engine 100%");
}

TEST_F(PulseDriver, OnASinkAtOurRateTheReaderMovesOnlyWithinSilence)
{
    // The speakers play at 44100 Hz, so our stream keeps its rate and its
    // samples. The reader starts a buffer and a half behind the capture and
    // moves to half a buffer behind in the pause between two pieces (and
    // would take up a drift there too): both pieces come out sample for
    // sample, the second at least 30 ms sooner after its start than the
    // first, and nothing was a jump.
    const std::vector<int16_t> first = ramp(22050);  // 0.5 s each
    std::vector<int16_t> second(first.size());  // the same, told apart by bit 14
    std::transform(first.begin(), first.end(), second.begin(), [](int16_t x) { return static_cast<int16_t>(x ^ 0x4000); });
    std::vector<int16_t> played = first;
    played.resize(played.size() + 2 * 4 * 44100, 0);  // 4 s of pause
    played.insert(played.end(), second.begin(), second.end());
    const std::string wav = writeWav("pieces.wav", played);

    OpenTransport transport;
    MonitorRecording recording("speakers");
    RingPlayer reading(transport);
    Player& player = reading.player;
    ASSERT_TRUE(player.opened());
    ASSERT_TRUE(player.waitForServed(5));
    uint64_t movesBefore = pulse::rateRequest().silentMoves.load();
    run("paplay -d brisvane_tonal_engine " + wav);
    ASSERT_TRUE(player.waitForServed(5 + 125 + 13 + 10));
    pulse::PlaybackProgress progress;
    ASSERT_EQ(pulse::playbackProgress(player.stream(), progress), Status::ok);
    ASSERT_TRUE(player.stop());
    EXPECT_EQ(player.close(), Status::ok);

    EXPECT_EQ(progress.rateHz, 44100u);
    EXPECT_GT(pulse::rateRequest().silentMoves.load(), movesBefore) << "moved in the pause";
    EXPECT_EQ(pulse::rateRequest().jumps.load(), 0u);
    const std::vector<int16_t> heard = reading.takeHeard();
    const std::vector<int16_t> recorded = recording.take();
    for (const std::vector<int16_t>* piece : {&first, static_cast<const std::vector<int16_t>*>(&second)}) {
        EXPECT_GE(findSequence(heard, *piece), 0) << "read through the transport";
        EXPECT_GE(findSequence(recorded, *piece), 0) << "played on the speakers";
    }
    // The pause as the speakers played it: shorter by the move, from where
    // the start left the reader (1.5 buffers behind, or further when the
    // server's first deliveries came in a burst; never beyond the window's 4)
    // to half a buffer, give or take the capture's fragments.
    long firstAt = findSequence(recorded, first);
    long secondAt = findSequence(recorded, second);
    ASSERT_TRUE(firstAt >= 0 && secondAt > firstAt);
    long shortenedFrames = static_cast<long>(played.size() - second.size()) / 2 - (secondAt - firstAt) / 2;
    EXPECT_GE(shortenedFrames, 1764 - 441);
    EXPECT_LE(shortenedFrames, 4 * 1764 - 441);
}

}  // namespace
