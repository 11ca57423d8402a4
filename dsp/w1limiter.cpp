#include "dsp/w1limiter.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "dsp/limiter_common.h"

namespace {

constexpr int kRingMask = kW1LimiterDelayFrames - 1;
constexpr int kPeakStageCount = 6;  // 1 + 2 + ... + 32 slots: a 64-frame sliding maximum
constexpr int kPeakSlots = (1 << kPeakStageCount) - 1;
constexpr int kBoxLength1 = 38;
constexpr int kBoxLength2 = 27;
// 38 * 27 = 1026: the two running sums together weigh a constant gain by 1026.
constexpr float kBoxNormalisation = 1026.0f;
// Ring slots of the value that leaves each running sum this frame: the gain of
// 38 frames ago and the first sum of 27 frames ago.
constexpr int kBoxLeave1 = kW1LimiterDelayFrames - kBoxLength1;
constexpr int kBoxLeave2 = kW1LimiterDelayFrames - kBoxLength2;
// Frame positions at which each accumulator, cleared at position 0, holds
// exactly the newest 38 (or 27) terms of its running sum.
constexpr int kResync1 = kBoxLength1 - 1;
constexpr int kResync2 = kBoxLength2 - 1;

void copyFrames(float (*dst)[2], const float (*src)[2])
{
    sharedCopy(&dst[0][0], &src[0][0], 2 * kW1LimiterDelayFrames);
}

W1LimiterMemory loadMemory(const W1LimiterMemory& shared)
{
    W1LimiterMemory m;
    sharedCopy(m.peakStages, shared.peakStages, kPeakSlots);
    copyFrames(m.boxRing, shared.boxRing);
    copyFrames(m.delayRing, shared.delayRing);
    m.sum1 = sharedLoad(shared.sum1);
    m.sum2 = sharedLoad(shared.sum2);
    m.acc1 = sharedLoad(shared.acc1);
    m.acc2 = sharedLoad(shared.acc2);
    m.gain = sharedLoad(shared.gain);
    m.index = sharedLoad(shared.index);
    return m;
}

void storeMemory(W1LimiterMemory& shared, const W1LimiterMemory& m)
{
    sharedCopy(shared.peakStages, m.peakStages, kPeakSlots);
    copyFrames(shared.boxRing, m.boxRing);
    copyFrames(shared.delayRing, m.delayRing);
    sharedStore(shared.sum1, m.sum1);
    sharedStore(shared.sum2, m.sum2);
    sharedStore(shared.acc1, m.acc1);
    sharedStore(shared.acc2, m.acc2);
    sharedStore(shared.gain, m.gain);
    sharedStore(shared.index, m.index);
}

}  // namespace

void setW1Limiter(EngineState& record, float inputGain, float threshold, float ceiling)
{
    if (!limiterGainsInRange(inputGain, threshold, ceiling)) {
        return;
    }
    W1LimiterParams& w = record.w1limiter;
    sharedStore(w.inputGain, inputGain);
    sharedStore(w.threshold, threshold);
    sharedStore(w.ceiling, ceiling);
    sharedStore(w.ingain, inputGain / threshold);
    sharedStore(w.outgain, ceiling / (threshold * kBoxNormalisation));
}

float designW1LimiterRelease(float releaseMs, float sampleRate)
{
    return designLimiterRelease(0.1f, releaseMs, sampleRate);
}

void setW1LimiterReleaseTime(EngineState& record, float releaseMs)
{
    if (!limiterReleaseInRange(releaseMs)) {
        return;
    }
    W1LimiterParams& w = record.w1limiter;
    sharedStore(w.releaseTime, releaseMs);
    sharedStore(w.coeff, designW1LimiterRelease(releaseMs, sharedLoad(record.sampleRate)));
}

void resetW1LimiterMemory(W1LimiterMemory& memory)
{
    // A sliding-maximum entry of 1 is "no peak" (the detector never reports
    // less); the empty rings and sums make the smoothed gain build up while
    // the first 64 silent frames leave the delay.
    W1LimiterMemory m{};
    std::fill(std::begin(m.peakStages), std::end(m.peakStages), 1.0f);
    m.gain = 1.0f;
    storeMemory(memory, m);
}

