#include "platform/drift_resampler.h"

#include <algorithm>

#include "platform/adaptive_rate.h"

namespace platform {

namespace {

constexpr double kPi = 3.14159265358979323846;
// 9: side lobes about 90 dB down, below the 16-bit floor.
constexpr double kKaiserBeta = 9.0;

// The modified Bessel function of the first kind, order 0, by its series:
// the terms fall factorially, so thirty are past double precision for the
// arguments the window takes (up to kKaiserBeta).
double besselI0(double x)
{
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 30; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

double kernelAt(double t)
{
    double edge = t / DriftResampler::kHalfTaps;
    if (edge <= -1.0 || edge >= 1.0) {
        return 0.0;
    }
    double window = besselI0(kKaiserBeta * std::sqrt(1.0 - edge * edge)) / besselI0(kKaiserBeta);
    double sinc = t == 0.0 ? 1.0 : std::sin(kPi * t) / (kPi * t);
    return sinc * window;
}

}  // namespace

DriftResampler::DriftResampler() : table_(size_t{kPhases + 1} * kTaps, 0.0f)
{
    for (int p = 0; p <= kPhases; ++p) {
        float* row = &table_[size_t{static_cast<size_t>(p)} * kTaps];
        if (p == 0 || p == kPhases) {
            // On a frame the kernel is a single 1 (sin(pi * k) is not quite
            // 0 in floating point): the output is the input frame itself.
            row[kHalfTaps - 1 + (p == 0 ? 0 : 1)] = 1.0f;
            continue;
        }
        double mu = static_cast<double>(p) / kPhases;
        double values[kTaps];
        double sum = 0.0;
        for (int i = 0; i < kTaps; ++i) {
            values[i] = kernelAt((i - (kHalfTaps - 1)) - mu);
            sum += values[i];
        }
        // A unit sum at every phase: the level of low tones does not move
        // with the phase.
        for (int i = 0; i < kTaps; ++i) {
            row[i] = static_cast<float>(values[i] / sum);
        }
    }
}

bool DriftResampler::follow(double ratio, bool outputKeepsRate)
{
    if (!std::isfinite(ratio)) {
        return false;
    }
    bool engagedNow = false;
    if (!engaged_) {
        if (!outputKeepsRate || std::fabs(ratio - 1.0) * StreamRate::kNominalHz < StreamRate::kHysteresisHz) {
            return false;
        }
        engaged_ = true;
        engagedNow = true;
        at_ = pushed_;  // the frame after the last one passed through
        mu_ = 0.0;
    }
    r_ = outputKeepsRate ? std::clamp(ratio, 1.0 - kMaxRatioOffset, 1.0 + kMaxRatioOffset) : 1.0;
    return engagedNow;
}

void DriftResampler::interpolate(int16_t& left, int16_t& right) const
{
    // Between rows p and p + 1 of the table; at mu = 0 the weight of row 1
    // is exactly 0, so row 0 (a single 1) gives the input frame unchanged.
    double phase = mu_ * kPhases;
    int p = std::min(static_cast<int>(phase), kPhases - 1);
    auto w = static_cast<float>(phase - p);
    const float* h0 = &table_[size_t{static_cast<size_t>(p)} * kTaps];
    const float* h1 = h0 + kTaps;
    float sumLeft = 0.0f;
    float sumRight = 0.0f;
    uint64_t first = at_ - (kHalfTaps - 1);  // wraps below 0 onto the zeroed history
    for (int i = 0; i < kTaps; ++i) {
        float h = h0[i] + w * (h1[i] - h0[i]);
        uint32_t slot = static_cast<uint32_t>(first + static_cast<uint64_t>(i)) & (kHistoryFrames - 1);
        sumLeft += h * left_[slot];
        sumRight += h * right_[slot];
    }
    left = static_cast<int16_t>(std::clamp(std::lrint(sumLeft), -32768L, 32767L));
    right = static_cast<int16_t>(std::clamp(std::lrint(sumRight), -32768L, 32767L));
}

}  // namespace platform
