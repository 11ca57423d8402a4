// Host edits reach the blocks whole: a block that starts while an edit is
// open runs on the settings before it, the first block after it on all of it.

#include <gtest/gtest.h>

#include <cmath>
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

const EngineState& runOneBlock()
{
    std::vector<float> block(2 * kFrames, 0.25f);
    processBlock(block.data(), kFrames);
    return *lastBlockRecord();
}

TEST(SettingsExchange, ABlockDuringAnOpenEditRunsOnTheSettingsBeforeIt)
{
    StdoutCapture quiet;
    initEngine();
    setBellGain(3, 2.0f);
    setCompressorRatio(1, 4);
    runOneBlock();
    const double* curveBefore = runningState.compressor[1].gainTable;
    {
        SettingsEdit edit;
        setBellGain(3, 0.5f);
        setCompressorRatio(1, 6);
        sharedStore(thisBTE.global_output_gain, 3.0f);
        // However long the edit stays open, blocks play what was in force.
        for (int b = 0; b < 3; ++b) {
            const EngineState& ran = runOneBlock();
            EXPECT_EQ(ran.bellFilter[3].g, 2.0f);
            EXPECT_EQ(ran.compressor[1].ratio, 4);
            EXPECT_EQ(ran.compressor[1].gainTable, curveBefore);
            EXPECT_EQ(ran.global_output_gain, 1.0f);
        }
    }
    const EngineState& ran = runOneBlock();
    EXPECT_EQ(ran.bellFilter[3].g, 0.5f);
    EXPECT_EQ(ran.compressor[1].ratio, 6);
    EXPECT_EQ(ran.global_output_gain, 3.0f);
    EXPECT_NE(ran.compressor[1].gainTable, curveBefore) << "the new curve was built beside the one in use";
    EXPECT_EQ(ran.compressor[1].gainTable[4096], std::pow(2.0, 1.0 / 6.0 - 1.0));
}

// Edits one after another with no block between them (the audio thread
// descheduled): each builds its curves into one that neither the record, nor
// the last block, nor a pending fade-out refers to.
TEST(SettingsExchange, RatioChangesWithoutABlockBetweenThemNeverTouchTheCurveOfTheLastBlock)
{
    StdoutCapture quiet;
    initEngine();
    setCompressorRatio(0, 2);
    runOneBlock();
    const double* inUse = runningState.compressor[0].gainTable;
    const double expected = inUse[4096];
    for (int ratio : {3, 4, 6, 8, 3, 800, 2, 5}) {
        setCompressorRatio(0, ratio);
        EXPECT_EQ(inUse[4096], expected) << ratio;
        EXPECT_EQ(thisBTE.compressor[0].gainTable[4096], std::pow(2.0, 1.0 / ratio - 1.0)) << ratio;
    }
}

}  // namespace
