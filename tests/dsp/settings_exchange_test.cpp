// Host edits reach the blocks whole: a block that starts while an edit is
// open runs on the settings before it, the first block after it on all of it;
// a curve a block may read is never refilled; what travels with a set (its
// fade request, its memory reset) is not lost to a newer set.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsp/block.h"
#include "dsp/compressor.h"
#include "dsp/filters.h"
#include "dsp/settings_exchange.h"
#include "dsp/state.h"
#include "presets/defaults.h"
#include "tests/support/capture_stdout.h"

namespace {

constexpr int kFrames = 64;

// One block of a steady level; returns the log it wrote.
std::string runOneBlock(std::vector<float>& block)
{
    block.assign(2 * kFrames, 0.25f);
    StdoutCapture capture;
    processBlock(block.data(), kFrames);
    return capture.take();
}

const EngineState& runOneBlock()
{
    std::vector<float> block;
    runOneBlock(block);
    return lastBlockRecord();
}

double curveEntry(int32_t ratio)
{
    // Entry 4096 is (4096 / 2048)^(1/ratio - 1).
    return std::pow(2.0, 1.0 / ratio - 1.0);
}

class SettingsExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        StdoutCapture quiet;
        initEngine();
        sharedStore(thisBTE.crossfadePending, 0);
        publishSettings();
        runOneBlock();
    }
};

TEST_F(SettingsExchange, ABlockDuringAnOpenEditRunsOnTheSettingsBeforeIt)
{
    {
        SettingsEdit edit;
        setBellGain(thisBTE, 3, 2.0f);
        setCompressorRatio(thisBTE, 1, 4);
    }
    runOneBlock();
    const double* curveBefore = runningState.compressor[1].gainTable;
    {
        SettingsEdit edit;
        setBellGain(thisBTE, 3, 0.5f);
        setCompressorRatio(thisBTE, 1, 6);
        sharedStore(thisBTE.global_output_gain, 3.0f);
        // However long the edit stays open, blocks play what was in force.
        for (int b = 0; b < 3; ++b) {
            const EngineState& ran = runOneBlock();
            EXPECT_EQ(ran.bellFilter[3].g, 2.0f);
            EXPECT_EQ(ran.compressor[1].ratio, 4);
            EXPECT_EQ(ran.compressor[1].gainTable, curveBefore);
            EXPECT_EQ(ran.compressor[1].gainTable[4096], curveEntry(4));
            EXPECT_EQ(ran.global_output_gain, 1.0f);
        }
    }
    const EngineState& ran = runOneBlock();
    EXPECT_EQ(ran.bellFilter[3].g, 0.5f);
    EXPECT_EQ(ran.compressor[1].ratio, 6);
    EXPECT_EQ(ran.global_output_gain, 3.0f);
    EXPECT_NE(ran.compressor[1].gainTable, curveBefore) << "the new curve was built beside the one in use";
    EXPECT_EQ(ran.compressor[1].gainTable[4096], curveEntry(6));
}

// Edits one after another with no block between them (the audio thread
// descheduled, or no stream at all): none touches the curve of the set the
// blocks hold, and the pool stays bounded however many ratios come by.
TEST_F(SettingsExchange, EditsWithoutABlockBetweenThemNeverTouchTheCurveInUseNorGrowThePool)
{
    {
        SettingsEdit edit;
        setCompressorRatio(thisBTE, 0, 2);
        setWidenCompressorRatio(thisBTE, 0, 3);
    }
    runOneBlock();
    const double* inUse = runningState.compressor[0].gainTable;
    const double* widenerInUse = runningState.stereoWidener.compressor1.gainTable;
    std::mt19937 random(7);
    for (int edit = 0; edit < 300; ++edit) {
        const auto ratio = static_cast<int32_t>(2 + random() % 799);
        {
            SettingsEdit e;
            setCompressorRatio(thisBTE, static_cast<int32_t>(random() % 3), ratio);
            setWidenCompressorRatio(thisBTE, 0, ratio + 1 <= 800 ? ratio + 1 : 1);
        }
        ASSERT_EQ(inUse[4096], curveEntry(2)) << edit;
        ASSERT_EQ(widenerInUse[4096], curveEntry(3)) << edit;
        for (int k = 0; k < kCompressorsPerRecord; ++k) {
            const CompressorParams& c = compressorOf(thisBTE, k);
            ASSERT_EQ(c.gainTable[4096], curveEntry(c.ratio)) << edit << " compressor " << k;
        }
    }
    EXPECT_LE(gainCurveCount(), kMaxGainCurves);
    EXPECT_LE(gainCurveCount(), 13) << "twelve in use at most, one to build into";

    // A restart (or the next block) takes the newest set, curves and all.
    const EngineState& ran = runOneBlock();
    for (int k = 0; k < kCompressorsPerRecord; ++k) {
        EXPECT_EQ(compressorOf(const_cast<EngineState&>(ran), k).ratio, compressorOf(thisBTE, k).ratio) << k;
    }
}

