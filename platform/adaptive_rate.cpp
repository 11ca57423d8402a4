#include "platform/adaptive_rate.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

constexpr double kNominalFramesPerSecond = 44100.0;
constexpr double kSecondsPerUpdate = 0.04;
constexpr uint32_t kFrameBytes = 4;

// The lag changes at F0 * (d - u) frames a second for a drift d and a
// correction u, so with u = kp * e + ki * integral(e) the loop's
// characteristic polynomial is s^2 + F0*kp*s + F0*ki. Both roots at -wn
// (critically damped: the lag settles without ringing) need kp = 2*wn/F0 and
// ki = wn^2/F0. wn = 0.01 per second settles in about 4/wn = 400 s, and a
// drift of 300 ppm that appears all at once pushes the lag at most
// F0*d/(e*wn), about 490 frames (11 ms), from its target before it is undone:
// far inside the half-buffer of slack on either side.
constexpr double kNaturalRadPerSecond = 0.008;
constexpr double kDamping = 1.0;
constexpr double kProportionalPerFrame = 2.0 * kDamping * kNaturalRadPerSecond / kNominalFramesPerSecond;
constexpr double kIntegralPerFrameUpdate =
    kNaturalRadPerSecond * kNaturalRadPerSecond * kSecondsPerUpdate / kNominalFramesPerSecond;
// 1/64 per update: a time constant of 64 updates (2.6 s), a pole at 0.39 per
// second, far enough above wn not to shake the loop.
constexpr double kSmoothing = 1.0 / 256.0;

}  // namespace

double RateController::update(double lagFrames)
{
    if (learnedUpdates_ < 0) {
        smoothed_ = lagFrames;
        target_ = 0.0;
        learnedUpdates_ = 0;
    }
    smoothed_ += kSmoothing * (lagFrames - smoothed_);
    if (learnedUpdates_ < kLearnUpdates) {
        // The target is the mean of the raw lags while learning; the
        // correction keeps its value meanwhile.
        ++learnedUpdates_;
        target_ += (lagFrames - target_) / learnedUpdates_;
        if (learnedUpdates_ == kLearnUpdates) {
            smoothed_ = target_;
        }
        return ratio();
    }
    double e = smoothed_ - target_;
    integral_ = std::clamp(integral_ + kIntegralPerFrameUpdate * e, -kMaxCorrection, kMaxCorrection);
    double wanted = std::clamp(kProportionalPerFrame * e + integral_, -kMaxCorrection, kMaxCorrection);
    correction_ += std::clamp(wanted - correction_, -kMaxStepPerUpdate, kMaxStepPerUpdate);
    return ratio();
}

void RateController::relearn()
{
    learnedUpdates_ = -1;
}

bool StreamRate::follow(double ratio)
{
    double wantedHz = kNominalHz * ratio;
    if (!(std::fabs(wantedHz - hz_) >= kHysteresisHz)) {
        return false;  // also a NaN, which would otherwise become a rate
    }
    hz_ = static_cast<uint32_t>(std::lround(wantedHz));
    return true;
}

ReaderPacer::ReaderPacer(LagWindow window, bool adaptsRate) : window_(window), adaptsRate_(adaptsRate)
{
}

uint32_t ReaderPacer::nextReadPosition(uint32_t writeBytes, uint32_t reportedBytes)
{
    const uint32_t ring = window_.ringBytes;
    writeBytes = writeBytes % ring / kFrameBytes * kFrameBytes;
    if (reportedBytes < ring && reportedBytes % kFrameBytes == 0) {
        uint32_t lagBytes = (writeBytes + ring - reportedBytes) % ring;
        if (lagBytes >= window_.minLagBytes && lagBytes <= window_.maxLagBytes) {
            keptInARow_ = keptInARow_ < kSteadyExchanges ? keptInARow_ + 1 : keptInARow_;
            if (adaptsRate_) {
                ratio_.store(controller_.update(lagBytes / double{kFrameBytes}), std::memory_order_relaxed);
            }
            return reportedBytes;
        }
    }
    placements_.store(placements_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (keptInARow_ >= kSteadyExchanges) {
        jumps_.store(jumps_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    keptInARow_ = 0;
    controller_.relearn();
    return (writeBytes + ring - window_.targetLagBytes) % ring;
}

}  // namespace platform
