// The virtual driver transport against the simulated driver. The ring holds
// a ramp of sample indexes, so every sample read names where it came from.

#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <vector>

#include "device/transport.h"
#include "engine/handle.h"
#include "platform/sim/sim.h"

namespace {

constexpr uint32_t kBufferBytes = 7056;
constexpr uint32_t kBufferSamples = kBufferBytes / 2;

// With first set to an index, this gives the same values as that stretch of a ring filled by a
// ramp from 0. The largest index used here is 10583, so the values fit 16 bits.
std::vector<int16_t> ramp(size_t count, int16_t first = 0)
{
    std::vector<int16_t> values(count);
    std::iota(values.begin(), values.end(), first);
    return values;
}

// A transport opened on a simulated driver with a ring of ringBytes.
struct OpenTransport {
    // The declaration order matters: the system exists before it is installed and outlives the
    // installation. The destructor body runs before either goes, so the transport is released
    // while the simulated driver is still there.
    sim::System system;
    sim::Installation installed{system};
    EngineHandle handle{};

    explicit OpenTransport(uint32_t ringBytes)
    {
        system.change([&](sim::Config& c) { c.driver.ringBytes = ringBytes; });
        handle.transport = findVirtualDriver();
        EXPECT_NE(handle.transport, nullptr);
        // A constructor cannot use ASSERT, which returns from the function, so the null check here
        // keeps a failed search from being dereferenced.
        EXPECT_TRUE(handle.transport && handle.transport->Open());
    }
    ~OpenTransport() { releaseTransport(handle.transport); }

