#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dsp/block.h"
#include "dsp/chain.h"
#include "dsp/limiter_common.h"
#include "dsp/settings_exchange.h"
#include "dsp/state.h"
#include "tests/dsp/chain_support.h"
#include "tests/dsp/ylimiter_w1limiter_support.h"
#include "tests/support/capture_stdout.h"

namespace {

using limiter_test::randomStereo;

constexpr int kFrames = 1764;

float limited(float x)
{
    return clampSymmetric(x, 1.0f);
}

// The ramps as the block processor defines them, d = samples - 1.
float rising(size_t i, size_t samples)
{
    return static_cast<float>(i) / static_cast<float>(samples - 1);
}

float falling(size_t i, size_t samples)
{
    const float d = static_cast<float>(samples - 1);
    return (d - static_cast<float>(i)) / d;
}

// The flat engine with an output gain of 2, so that the processed sound
// (x * 2 * 0.668) and the bypass sound (x * 0.668) differ by an exact factor.
class BlockProcessor : public ::testing::Test {
protected:
    void SetUp() override { configure(); }

    static void configure()
    {
        prepareFlatEngine();
        thisBTE.global_output_gain = 2.0f;
        publishSettings();
        // A block of no frames takes the set, so that the blocks hold one
        // (before the first, there is no sound a fade could start from).
        float noFrames[2] = {};
        processBlock(noFrames, 0);
    }

    // A set published as a preset load publishes it, asking for a fade.
    static void publishAskingForAFade()
    {
        SettingsEdit edit;
        ASSERT_TRUE(askForProfileFade());
    }

    static float processed(float x) { return ((x * 2.0f) * 0.668f) * thisBTE.userGain; }
    static float bypassed(float x) { return (x * 0.668f) * thisBTE.userGain; }

    // Runs one block and returns the log it wrote.
    static std::string process(std::vector<float>& block, int frameCount)
    {
        StdoutCapture capture;
        processBlock(block.data(), frameCount);
        return capture.take();
    }
};

TEST_F(BlockProcessor, CrossfadeBlendsTheBypassAndProcessedSoundsSampleBySample)
{
    const struct {
        const char* name;
        int32_t engineEnabled;
        int frames;
        bool isSwitchOn;   // direction of the crossfade
        bool isProcessed;  // what the next block plays
    } cases[] = {
        {"switch on", 1, kFrames, true, true},
        {"switch off", 0, kFrames, false, false},
        {"switch to 5: processed, but faded in the switch-off direction", 5, kFrames, false, true},
        {"one frame, on: left at the start of the ramp, right at its end", 1, 1, true, true},
        {"one frame, off", 0, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure();
        requestEngineSwitch(c.engineEnabled);
        const std::vector<float> x = randomStereo(c.frames, 0.7f, 11);
        std::vector<float> y = x;
        const std::string log = process(y, c.frames);

        const size_t n = x.size();
        for (size_t i = 0; i < n; ++i) {
            const float expected =
                c.isSwitchOn ? rising(i, n) * limited(processed(x[i])) + limited(bypassed(falling(i, n) * x[i]))
                             : falling(i, n) * limited(processed(x[i])) + limited(bypassed(rising(i, n) * x[i]));
            ASSERT_EQ(y[i], expected) << i;
        }
        // The ends are the pure sounds; the two samples of a frame are one ramp step apart.
        EXPECT_EQ(y.front(), c.isSwitchOn ? bypassed(x.front()) : processed(x.front()));
        EXPECT_EQ(y.back(), c.isSwitchOn ? processed(x.back()) : bypassed(x.back()));
        EXPECT_EQ(thisBTE.crossfadePending, 0);
        EXPECT_EQ(log, "<INFO>    [quenfold] CROSSFADE --  0, END ...\n");

        std::vector<float> next = x;
        EXPECT_EQ(process(next, c.frames), "");
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(next[i], c.isProcessed ? processed(x[i]) : bypassed(x[i])) << i;
        }
    }
}

TEST_F(BlockProcessor, SamplesAreLimitedBeforeTheRampsAndTheCrossfadeSumIsNot)
{
    thisBTE.userGain = 1.5f;  // processed 1 * 2 * 0.668 * 1.5 = 2.004, bypass 1.002
    publishSettings();
    const std::vector<float> x(2 * kFrames, 1.0f);

    std::vector<float> plain = x;
    process(plain, kFrames);
    EXPECT_EQ(plain, std::vector<float>(x.size(), 1.0f));

    requestEngineSwitch(1);
    std::vector<float> y = x;
    process(y, kFrames);
    const size_t n = y.size();
    float loudest = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(y[i], rising(i, n) * 1.0f + limited(bypassed(falling(i, n)))) << i;
        loudest = std::max(loudest, y[i]);
    }
    EXPECT_GT(loudest, 1.0f) << "the sum of two limited terms is passed on as it is";
}

