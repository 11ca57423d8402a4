// The output stream and its audio thread on the simulated system, driven
// through startAudio and stopStream directly (no endpoint switching).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/stream.h"
#include "device/transport.h"
#include "dsp/block.h"
#include "dsp/state.h"
#include "tests/device/stream_support.h"
#include "tests/support/capture_stdout.h"

namespace {

// Sample n of the system player's sound: a ramp that never rests at 0, so
// every buffer carries sound and a misplaced sample shows in its value.
int16_t rampSample(uint64_t n)
{
    // The upper half is shifted by one to step over 0: n = 9999 gives -1, n = 10000 gives 1 and n
    // = 19999 gives 10000, after which n = 20000 starts at -10000 again.
    return static_cast<int16_t>(static_cast<int64_t>(n % 20000) - 10000 + (n % 20000 >= 10000 ? 1 : 0));
}

std::vector<int16_t> rampSamples(size_t count)
{
    std::vector<int16_t> samples(count);
    for (size_t n = 0; n < count; ++n) {
        samples[n] = rampSample(n);
    }
    return samples;
}

// The queue is four buffers deep, so the first four buffers to end are those startAudio queued
// itself; what the audio thread refills can be heard only from the fifth on.
TEST(Stream, StartsOnFourSilentBuffersFromAClearedRingOnATimeCriticalThread)
{
    SimEngine engine;
    engine.system.writeRing(0, std::vector<int16_t>(1000, 1234));  // left over from an earlier stream
    EngineHandle& handle = *engine.handle;
    ASSERT_EQ(startAudio(handle), ResultOk);

    EXPECT_EQ(engine.system.ring(), std::vector<int16_t>(engine.system.ring().size(), 0));
    EXPECT_EQ(engine.system.queuedBuffers(), 4u);
    EXPECT_EQ(handle.bufferCount, 4);
    // 1764 frames of two 16-bit channels: 1764 * 2 * 2 = 7056 bytes.
    EXPECT_EQ(handle.bufferBytes, 7056u);
    EXPECT_EQ(handle.outputDeviceIndex, 0u);
    EXPECT_EQ(handle.outputDeviceName, u"Speakers");
    EXPECT_EQ(handle.running, 1);
    EXPECT_NE(handle.audioThreadId, 0u);
    EXPECT_NE(handle.transport, nullptr);

    ASSERT_TRUE(engine.playBuffers(4));
    // The thread has served four buffers, so it raised itself before that.
    EXPECT_TRUE(engine.system.raisedToTimeCritical(handle.audioThread.get_id()));
    const std::vector<PcmBuffer> played = playedSamples(engine.system);
    ASSERT_EQ(played.size(), 4u);
    for (const PcmBuffer& buffer : played) {
        EXPECT_TRUE(isSilent(buffer));
    }
}

// The same ramp goes through the live stream and through processOffline, and the two results must
// agree exactly. A buffer lost, repeated, taken out of turn or read from the wrong place in the
// ring would break the match.
TEST(Stream, ServesBuffersInPoolOrderAndPlaysTheRingSampleForSample)
{
    constexpr int kSoundBuffers = 13;  // more than three rounds of the pool, and the 65536-byte ring wraps
    configureEngineOffline();
    sim::Config config;
    config.source = sim::generator(rampSample);
    SimEngine engine(config);
    EngineHandle& handle = *engine.handle;
    ASSERT_EQ(startAudio(handle), ResultOk);
    // The header addresses are noted while the stream is open, because closing it releases the
    // pool; afterwards they are compared, never dereferenced.
    std::vector<const platform::BufferHeader*> pool;
    for (int32_t i = 0; i < handle.bufferCount; ++i) {
        pool.push_back(&bufferHeader(handle, i));
    }
    // 17 buffers end: the four silent ones queued at the start, then 13 refills, which carry 13 *
    // 7056 = 91728 bytes of sound.
    ASSERT_TRUE(engine.playBuffers(kStreamBufferCount + kSoundBuffers));
    const std::vector<sim::PlayedBuffer> played = engine.system.played();
    stopStream(handle);

    // Processing moves the engine's memories on, so the offline run needs the engine configured
    // afresh to begin where the live run began. This comes after stopStream, so that the audio
    // thread is no longer using the same engine.
    configureEngineOffline();
    const std::vector<PcmBuffer> expected =
        processOffline(splitIntoBuffers(rampSamples(kSoundBuffers * kStreamBufferSamples)));
    ASSERT_EQ(played.size(), static_cast<size_t>(kStreamBufferCount + kSoundBuffers));
    for (size_t i = 0; i < played.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(played[i].header, pool[i % pool.size()]);
        // Buffer 4 is the first refill, made when buffer 0 came back, so it is matched with
        // expected[0].
        if (i >= kStreamBufferCount) {
            EXPECT_EQ(played[i].samples, expected[i - kStreamBufferCount]);
        }
    }
}

TEST(Stream, StoppingServesWhatHasComeBackAndCloseReleasesAllButTheWorkBlocks)
{
    SimEngine engine(sineSystem());
    EngineHandle& handle = *engine.handle;
    ASSERT_EQ(startAudio(handle), ResultOk);
    ASSERT_TRUE(engine.playBuffers(2));

    // A buffer comes back and the host stops at once: the thread still
    // refills and queues it before it ends.
    engine.system.advanceFrames(kStreamBufferFrames);
    // advanceFrames, unlike playBuffer, does not wait for the thread, so the returned buffer may
    // still be unserved when the stop is asked for. The count of four below holds either way; a
    // thread that quit without serving it would leave three.
    stopAudioThread(handle);
    EXPECT_FALSE(handle.audioThread.joinable());
    EXPECT_EQ(handle.running, 0);
    EXPECT_EQ(engine.system.queuedBuffers(), 4u);

    closeStream(handle);
    EXPECT_EQ(engine.system.openStreams(), 0u);
    EXPECT_EQ(engine.system.openDeviceFiles(), 0u);
    EXPECT_EQ(handle.waveOutHandle, nullptr);
    EXPECT_EQ(handle.bufferEvent, nullptr);
    EXPECT_EQ(handle.bufferPool, nullptr);
    EXPECT_EQ(handle.transport, nullptr);
    EXPECT_EQ(handle.audioThreadId, 0u);
    EXPECT_NE(handle.floatBlock, nullptr);
    EXPECT_NE(handle.pcmBlock, nullptr);
}

TEST(Stream, ARefusedPositionExchangeStillPlaysTheBuffer)
{
    configureEngineOffline();
    SimEngine engine(sineSystem());
    // Set before startAudio, so that no exchange succeeds at any time and the read position moves
    // by the local count alone.
    engine.system.change([](sim::Config& c) { c.driver.refuseNotify = true; });
    ASSERT_EQ(startAudio(*engine.handle), ResultOk);
    ASSERT_TRUE(engine.playBuffers(kStreamBufferCount + 3));
    const std::vector<PcmBuffer> played = playedSamples(engine.system);
    for (size_t i = kStreamBufferCount; i < played.size(); ++i) {
        EXPECT_FALSE(isSilent(played[i])) << i;
    }
    // One refused exchange per buffer served, the four primed ones included.
    const std::vector<std::u16string> lines = engine.system.debugLines();
    // Each buffer that ends is refilled once and each refill tries one exchange, so seven buffers
    // played give seven lines. The first four were queued without an exchange of their own.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), u"VtDevice::AudioDataNotify - ioctl failed\n"),
              static_cast<ptrdiff_t>(played.size()));
}

