#pragma once

// What the two output limiters share: the ranges of their settings and the
// form of their release coefficient.

#include <algorithm>
#include <cmath>

// The gains a limiter accepts, as one update: input gain 0 to +10 dB,
// threshold -10 dB to 0 dB, ceiling -30 dB to 0 dB. The bounds that are not
// exact binary fractions are compared in double, so a float just below the
// decimal bound is refused even when it prints as the bound. A NaN fails every
// comparison and is refused with the rest.
inline bool limiterGainsInRange(float inputGain, float threshold, float ceiling)
{
    const bool inputGainOk = inputGain >= 0.0f && static_cast<double>(inputGain) <= 3.162278;
    const bool thresholdOk = static_cast<double>(threshold) >= 0.3162278 && threshold <= 1.0f;
    const bool ceilingOk = static_cast<double>(ceiling) >= 0.031623 && ceiling <= 1.0f;
    return inputGainOk && thresholdOk && ceilingOk;
}

inline bool limiterReleaseInRange(float releaseMs)
{
    return releaseMs >= 1.0f && releaseMs <= 300.0f;
}

// level^(1/n) with n = sampleRate * releaseMs / 1000: an envelope released
// with this coefficient has closed all but `level` of its distance to the
// target after releaseMs. Single precision throughout (std::pow on two floats
// is the float overload); the state dump prints the value.
inline float designLimiterRelease(float level, float releaseMs, float sampleRate)
{
    const float releaseSamples = sampleRate * releaseMs / 1000.0f;
    return std::pow(level, 1.0f / releaseSamples);
}

// x limited to -limit..limit; a NaN passes unchanged (std::min and std::max
// are exactly "x > limit ? limit : x" and "y < -limit ? -limit : y").
inline float clampSymmetric(float x, float limit)
{
    return std::max(std::min(x, limit), -limit);
}
