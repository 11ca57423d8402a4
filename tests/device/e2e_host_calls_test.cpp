// Host calls from another thread while the stream plays: the engine switch,
// the knobs, the limiters, the widener, preset loads, the flatten and the
// spectrum readout all land between and during blocks, and the stream goes on
// without a gap.
// A thread-sanitizer build of this test checks that none of it races.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "BTEDriverLib.h"
#include "spectrum/capture.h"
#include "tests/device/stream_support.h"
#include "tests/support/capture_stdout.h"

namespace {

constexpr int kBuffers = 300;  // 12 s of sound

// One host call, chosen by the turn: every kind comes round every 12 turns.
void hostCall(int turn, std::vector<double>& spectrum)
{
    const int32_t step = turn / 12;
    switch (turn % 12) {
    case 0: BTEDriverLib_BTESetBTEEnabled(step % 2); break;
    case 1: BTEDriverLib_FcKnobMoved(0, step % 30); break;
    case 2: BTEDriverLib_QKnobMoved(10, step % 16); break;
    case 3: BTEDriverLib_GKnobMoved(1, step % 61); break;
    case 4: BTEDriverLib_FcKnobMoved(11, 30 + step % 28); break;
    case 5: BTEDriverLib_YLimSetThreshold(step % 2 != 0 ? 0.5f : 0.9f); break;
    case 6: BTE_W1Limiter_SetBypass(step % 2); break;
    case 7: BTEDriverLib_BTESetStereoWidenEnabled(step % 2); break;
    case 8: BTEDriverLib_BTESetStereoWidenGain(1.0f + 0.1f * static_cast<float>(step % 5)); break;
    case 9: BTEDriverLib_BTESetKidSafeEnabled(step % 3 == 0); break;
    case 10: {
        double* s = spectrum.data();
        BTEDriverLib_GetFftValues(s, s + kFftMaxBins, s + 2 * kFftMaxBins, s + 3 * kFftMaxBins);
        break;
    }
    case 11:
        if (step % 8 == 0) {
            BTEDriverLib_BTEFlattenAll();
        } else {
            BTEDriverLib_BTELoadPreset(kShippedPresets[static_cast<size_t>(step) % kShippedPresets.size()].c_str());
        }
        break;
    }
}

TEST(EndToEnd, HostCallsFromAnotherThreadNeverStallOrSilenceTheStream)
{
    const std::vector<int16_t> input = noisyTone(50 * kStreamBufferFrames, 12000, 11);
    sim::Config config;
    config.source = looped(input);
    SimEngine engine(config);
    startBusyEngine(engine);

    std::atomic<bool> done{false};
    std::atomic<int> turns{0};
    std::thread host([&] {
        std::vector<double> spectrum(4 * kFftMaxBins);
        for (int turn = 0; !done.load(); ++turn) {
            hostCall(turn, spectrum);
            turns.store(turn + 1);
            std::this_thread::yield();
        }
    });
    bool isPlaying = true;
    int playedBuffers = 0;
    {
        StdoutCapture quiet;  // the state dump of every preset load
        // At least kBuffers, and on until the host thread has come round every
        // kind of call twice: on a loaded machine it may get little time.
        while (isPlaying && (playedBuffers < kBuffers || turns.load() < 24) && playedBuffers < 20 * kBuffers) {
            isPlaying = engine.playBuffer();
            ++playedBuffers;
        }
        done.store(true);
        host.join();
        quiet.take();
    }
    ASSERT_TRUE(isPlaying) << "a buffer was not queued again in time";
    EXPECT_GT(turns.load(), 12) << "the host thread came round at least once";

    const std::vector<PcmBuffer> played = playedSamples(engine.system);
    ASSERT_EQ(played.size(), static_cast<size_t>(playedBuffers));
    for (size_t b = kStreamBufferCount; b < played.size(); ++b) {
        EXPECT_FALSE(isSilent(played[b])) << "buffer " << b;
    }
    std::vector<double> spectrum(4 * kFftMaxBins);
    double* s = spectrum.data();
    EXPECT_EQ(BTEDriverLib_GetFftValues(s, s + kFftMaxBins, s + 2 * kFftMaxBins, s + 3 * kFftMaxBins), 882);
    BTEDriverLib_RestoreDrivers(engine.handle);
}

}  // namespace
