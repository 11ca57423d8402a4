#include "platform/adaptive_rate.h"

#include <algorithm>
#include <cmath>

#include "base/shared_access.h"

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
// 1/256 per update: a time constant of 256 updates (10 s), a pole at 0.1 per
// second, twelve times wn: far enough above it not to shake the loop.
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
    // Inside the dead band the lag's wander is no drift (see kDeadBandFrames).
    double offset = smoothed_ - target_;
    double e = offset > kDeadBandFrames ? offset - kDeadBandFrames
                                        : (offset < -kDeadBandFrames ? offset + kDeadBandFrames : 0.0);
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

uint32_t ReaderPacer::nextReadPosition(uint32_t writeBytes, uint32_t reportedBytes, const int16_t* samples)
{
    const uint32_t ring = window_.ringBytes;
    writeBytes = writeBytes % ring / kFrameBytes * kFrameBytes;
    const uint32_t target = window_.targetLagBytes;
    const uint32_t placed = (writeBytes + ring - target) % ring;
    if (reportedBytes >= ring || reportedBytes % kFrameBytes != 0) {
        return move(placed, Move::placement);
    }
    const uint32_t lagBytes = (writeBytes + ring - reportedBytes) % ring;
    if (lagBytes < window_.minLagBytes) {
        // Back by the lag that is missing: silent when all that is read
        // again, and all not yet read, is silence.
        return move(placed, samples != nullptr && isSilent(samples, placed, target) ? Move::silentPlacement
                                                                                  : Move::placement);
    }
    if (lagBytes > window_.maxLagBytes) {
        // A reader ahead of the writer shows here too; only a reader truly
        // behind skips the stretch up to the target.
        bool behind = lagBytes <= ring - 2 * kServerBufferBytes;
        bool silent = behind && samples != nullptr && isSilent(samples, reportedBytes, lagBytes - target);
        return move(placed, silent ? Move::silentPlacement : Move::placement);
    }
    keptInARow_ = keptInARow_ < kSteadyExchanges ? keptInARow_ + 1 : keptInARow_;
    if (samples != nullptr && window_.quietLagBytes != 0) {
        settleExchanges_ = settleExchanges_ < kSettleExchanges ? settleExchanges_ + 1 : settleExchanges_;
        if (settleExchanges_ == 1) {
            settleLagBytes_ = lagBytes;
        }
        settleLagBytes_ += (lagBytes - settleLagBytes_) * (4.0 / kSettleExchanges);
        const double off = settleLagBytes_ - window_.quietLagBytes;
        if (settleExchanges_ >= kSettleExchanges && std::fabs(off) >= kSettleToleranceBytes) {
            // Whole frames, and never closer to the writer than the window allows.
            auto by = static_cast<int64_t>(std::lround(off / kFrameBytes)) * int64_t{kFrameBytes};
            by = std::min<int64_t>(by, int64_t{lagBytes} - window_.minLagBytes);
            bool silent = by > 0 ? isSilent(samples, reportedBytes, static_cast<uint32_t>(by))
                                 : by < 0 && -by <= int64_t{kServerBufferBytes} &&
                                       isSilent(samples, static_cast<uint32_t>((reportedBytes + ring + by) % ring),
                                                static_cast<uint32_t>(lagBytes - by));
            if (silent) {
                return move(static_cast<uint32_t>((reportedBytes + ring + by) % ring), Move::settle);
            }
        }
    }
    if (adaptsRate_) {
        ratio_.store(controller_.update(lagBytes / double{kFrameBytes}), std::memory_order_relaxed);
    }
    return reportedBytes;
}

uint32_t ReaderPacer::move(uint32_t to, Move kind)
{
    if (kind != Move::settle) {
        placements_.store(placements_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (kind == Move::placement && keptInARow_ >= kSteadyExchanges) {
            jumps_.store(jumps_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
        keptInARow_ = 0;
    }
    if (kind != Move::placement) {
        silentMoves_.store(silentMoves_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    settleExchanges_ = 0;
    controller_.relearn();
    return to;
}

bool ReaderPacer::isSilent(const int16_t* samples, uint32_t fromBytes, uint32_t bytes) const
{
    const uint32_t ringSamples = window_.ringBytes / 2;
    uint32_t at = fromBytes / 2;
    for (uint32_t i = 0; i < bytes / 2; ++i) {
        if (sharedLoad(samples[at]) != 0) {
            return false;
        }
        at = at + 1 == ringSamples ? 0 : at + 1;
    }
    return true;
}

}  // namespace platform
