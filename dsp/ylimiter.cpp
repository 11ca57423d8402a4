#include "dsp/ylimiter.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "dsp/limiter_common.h"

namespace {

constexpr int kHoldSlots = 4;
constexpr int kHoldMask = kHoldSlots - 1;
constexpr float kSmoothing = 0.8333333f;         // 5/6: a smoother settles at 6x its input
constexpr float kSmootherGain = 1.0f / 1296.0f;  // 1/6^4 undoes the four smoothers' gain

YLimiterMemory loadMemory(const YLimiterMemory& shared)
{
    YLimiterMemory m;
    m.s0 = sharedLoad(shared.s0);
    m.s1 = sharedLoad(shared.s1);
    m.s2 = sharedLoad(shared.s2);
    m.s3 = sharedLoad(shared.s3);
    for (int k = 0; k < kHoldSlots; ++k) {
        m.hold[k] = sharedLoad(shared.hold[k]);
    }
    m.holdIndex = sharedLoad(shared.holdIndex);
    m.env1 = sharedLoad(shared.env1);
    m.env2 = sharedLoad(shared.env2);
    return m;
}

void storeMemory(YLimiterMemory& shared, const YLimiterMemory& m)
{
    sharedStore(shared.s0, m.s0);
    sharedStore(shared.s1, m.s1);
    sharedStore(shared.s2, m.s2);
    sharedStore(shared.s3, m.s3);
    sharedCopy(shared.hold, m.hold, kHoldSlots);
    sharedStore(shared.holdIndex, m.holdIndex);
    sharedStore(shared.env1, m.env1);
    sharedStore(shared.env2, m.env2);
}

}  // namespace

void setYLimiter(EngineState& record, float inputGain, float threshold, float ceiling)
{
    if (!limiterGainsInRange(inputGain, threshold, ceiling)) {
        return;
    }
    YLimiterParams& y = record.ylimiter;
    sharedStore(y.inputGain, inputGain);
    sharedStore(y.threshold, threshold);
    sharedStore(y.ceiling, ceiling);
    sharedStore(y.fgain, inputGain / threshold);
    sharedStore(y.outgain, ceiling / threshold);
}

float designYLimiterRelease(float releaseMs, float sampleRate)
{
    return designLimiterRelease(0.001f, releaseMs, sampleRate);
}

void setYLimiterReleaseTime(EngineState& record, float releaseMs)
{
    if (!limiterReleaseInRange(releaseMs)) {
        return;
    }
    YLimiterParams& y = record.ylimiter;
    sharedStore(y.releaseTime, releaseMs);
    sharedStore(y.coeff, designYLimiterRelease(releaseMs, sharedLoad(record.sampleRate)));
}

void resetYLimiterMemory(YLimiterMemory& memory)
{
    // The smoothers' steady state for a constant target of 1, so the limiter
    // starts at unity gain instead of ramping up from silence.
    YLimiterMemory m;
    m.s0 = 6.0f;
    m.s1 = 36.0f;
    m.s2 = 216.0f;
    m.s3 = 1296.0f;
    for (float& slot : m.hold) {
        slot = 1.0f;
    }
    m.holdIndex = 0;
    m.env1 = 1.0f;
    m.env2 = 1.0f;
    storeMemory(memory, m);
}

float softClip(float x)
{
    if (x >= 2.0f) {
        return 1.0f;
    }
    if (x <= -2.0f) {
        return -1.0f;
    }
    const float u = x * 0.5f;
    const float u2 = u * u;
    const float u3 = u * u2;
    const float u5 = u3 * u2;
    const float u7 = u5 * u2;
    const float u9 = u7 * u2;
    const float u11 = u9 * u2;
    return 2.0f * (0.912205f * u + 2.1948357f * u3 - 12.669168f * u5 + 22.359743f * u7
                   - 17.307137f * u9 + 5.010432f * u11);
}

