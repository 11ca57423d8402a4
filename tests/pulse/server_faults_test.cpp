// The pulse backend when the server or a sink goes away mid-play: the audio
// thread ends instead of hanging, calls fail instead of waiting, nothing
// crashes, and everything works again once the server is back.

#include "platform/pulse/connection.h"
#include "platform/pulse/pulse.h"
#include "tests/pulse/server_support.h"

namespace {

using namespace pulsetest;
using platform::Status;

// A player on the speakers fed from the virtual driver, as the engine runs.
Player::Fill fromTransport(OpenTransport& transport)
{
    return [&transport](int16_t* samples, uint64_t) { readRing(transport.handle, samples, kBufferBytes); };
}

int virtualSinkModule()
{
    for (const ServerSink& sink : serverSinks()) {
        if (sink.name == pulse::kVirtualSinkName) {
            return static_cast<int>(sink.module);
        }
    }
    return -1;
}

using PulseFaults = ServerTest;

TEST_F(PulseFaults, AServerKilledMidPlayEndsTheAudioThreadAndCallsFailUntilItIsBack)
{
    {
        OpenTransport transport;
        Player player(0, fromTransport(transport));
        ASSERT_TRUE(player.opened());
        ASSERT_TRUE(player.waitForServed(5));

        killServer();
        ASSERT_TRUE(player.waitForEnd());
        EXPECT_TRUE(player.waitFailed());

        // Everything that needs the server fails, and returns.
        EXPECT_EQ(platform::outputDeviceCount(), 0u);
        std::u16string text;
        EXPECT_NE(platform::outputDeviceName(0, text), Status::ok);
        EXPECT_NE(platform::getDefaultRenderEndpoint(text), Status::ok);
        EXPECT_NE(platform::setDefaultRenderEndpoint(u"speakers"), Status::ok);
        float level;
        EXPECT_NE(platform::getEndpointVolume(u"speakers", level), Status::ok);
        EXPECT_NE(platform::setEndpointVolume(u"speakers", 0.5f), Status::ok);
        EXPECT_EQ(findVirtualDriver(), nullptr);
        platform::Event* event = platform::createEvent();
        platform::OutputStream* stream = nullptr;
        EXPECT_NE(platform::openOutputDevice(0, event, stream), Status::ok);
        platform::closeEvent(event);

        // The dead stream takes no more buffers; its exchange still answers,
        // from a ring that no longer fills.
        std::vector<int16_t> samples(kBufferSamples, 1);
        platform::BufferHeader header{};
        header.data = reinterpret_cast<uint8_t*>(samples.data());
        header.bytes = kBufferBytes;
        platform::prepareBuffer(player.stream(), &header);
        EXPECT_EQ(platform::writeBuffer(player.stream(), &header), Status::failed);
        readRing(transport.handle, samples.data(), kBufferBytes);
        EXPECT_EQ(transport.handle.transport->driverVolume, 0);

        EXPECT_EQ(player.close(), Status::ok);
    }

    ASSERT_TRUE(startServer());
    EXPECT_EQ(platform::outputDeviceCount(), 3u);
    EXPECT_TRUE(pulse::ownsVirtualSink());
    OpenTransport transport;
    Player player(0, fromTransport(transport));
    ASSERT_TRUE(player.opened());
    EXPECT_TRUE(player.waitForServed(5));
    EXPECT_EQ(player.lastWrite(), Status::ok);
}

TEST_F(PulseFaults, ASinkRemovedMidPlayEndsOnlyTheStreamOnIt)
{
    int module = loadNullSink("doomed", "Doomed");
    ASSERT_GE(module, 0);
    int doomed = deviceIdNamed(u"Doomed");
    ASSERT_GE(doomed, 0);
    Player player(static_cast<uint32_t>(doomed), [](int16_t* samples, uint64_t) {
        std::fill(samples, samples + kBufferSamples, int16_t{0});
    });
    ASSERT_TRUE(player.opened());
    ASSERT_TRUE(player.waitForServed(3));

    unloadModule(module);
    ASSERT_TRUE(player.waitForEnd());
    EXPECT_TRUE(player.waitFailed());
    EXPECT_EQ(player.close(), Status::ok);
    // The rest of the server goes on.
    EXPECT_EQ(platform::outputDeviceCount(), 3u);
}

TEST_F(PulseFaults, TheVirtualSinkRemovedMidCaptureLeavesThePlayerRunningOnSilence)
{
    OpenTransport transport;
    std::atomic<bool> heardSound{false};
    std::atomic<uint64_t> buffersAfterRemoval{0};
    std::atomic<bool> removed{false};
    Player player(0, [&](int16_t* samples, uint64_t) {
        readRing(transport.handle, samples, kBufferBytes);
        bool silent = std::all_of(samples, samples + kBufferSamples, [](int16_t x) { return x == 0; });
        if (removed.load() && buffersAfterRemoval.fetch_add(1) >= 13 && !silent) {
            heardSound = true;  // the ring's lag has drained: nothing may come any more
        }
    });
    ASSERT_TRUE(player.opened());
    ASSERT_TRUE(player.waitForServed(3));

    int module = virtualSinkModule();
    ASSERT_GE(module, 0);
    std::vector<int16_t> loud(2 * 44100 * 5, 1000);
    int paplay = startInBackground("paplay -d " + std::string(pulse::kVirtualSinkName) + " " +
                                   writeWav("loud.wav", loud));
    ASSERT_TRUE(waitForStreams(2));  // paplay's and ours
    unloadModule(module);
    removed = true;
    stopBackground(paplay);

    EXPECT_TRUE(player.waitForServed(3 + 20));
    EXPECT_FALSE(player.hasEnded());
    EXPECT_FALSE(heardSound.load());
    EXPECT_EQ(transport.handle.transport->driverVolume, 0);  // the exchange kept answering
    ASSERT_TRUE(player.stop());
    EXPECT_EQ(player.close(), Status::ok);

    // The next listing makes it again.
    EXPECT_EQ(platform::outputDeviceCount(), 3u);
    EXPECT_TRUE(pulse::ownsVirtualSink());
}

}  // namespace
