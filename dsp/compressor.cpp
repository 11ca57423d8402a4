#include "dsp/compressor.h"

#include <cassert>
#include <cmath>
#include <cstddef>

namespace {

// Table entry k holds the gain for a level of k / 2048 times the threshold.
constexpr float kEntriesPerUnitLevel = 2048.0f;
constexpr int kLastInterpolatedEntry = kGainTableSize - 2;  // entry i + 1 must exist

constexpr float kKidSafeInverseFactor = 14.285714f;  // 1 / 0.07, the kid-safe input attenuation

bool attackInRange(float ms)
{
    return ms >= 0.0f && ms <= 99.0f;
}

bool releaseInRange(float ms)
{
    return ms >= 0.0f && ms <= 495.0f;
}

bool makeupInRange(float g)
{
    return static_cast<double>(g) >= 0.009999 && static_cast<double>(g) <= 14.9623566;
}

bool thresholdInRange(float t)
{
    return static_cast<double>(t) >= 0.0025117 && t <= 1.0f;
}

bool ratioInRange(int32_t ratio)
{
    return ratio >= 1 && ratio <= 800;
}

void storeAttackTime(CompressorParams& params, float ms)
{
    if (!attackInRange(ms)) {
        return;
    }
    sharedStore(params.attackTime, ms);
    sharedStore(params.attack, smoothingCoefficient(ms, sharedLoad(thisBTE.sampleRate)));
}

void storeReleaseTime(CompressorParams& params, float ms)
{
    if (!releaseInRange(ms)) {
        return;
    }
    sharedStore(params.releaseTime, ms);
    sharedStore(params.release, smoothingCoefficient(ms, sharedLoad(thisBTE.sampleRate)));
}

void storeMakeupGain(CompressorParams& params, float g)
{
    if (makeupInRange(g)) {
        sharedStore(params.makeupGain, g);
    }
}

void storeThreshold(CompressorParams& params, float t)
{
    if (!thresholdInRange(t)) {
        return;
    }
    const float inverse = 1.0f / t;
    sharedStore(params.threshold, t);
    sharedStore(params.inverseThreshold, inverse);
    sharedStore(params.kidsafe_inverseThreshold, inverse * kKidSafeInverseFactor);
}

void storeRatio(CompressorParams& params, int32_t ratio)
{
    double* table = sharedLoad(params.gainTable);
    // Without a table (before the engine's first initialisation) there is no
    // curve to build; the ratio stays as it was so that it never disagrees
    // with the curve the table will be given.
    if (!ratioInRange(ratio) || table == nullptr) {
        return;
    }
    sharedStore(params.ratio, ratio);
    fillGainTable(table, ratio);
}

// Round half away from zero for pos > 2048, capped at the last entry that has
// a successor. For pos below 2^16, pos + 0.5 is either exact or, when it
// crosses into the next binade, rounds onto a power of two that is the right
// answer anyway; so truncating it rounds pos to nearest, halves up. The cap
// comes first so that a huge or infinite level never reaches the conversion.
int tableIndex(float pos)
{
    const float capped = pos < static_cast<float>(kLastInterpolatedEntry)
                             ? pos
                             : static_cast<float>(kLastInterpolatedEntry);
    return static_cast<int>(capped + 0.5f);
}

}  // namespace

// ---- Settings -----------------------------------------------------------------

void setCompressorAttackTime(int32_t index, float ms)
{
    assert(index >= 0 && index < 3);
    storeAttackTime(thisBTE.compressor[index], ms);
}

void setCompressorReleaseTime(int32_t index, float ms)
{
    assert(index >= 0 && index < 3);
    storeReleaseTime(thisBTE.compressor[index], ms);
}

void setCompressorMakeupGain(int32_t index, float g)
{
    assert(index >= 0 && index < 3);
    storeMakeupGain(thisBTE.compressor[index], g);
}

void setCompressorThreshold(int32_t index, float t)
{
    assert(index >= 0 && index < 3);
    storeThreshold(thisBTE.compressor[index], t);
}