// There are two phases. First the driver's volume reaches the stream, one read late; then the
// engine is switched on while the reads truncate to silence, and the switch must stay pending.
TEST(Stream, SoundTheDriverVolumeBringsBelowOneStepPlaysAsSilenceWithoutTheEngine)
{
    configureEngineOffline();
    SimEngine engine(sineSystem());
    // -96 dB: 0.5 of full scale becomes 0.26 of a step, truncated to 0.
    engine.system.change([](sim::Config& c) { c.devices[1].volume = 0.0f; });
    ASSERT_EQ(startAudio(*engine.handle), ResultOk);
    // The first read is made at the volume known before any exchange: 0 dB.
    ASSERT_TRUE(engine.playBuffers(kStreamBufferCount + 1));
    EXPECT_FALSE(isSilent(playedSamples(engine.system).back()));

    BTEDriverLib_BTESetBTEEnabled(1);
    // The four buffers now in the queue were filled before the switch. Clearing the record makes
    // them indexes 0 to 3, so the loop, starting at 4, sees only buffers filled after it.
    engine.system.clearPlayed();
    ASSERT_TRUE(engine.playBuffers(kStreamBufferCount + 4));
    const std::vector<PcmBuffer> played = playedSamples(engine.system);
    for (size_t i = kStreamBufferCount; i < played.size(); ++i) {
        EXPECT_TRUE(isSilent(played[i])) << i;
    }
    EXPECT_EQ(sharedLoad(thisBTE.crossfadePending), kCrossfadeRequested) << "no block ran to claim the switch";
}

