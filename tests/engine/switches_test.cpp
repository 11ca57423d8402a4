/*
 * Checks the engine, kid-safe and widener switches by setting them through the exports and
 * comparing the field in thisBTE with what the getter returns. The first two keep the number as
 * given; the widener stores an inverted 0 or 1.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "BTEDriverLib.h"
#include "dsp/state.h"

namespace {

class EngineSwitches : public ::testing::Test {
protected:
    void SetUp() override { std::memset(&thisBTE, 0, sizeof thisBTE); }
};

TEST_F(EngineSwitches, EngineSwitchStoresTheValueAsGivenAndRequestsACrossfade)
{
    for (int32_t value : {5, 0, 1, -3}) {
        SCOPED_TRACE(value);
        // Cleared on each pass, so the request seen below comes from this call. Switching off
        // needs a crossfade as much as switching on.
        thisBTE.crossfadePending = 0;
        BTEDriverLib_BTESetBTEEnabled(value);
        EXPECT_EQ(thisBTE.engineEnabled, value);
        EXPECT_EQ(thisBTE.crossfadePending, 1);
        EXPECT_EQ(BTEDriverLib_BTEGetBTEEnabled(), value);
    }
}

TEST_F(EngineSwitches, KidSafeStoresTheValueAsGiven)
{
    for (int32_t value : {0, 1, 42}) {
        BTEDriverLib_BTESetKidSafeEnabled(value);
        EXPECT_EQ(thisBTE.kidSafe, value);
        EXPECT_EQ(BTEDriverLib_BTEGetKidSafeEnabled(), value);
    }
    // Unlike the engine switch, this one must not request a crossfade.
    EXPECT_EQ(thisBTE.crossfadePending, 0);
}

TEST_F(EngineSwitches, WidenerSwitchStoresTheInverseAsZeroOrOne)
{
    const struct {
        int32_t argument;
        int32_t bypass;
        int32_t readBack;
    } cases[] = {{7, 0, 1}, {1, 0, 1}, {-1, 0, 1}, {0, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        // A value the setter never stores, so a missing write is noticed.
        thisBTE.stereoWidener.bypass = 99;
        BTEDriverLib_BTESetStereoWidenEnabled(c.argument);
        EXPECT_EQ(thisBTE.stereoWidener.bypass, c.bypass);
        EXPECT_EQ(BTEDriverLib_BTEGetStereoWidenEnabled(), c.readBack);
    }
    thisBTE.stereoWidener.bypass = 5;  // any non-zero bypass reads as off
    EXPECT_EQ(BTEDriverLib_BTEGetStereoWidenEnabled(), 0);
}

}  // namespace