TEST_F(BlockProcessor, ABlockOfNoFramesStillConsumesThePendingTransitions)
{
    const struct {
        const char* name;
        int frames;
        int32_t crossfade, fade;
        int32_t crossfadeAfter, fadeAfter;
        const char* log;
    } cases[] = {
        {"crossfade", 0, 1, 0, 0, 0, "<INFO>    [quenfold] CROSSFADE --  0, END ...\n"},
        {"fade-out", 0, 0, 1, 0, 2,
         "<INFO>    [quenfold] PROFILE FADE OUT --  1, START ...\n"
         "<INFO>    [quenfold] PROFILE FADE OUT --  2, END ...\n"},
        {"fade-in", 0, 0, 2, 0, 0,
         "<INFO>    [quenfold] PROFILE FADE IN --  2, START ...\n"
         "<INFO>    [quenfold] PROFILE FADE IN --  0, END ...\n"},
        {"crossfade with a negative frame count", -5, 1, 0, 0, 0,
         "<INFO>    [quenfold] CROSSFADE --  0, END ...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure();
        thisBTE.crossfadePending = c.crossfade;
        if (c.fade == 1) {
            publishAskingForAFade();
        } else {
            thisBTE.profileFadeState = c.fade;
        }
        std::vector<float> sentinel(8, 0.125f);
        EXPECT_EQ(process(sentinel, c.frames), c.log);
        EXPECT_EQ(sentinel, std::vector<float>(8, 0.125f));
        EXPECT_EQ(thisBTE.crossfadePending, c.crossfadeAfter);
        EXPECT_EQ(thisBTE.profileFadeState, c.fadeAfter);
    }
}

// The old settings (output gain 4) taken by a block, the new ones (2)
// published with a fade; the low-cut runs, so the output shows which
// memories each block used.
TEST_F(BlockProcessor, ProfileFadeRunsOneBlockOnTheOldSetAndTheNextOnTheNewOne)
{
    thisBTE.lowCutFilter.bypass = 0;
    thisBTE.global_output_gain = 4.0f;
    publishSettings();
    std::vector<float> warmUp = randomStereo(kFrames, 0.3f, 11);
    process(warmUp, kFrames);
    auto oldSound = copyOf(runningState);

    {
        SettingsEdit edit;
        ASSERT_TRUE(askForProfileFade());
        ASSERT_EQ(thisBTE.profileFadeState, 1);
        thisBTE.global_output_gain = 2.0f;  // the newly loaded preset
    }
    // The fade-in goes on from the memories the fade-out block found.
    auto newSound = copyOf(runningState);
    copyEngineSettings(*newSound, thisBTE);
    const auto liveMemoryBefore = copyOf(runningState);

    const std::vector<float> x1 = randomStereo(kFrames, 0.3f, 12);
    const std::vector<float> x2 = randomStereo(kFrames, 0.3f, 13);
    std::vector<float> expected1 = x1;
    runChain(*oldSound, 1, expected1.data(), expected1.data(), kFrames);
    std::vector<float> expected2 = x2;
    runChain(*newSound, 1, expected2.data(), expected2.data(), kFrames);

    std::vector<float> y1 = x1;
    EXPECT_EQ(process(y1, kFrames),
              "<INFO>    [quenfold] PROFILE FADE OUT --  1, START ...\n"
              "<INFO>    [quenfold] PROFILE FADE OUT --  2, END ...\n");
    EXPECT_EQ(thisBTE.profileFadeState, 2);
    const size_t n = y1.size();
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(y1[i], limited(expected1[i]) * falling(i, n)) << i;
    }
    EXPECT_EQ(std::memcmp(liveMemoryBefore->lowCutMemory, runningState.lowCutMemory, sizeof runningState.lowCutMemory),
              0)
        << "the memories must not advance during the fade-out block";

    std::vector<float> y2 = x2;
    EXPECT_EQ(process(y2, kFrames),
              "<INFO>    [quenfold] PROFILE FADE IN --  2, START ...\n"
              "<INFO>    [quenfold] PROFILE FADE IN --  0, END ...\n");
    EXPECT_EQ(thisBTE.profileFadeState, 0);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(y2[i], limited(expected2[i]) * rising(i, n)) << i;
    }
}