void setCompressorRatio(int32_t index, int32_t ratio)
{
    assert(index >= 0 && index < 3);
    storeRatio(thisBTE.compressor[index], ratio);
}

void setWidenCompressorAttackTime(int32_t, float ms)
{
    storeAttackTime(thisBTE.stereoWidener.compressor1, ms);
}

void setWidenCompressorReleaseTime(int32_t, float ms)
{
    storeReleaseTime(thisBTE.stereoWidener.compressor1, ms);
}

void setWidenCompressorMakeupGain(int32_t, float g)
{
    storeMakeupGain(thisBTE.stereoWidener.compressor1, g);
}

void setWidenCompressorThreshold(int32_t, float t)
{
    storeThreshold(thisBTE.stereoWidener.compressor1, t);
}

void setWidenCompressorRatio(int32_t, int32_t ratio)
{
    storeRatio(thisBTE.stereoWidener.compressor1, ratio);
}

// ---- Design -------------------------------------------------------------------

double smoothingCoefficient(float timeMs, float sampleRate)
{
    // exp(-2 / n): after n samples a step has come within e^-2 of its target.
    if (timeMs == 0.0f) {
        return 0.0;  // no smoothing: the envelope follows the input at once
    }
    const double samples = static_cast<double>(sampleRate) * 0.001 * static_cast<double>(timeMs);
    return std::exp(std::log10(0.01) / samples);
}

void fillGainTable(double* table, int32_t ratio)
{
    assert(ratio >= 1);
    const double exponent = 1.0 / static_cast<double>(ratio) - 1.0;
    sharedStore(table[0], 0.0);
    if (exponent == 0.0) {
        // Ratio 1: pow(x, 0) is exactly 1 for every x, so skip 65535 calls.
        for (int k = 1; k < kGainTableSize; ++k) {
            sharedStore(table[k], 1.0);
        }
        return;
    }
    for (int k = 1; k < kGainTableSize; ++k) {
        // k / 2048 is exact in double.
        sharedStore(table[k], std::pow(static_cast<double>(k) / 2048.0, exponent));
    }
}

// ---- Process ------------------------------------------------------------------

void runCompressor(float* samples, const float* sideChain, const CompressorParams& params,
                   double& envelope, float gainFloor, int frameCount, int32_t useSideChain,
                   int32_t kidSafe)
{
    if (sharedLoad(params.bypass) != 0) {
        return;
    }
    const double* table = sharedLoad(params.gainTable);
    if (table == nullptr) {
        return;  // not initialised yet: nothing to compress with; pass the block as it is
    }
    // The stored coefficients are double; the envelope uses them rounded to single.
    const double attack = static_cast<double>(static_cast<float>(sharedLoad(params.attack)));
    const double release = static_cast<double>(static_cast<float>(sharedLoad(params.release)));
    const double inverseThreshold = static_cast<double>(
        kidSafe != 0 ? sharedLoad(params.kidsafe_inverseThreshold) : sharedLoad(params.inverseThreshold));
    const float makeupGain = sharedLoad(params.makeupGain);
    const bool hasSideChain = useSideChain != 0 && sideChain != nullptr;
    const bool hasFloor = useSideChain != 0;
    const float* detector = hasSideChain ? sideChain : samples;

    double e = sharedLoad(envelope);
    for (std::ptrdiff_t n = 0; n < frameCount; ++n) {
        const float x = samples[2 * n];
        const float a = std::fabs(detector[2 * n]);

        // Envelope: rise with the attack coefficient, fall with the release one.
        const double c = e > a ? release : attack;
        e = (e - a) * c + a;

        // Gain curve: the nearest entry plus 1/2048 of the step to the next,
        // scaled by the distance to the entry.
        const float lvl = static_cast<float>(inverseThreshold * e);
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

        // Apply: x * g is formed in double and rounded to single; the product
        // of two floats is exact in double, so that is the float product.
        samples[2 * n] = (x * g) * makeupGain;
    }
    sharedStore(envelope, e);
}
