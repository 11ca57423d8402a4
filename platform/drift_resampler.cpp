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

// To the nearest step (halves away from 0), within the 16-bit range; a whole
// number, as at the handover, stays itself.
int16_t toSample(float value)
{
    float clamped = std::clamp(value, -32768.0f, 32767.0f);
    return static_cast<int16_t>(clamped + (clamped >= 0.0f ? 0.5f : -0.5f));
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
    // is exactly 0, so row 0 (a single 1) gives the input frame unchanged,
    // whatever the order of the sums (every other term is an exact 0).
    double phase = mu_ * kPhases;
    int p = std::min(static_cast<int>(phase), kPhases - 1);
    auto w = static_cast<float>(phase - p);
    const float* h0 = &table_[size_t{static_cast<size_t>(p)} * kTaps];
    const float* h1 = h0 + kTaps;
    float h[kTaps];
    for (int i = 0; i < kTaps; ++i) {
        h[i] = h0[i] + w * (h1[i] - h0[i]);
    }
    // The frames under the kernel, in one piece of the doubled history (the
    // start wraps below 0 onto the zeroed history before the first frame).
    const uint32_t first = static_cast<uint32_t>(at_ - (kHalfTaps - 1)) & (kHistoryFrames - 1);
    const float* xLeft = left_ + first;
    const float* xRight = right_ + first;
    // Four sums a channel, each its own chain, so that the adds need not
    // wait for one another (and the four fit one vector register); then
    // added pairwise.
    constexpr int kLanes = 4;
    static_assert(kTaps % kLanes == 0);
    float sumLeft[kLanes] = {};
    float sumRight[kLanes] = {};
    for (int i = 0; i < kTaps; i += kLanes) {
        for (int j = 0; j < kLanes; ++j) {
            sumLeft[j] += h[i + j] * xLeft[i + j];
        }
        for (int j = 0; j < kLanes; ++j) {
            sumRight[j] += h[i + j] * xRight[i + j];
        }
    }
    left = toSample((sumLeft[0] + sumLeft[2]) + (sumLeft[1] + sumLeft[3]));
    right = toSample((sumRight[0] + sumRight[2]) + (sumRight[1] + sumRight[3]));
}

}  // namespace platform
