#pragma once

// The band compressor's per-frame arithmetic, for the compressor's own loops
// and for a cascade that runs a compressor among filter sections, a frame at
// a time: the envelope follower, the stereo gain curve and what one block
// reads from the record. Audio thread; nothing here allocates.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dsp/compressor.h"
#include "dsp/stereo_lanes.h"

namespace compressorKernel {

// Table entry k holds the gain for a level of k / 2048 times the threshold.
constexpr float kEntriesPerUnitLevel = 2048.0f;
constexpr int kLastInterpolatedEntry = kGainTableSize - 2;  // entry i + 1 must exist

// The envelope: E follows the detector's magnitude a, with the release
// coefficient while E > a and the attack coefficient otherwise:
// E = (E - a) c + a in double. It is kept in a vector (lane 0 for one channel,
// lanes 0 and 1 for left and right) so that the choice of c is a mask, not a
// branch that would mispredict every time the detector turns.
struct EnvelopeFollower {
    EnvelopeLanes attack;
    EnvelopeLanes release;
    EnvelopeLanes e;

    EnvelopeLanes step(EnvelopeLanes a)
    {
        const EnvelopeLanes c = e > a ? release : attack;
        e = (e - a) * c + a;
        return e;
    }
};

// What one block needs from the record, read once at its start.
struct CompressorBlock {
    bool bypassed;
    EnvelopeFollower follower;
    double inverseThreshold;
    const double* table;
    float makeupGain;
};

inline CompressorBlock loadCompressorBlock(const CompressorParams& params, int32_t kidSafe)
{
    CompressorBlock b{};
    const double* table = sharedLoad(params.gainTable);
    // Without a table (the engine not initialised yet) there is nothing to
    // compress with: the block passes as if bypassed.
    b.bypassed = sharedLoad(params.bypass) != 0 || table == nullptr;
    // The stored coefficients are double; the envelope uses them rounded to single.
    const double attack = static_cast<double>(static_cast<float>(sharedLoad(params.attack)));
    const double release = static_cast<double>(static_cast<float>(sharedLoad(params.release)));
    b.follower.attack = EnvelopeLanes{attack, attack};
    b.follower.release = EnvelopeLanes{release, release};
    b.inverseThreshold = static_cast<double>(
        kidSafe != 0 ? sharedLoad(params.kidsafe_inverseThreshold) : sharedLoad(params.inverseThreshold));
    b.table = table;
    b.makeupGain = sharedLoad(params.makeupGain);
    return b;
}

// Round half away from zero for pos > 2048, capped at the last entry that has
// a successor. For pos below 2^16, pos + 0.5 is either exact or, when it
// crosses into the next binade, rounds onto a power of two that is the right
// answer anyway; so truncating it rounds pos to nearest, halves up. The cap
// comes first so that a huge or infinite level never reaches the conversion.
inline int tableIndex(float pos)
{
    const float capped = pos < static_cast<float>(kLastInterpolatedEntry)
                             ? pos
                             : static_cast<float>(kLastInterpolatedEntry);
    return static_cast<int>(capped + 0.5f);
}

// The gain curve and its application. Above the threshold (lvl > 1), the
// gain is the nearest entry plus 1/2048 of the step to the next, scaled by the
// distance to the entry, and in side-chain mode never below the floor; then
// the gain and the makeup gain multiply the sample. x * g is defined as formed
// in double and rounded to single: the product of two floats is exact in
// double, so that is the float product.
template <bool hasFloor>
struct GainCurve {
    const double* table;
    float gainFloor;
    float makeupGain;

    float apply(float x, float lvl) const
    {
        float g = 1.0f;
        if (lvl > 1.0f) {
            const float pos = lvl * kEntriesPerUnitLevel;
            const int i = tableIndex(pos);
            const float e0 = static_cast<float>(sharedLoad(table[i]));
            const float e1 = static_cast<float>(sharedLoad(table[i + 1]));
            const float f = pos - static_cast<float>(i);
            g = (e1 - e0) / kEntriesPerUnitLevel * f + e0;
            if (hasFloor && g < gainFloor) {
                g = gainFloor;
            }
        }
        return (x * g) * makeupGain;
    }
};

typedef int32_t StereoIndexes __attribute__((vector_size(16)));

// GainCurve<false>::apply on both channels of a frame at once, left and right
// in lanes 0 and 1 (2 and 3 zero): each lane goes through the same single
// operations, so it gets the bits of its channel's scalar gain. A lane at or
// below the threshold still works out a (dropped) curve value when the other
// lane is above it; its index is held within the table for that.
struct StereoGainCurve {
    const double* table;
    float makeupGain;

    StereoLanes apply(StereoLanes x, StereoLanes lvl) const
    {
        const StereoIndexes isAbove = lvl > 1.0f;
        StereoLanes g = lanesOf(1.0f, 1.0f);
        if ((isAbove[0] | isAbove[1]) != 0) {
            const StereoLanes pos = lvl * kEntriesPerUnitLevel;
            const float last = static_cast<float>(kLastInterpolatedEntry);
            StereoLanes capped = pos < last ? pos : lanesOf(last, last);
            capped = capped > 0.0f ? capped : StereoLanes{};
            const StereoIndexes i = __builtin_convertvector(capped + 0.5f, StereoIndexes);
            const StereoLanes e0 = lanesOf(static_cast<float>(sharedLoad(table[i[0]])),
                                           static_cast<float>(sharedLoad(table[i[1]])));
            const StereoLanes e1 = lanesOf(static_cast<float>(sharedLoad(table[i[0] + 1])),
                                           static_cast<float>(sharedLoad(table[i[1] + 1])));
            const StereoLanes f = pos - __builtin_convertvector(i, StereoLanes);
            const StereoLanes curve = (e1 - e0) / kEntriesPerUnitLevel * f + e0;
            g = isAbove ? curve : g;
        }
        return (x * g) * makeupGain;
    }
};

// One frame of both channels: the envelope follows the frame's magnitudes,
// and the gains for the levels it reaches apply to the same frame.
struct StereoCompressorFrames {
    CompressorBlock block;
    StereoGainCurve curve;

    void frame(float* f)
    {
        const EnvelopeLanes a = {static_cast<double>(std::fabs(f[0])), static_cast<double>(std::fabs(f[1]))};
        const EnvelopeLanes e = block.follower.step(a);
        const StereoLanes lvl = lanesOf(static_cast<float>(block.inverseThreshold * e[0]),
                                        static_cast<float>(block.inverseThreshold * e[1]));
        storeFrame(f, curve.apply(loadFrame(f), lvl));
    }
};

}  // namespace compressorKernel
