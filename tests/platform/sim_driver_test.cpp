// The simulated virtual driver: discovery, the two control codes, the player
// that fills the ring at the clock's pace.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace {

using platform::Status;

// Holds one open-transport reply, unpacked from its bytes. A refused call leaves the zeroed buffer
// as it was, so address and ringBytes then read 0.
struct Mapping {
    Status status;
    uint64_t address;
    uint32_t ringBytes;
};

// The driver's reply to one notify call. The volume counts in 1/65536 dB, so full volume is 0 and
// -6 dB is -393216.
struct Answer {
    Status status;
    uint32_t position;
    int32_t volume;
};

// A file opened on the installed system's driver.
struct DriverFile {
    platform::DeviceFile* file = nullptr;

    // Discovery and opening go to the installed system, so a test declares this after its
    // sim::Installation; it is then destroyed first, closing the file while the system is still
    // installed. A failed EXPECT does not stop the constructor, so file can stay null.
    DriverFile()
    {
        std::u16string path;
        EXPECT_EQ(platform::findDeviceInterface(sim::kVirtualDriverClass, path), Status::ok);
        EXPECT_EQ(platform::openDeviceFile(path, file), Status::ok);
    }
    ~DriverFile() { platform::closeDeviceFile(file); }

    Mapping map()
    {
        uint8_t buffer[16] = {};
        Mapping m{};
        // One buffer is both request and reply: zeros go out, and the address comes back in bytes
        // 0 to 7, the ring size in bytes 8 to 11. The last four are not looked at.
        m.status = platform::deviceControl(file, sim::kOpenTransportCode, buffer, 16, buffer, 16);
        std::memcpy(&m.address, buffer, 8);
        std::memcpy(&m.ringBytes, buffer + 8, 4);
        return m;
    }

    Answer notify(uint32_t position)
    {
        uint8_t buffer[12] = {};
        std::memcpy(buffer, &position, 4);
        Answer a{};
        // The answered position comes back where the reported one went in, with the volume in the
        // four bytes after it. A refused call leaves the request standing, which is why the
        // refused case below expects 4 and 0.
        a.status = platform::deviceControl(file, sim::kAudioDataNotifyCode, buffer, 12, buffer, 12);
        std::memcpy(&a.position, buffer, 4);
        std::memcpy(&a.volume, buffer + 4, 4);
        return a;
    }
};

