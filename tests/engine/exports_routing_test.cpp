// BTEDriverLib_GetDeviceNameAtIndex, as a host building its device menu uses it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>

#include "BTEDriverLib.h"
#include "platform/sim/sim.h"

namespace {

// Fills the buffer before a call. No expected name contains it, so a cell that still holds it
// counts as not written.
constexpr BTEWideChar kUntouched = 0xABCD;
using NameBuffer = std::array<BTEWideChar, 40>;

NameBuffer untouchedBuffer()
{
    NameBuffer buffer;
    buffer.fill(kUntouched);
    return buffer;
}

sim::Config menuDevices()
{
    sim::Config config;
    // The last name has 48 characters, more than the 40 cells of a NameBuffer, so copying it whole
    // would run past the end.
    config.devices = {{u"Speakers", u"a"},
                      {u"Brisvane Tonal Engine", u"b"},
                      {u"Headphones (Brisvane Tonal Engine Virtual Audio)", u"c"}};
    return config;
}

TEST(GetDeviceNameAtIndex, CopiesTheNameWithItsNulAndNothingAfterIt)
{
    sim::System system(menuDevices());
    sim::Installation installed(system);
    // The third name is cut to 31 characters, which with the NUL takes 32 cells and leaves eight
    // sentinels to check.
    const std::u16string expected[] = {u"Speakers", u"Brisvane Tonal Engine", u"Headphones (Brisvane Tonal Engi"};
    for (int32_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        NameBuffer buffer = untouchedBuffer();
        BTEDriverLib_GetDeviceNameAtIndex(nullptr, index, buffer.data());
        const std::u16string& name = expected[index];
        EXPECT_EQ(std::u16string(buffer.data(), name.size()), name);
        EXPECT_EQ(buffer[name.size()], u'\0');
        // The extra 1 skips the NUL: for "Speakers" the check starts at cell 9 and covers the
        // remaining 31.
        EXPECT_TRUE(std::all_of(buffer.begin() + name.size() + 1, buffer.end(),
                                [](BTEWideChar c) { return c == kUntouched; }));
    }
}

TEST(GetDeviceNameAtIndex, AnIndexOutsideTheListLeavesTheBufferAsItWas)
{
    struct Case {
        const char* name;
        size_t devices;
        int32_t index;
    };
    const Case cases[] = {
        {"-1", 3, -1},
        {"the device count", 3, 3},
        {"far past the end", 3, INT_MAX},
        {"most negative", 3, INT_MIN},
        {"no devices at all", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Config config = menuDevices();
        // Size 3 keeps the list as it is; size 0 empties it, which puts even index 0 out of range.
        config.devices.resize(c.devices);
        sim::System system(config);
        sim::Installation installed(system);
        NameBuffer buffer = untouchedBuffer();
        BTEDriverLib_GetDeviceNameAtIndex(nullptr, c.index, buffer.data());
        // Compares all 40 cells, so even a lone NUL written at the front would fail.
        EXPECT_EQ(buffer, untouchedBuffer());
    }
    sim::System system(menuDevices());
    sim::Installation installed(system);
    BTEDriverLib_GetDeviceNameAtIndex(nullptr, 0, nullptr);  // no buffer: nothing to write
}

}  // namespace
