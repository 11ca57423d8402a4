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

// input as a WAV file through the system player, the ring, the audio thread
// and the engine with the test settings: every buffer the device played, the
// primed ones first.
void playThroughTheSystem(const std::vector<int16_t>& input, const std::string& name, std::vector<PcmBuffer>& played)
{
    const std::string path = ::testing::TempDir() + name;
    writeStereoWav(path, input);
    std::string error;
    sim::Config config;
    config.source = sim::loadWav(path, false, error);
    ASSERT_NE(config.source, nullptr) << error;
    const int buffers = static_cast<int>(input.size() / kStreamBufferSamples);
    SimEngine engine(config);
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 0), ResultOk);
    useTestSettings();
    ASSERT_TRUE(engine.playBuffers(kStreamBufferCount + buffers));
    BTEDriverLib_RestoreDrivers(engine.handle);
    played = playedSamples(engine.system);
    ASSERT_EQ(played.size(), static_cast<size_t>(kStreamBufferCount + buffers));
}

TEST(EndToEnd, AWavFilePlayedByTheSystemComesOutAsOfflineProcessingMakesIt)
{
    const std::vector<int16_t> input = noisyTone(kInputBuffers * kStreamBufferFrames, 20000, 7);
    std::vector<PcmBuffer> played;
    ASSERT_NO_FATAL_FAILURE(playThroughTheSystem(input, "e2e_input.wav", played));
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

// Pauses reach the engine as whole silent buffers from the ring; the audio
// thread must start afresh after each one exactly as offline processing does.
TEST(EndToEnd, AFileWithPausesPlaysAsOfflineProcessingMakesIt)
{
    constexpr int kSound = 8;
    constexpr int kPause = 3;
    std::vector<int16_t> input;
    for (uint32_t part = 0; part < 3; ++part) {
        const std::vector<int16_t> sound = noisyTone(kSound * kStreamBufferFrames, 24000 / (1 + 3 * part), 20 + part);
        input.insert(input.end(), sound.begin(), sound.end());
        input.insert(input.end(), kPause * kStreamBufferSamples, int16_t{0});
    }
    const int buffers = static_cast<int>(input.size() / kStreamBufferSamples);
    std::vector<PcmBuffer> played;
    ASSERT_NO_FATAL_FAILURE(playThroughTheSystem(input, "e2e_pauses.wav", played));

    configureEngineOffline();
    useTestSettings();
    const std::vector<PcmBuffer> expected = processOffline(splitIntoBuffers(input));
    for (int b = 0; b < buffers; ++b) {
        SCOPED_TRACE(b);
        ASSERT_EQ(played[kStreamBufferCount + b], expected[b]);
    }
}

}  // namespace
