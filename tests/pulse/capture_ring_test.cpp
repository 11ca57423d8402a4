// The virtual driver's ring on a sound server, without a server: what the
// capture writes lands where the transport reads it, and the position
// exchange keeps the reader in step with the writer.

#include <gtest/gtest.h>

#include <cmath>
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

TEST(CaptureRing, TheCaptureGoesThroughTheResamplerFromAFrameBoundaryAndChangesNoSampleThere)
{
    // The capture comes in pieces of 1763.5 frames, so that a frame is often
    // split between two of them, and the reader takes two frames more each
    // 40 ms than the capture brings: the controller learns the lag, sees it
    // shrink, and asks for a server's step within a few hundred exchanges.
    // Asked then with half a frame in, the ring keeps the resampler out;
    // with the frame whole it lets it take over, where its output is its
    // input: every frame before the switch and the first 500 after it are
    // the captured ones (a 50 Hz tone at a quarter scale moves by less than
    // half a step in the fraction of a frame that the ratio builds up over
    // 500 frames), and the capture goes on at the ratio.
    auto frameAt = [](uint64_t n, int channel) {
        double phase = 2.0 * 3.14159265358979323846 * 50.0 * static_cast<double>(n) / 44100.0;
        return static_cast<int16_t>(std::lrint(8000.0 * (channel == 0 ? std::sin(phase) : std::cos(phase))));
    };
    std::vector<uint8_t> piece;
    uint64_t bytesWritten = 0;
    auto writePiece = [&](CaptureRing& ring, size_t bytes) {
        piece.clear();
        for (size_t i = 0; i < bytes; ++i, ++bytesWritten) {
            uint64_t sampleIndex = bytesWritten / 2;
            auto sample = static_cast<uint16_t>(frameAt(sampleIndex / 2, static_cast<int>(sampleIndex % 2)));
            piece.push_back(static_cast<uint8_t>(bytesWritten % 2 == 0 ? sample & 0xFF : sample >> 8));
        }
        ring.write(piece.data(), piece.size());
    };

    CaptureRing ring;
    uint32_t reader = 0;
    // A server's step: 0.6 Hz of 44100.
    auto asksForAStep = [&ring] { return std::fabs(ring.rateRatio() - 1.0) * 44100.0 >= 0.6; };
    for (int step = 0; step < 2000 && !asksForAStep(); ++step) {
        EXPECT_FALSE(ring.followRate(true));
        writePiece(ring, 7054);
        reader = ring.nextReadPosition((reader + 1766 * 4) % kRingBytes);
    }
    ASSERT_TRUE(asksForAStep()) << "the controller asks for " << (ring.rateRatio() - 1.0) * 1e6 << " ppm";
    writePiece(ring, bytesWritten % 4 == 0 ? 2 : 0);  // half a frame in
    EXPECT_FALSE(ring.followRate(true));
    EXPECT_FALSE(ring.resampled());
    writePiece(ring, 2);
    const auto switchedAtFrame = static_cast<int64_t>(ring.writtenBytes() / 4);
    EXPECT_TRUE(ring.followRate(true));
    EXPECT_TRUE(ring.resampled());
    EXPECT_LT(ring.resampleRatio(), 1.0 - 13e-6) << "more frames, for a reader that takes more";
    writePiece(ring, 4 * 2000);

    uint64_t framesInRing = ring.writtenBytes() / 4;
    ASSERT_GT(framesInRing, static_cast<uint64_t>(switchedAtFrame) + 500);
    const uint64_t ringFrames = kRingBytes / 4;
    const uint64_t from = framesInRing - ringFrames;
    size_t differing = 0;
    for (uint64_t n = from; n < static_cast<uint64_t>(switchedAtFrame) + 500; ++n) {
        const int16_t* frame = ring.base() + 2 * (n % ringFrames);
        differing += frame[0] != frameAt(n, 0) || frame[1] != frameAt(n, 1) ? 1 : 0;
    }
    EXPECT_EQ(differing, 0u);
}

}  // namespace