TEST_F(BlockProcessor, ACrossfadeAndAFadeInTheSameBlockMultiply)
{
    thisBTE.profileFadeState = 2;
    requestEngineSwitch(1);
    const std::vector<float> x = randomStereo(kFrames, 0.7f, 14);
    std::vector<float> y = x;
    process(y, kFrames);
    const size_t n = y.size();
    for (size_t i = 0; i < n; ++i) {
        const float mix = rising(i, n) * limited(processed(x[i])) + limited(bypassed(falling(i, n) * x[i]));
        ASSERT_EQ(y[i], mix * rising(i, n)) << i;
    }
}

TEST_F(BlockProcessor, APresetLoadWhileTheEngineIsOffComesInWithoutAFade)
{
    thisBTE.engineEnabled = 0;
    {
        SettingsEdit edit;
        EXPECT_FALSE(askForProfileFade());
        thisBTE.userGain = 0.5f;
    }
    EXPECT_EQ(thisBTE.profileFadeState, 0);
    const std::vector<float> x(2 * kFrames, 0.25f);
    std::vector<float> y = x;
    EXPECT_EQ(process(y, kFrames), "");
    EXPECT_EQ(y.front(), bypassed(0.25f)) << "the new settings at once";
}

// A host request that lands between a block's start and its end, replayed in
// that order through the two halves of the block processor.
TEST_F(BlockProcessor, RequestsThatLandDuringATransitionBlockAreKept)
{
    const struct {
        const char* name;
        int32_t crossfade, fade;
        std::function<void()> duringTheBlock;
        int32_t crossfadeAfter, fadeAfter;
        const char* endLog;
    } cases[] = {
        {"nothing during a crossfade block", 1, 0, [] {}, 0, 0,
         "<INFO>    [quenfold] CROSSFADE --  0, END ...\n"},
        {"a switch during a crossfade block gets its own crossfade", 1, 0, [] { requestEngineSwitch(0); }, 1, 0,
         "<INFO>    [quenfold] CROSSFADE --  1, END ...\n"},
        {"a switch caught between its stores is left for the next block", kCrossfadeSwitching, 0, [] {},
         kCrossfadeSwitching, 0, "<INFO>    [quenfold] CROSSFADE --  2, END ...\n"},
        {"a preset load during a fade-in block gets its own fade-out", 0, 2, [] { publishAskingForAFade(); }, 0, 1,
         "<INFO>    [quenfold] PROFILE FADE IN --  1, END ...\n"},
        {"a preset load during a fade-out block comes in with its fade-in", 0, 1, [] { publishAskingForAFade(); },
         0, 2, "<INFO>    [quenfold] PROFILE FADE OUT --  2, END ...\n"},
        {"initialisation during a fade-out block ends the fade", 0, 1, [] { thisBTE.profileFadeState = 0; }, 0, 0,
         "<INFO>    [quenfold] PROFILE FADE OUT --  0, END ...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure();
        thisBTE.crossfadePending = c.crossfade;
        if (c.fade == 1) {
            publishAskingForAFade();
        } else {
            thisBTE.profileFadeState = c.fade;
        }
        BlockTransitions t;
        {
            StdoutCapture quiet;
            t = beginBlockTransitions();
        }
        EXPECT_EQ(t.crossfade != 0, c.crossfade != 0) << "the block runs the transition it read";
        c.duringTheBlock();
        StdoutCapture capture;
        endBlockTransitions(t);
        EXPECT_EQ(capture.take(), c.endLog);
        EXPECT_EQ(thisBTE.crossfadePending, c.crossfadeAfter);
        EXPECT_EQ(thisBTE.profileFadeState, c.fadeAfter);
    }

    // The switch kept above crossfades the next block, in its own direction.
    configure();
    requestEngineSwitch(1);
    BlockTransitions t;
    {
        StdoutCapture quiet;
        t = beginBlockTransitions();
        requestEngineSwitch(0);
        endBlockTransitions(t);
    }
    const std::vector<float> x(2 * kFrames, 0.25f);
    std::vector<float> y = x;
    process(y, kFrames);
    EXPECT_EQ(y.front(), processed(0.25f)) << "a switch-off crossfade starts from the processed sound";
    EXPECT_EQ(y.back(), bypassed(0.25f));
}

// A host thread switches the engine once per block, at a varying moment: it
// waits for block k to begin, spins for a pseudo-random while and switches,
// and block k + 1 begins only after that switch, so the switches land before,
// during and after block k's reads and writes of the flags. Each block starts
// and ends on one of two levels (processed or bypassed); a block that is no
// crossfade must start where the previous one ended, or a switch changed the
// sound without its crossfade.
TEST_F(BlockProcessor, AHammeredSwitchNeverChangesTheSoundWithoutACrossfade)
{
    constexpr int kBlocks = 20000;
    constexpr int kSmallFrames = 32;
    const float level = 0.25f;
    const float processedLevel = processed(level);
    const float bypassedLevel = bypassed(level);

    std::atomic<int> blocksBegun{0};
    std::atomic<int> switchesDone{0};
    int crossfades = 0;
    int violations = 0;
    float previousEnd = processedLevel;  // the engine is on and settled
    float lastEnd = 0.0f;
    {
        StdoutCapture quiet;  // every crossfade block logs a line
        std::thread host([&] {
            uint32_t spin = 1;
            for (int k = 1; k <= kBlocks; ++k) {
                while (blocksBegun.load() < k) {
                }
                spin = spin * 1664525u + 1013904223u;
                const uint32_t delay = spin >> 24;
                for (std::atomic<uint32_t> i{0}; i.load(std::memory_order_relaxed) < delay;) {
                    i.fetch_add(1, std::memory_order_relaxed);  // an atomic, so the delay is not optimised away
                }
                requestEngineSwitch(k % 2);
                switchesDone.store(k);
            }
        });
        std::vector<float> block(2 * kSmallFrames);
        const auto runOne = [&] {
            block.assign(block.size(), level);
            blocksBegun.fetch_add(1);
            processBlock(block.data(), kSmallFrames);
            const bool isCrossfade = block.front() != block.back();
            crossfades += isCrossfade ? 1 : 0;
            if (!isCrossfade && block.front() != previousEnd) {
                ++violations;
            }
            previousEnd = block.back();
        };
        for (int k = 1; k <= kBlocks; ++k) {
            runOne();
            while (switchesDone.load() < k) {
            }
        }
        host.join();
        runOne();  // takes the last switch, if it came after the last block's start
        runOne();
        lastEnd = block.back();
    }
    EXPECT_EQ(violations, 0) << "of " << kBlocks << " blocks, " << crossfades << " crossfades";
    EXPECT_EQ(thisBTE.crossfadePending, 0);
    EXPECT_EQ(lastEnd, kBlocks % 2 == 1 ? processedLevel : bypassedLevel);
}

}  // namespace