// A preset load asks for a fade; a knob turn right after it, before any
// block, publishes a newer set without asking. The request must come along.
TEST_F(SettingsExchange, ANewerSetCarriesTheFadeRequestOfOneNotYetTaken)
{
    {
        SettingsEdit edit;
        ASSERT_TRUE(askForProfileFade());
        sharedStore(thisBTE.global_output_gain, 2.0f);
    }
    {
        SettingsEdit edit;
        setUserEqGain(thisBTE, 0, 1.5f);
    }
    std::vector<float> block;
    EXPECT_EQ(runOneBlock(block),
              "<INFO>    [quenfold] PROFILE FADE OUT --  1, START ...\n"
              "<INFO>    [quenfold] PROFILE FADE OUT --  2, END ...\n");
    EXPECT_EQ(lastBlockRecord().global_output_gain, 1.0f) << "the fade-out plays the old set";
    EXPECT_EQ(block.back(), 0.0f);
    EXPECT_EQ(runOneBlock(block),
              "<INFO>    [quenfold] PROFILE FADE IN --  2, START ...\n"
              "<INFO>    [quenfold] PROFILE FADE IN --  0, END ...\n");
    EXPECT_EQ(lastBlockRecord().global_output_gain, 2.0f);
    EXPECT_EQ(lastBlockRecord().userEq[0].g, 1.5f) << "the fade-in brings the newest set";
    EXPECT_EQ(block.front(), 0.0f);

    // Initialisation drops a request that is still waiting.
    {
        SettingsEdit edit;
        ASSERT_TRUE(askForProfileFade());
    }
    {
        StdoutCapture quiet;
        initEngine();
    }
    sharedStore(thisBTE.crossfadePending, 0);
    sharedStore(thisBTE.profileFadeState, 0);
    EXPECT_EQ(runOneBlock(block), "");
}

TEST_F(SettingsExchange, AMemoryResetTravelsWithItsSetAndNewerOnes)
{
    thisBTE.lowCutFilter.bypass = 0;
    publishSettings();
    runOneBlock();
    ASSERT_NE(runningState.lowCutMemory[0][0], 0.0f) << "the low-cut remembers the level";
    {
        SettingsEdit edit;
        askForMemoryReset();
        thisBTE.lowCutFilter.bypass = 1;  // so the block leaves the memory as the reset left it
    }
    publishSettings();  // a newer set, before any block took the first
    runOneBlock();
    EXPECT_EQ(runningState.lowCutMemory[0][0], 0.0f);
}

// A host publishing back to back must not keep the blocks from taking whole
// sets: each block runs on one published set (its two fields agree) and the
// blocks keep taking newer ones while the host never stops.
TEST_F(SettingsExchange, BackToBackEditsNeverStarveTheBlocks)
{
    sharedStore(thisBTE.global_input_gain, 2.0f);
    publishSettings();
    std::atomic<bool> running{true};
    std::atomic<long> edits{0};
    std::thread host([&running, &edits] {
        for (int k = 1; running.load(std::memory_order_relaxed); ++k) {
            SettingsEdit edit;
            const float gain = 1.0f + static_cast<float>(k % 1000) / 1000.0f;
            sharedStore(thisBTE.global_output_gain, gain);
            sharedStore(thisBTE.global_input_gain, 2.0f * gain);
            edits.fetch_add(1, std::memory_order_relaxed);
        }
    });
    int mixed = 0;
    int changes = 0;
    float previous = 0.0f;
    std::vector<float> block(2 * kFrames);
    // Until the blocks have seen 50 new sets (a reader that a busy writer
    // can starve sees next to none; on one core the two threads take turns
    // every few milliseconds), at most 400000 blocks.
    int blocksRun = 0;
    for (; changes < 50 && blocksRun < 400000; ++blocksRun) {
        block.assign(block.size(), 0.25f);
        processBlock(block.data(), kFrames);  // no transition: it logs nothing
        const EngineState& ran = lastBlockRecord();
        mixed += ran.global_input_gain == 2.0f * ran.global_output_gain ? 0 : 1;
        changes += ran.global_output_gain != previous ? 1 : 0;
        previous = ran.global_output_gain;
    }
    running.store(false);
    host.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(changes, 50) << "in " << blocksRun << " blocks, of " << edits.load() << " edits";
}

}  // namespace
