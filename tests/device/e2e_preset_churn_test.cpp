// Presets loaded one after another while the stream plays, every 100, 10 and
// 1 ms, with the engine switched in between: each load resets and rewrites
// the settings while the audio thread plays on. The stream must go on
// (every buffer queued again, none silent), and at the end the preset loaded
// last must be in force, exactly as if the loads had run with nothing playing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "BTEDriverLib.h"
#include "tests/device/stream_support.h"
#include "tests/support/capture_stdout.h"

namespace {

using namespace std::chrono_literals;

// How long the host churns at each pace (a thousand loads at the fastest one
// on an idle machine), and at least how many loads it makes there however
// slow the build (a sanitizer build loads far slower).
constexpr auto kChurnTime = 1500ms;
constexpr long kMinLoadsPerPace = 10;

struct ChurnResult {
    bool stalled = false;
    long loads = 0;  // load i loads presetOfLoad(i)
    long buffers = 0;
    long silentBuffers = 0;
};

const std::string& presetOfLoad(long i)
{
    return kShippedPresets[static_cast<size_t>(i) % kShippedPresets.size()];
}

// The host thread loads and switches at the pace while this thread plays.
void churnWhilePlaying(SimEngine& engine, std::chrono::milliseconds pace, ChurnResult& result)
{
    std::atomic<bool> churning{true};
    std::thread host([&] {
        const auto end = std::chrono::steady_clock::now() + kChurnTime;
        const long first = result.loads;
        while (std::chrono::steady_clock::now() < end || result.loads - first < kMinLoadsPerPace) {
            const long i = result.loads++;
            BTEDriverLib_BTELoadPreset(presetOfLoad(i).c_str());
            if (i % 3 == 2) {
                BTEDriverLib_BTESetBTEEnabled(static_cast<int32_t>((i / 3) % 2));
            }
            std::this_thread::sleep_for(pace);
        }
        churning.store(false);
    });
    while (churning.load() && !result.stalled) {
        result.stalled = !engine.playBuffer();
        ++result.buffers;
        if (isSilent(engine.system.played().back().samples)) {
            ++result.silentBuffers;
        }
        engine.system.clearPlayed();
    }
    host.join();
}

TEST(EndToEnd, PresetChurnWhilePlayingNeverStallsAndLeavesTheLastPresetInForce)
{
    SimEngine engine;
    engine.system.change([](sim::Config& c) { c.source = looped(noisyTone(30 * kStreamBufferFrames, 16000, 17)); });
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 0), ResultOk);
    BTEDriverLib_BTESetBTEEnabled(1);
    BTEDriverLib_SetFftEnabled(1);
    ASSERT_TRUE(engine.playBuffers(kStreamBufferCount));  // the primed silence
    engine.system.clearPlayed();

    ChurnResult result;
    {
        // Every load prints the state dump: hundreds of lines a load.
        StdoutCapture quiet;
        for (auto pace : {100ms, 10ms, 1ms}) {
            churnWhilePlaying(engine, pace, result);
            if (result.stalled) {
                break;
            }
        }
        quiet.take();
    }
    ASSERT_FALSE(result.stalled) << "after " << result.buffers << " buffers";
    EXPECT_EQ(result.silentBuffers, 0);
    BTEDriverLib_RestoreDrivers(engine.handle);
    const std::string churned = engineStateDump();

    // A load leaves a few fields alone (the widener's side gain and its
    // limit, the user EQ): they keep what the last preset that set them
    // said. The last round of loads holds every preset once, so replaying it
    // gives the state the whole churn should have ended in.
    configureEngineOffline();
    {
        StdoutCapture quiet;
        for (long i = result.loads - static_cast<long>(kShippedPresets.size()); i < result.loads; ++i) {
            ASSERT_EQ(BTEDriverLib_BTELoadPreset(presetOfLoad(i).c_str()), 0);
        }
        quiet.take();
    }
    EXPECT_EQ(churned, engineStateDump()) << "last preset: " << presetOfLoad(result.loads - 1);
}

}  // namespace