    std::vector<int16_t> read()
    {
        // -999 marks samples readRing did not write; it is neither silence nor a value of the
        // ramps.
        std::vector<int16_t> out(kBufferSamples, -999);
        readRing(handle, out.data(), kBufferBytes);
        return out;
    }
};

// Each failing row must give null with its own debug line, except the empty path, which gives null
// without a line.
TEST(TransportDiscovery, FindsTheDriverOrSaysWhyNot)
{
    struct Case {
        const char* name;
        sim::Discovery discovery;
        std::u16string path;
        bool found;
        std::vector<std::u16string> lines;
    };
    const std::u16string path = u"\\\\?\\root#media#0001#{0c029d15-61a6-4140-999e-b7d25dc95d14}\\wave";
    const Case cases[] = {
        {"present", sim::Discovery::present, path, true, {}},
        {"no device set", sim::Discovery::noDeviceSet, path, false, {u"BTE driver not found\n"}},
        {"no interface", sim::Discovery::noInterface, path, false, {u"SetupDiGetClassDevs failed\n"}},
        {"no memory for the detail", sim::Discovery::detailNoMemory, path, false,
         {u"Failed to allocate interface details failed\n"}},
        {"detail unreadable", sim::Discovery::detailUnreadable, path, false,
         {u"Failed to read interface details\n"}},
        {"empty path", sim::Discovery::present, u"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::System system;
        system.change([&](sim::Config& config) {
            config.driver.discovery = c.discovery;
            config.driver.interfacePath = c.path;
        });
        sim::Installation installed(system);
        VtDevice* device = findVirtualDriver();
        EXPECT_EQ(device != nullptr, c.found);
        EXPECT_EQ(system.debugLines(), c.lines);
        if (device != nullptr) {
            EXPECT_EQ(device->devicePath, c.path);
            // Discovery only records the path. The file, the ring and the volume keep their empty
            // values until Open and the first exchange.
            EXPECT_EQ(device->fileHandle, nullptr);
            EXPECT_EQ(device->ringBytes, 0u);
            EXPECT_EQ(device->ringBase, nullptr);
            EXPECT_EQ(device->driverVolume, 0);
        }
        // This runs for the failing rows as well, so releaseTransport has to accept null.
        releaseTransport(device);
        EXPECT_EQ(device, nullptr);
    }
}

// The failures fall into two groups. When the device file cannot be opened, nothing is left to
// close; when the driver refuses or answers with an unusable ring, the file is already open and
// stays so until releaseTransport, hence the 1 in filesOpenAfter.
TEST(TransportOpen, RefusesWhatItCannotUseAndReleaseClosesTheFile)
{
    const std::u16string refused = u"VtDevice::Open - could not open transport\n";
    struct Case {
        const char* name;
        void (*edit)(sim::Config&);
        bool opens;
        std::vector<std::u16string> lines;
        size_t filesOpenAfter;
    };
    const Case cases[] = {
        {"a usable ring", [](sim::Config&) {}, true, {}, 1},
        {"device cannot be opened", [](sim::Config& c) { c.driver.openFileFails = true; }, false,
         {u"CreateFile failed in VtDevice::Open\n"}, 0},
        {"driver refuses the transport", [](sim::Config& c) { c.driver.refuseOpenTransport = true; }, false,
         {refused}, 1},
        {"ring of 0 bytes", [](sim::Config& c) { c.driver.ringBytes = 0; }, false, {refused}, 1},
        {"ring of an odd size", [](sim::Config& c) { c.driver.ringBytes = 7057; }, false, {refused}, 1},
        {"ring at address 0", [](sim::Config& c) { c.driver.ringAddress = sim::RingAddress::null; }, false,
         {refused}, 1},
        {"ring between two samples", [](sim::Config& c) { c.driver.ringAddress = sim::RingAddress::misaligned; },
         false, {refused}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::System system;
        system.change(c.edit);
        sim::Installation installed(system);
        EngineHandle handle{};
        handle.transport = findVirtualDriver();
        ASSERT_NE(handle.transport, nullptr);
        EXPECT_EQ(handle.transport->Open(), c.opens);
        EXPECT_EQ(system.debugLines(), c.lines);
        EXPECT_EQ(system.openDeviceFiles(), c.filesOpenAfter);
        if (!c.opens) {
            // Nothing to read from: silence, and no exchange with the driver.
            EXPECT_EQ(handle.transport->ringBase, nullptr);
            std::vector<int16_t> out(kBufferSamples, -999);
            readRing(handle, out.data(), kBufferBytes);
            EXPECT_EQ(out, std::vector<int16_t>(kBufferSamples, 0));
            EXPECT_TRUE(system.reportedPositions().empty());
        }
        releaseTransport(handle.transport);
        EXPECT_EQ(handle.transport, nullptr);
        EXPECT_EQ(system.openDeviceFiles(), 0u);
    }
}

TEST(ReadRing, WrapsAroundWhenItStartsHundredBytesBeforeTheEnd)
{
    constexpr uint32_t kRingBytes = 16000;  // 8000 samples: not a multiple of a buffer
    constexpr uint32_t kRingSamples = kRingBytes / 2;
    OpenTransport t(kRingBytes);
    t.system.writeRing(0, ramp(kRingSamples));
    // Byte 15900 is sample 7950: the buffer's first 50 samples lie before the ring's end and the
    // other 3478 at its start.
    t.handle.readPosition = kRingBytes - 100;

    std::vector<int16_t> out = t.read();

    for (uint32_t k = 0; k < kBufferSamples; ++k) {
        // k = 0 expects 7950, k = 49 expects 7999, k = 50 expects 0 and the last, k = 3527,
        // expects 3477.
        ASSERT_EQ(out[k], static_cast<int16_t>((kRingSamples - 50 + k) % kRingSamples)) << k;
    }
    // 100 bytes from the end, then 6956 from the start; the driver echoes.
    EXPECT_EQ(t.system.reportedPositions(), std::vector<uint32_t>{6956});
    EXPECT_EQ(t.handle.readPosition, 6956u);
    // Exactly what was read is cleared.
    std::vector<int16_t> ring = t.system.ring();
    for (uint32_t i = 0; i < kRingSamples; ++i) {
        // Samples 0 to 3477 and 7950 to 7999 were read. Those from 3478 to 7949 must still hold
        // the ramp, since clearing more would wipe sound that has not been read yet.
        bool wasRead = i < 6956 / 2 || i >= kRingSamples - 50;
        ASSERT_EQ(ring[i], wasRead ? 0 : static_cast<int16_t>(i)) << i;
    }
}

TEST(ReadRing, ASecondReadWithNoWriteBetweenIsSilent)
{
    OpenTransport t(kBufferBytes);  // one buffer: each read covers the whole ring
    // The ramp starts at 1, so no sample is 0 before it is cleared. After a full ring the position
    // is back at 0, so the second read covers the same bytes.
    t.system.writeRing(0, ramp(kBufferSamples, 1));
    EXPECT_EQ(t.read(), ramp(kBufferSamples, 1));
    EXPECT_EQ(t.read(), std::vector<int16_t>(kBufferSamples, 0));
}

// The volume the driver answers applies from the next read on, so each case reads twice: once to
// receive the volume and once to see it at work.
TEST(ReadRing, VolumeOfTheLastExchangeScalesTruncatesAndSaturates)
{
    const std::vector<int16_t> input = {1000, -1000, 32767, -32768, 20000, -20000, 1, -1, 0, 3};
    struct Case {
        const char* name;
        int32_t volume;  // 1/65536 dB
        std::vector<int16_t> expected;
    };
    // In steps of 1/65536 dB, 6 dB is 6 * 65536 = 393216. At the largest volume, about 32768 dB,
    // even an input of 1 reaches the end of the range, yet 0 has to stay 0; at the smallest, every
    // input truncates to 0.
    const Case cases[] = {
        {"0 dB copies", 0, input},
        // 10^(-0.3) = 0.5011872: 1000 -> 501.19 and -1000 -> -501.19, both toward zero.
        {"-6 dB", -393216, {501, -501, 16422, -16422, 10023, -10023, 0, 0, 0, 1}},
        // 10^(0.3) = 1.9952623: what leaves the 16-bit range stops at its ends.
        {"+6 dB saturates", 393216, {1995, -1995, 32767, -32768, 32767, -32768, 1, -1, 0, 5}},
        {"largest volume", INT_MAX, {32767, -32768, 32767, -32768, 32767, -32768, 32767, -32768, 0, 32767}},
        {"smallest volume", INT_MIN, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenTransport t(kBufferBytes);
        std::vector<int16_t> pattern(kBufferSamples);
        for (size_t i = 0; i < pattern.size(); ++i) {
            pattern[i] = input[i % input.size()];
        }
        t.system.change([&](sim::Config& config) { config.driver.answerVolume = c.volume; });

        // The first buffer is read at the volume known before it: 0 dB.
        t.system.writeRing(0, pattern);
        EXPECT_EQ(t.read(), pattern);
        EXPECT_EQ(t.handle.transport->driverVolume, c.volume);

        // The first read cleared the ring, so the pattern has to be written again.
        t.system.writeRing(0, pattern);
        std::vector<int16_t> out = t.read();
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i], c.expected[i % input.size()]) << i;
        }
    }
}

// A refusal and an unusable position are handled alike: the answer is dropped whole, volume
// included, the position moves on by the buffer just read, and the same debug line is written. A
// usable position is even and below the ring's size, here 21168.
TEST(ReadRing, AFailedExchangeKeepsTheLocalPositionAndTheVolume)
{
    static constexpr uint32_t kRingBytes = 3 * kBufferBytes;
    struct Case {
        const char* name;
        void (*fail)(sim::Config&);
    };
    const Case cases[] = {
        {"driver refuses", [](sim::Config& c) { c.driver.refuseNotify = true; }},
        {"odd position", [](sim::Config& c) { c.driver.answerPosition = 7001; }},
        {"position at the ring's end", [](sim::Config& c) { c.driver.answerPosition = kRingBytes; }},
        {"position far outside", [](sim::Config& c) { c.driver.answerPosition = 0xFFFFFFFE; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenTransport t(kRingBytes);
        t.system.writeRing(0, ramp(kRingBytes / 2));
        t.read();  // good exchange: position 7056, volume 0 dB

        // The failing exchange offers -6 dB; it must not be taken.
        t.system.change([&](sim::Config& config) {
            config.driver.answerVolume = -393216;
            c.fail(config);
        });
        t.system.clearDebugLines();
        t.read();
        EXPECT_EQ(t.system.debugLines(), std::vector<std::u16string>{u"VtDevice::AudioDataNotify - ioctl failed\n"});
        EXPECT_EQ(t.handle.readPosition, 2 * kBufferBytes);
        EXPECT_EQ(t.handle.transport->driverVolume, 0);

        // Next buffer: from the local position, at the volume kept.
        t.system.change([](sim::Config& config) {
            config.driver.refuseNotify = false;
            config.driver.answerPosition.reset();
        });
        EXPECT_EQ(t.read(), ramp(kBufferSamples, 2 * kBufferSamples));
    }
}

// Unlike the answers dropped in the test above, 0 is a usable position and replaces the local one,
// so the reader never leaves the first buffer of the ring.
TEST(ReadRing, ADriverAnsweringZeroMakesEveryReadTakeTheRingsStart)
{
    OpenTransport t(3 * kBufferBytes);
    t.system.change([](sim::Config& c) { c.driver.answerPosition = 0; });
    t.system.writeRing(0, ramp(3 * kBufferSamples));
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(t.read(), ramp(kBufferSamples));
        EXPECT_EQ(t.handle.readPosition, 0u);
        t.system.writeRing(0, ramp(kBufferSamples));  // the driver writes the start again
    }
    // What is reported is the position after the read, 0 + 7056, before the answer sets it back to
    // 0.
    EXPECT_EQ(t.system.reportedPositions(), (std::vector<uint32_t>{kBufferBytes, kBufferBytes, kBufferBytes}));
    // The rest of the ring was never read: still the ramp.
    std::vector<int16_t> ring = t.system.ring();
    EXPECT_EQ(std::vector<int16_t>(ring.begin() + kBufferSamples, ring.end()),
              ramp(2 * kBufferSamples, kBufferSamples));
}

TEST(ReadRing, APositionPastASmallerNewRingStartsAtItsBeginning)
{
    // A new transport may map a smaller ring than the one the kept position
    // belonged to.
    OpenTransport t(kBufferBytes);
    t.system.writeRing(0, ramp(kBufferSamples));
    // This is byte 21168 for a ring of 7056 bytes. Reading from there would run past the ring, so
    // the read has to begin at 0.
    t.handle.readPosition = 3 * kBufferBytes;
    EXPECT_EQ(t.read(), ramp(kBufferSamples));
}

TEST(ReadRing, ReadsWhatTheSystemPlayerWroteAtTheClocksPace)
{
    OpenTransport t(65536);
    t.system.change([](sim::Config& c) {
        // The values stay below 30000 and so fit 16 bits. Their period differs from the ring's
        // 32768 samples, so a sample left from the previous lap would not match.
        c.source = sim::generator([](uint64_t n) { return static_cast<int16_t>(n % 30000); });
    });
    for (uint32_t pass = 0; pass < 20; ++pass) {  // 20 buffers pass the ring's end twice
        SCOPED_TRACE(pass);
        // The player writes 1764 frames, one buffer, just before each read, so the reader keeps
        // level with the writer. In all 20 * 7056 = 141120 bytes pass, more than two rings of
        // 65536.
        t.system.advanceFrames(kBufferSamples / 2);
        std::vector<int16_t> out = t.read();
        for (uint32_t k = 0; k < kBufferSamples; ++k) {
            ASSERT_EQ(out[k], static_cast<int16_t>((pass * kBufferSamples + k) % 30000)) << k;
        }
    }
}

}  // namespace
