// The whole path on the simulated system: a WAV file played by the system
// player goes into the virtual device, through the driver's ring, the audio
// thread and the engine, and out of the real device.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BTEDriverLib.h"
#include "tests/device/stream_support.h"
#include "tests/support/busy_engine.h"

namespace {

constexpr int kInputBuffers = 40;  // 1.6 s

// The settings under test, applied after ConfigureDrivers both times.
void useTestSettings()
{
    useBusyEngine();
    BTEDriverLib_SetFftEnabled(1);
}

TEST(EndToEnd, AWavFilePlayedByTheSystemComesOutAsOfflineProcessingMakesIt)
{
    const std::vector<int16_t> input = noisyTone(kInputBuffers * kStreamBufferFrames, 20000, 7);
    const std::string path = ::testing::TempDir() + "e2e_input.wav";
    writeStereoWav(path, input);
    std::string error;
    sim::Config config;
    config.source = sim::loadWav(path, false, error);
    ASSERT_NE(config.source, nullptr) << error;

    std::vector<PcmBuffer> played;
    {
        SimEngine engine(config);
        ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 0), ResultOk);
        useTestSettings();
        ASSERT_TRUE(engine.playBuffers(kStreamBufferCount + kInputBuffers));
        BTEDriverLib_RestoreDrivers(engine.handle);
        played = playedSamples(engine.system);
    }
    ASSERT_EQ(played.size(), static_cast<size_t>(kStreamBufferCount + kInputBuffers));
    for (int b = 0; b < kStreamBufferCount; ++b) {
        EXPECT_TRUE(isSilent(played[b])) << "primed buffer " << b;
    }

    configureEngineOffline();
    useTestSettings();
    const std::vector<PcmBuffer> inputBuffers = splitIntoBuffers(input);
    const std::vector<PcmBuffer> expected = processOffline(inputBuffers);

    for (int b = 0; b < kInputBuffers; ++b) {
        SCOPED_TRACE(b);
        const PcmBuffer& out = played[kStreamBufferCount + b];
        // The engine changed the sound, and changed it exactly as offline.
        EXPECT_NE(out, inputBuffers[b]);
        for (uint32_t k = 0; k < kStreamBufferSamples; ++k) {
            ASSERT_EQ(out[k], expected[b][k]) << "sample " << k;
        }
    }
}

}  // namespace
