#include "dsp/w1limiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

namespace {

// The limiter works through a block in passes of up to kPassFrames frames,
// each in four steps: the detector levels, their sliding maximum and the
// targets; the gain's recursion and the running sums, frame by frame; the
// delayed frames times the gains. Only the second carries a recursion, so
// the others run several frames to a register, and the recursion's loop
// holds nothing else. Each value is the one the frame-by-frame order gives
// (the same operations on the same operands), so only the time changes.
constexpr int kPassFrames = 256;
// The largest stage's slots: the history a stage needs in front of a pass.
constexpr int kLongestStage = 1 << (kPeakStageCount - 1);

typedef float FourFloats __attribute__((vector_size(16)));

// levels[n] = ingain times the louder channel of frame n, at least 1.
void detectLevels(const float* frames, int frameCount, float ingain, float* __restrict levels)
{
    for (int n = 0; n < frameCount; ++n) {
        float p = ingain * std::max(std::fabs(frames[2 * n]), std::fabs(frames[2 * n + 1]));
        // Written as "not at least 1" rather than "below 1": the same for every
        // number, and a NaN sample becomes "no peak" instead of poisoning the gain.
        if (!(p >= 1.0f)) {
            p = 1.0f;
        }
        levels[n] = p;
    }
}

// One stage of the sliding maximum over a pass, for a stage of `span` slots:
// input[kLongestStage + n] is the stage's input of the pass's frame n, and the
// span entries before it become the inputs of the span frames before the pass
// (the stage's slots, oldest first). output[kLongestStage + n] is the larger
// of the input of frame n and that of span frames earlier; the slots then hold
// the inputs of the pass's last span frames, each in its frame's slot.
void runPeakStage(float* slots, int span, int index, float* __restrict input, float* __restrict output,
                  int frameCount)
{
    const int stageMask = span - 1;
    float* history = input + kLongestStage - span;
    for (int j = 0; j < span; ++j) {
        history[j] = slots[(index + j) & stageMask];
    }
    const float* current = input + kLongestStage;
    float* peak = output + kLongestStage;
    for (int n = 0; n < frameCount; ++n) {
        const float old = history[n];
        const float p = current[n];
        peak[n] = old > p ? old : p;
    }
    for (int j = 0; j < span; ++j) {
        slots[(index + frameCount + j) & stageMask] = history[frameCount + j];
    }
}

// Frames from position index on before the next one at which the
// accumulators restart (0) or replace a running sum (kResync1, kResync2).
int framesBeforeMark(int index)
{
    static_assert(0 < kResync2 && kResync2 < kResync1 && kResync1 < kW1LimiterDelayFrames);
    if (index == 0 || index == kResync2 || index == kResync1) {
        return 0;
    }
    if (index < kResync2) {
        return kResync2 - index;
    }
    if (index < kResync1) {
        return kResync1 - index;
    }
    return kW1LimiterDelayFrames - index;
}

// targets[n] = 1 / peaks[n].
void invertPeaks(float* targets, int frameCount)
{
    for (int n = 0; n < frameCount; ++n) {
        targets[n] = 1.0f / targets[n];
    }
}

// The ring's frames from slot `from` on, oldest first, into line (and back):
// the part up to the ring's end, then the part from its start.
void ringToLine(const float (*ring)[2], int from, float* line)
{
    const int tail = kW1LimiterDelayFrames - from;
    std::memcpy(line, ring[from], sizeof(float) * 2 * tail);
    std::memcpy(line + 2 * tail, ring[0], sizeof(float) * 2 * from);
}

void lineToRing(const float* line, int from, float (*ring)[2])
{
    const int tail = kW1LimiterDelayFrames - from;
    std::memcpy(ring[from], line, sizeof(float) * 2 * tail);
    std::memcpy(ring[0], line + 2 * tail, sizeof(float) * 2 * from);
}

// The frames of a pass as they leave the delay: delayed holds the 64 frames
// of the ring, oldest first, and then the pass's own input frames, so that
// frame n of the pass leaves as delayed frame n; the ring then keeps the
// newest 64 of them, each in its frame's slot.
void runDelayLine(float (*delayRing)[2], int index, const float* frames, int frameCount, float* delayed)
{
    ringToLine(delayRing, index, delayed);
    std::memcpy(delayed + 2 * kW1LimiterDelayFrames, frames, sizeof(float) * 2 * frameCount);
    lineToRing(delayed + 2 * frameCount, (index + frameCount) & kRingMask, delayRing);
}

// frames[n] = delayed frame n times a[n], each sample clamped; two frames to
// a register, each lane the scalar product and clamp.
void applyGains(const float* delayed, const float* a, int frameCount, float* frames)
{
    const FourFloats limit = {kW1LimiterClamp, kW1LimiterClamp, kW1LimiterClamp, kW1LimiterClamp};
    const FourFloats negativeLimit = -limit;
    int n = 0;
    for (; n + 2 <= frameCount; n += 2) {
        FourFloats x;
        std::memcpy(&x, delayed + 2 * n, sizeof x);
        const FourFloats gains = {a[n], a[n], a[n + 1], a[n + 1]};
        FourFloats y = gains * x;
        // clampSymmetric in lanes: "y > limit ? limit : y", then the same below.
        y = y > limit ? limit : y;
        y = y < negativeLimit ? negativeLimit : y;
        std::memcpy(frames + 2 * n, &y, sizeof y);
    }
    for (; n < frameCount; ++n) {
        frames[2 * n] = clampSymmetric(a[n] * delayed[2 * n], kW1LimiterClamp);
        frames[2 * n + 1] = clampSymmetric(a[n] * delayed[2 * n + 1], kW1LimiterClamp);
    }
}

}  // namespace