// Glossary (per frame; gains are linear factors):
//   p           detector level: ingain (input gain / threshold) times the louder
//               channel, at least 1; after the six stages, its maximum over this
//               frame and the 63 before
//   peakStages  stage k (2^k slots, from slot 2^k - 1) holds the stage's input of
//               the last 2^k frames; its slot for this frame is index mod 2^k
//   target      1 / p
//   gain        target with instant attack and exponential release (coeff per frame)
//   sum1        running sum of the last 38 gains (boxRing[.][0] holds the gains)
//   sum2        running sum of the last 27 sum1 values (boxRing[.][1] holds them)
//   acc1, acc2  the same sums accumulated afresh from index 0, which replace the
//               running sums once per 64 frames so that rounding cannot build up
//   a           outgain (ceiling / (threshold * 1026)) times sum2 before this frame
//   delayRing   the last 64 input frames, unscaled; index is the oldest
void runW1Limiter(W1LimiterMemory& memory, const W1LimiterParams& settings, float* block,
                  int frameCount)
{
    // A bypassed limiter leaves the block and its memory as they are: enabled
    // again, it first plays out the 64 frames still in its delay.
    if (sharedLoad(settings.bypass) != 0) {
        return;
    }
    const float ingain = sharedLoad(settings.ingain);
    const float outgain = sharedLoad(settings.outgain);
    const float coeff = sharedLoad(settings.coeff);

    // The rings stay in a local copy of the memory; the scalars live in plain
    // locals so that they stay in registers for the whole block.
    W1LimiterMemory m = loadMemory(memory);
    float sum1 = m.sum1;
    float sum2 = m.sum2;
    float acc1 = m.acc1;
    float acc2 = m.acc2;
    float gain = m.gain;
    // The mask changes no index the limiter itself stored (always 0 to 63); it
    // keeps a damaged record from reaching outside the rings.
    int index = m.index & kRingMask;

    for (int n = 0; n < frameCount; ++n) {
        float* frame = block + 2 * n;
        const float inL = frame[0];
        const float inR = frame[1];

        float p = ingain * std::max(std::fabs(inL), std::fabs(inR));
        // Written as "not at least 1" rather than "below 1": the same for every
        // number, and a NaN sample becomes "no peak" instead of poisoning the gain.
        if (!(p >= 1.0f)) {
            p = 1.0f;
        }
#pragma GCC unroll 6
        for (int k = 0; k < kPeakStageCount; ++k) {
            const int stageMask = (1 << k) - 1;
            float& slot = m.peakStages[stageMask + (index & stageMask)];
            const float old = slot;
            slot = p;
            p = old > p ? old : p;
        }
        const float target = 1.0f / p;

        if (gain < target) {
            gain = (gain - target) * coeff + target;
        } else {
            gain = target;
        }

        if (index == 0) {
            acc1 = 0.0f;
            acc2 = 0.0f;
        }
        const float a = outgain * sum2;

        sum1 = sum1 - m.boxRing[(index + kBoxLeave1) & kRingMask][0] + gain;
        acc1 = acc1 + gain;
        m.boxRing[index][0] = gain;
        if (index == kResync1) {
            sum1 = acc1;
        }

        sum2 = sum2 - m.boxRing[(index + kBoxLeave2) & kRingMask][1] + sum1;
        acc2 = acc2 + sum1;
        m.boxRing[index][1] = sum1;
        if (index == kResync2) {
            sum2 = acc2;
        }

        const float outL = a * m.delayRing[index][0];
        const float outR = a * m.delayRing[index][1];
        m.delayRing[index][0] = inL;
        m.delayRing[index][1] = inR;
        index = (index + 1) & kRingMask;

        frame[0] = clampSymmetric(outL, kW1LimiterClamp);
        frame[1] = clampSymmetric(outR, kW1LimiterClamp);
    }

    m.sum1 = sum1;
    m.sum2 = sum2;
    m.acc1 = acc1;
    m.acc2 = acc2;
    m.gain = gain;
    m.index = index;
    storeMemory(memory, m);
}