// The fault is put in after the handle is created and before startAudio, so only the start meets
// it. A failed start may leave its thread, transport, event or pool behind, and stopStream has to
// cope with whichever of them exist.
TEST(StartAudio, AFailureGivesItsCodeAndLineAndStopStreamReleasesWhatItLeft)
{
    const std::string transportLine = "<DEBUG>   [bteDriverLib] BTE driver failed to open!\n";
    const std::string outputLine = "<DEBUG>   [bteDriverLib] Output driver failed to open!\n";
    struct Case {
        const char* name;
        void (*edit)(sim::Config&);
        int result;
        const std::string& line;
    };
    const Case cases[] = {
        {"no driver interface", [](sim::Config& c) { c.driver.discovery = sim::Discovery::noInterface; },
         ResultTransportFailed, transportLine},
        {"driver refuses the transport", [](sim::Config& c) { c.driver.refuseOpenTransport = true; },
         ResultTransportFailed, transportLine},
        {"device does not open", [](sim::Config& c) { c.devices[0].openFails = true; }, ResultOutputFailed,
         outputLine},
        {"device capabilities unreadable", [](sim::Config& c) { c.devices[0].capsFail = true; },
         ResultOutputFailed, outputLine},
        {"no event", [](sim::Config& c) { c.eventCreationFails = true; }, ResultOutputFailed, outputLine},
        {"no output device at all", [](sim::Config& c) { c.devices.clear(); }, ResultOutputFailed, outputLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimEngine engine;
        engine.system.change(c.edit);
        EngineHandle& handle = *engine.handle;
        StdoutCapture capture;
        const int result = startAudio(handle);
        EXPECT_EQ(capture.take(), c.line);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(handle.waveOutHandle, nullptr);
        EXPECT_EQ(engine.system.openStreams(), 0u);

        stopStream(handle);
        EXPECT_FALSE(handle.audioThread.joinable());
        EXPECT_EQ(handle.transport, nullptr);
        EXPECT_EQ(handle.bufferEvent, nullptr);
        EXPECT_EQ(handle.bufferPool, nullptr);
        EXPECT_EQ(engine.system.openDeviceFiles(), 0u);
    }
}

TEST(StartAudio, WithAStreamOpenRefusesAndLeavesItPlaying)
{
    SimEngine engine(sineSystem());
    EngineHandle& handle = *engine.handle;
    ASSERT_EQ(startAudio(handle), ResultOk);
    const VtDevice* transport = handle.transport;
    {
        StdoutCapture capture;
        EXPECT_EQ(startAudio(handle), ResultOutputFailed);
        EXPECT_EQ(capture.take(), "<DEBUG>   [bteDriverLib] Output driver failed to open!\n");
    }
    EXPECT_EQ(handle.transport, transport);
    EXPECT_EQ(engine.system.openDeviceFiles(), 1u);
    // Six buffers are more than the queue of four holds, so the thread must still be refilling
    // after the refusal.
    EXPECT_TRUE(engine.playBuffers(kStreamBufferCount + 2));
}

TEST(StartAudio, AfterAFailedStartBeginsAfreshWithNothingOfTheOldOneLeft)
{
    configureEngineOffline();
    SimEngine engine(sineSystem());
    EngineHandle& handle = *engine.handle;
    engine.system.change([](sim::Config& c) { c.devices[0].openFails = true; });
    ASSERT_EQ(startAudio(handle), ResultOutputFailed);
    ASSERT_TRUE(handle.audioThread.joinable()) << "a failed start leaves its thread waiting";

    engine.system.change([](sim::Config& c) { c.devices[0].openFails = false; });
    ASSERT_EQ(startAudio(handle), ResultOk);
    // One file and one stream, not two: the second start has to release what the failed one left
    // before it opens its own.
    EXPECT_EQ(engine.system.openDeviceFiles(), 1u);
    EXPECT_EQ(engine.system.openStreams(), 1u);
    ASSERT_TRUE(engine.playBuffers(kStreamBufferCount + 2));
    EXPECT_FALSE(isSilent(playedSamples(engine.system).back()));
}

}  // namespace
