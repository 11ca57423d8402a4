// The virtual driver's ring on a sound server, without a server: what the
// capture writes lands where the transport reads it, and the position
// exchange keeps the reader in step with the writer.

#include <gtest/gtest.h>

#include <vector>

#include "platform/pulse/ring.h"

namespace {

using pulse::CaptureRing;

constexpr uint32_t kRingBytes = CaptureRing::kRingBytes;
constexpr uint32_t kRingSamples = kRingBytes / 2;

// Little-endian bytes of the samples 0, 1, 2, ... (as int16): a ramp of
// sample indexes, so each sample in the ring names where it came from.
std::vector<uint8_t> rampBytes(size_t sampleCount)
{
    std::vector<uint8_t> bytes;
    for (size_t k = 0; k < sampleCount; ++k) {
        auto sample = static_cast<uint16_t>(k);
        bytes.push_back(static_cast<uint8_t>(sample & 0xFF));
        bytes.push_back(static_cast<uint8_t>(sample >> 8));
    }
    return bytes;
}

std::vector<int16_t> ringContents(CaptureRing& ring)
{
    return std::vector<int16_t>(ring.base(), ring.base() + kRingSamples);
}

TEST(CaptureRing, WritesLandInOrderAndWrapWhateverThePieces)
{
    // More than one ring: the last kRingSamples samples of the ramp are what
    // the ring holds, sample k at k mod kRingSamples.
    const size_t sampleCount = kRingSamples + 1501;
    const std::vector<uint8_t> stream = rampBytes(sampleCount);
    std::vector<int16_t> expected(kRingSamples);
    for (size_t k = 0; k < sampleCount; ++k) {
        expected[k % kRingSamples] = static_cast<int16_t>(static_cast<uint16_t>(k));
    }

    struct Case {
        const char* name;
        std::vector<size_t> pieceBytes;  // repeated until the stream is used up
    };
    const Case cases[] = {
        {"one piece", {stream.size()}},
        {"whole frames", {1764}},
        {"odd pieces split samples", {1, 3, 7, 4093}},
        {"single bytes then a buffer", {1, 1, 1, 7056}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRing ring;
        size_t offset = 0;
        for (size_t i = 0; offset < stream.size(); ++i) {
            size_t bytes = std::min(c.pieceBytes[i % c.pieceBytes.size()], stream.size() - offset);
            ring.write(stream.data() + offset, bytes);
            offset += bytes;
            EXPECT_EQ(ring.writtenBytes(), offset / 2 * 2);  // whole samples only
        }
        EXPECT_EQ(ringContents(ring), expected);
    }
}

TEST(CaptureRing, AHoleKeepsItsTimeAndEndsASplitSample)
{
    CaptureRing ring;
    const std::vector<uint8_t> stream = rampBytes(8);
    ring.write(stream.data(), 5);  // samples 0, 1 and the low byte of 2
    ring.writeSilence(6);          // three samples of silence; sample 2 is lost
    ring.write(stream.data() + 6, 4);  // samples 3, 4
    const std::vector<int16_t> expected = {0, 1, 0, 0, 0, 3, 4};
    EXPECT_EQ(std::vector<int16_t>(ring.base(), ring.base() + expected.size()), expected);
    EXPECT_EQ(ring.writtenBytes(), 14u);
}

TEST(CaptureRing, TheExchangeKeepsAReaderInStepAndPlacesOneThatIsNot)
{
    // Buffer 7056, target lag 10584, lags kept from 882 to 28224, ring 112896.
    struct Case {
        const char* name;
        uint64_t writtenBytes;
        uint32_t reportedBytes;
        uint32_t expected;
    };
    const Case cases[] = {
        {"a buffer behind: kept", 20000, 12944, 12944},
        {"at the smallest lag kept (a frame above it)", 20000, 19116, 19116},
        {"closer than that: placed", 20000, 19120, 20000 - 10584},
        {"at the largest lag kept", 40000, 11776, 11776},
        {"further behind: placed", 40000, 11772, 40000 - 10584},
        {"ahead of the writer: placed", 20000, 24000, 20000 - 10584},
        {"level with the writer: placed", 20000, 20000, 20000 - 10584},
        {"writer wrapped, reader a buffer behind: kept", kRingBytes + 5000, kRingBytes - 2056, kRingBytes - 2056},
        {"placed across the start of the ring", 5000, 60000, kRingBytes + 5000 - 10584},
        {"before anything was written: placed", 0, 0, kRingBytes - 10584},
        {"not on a frame: placed", 20000, 12946, 20000 - 10584},
        {"outside the ring: placed", 20000, kRingBytes, 20000 - 10584},
        {"writer within a frame: placed on the last whole one", 20002, 24000, 20000 - 10584},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRing ring;
        ring.writeSilence(c.writtenBytes);
        uint32_t answer = ring.nextReadPosition(c.reportedBytes);
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(answer % 4, 0u);
        EXPECT_LT(answer, kRingBytes);
    }
}

}  // namespace