TEST(SimDriver, DiscoveryEndsAsConfigured)
{
    struct Case {
        const char* name;
        sim::Discovery discovery;
        platform::Guid interfaceClass;
        Status expected;
    };
    const platform::Guid otherClass = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    const Case cases[] = {
        {"present", sim::Discovery::present, sim::kVirtualDriverClass, Status::ok},
        {"another class has nothing", sim::Discovery::present, otherClass, Status::notFound},
        {"no device set", sim::Discovery::noDeviceSet, sim::kVirtualDriverClass, Status::notAvailable},
        {"no interface", sim::Discovery::noInterface, sim::kVirtualDriverClass, Status::notFound},
        {"no memory for the detail", sim::Discovery::detailNoMemory, sim::kVirtualDriverClass, Status::noMemory},
        {"detail unreadable", sim::Discovery::detailUnreadable, sim::kVirtualDriverClass, Status::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::System system;
        system.change([&](sim::Config& config) { config.driver.discovery = c.discovery; });
        sim::Installation installed(system);
        // Starts non-empty so that a failed lookup has to clear it; an empty start would hide an
        // output left untouched.
        std::u16string path = u"stale";
        EXPECT_EQ(platform::findDeviceInterface(c.interfaceClass, path), c.expected);
        EXPECT_EQ(path, c.expected == Status::ok ? system.state().driver.interfacePath : u"");
    }
}

TEST(SimDriver, OpensOnlyItsOwnPath)
{
    sim::System system;
    sim::Installation installed(system);
    platform::DeviceFile* file = nullptr;
    // The wrong path is tried while opening still works, so notFound can come only from the path.
    // The right path with openFileFails set then gives failed instead.
    EXPECT_EQ(platform::openDeviceFile(u"\\\\?\\elsewhere", file), Status::notFound);
    EXPECT_EQ(file, nullptr);
    system.change([](sim::Config& c) { c.driver.openFileFails = true; });
    EXPECT_EQ(platform::openDeviceFile(system.state().driver.interfacePath, file), Status::failed);
    EXPECT_EQ(system.openDeviceFiles(), 0u);
}

TEST(SimDriver, MapsTheRingAsConfigured)
{
    struct Case {
        const char* name;
        void (*edit)(sim::Config&);
        Status status;
        uint32_t ringBytes;
        int addressShape;  // 0 null, 1 even, 2 odd
    };
    // Size 0, a null address and an odd address all come with Status::ok, so a caller cannot take
    // ok to mean a usable ring.
    const Case cases[] = {
        {"default ring", [](sim::Config&) {}, Status::ok, 65536, 1},
        {"odd size", [](sim::Config& c) { c.driver.ringBytes = 7057; }, Status::ok, 7057, 1},
        {"size 0", [](sim::Config& c) { c.driver.ringBytes = 0; }, Status::ok, 0, 1},
        {"null address", [](sim::Config& c) { c.driver.ringAddress = sim::RingAddress::null; }, Status::ok, 65536,
         0},
        {"misaligned address", [](sim::Config& c) { c.driver.ringAddress = sim::RingAddress::misaligned; },
         Status::ok, 65536, 2},
        {"refused", [](sim::Config& c) { c.driver.refuseOpenTransport = true; }, Status::failed, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::System system;
        system.change(c.edit);
        sim::Installation installed(system);
        DriverFile driver;
        Mapping m = driver.map();
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(m.ringBytes, c.ringBytes);
        // Folds the address into the table's shape: null stays 0, an even address gives 1 + 0 = 1,
        // an odd one 1 + 1 = 2.
        EXPECT_EQ(m.address == 0 ? 0 : 1 + static_cast<int>(m.address % 2), c.addressShape);
    }
}

TEST(SimDriver, ExchangeEchoesThePositionAndReportsTheEndpointVolume)
{
    sim::System system;
    sim::Installation installed(system);
    DriverFile driver;
    EXPECT_EQ(driver.notify(0).status, Status::failed) << "no ring mapped yet";
    ASSERT_EQ(driver.map().status, Status::ok);

    struct Case {
        const char* name;
        void (*edit)(sim::Config&);
        uint32_t reported;
        Answer expected;
    };
    const Case cases[] = {
        {"full volume", [](sim::Config&) {}, 7056, {Status::ok, 7056, 0}},
        // 20 log10(10^(-6/20)) = -6 dB = -6 * 65536 units.
        {"virtual endpoint at -6 dB",
         [](sim::Config& c) { c.devices[1].volume = static_cast<float>(std::pow(10.0, -6.0 / 20.0)); }, 100,
         {Status::ok, 100, -393216}},
        {"muted endpoint floors at -96 dB", [](sim::Config& c) { c.devices[1].volume = 0.0f; }, 8,
         {Status::ok, 8, -96 * 65536}},
        {"forced answers", [](sim::Config& c) {
             // A forced 0 is not the same as no forced answer: 14112 goes in and 0 comes back.
             // 393216 is 6 * 65536, or +6 dB.
             c.driver.answerPosition = 0;
             c.driver.answerVolume = 393216;
         },
         14112, {Status::ok, 0, 393216}},
        {"refused", [](sim::Config& c) { c.driver.refuseNotify = true; }, 4, {Status::failed, 4, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One system serves all the cases because the record checked at the end spans them. Each
        // case first puts back what an earlier one may have changed, or its forced answers would
        // carry over.
        system.change([&](sim::Config& config) {
            config.devices[1].volume = 1.0f;
            config.driver.answerPosition.reset();
            config.driver.answerVolume.reset();
            config.driver.refuseNotify = false;
            c.edit(config);
        });
        Answer a = driver.notify(c.reported);
        EXPECT_EQ(a.status, c.expected.status);
        EXPECT_EQ(a.position, c.expected.position);
        EXPECT_EQ(a.volume, c.expected.volume);
    }
    // Refused exchanges are not part of the record.
    EXPECT_EQ(system.reportedPositions(), (std::vector<uint32_t>{7056, 100, 8, 14112}));
}

TEST(SimDriver, PlayerFillsTheRingAtTheClocksPaceAndWraps)
{
    sim::Config config;
    config.driver.ringBytes = 40;  // 10 frames
    config.source = sim::generator([](uint64_t n) { return static_cast<int16_t>(n + 1); });
    sim::System system(config);
    sim::Installation installed(system);

    // These frames must not use up the source either: the first sample written after mapping is 1,
    // not 11, as the 7 at index 6 below shows.
    system.advanceFrames(5);
    EXPECT_EQ(system.writePositionBytes(), 0u) << "the player waits for the transport";

    DriverFile driver;
    ASSERT_EQ(driver.map().status, Status::ok);
    system.advanceFrames(13);  // 26 samples into a ring of 20: samples 21..26 overwrite the first six
    std::vector<int16_t> expected = {21, 22, 23, 24, 25, 26, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    EXPECT_EQ(system.ring(), expected);
    // 26 samples are 52 bytes, and 52 - 40 = 12: the position wraps with the ring.
    EXPECT_EQ(system.writePositionBytes(), 12u);
}

TEST(SimDriver, AMappedRingStaysValidUntilItsFileCloses)
{
    sim::System system;
    sim::Installation installed(system);
    DriverFile first;
    Mapping before = first.map();
    system.change([](sim::Config& c) { c.driver.ringBytes = 7056; });
    DriverFile second;
    Mapping after = second.map();
    EXPECT_EQ(after.ringBytes, 7056u);
    EXPECT_NE(after.address, before.address);
    // The first mapping is still memory we may read and clear.
    auto* old = reinterpret_cast<int16_t*>(static_cast<uintptr_t>(before.address));
    // The last sample of the first ring, index 65536 / 2 - 1 = 32767, lies far past the size of
    // the second, so this write needs the first ring still there at its full length.
    old[before.ringBytes / 2 - 1] = 0;
    EXPECT_EQ(system.openDeviceFiles(), 2u);
}

}  // namespace