// Glossary (per frame, all linear factors):
//   l, r      the frame scaled by fgain (input gain / threshold), so 1.0 is the threshold
//   carried   the gain applied to the previous frame of this call (0 for the first)
//   p         detector level: the largest of |l|, |r| and carried
//   hold[k]   four staggered peak holds; the slot read this frame covers the last four frames
//   target    1 / held peak, never above 1
//   s0..s3    the four smoothers; sk settles at 6^(k+1) times a steady target
//   level     s3 / 1296, the smoothed target
//   env1,env2 instant-attack, exponential-release envelopes, the second following the first
//   g         env2 * outgain (ceiling / threshold), the gain applied to l and r
void runYLimiter(YLimiterMemory& memory, const YLimiterParams& settings, float* block,
                 int frameCount)
{
    // A bypassed limiter leaves the block and its memory as they are; switching
    // it back on resumes from the frozen gain.
    if (sharedLoad(settings.bypass) != 0) {
        return;
    }
    const float fgain = sharedLoad(settings.fgain);
    const float outgain = sharedLoad(settings.outgain);
    const float coeff = sharedLoad(settings.coeff);
    const bool isSoftClipped = sharedLoad(settings.softClip) != 0;

    // The memory in plain locals, so that the smoothers and envelopes stay in
    // registers for the whole block.
    const YLimiterMemory start = loadMemory(memory);
    float s0 = start.s0;
    float s1 = start.s1;
    float s2 = start.s2;
    float s3 = start.s3;
    float hold[kHoldSlots];
    std::copy(std::begin(start.hold), std::end(start.hold), hold);
    // The mask changes no index the limiter itself stored (always 0 to 3); it
    // keeps a damaged record from reaching outside the hold slots.
    int holdIndex = start.holdIndex & kHoldMask;
    float env1 = start.env1;
    float env2 = start.env2;

    // The carried value starts at 0 in every call and is then the gain applied
    // to the previous frame. It only matters once that gain exceeds 1 (outgain
    // above 1): the gain itself then enters the hold and pulls the gain of quiet
    // passages down from outgain towards its square root.
    float carried = 0.0f;
    for (int n = 0; n < frameCount; ++n) {
        float* frame = block + 2 * n;
        const float l = fgain * frame[0];
        const float r = fgain * frame[1];

        // p is only ever compared with 1 and stored when above 1, so a carried
        // gain of at most 1 cannot change anything: testing that first keeps
        // the usual frame from waiting for the previous frame's gain.
        float p = std::max(std::fabs(l), std::fabs(r));
        if (carried > 1.0f && carried > p) [[unlikely]] {
            p = carried;
        }
        if (p > 1.0f) {
#pragma GCC unroll 4
            for (float& slot : hold) {
                slot = p > slot ? p : slot;
            }
        }
        const float target = 1.0f / hold[holdIndex];
        hold[holdIndex] = 1.0f;
        holdIndex = (holdIndex + 1) & kHoldMask;

        s0 = s0 * kSmoothing + target;
        s1 = s1 * kSmoothing + s0;
        s2 = s2 * kSmoothing + s1;
        s3 = s3 * kSmoothing + s2;
        const float level = s3 * kSmootherGain;

        env1 = env1 > level ? level : (env1 - level) * coeff + level;
        env2 = env2 > env1 ? env1 : (env2 - env1) * coeff + env1;

        const float g = env2 * outgain;
        float outL = l * g;
        float outR = r * g;
        carried = g;

        if (isSoftClipped) {
            outL = softClip(outL);
            outR = softClip(outR);
        }
        frame[0] = clampSymmetric(outL, kYLimiterClamp);
        frame[1] = clampSymmetric(outR, kYLimiterClamp);
    }

    YLimiterMemory end;
    end.s0 = s0;
    end.s1 = s1;
    end.s2 = s2;
    end.s3 = s3;
    std::copy(std::begin(hold), std::end(hold), end.hold);
    end.holdIndex = holdIndex;
    end.env1 = env1;
    end.env2 = env2;
    storeMemory(memory, end);
}
