/*
 * Checks the widener's side gain exports, linear and in decibels, against sGain and grlimit in
 * thisBTE. An accepted gain also sets grlimit to its reciprocal; a refused one changes neither.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "BTEDriverLib.h"
#include "dsp/state.h"

namespace {

class StereoWidenGainExports : public ::testing::Test {
protected:
    void SetUp() override { std::memset(&thisBTE, 0, sizeof thisBTE); }
    // Leaves the shared state zeroed for whatever test runs next in this process.
    void TearDown() override { std::memset(&thisBTE, 0, sizeof thisBTE); }
};

TEST_F(StereoWidenGainExports, SideGainExportsSetTheFloorAndSpeakDecibels)
{
    BTEDriverLib_BTESetStereoWidenGain(2.0f);
    EXPECT_EQ(thisBTE.stereoWidener.sGain, 2.0f);
    EXPECT_EQ(thisBTE.stereoWidener.grlimit, 0.5f);

    BTEDriverLib_BTESetStereoWidenGain_dB(6.0f);
    EXPECT_EQ(thisBTE.stereoWidener.sGain, 1.9952623f);
    // 1 / 1.9952623 rounded once from double; 0.5011872 is its seven-digit decimal form.
    EXPECT_FLOAT_EQ(thisBTE.stereoWidener.grlimit, 0.5011872f);
    EXPECT_EQ(thisBTE.stereoWidener.grlimit, static_cast<float>(1.0 / 1.9952623f));
    EXPECT_EQ(BTEDriverLib_BTEGetStereoWidenGain(), 1.9952623f);
    // Only near 6, because the logarithm is taken of a gain already rounded to float.
    EXPECT_NEAR(BTEDriverLib_BTEGetStereoWidenGain_dB(), 6.0f, 1e-5f);

    BTEDriverLib_BTESetStereoWidenGain_dB(12.5f);  // above +12 dB: ignored
    BTEDriverLib_BTESetStereoWidenGain_dB(-1.0f);  // below 0 dB: ignored
    EXPECT_EQ(thisBTE.stereoWidener.sGain, 1.9952623f);

    thisBTE.stereoWidener.sGain = 1.0f;
    EXPECT_EQ(BTEDriverLib_BTEGetStereoWidenGain_dB(), 0.0f);
}

TEST_F(StereoWidenGainExports, OutOfRangeLinearValuesChangeNothing)
{
    thisBTE.stereoWidener.sGain = 1.5f;
    // Deliberately not 1 / 1.5, so that a refused call that still recomputed the floor would be
    // caught.
    thisBTE.stereoWidener.grlimit = 0.25f;
    // 4.0 lies just outside: it is about 12.04 dB, over the +12 dB limit.
    for (float g : {0.9f, 4.0f, -1.0f}) {
        BTEDriverLib_BTESetStereoWidenGain(g);
    }
    EXPECT_EQ(thisBTE.stereoWidener.sGain, 1.5f);
    EXPECT_EQ(thisBTE.stereoWidener.grlimit, 0.25f);
}

}  // namespace
