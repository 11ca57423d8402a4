// The output device list, lookups by name and the automatic choice, on
// simulated systems with the devices each case names.

#include <gtest/gtest.h>

#include <vector>

#include "device/devicelist.h"
#include "engine/handle.h"
#include "platform/sim/sim.h"

namespace {

// "Headphones (" and the first 19 characters of the virtual device's name:
// 31 characters, a longer name as the system cuts it. It holds "(" and the
// name's first 13 characters, but not the whole name.
const std::u16string kHeadphonesOfTheVirtualDevice = u"Headphones (Brisvane Tonal Engi";

sim::Config withDevices(const std::vector<std::u16string>& names)
{
    sim::Config config;
    config.devices.clear();
    for (size_t i = 0; i < names.size(); ++i) {
        config.devices.push_back({names[i], u"endpoint-" + std::u16string(1, static_cast<char16_t>(u'0' + i))});
    }
    return config;
}

TEST(DeviceList, ListsEveryDeviceInIdOrderWithEmptyNamesForUnreadableOnes)
{
    sim::Config config = withDevices({u"Speakers", u"Lost", u"Headphones (Brisvane Tonal Engine Virtual Audio)"});
    config.devices[1].capsFail = true;
    sim::System system(config);
    sim::Installation installed(system);
    OutputDeviceList list = {u"stale"};
    ASSERT_TRUE(enumerateOutputDevices(list));
    EXPECT_EQ(list, (OutputDeviceList{u"Speakers", u"", kHeadphonesOfTheVirtualDevice}));

    system.change([](sim::Config& c) { c.devices.clear(); });
    EXPECT_FALSE(enumerateOutputDevices(list));
    EXPECT_TRUE(list.empty());
}

TEST(DeviceList, FindsTheVirtualDeviceAndChoosesTheFirstOtherDevice)
{
    struct Case {
        const char* name;
        std::vector<std::u16string> devices;
        int virtualId;
        int chosen;
        std::u16string chosenName;
    };
    const Case cases[] = {
        {"speakers, virtual, headphones", {u"Speakers", kVirtualDeviceName, u"Headphones"}, 1, 0, u"Speakers"},
        {"virtual first", {kVirtualDeviceName, u"Speakers"}, 0, 1, u"Speakers"},
        {"virtual only", {kVirtualDeviceName}, 0, -1, u""},
        {"no virtual device", {u"Speakers", u"Headphones"}, -1, 0, u"Speakers"},
        {"virtual in parentheses, cut", {u"Speakers", kHeadphonesOfTheVirtualDevice}, 1, 0, u"Speakers"},
        {"virtual inside a longer name", {u"Speakers", u"Brisvane Tonal Engine Output"}, 1, 0, u"Speakers"},
        {"no devices", {}, -1, -1, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::System system(withDevices(c.devices));
        sim::Installation installed(system);
        EXPECT_EQ(findOutputDeviceByName(kVirtualDeviceName), c.virtualId);
        EngineHandle handle{};
        EXPECT_EQ(chooseOutputDevice(handle), c.chosen);
        EXPECT_EQ(handle.outputDeviceName, c.chosenName);
    }
}

struct Lookup {
    std::u16string name;
    int expected;
};

// Looks each name up on a system with the given devices.
void expectLookups(const std::vector<std::u16string>& devices, const std::vector<Lookup>& lookups)
{
    sim::System system(withDevices(devices));
    sim::Installation installed(system);
    for (const Lookup& lookup : lookups) {
        SCOPED_TRACE(std::string(lookup.name.begin(), lookup.name.end()));
        EXPECT_EQ(findOutputDeviceByName(lookup.name), lookup.expected);
    }
}

TEST(DeviceList, ParenthesisPatternMatchesOnlyWithoutTheWholeName)
{
    ASSERT_EQ(kHeadphonesOfTheVirtualDevice.size(), 31u);
    ASSERT_EQ(kHeadphonesOfTheVirtualDevice.find(kVirtualDeviceName), std::u16string::npos);
    expectLookups({u"Speakers", kHeadphonesOfTheVirtualDevice},
                  {
                      {kVirtualDeviceName, 1},
                      {u"Brisvane Tona", 1},            // a substring, no parenthesis needed
                      {u"Brisvane Tonal Engine X", 1},  // "(" + first 13 characters still matches
                      {u"Brisvane TonaX", 1},           // the 14th character is not part of the pattern
                      {u"Brisvane Tonic", -1},          // the 13th is
                      {u"(Brisvane", 1},
                  });
}

TEST(DeviceList, NamesAreComparedCaseSensitively)
{
    expectLookups({u"Speakers", kVirtualDeviceName, u"Headphones"},
                  {
                      {u"Head", 2},
                      {u"head", -1},
                      {u"brisvane tonal engine", -1},
                      {u"SPEAKERS", -1},
                      {u"peak", 0},
                  });
}

TEST(DeviceList, AChosenNameSticksAndIsLookedUpAgain)
{
    sim::System system(withDevices({u"Speakers", kVirtualDeviceName, u"Headphones"}));
    sim::Installation installed(system);
    struct Case {
        std::u16string chosen;
        int expected;
    };
    const Case cases[] = {
        {u"Head", 2},
        {kVirtualDeviceName, 1},  // the host may name the virtual device itself
        {u"Laptop", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chosen.begin(), c.chosen.end()));
        EngineHandle handle{};
        handle.outputDeviceName = c.chosen;
        EXPECT_EQ(chooseOutputDevice(handle), c.expected);
        EXPECT_EQ(handle.outputDeviceName, c.chosen) << "kept as the host gave it";
    }
}

}  // namespace