// Glossary (per frame; gains are linear factors):
//   p           detector level: ingain (input gain / threshold) times the louder
//               channel, at least 1; after the six stages, its maximum over this
//               frame and the 63 before
//   peakStages  stage k (2^k slots, from slot 2^k - 1) holds the stage's input of
//               the last 2^k frames; its slot for a frame is index mod 2^k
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

    // Each stage's inputs for the pass behind its history; the stages take
    // turns writing into the other one, and the second then holds a.
    alignas(16) float stageInput[kLongestStage + kPassFrames];
    alignas(16) float stageOutput[kLongestStage + kPassFrames];
    alignas(16) float delayed[2 * (kW1LimiterDelayFrames + kPassFrames)];

    for (int first = 0; first < frameCount; first += kPassFrames) {
        const int passFrames = std::min(kPassFrames, frameCount - first);
        float* frames = block + 2 * first;
        const int passIndex = index;

        float* input = stageInput;
        float* output = stageOutput;
        detectLevels(frames, passFrames, ingain, input + kLongestStage);
        for (int k = 0; k < kPeakStageCount; ++k) {
            const int span = 1 << k;
            runPeakStage(m.peakStages + span - 1, span, passIndex, input, output, passFrames);
            std::swap(input, output);
        }
        float* targets = input + kLongestStage;
        invertPeaks(targets, passFrames);
        float* a = output;

        // One frame of the smoothing; isMarked: the frame is at a position
        // where the accumulators restart or replace a running sum, which the
        // frames between those positions need not test for.
        const auto smooth = [&](int n, bool isMarked) {
            const float target = targets[n];
            if (gain < target) {
                gain = (gain - target) * coeff + target;
            } else {
                gain = target;
            }

            if (isMarked && index == 0) {
                acc1 = 0.0f;
                acc2 = 0.0f;
            }
            a[n] = outgain * sum2;

            sum1 = sum1 - m.boxRing[(index + kBoxLeave1) & kRingMask][0] + gain;
            acc1 = acc1 + gain;
            m.boxRing[index][0] = gain;
            if (isMarked && index == kResync1) {
                sum1 = acc1;
            }

            sum2 = sum2 - m.boxRing[(index + kBoxLeave2) & kRingMask][1] + sum1;
            acc2 = acc2 + sum1;
            m.boxRing[index][1] = sum1;
            if (isMarked && index == kResync2) {
                sum2 = acc2;
            }
            index = (index + 1) & kRingMask;
        };
        for (int n = 0; n < passFrames;) {
            const int unmarked = std::min(framesBeforeMark(index), passFrames - n);
            for (const int end = n + unmarked; n < end; ++n) {
                smooth(n, false);
            }
            if (n < passFrames) {
                smooth(n, true);
                ++n;
            }
        }

        runDelayLine(m.delayRing, passIndex, frames, passFrames, delayed);
        applyGains(delayed, a, passFrames, frames);
    }

    m.sum1 = sum1;
    m.sum2 = sum2;
    m.acc1 = acc1;
    m.acc2 = acc2;
    m.gain = gain;
    m.index = index;
    storeMemory(memory, m);
}
