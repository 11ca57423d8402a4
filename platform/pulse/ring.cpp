#include "platform/pulse/ring.h"

#include <cstring>

#include "base/shared_access.h"

namespace pulse {

namespace {
constexpr uint32_t kFrameBytes = 4;  // 16-bit stereo
constexpr uint32_t kRingSamples = CaptureRing::kRingBytes / 2;
static_assert(CaptureRing::kRingBytes % kFrameBytes == 0);
constexpr bool isUsable(CaptureRing::Lag lag)
{
    // A reader ahead of the writer must look like a lag above the maximum.
    return lag.targetBytes % kFrameBytes == 0 && lag.quietBytes % kFrameBytes == 0 && lag.minBytes < lag.targetBytes &&
           lag.targetBytes < lag.maxBytes && (lag.quietBytes == 0 || (lag.minBytes < lag.quietBytes && lag.quietBytes <= lag.targetBytes)) &&
           lag.maxBytes + 2 * CaptureRing::kBufferBytes < CaptureRing::kRingBytes;
}
static_assert(isUsable(CaptureRing::kServerFragments) && isUsable(CaptureRing::kLowLatency));
// The simulated system stands in for a sound server with the same window.
constexpr platform::LagWindow kSimulatedServer = platform::serverLagWindow(CaptureRing::kRingBytes);
static_assert(kSimulatedServer.minLagBytes == CaptureRing::kServerFragments.minBytes &&
              kSimulatedServer.targetLagBytes == CaptureRing::kServerFragments.targetBytes &&
              kSimulatedServer.maxLagBytes == CaptureRing::kServerFragments.maxBytes &&
              kSimulatedServer.quietLagBytes == CaptureRing::kServerFragments.quietBytes);

platform::LagWindow windowOf(CaptureRing::Lag lag)
{
    return {CaptureRing::kRingBytes, lag.minBytes, lag.targetBytes, lag.maxBytes, lag.quietBytes};
}
}  // namespace

CaptureRing::CaptureRing(Lag lag)
    : samples_(new int16_t[kRingSamples]()), pacer_(windowOf(lag), lag.adaptsRate)
{
}

void CaptureRing::appendSample(int16_t sample)
{
    sharedStore(samples_[writeSample_], sample);
    writeSample_ = writeSample_ + 1 == kRingSamples ? 0 : writeSample_ + 1;
    ++samplesWritten_;
}

void CaptureRing::takeSample(int16_t sample)
{
    // Until the resampler engages each sample goes in as it comes, and the
    // resampler only keeps the frames it would need for the handover.
    const bool resampling = resampler_.engaged();
    if (!resampling) {
        appendSample(sample);
    }
    if (!hasPendingLeft_) {
        pendingLeft_ = sample;
        hasPendingLeft_ = true;
        return;
    }
    hasPendingLeft_ = false;
    if (!resampling) {
        resampler_.push(pendingLeft_, sample, [](int16_t, int16_t) {});
        return;
    }
    resampler_.push(pendingLeft_, sample, [this](int16_t left, int16_t right) {
        appendSample(left);
        appendSample(right);
    });
}

void CaptureRing::publishWritten()
{
    // After the samples it counts: the reader's acquire load sees them.
    writtenBytes_.store(samplesWritten_ * 2, std::memory_order_release);
}

void CaptureRing::write(const uint8_t* data, size_t byteCount)
{
    if (byteCount == 0) {
        return;
    }
    if (hasPendingByte_) {
        uint8_t bytes[2] = {pendingByte_, data[0]};
        int16_t sample;
        std::memcpy(&sample, bytes, sizeof sample);
        takeSample(sample);
        ++data;
        --byteCount;
        hasPendingByte_ = false;
    }
    for (size_t i = 0; i + 1 < byteCount; i += 2) {
        int16_t sample;
        std::memcpy(&sample, data + i, sizeof sample);  // the capture's bytes need not be 2-aligned
        takeSample(sample);
    }
    if (byteCount % 2 != 0) {
        pendingByte_ = data[byteCount - 1];
        hasPendingByte_ = true;
    }
    publishWritten();
}

void CaptureRing::writeSilence(size_t byteCount)
{
    // A hole ends any sample split across fragments: that sample is lost.
    hasPendingByte_ = false;
    size_t sampleCount = byteCount / 2;
    for (size_t i = 0; i < sampleCount; ++i) {
        takeSample(0);
    }
    publishWritten();
}

bool CaptureRing::followRate(bool outputKeepsRate)
{
    // The resampler takes over between two frames, never inside one whose
    // left sample has gone into the ring already.
    if (hasPendingLeft_ && !resampler_.engaged()) {
        return false;
    }
    bool engagedNow = resampler_.follow(pacer_.rateRatio(), outputKeepsRate);
    resampled_.store(resampler_.engaged(), std::memory_order_relaxed);
    resampleRatio_.store(resampler_.ratio(), std::memory_order_relaxed);
    return engagedNow;
}

uint32_t CaptureRing::nextReadPosition(uint32_t reportedBytes)
{
    // The last whole frame the writer has finished: a sample split between
    // fragments, or a hole of odd length, must not put the reader between a
    // left and a right sample.
    uint32_t writeBytes = static_cast<uint32_t>(writtenBytes() % kRingBytes) & ~(kFrameBytes - 1);
    return pacer_.nextReadPosition(writeBytes, reportedBytes, samples_.get());
}

}  // namespace pulse
