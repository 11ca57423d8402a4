#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "BTEDriverLib.h"
#include "dsp/filters.h"
#include "dsp/state.h"
#include "presets/defaults.h"

namespace {

// Start-up values: band 0 at 28 Hz, band 1 at 900 Hz, Q 0.8, 0 dB, all positions known.
class KnobExports : public ::testing::Test {
protected:
    void SetUp() override { initEngine(); }
};

TEST_F(KnobExports, KnobsTenAndElevenAddressTheSameBandsAsZeroAndOne)
{
    const struct {
        const char* name;
        std::function<void()> move;
        std::function<int32_t()> read;
        int32_t expected;
    } cases[] = {
        {"G 10 -> band 0", [] { BTEDriverLib_GKnobMoved(10, 30); }, [] { return BTEDriverLib_GetGKnob(0); }, 30},
        {"G 1 -> knob 11", [] { BTEDriverLib_GKnobMoved(1, 12); }, [] { return BTEDriverLib_GetGKnob(11); }, 12},
        {"Fc 10 -> band 0", [] { BTEDriverLib_FcKnobMoved(10, 5); }, [] { return BTEDriverLib_GetFcKnob(0); }, 5},
        {"Q 11 -> band 1", [] { BTEDriverLib_QKnobMoved(11, 9); }, [] { return BTEDriverLib_GetQKnob(1); }, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.move();
        EXPECT_EQ(c.read(), c.expected);
    }
    EXPECT_EQ(thisBTE.userEq[0].g, gKnobTable[30]);
    EXPECT_EQ(thisBTE.userEq[0].fc, 50);
    EXPECT_EQ(thisBTE.userEq[1].q, 2.0f);
    EXPECT_EQ(thisBTE.userEq[1].fc, 900) << "a Q move keeps the band's frequency";
}

TEST_F(KnobExports, AFrequencyOutsideTheBandIsRecordedButNotApplied)
{
    BTEDriverLib_FcKnobMoved(0, 30);  // 900 Hz asked of band 0 (28 to 850 Hz)
    EXPECT_EQ(thisBTE.userEq[0].fc, 28);
    EXPECT_EQ(BTEDriverLib_GetFcKnob(0), 30);
    EXPECT_EQ(BTEDriverLib_GetQKnob(0), 4);
}

TEST_F(KnobExports, GainKnobEndsAreMinus12AndPlus18Decibels)
{
    BTEDriverLib_GKnobMoved(1, 0);
    EXPECT_NEAR(thisBTE.userEq[1].g, 0.2511886, 5e-8);  // the value to seven digits
    BTEDriverLib_GKnobMoved(1, 60);
    EXPECT_NEAR(thisBTE.userEq[1].g, 7.943282, 5e-7);
}

// A band set by other means (a preset) has no knob positions; its Fc knob
// then waits for a Q position, and a Q move alone does not redesign it.
TEST_F(KnobExports, ABandSetByOtherMeansWaitsForItsQKnob)
{
    setUserEqBand(thisBTE, 1, 5000, 2.0f);
    setUserEqGain(thisBTE, 1, 2.0f);
    EXPECT_EQ(BTEDriverLib_GetFcKnob(1), -1);
    EXPECT_EQ(BTEDriverLib_GetQKnob(1), -1);
    EXPECT_EQ(BTEDriverLib_GetGKnob(1), -1);

    BTEDriverLib_FcKnobMoved(1, 40);
    EXPECT_EQ(thisBTE.userEq[1].fc, 5000);
    EXPECT_EQ(BTEDriverLib_GetFcKnob(1), -1);

    BTEDriverLib_QKnobMoved(1, 6);
    EXPECT_EQ(thisBTE.userEq[1].q, 2.0f) << "no Fc position: not redesigned";
    EXPECT_EQ(BTEDriverLib_GetQKnob(1), 6);
    EXPECT_EQ(BTEDriverLib_GetFcKnob(1), -1);

    BTEDriverLib_FcKnobMoved(1, 40);  // 2800 Hz
    EXPECT_EQ(thisBTE.userEq[1].fc, 2800);
    EXPECT_EQ(thisBTE.userEq[1].q, 1.0f);
    EXPECT_EQ(BTEDriverLib_GetFcKnob(1), 40);
    BTEDriverLib_QKnobMoved(1, 12);
    EXPECT_EQ(thisBTE.userEq[1].fc, 2800);
    EXPECT_EQ(thisBTE.userEq[1].q, 4.0f);
    EXPECT_EQ(BTEDriverLib_GetFcKnob(1), 40);
}

TEST_F(KnobExports, UnknownKnobsReadAsNoPosition)
{
    for (int32_t knob : {2, 9, 12, 21, -1}) {
        EXPECT_EQ(BTEDriverLib_GetFcKnob(knob), -1) << knob;
        EXPECT_EQ(BTEDriverLib_GetQKnob(knob), -1) << knob;
        EXPECT_EQ(BTEDriverLib_GetGKnob(knob), -1) << knob;
    }
}

TEST_F(KnobExports, FlattenAllRestoresTheFlatBandsWithoutAFade)
{
    BTEDriverLib_GKnobMoved(0, 50);
    BTEDriverLib_FcKnobMoved(1, 50);
    thisBTE.crossfadePending = 0;
    BTEDriverLib_BTEFlattenAll();
    EXPECT_EQ(thisBTE.userEq[0].g, 1.0f);
    EXPECT_EQ(thisBTE.userEq[1].fc, 900);
    EXPECT_EQ(BTEDriverLib_GetGKnob(0), 24);
    EXPECT_EQ(BTEDriverLib_GetFcKnob(1), 30);
    EXPECT_EQ(thisBTE.crossfadePending, 0);
    EXPECT_EQ(thisBTE.profileFadeState, 0);
}

}  // namespace

// A host may move a knob on one thread while another sets the band by value
// (a preset load, a flatten): the positions are shared between them and each
// is read and written whole. The thread sanitizer build is the judge here;
// elsewhere the test checks that each side ends with a value it could have.
TEST_F(KnobExports, KnobsMovedWhileTheBandsAreSetByValueFromAnotherThread)
{
    std::thread setter([] {
        for (int i = 0; i < 2000; ++i) {
            setUserEqGain(thisBTE, i % 2, 1.5f);
            setUserEqBand(thisBTE, 0, 100 + i % 500, 1.0f);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        BTEDriverLib_GKnobMoved(i % 2, 30);
        BTEDriverLib_FcKnobMoved(0, 10);
        const int32_t g = BTEDriverLib_GetGKnob(i % 2);
        EXPECT_TRUE(g == -1 || g == 30) << g;
        const int32_t fc = BTEDriverLib_GetFcKnob(0);
        EXPECT_TRUE(fc == -1 || fc == 10) << fc;
    }
    setter.join();
}
