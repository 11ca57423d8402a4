#include "dsp/compressor.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>

#include "dsp/compressor_kernel.h"
#include "dsp/stereo_lanes.h"

namespace {

using namespace compressorKernel;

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

void storeAttackTime(CompressorParams& params, float ms, float sampleRate)
{
    if (!attackInRange(ms)) {
        return;
    }
    sharedStore(params.attackTime, ms);
    sharedStore(params.attack, smoothingCoefficient(ms, sampleRate));
}

void storeReleaseTime(CompressorParams& params, float ms, float sampleRate)
{
    if (!releaseInRange(ms)) {
        return;
    }
    sharedStore(params.releaseTime, ms);
    sharedStore(params.release, smoothingCoefficient(ms, sampleRate));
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

// The curve follows as the edit closes (bringGainCurvesInLine), once however
// many ratio lines an edit has, and into a curve no block reads.
void storeRatio(CompressorParams& params, int32_t ratio)
{
    // Without a table (before the engine's first initialisation) there is no
    // curve to follow; the ratio stays as it was so that it never disagrees
    // with the curve the table will be given.
    if (!ratioInRange(ratio) || sharedLoad(params.gainTable) == nullptr) {
        return;
    }
    sharedStore(params.ratio, ratio);
}

// The envelope is a recursion, bound by the latency of its own arithmetic;
// the gain curve is independent per frame but long (a rounding, two table
// reads, the interpolation). Run in the same iteration as the envelope of the
// same frame, the curve's work waits on the envelope and crowds the
// processor's queues; run kLagFrames behind it, its inputs are ready and it
// fills the time the envelope spends waiting. follow(k) detects frame k and
// keeps its level; apply(j) gains frame j, always at least kLagFrames later,
// so a detector sample is read before its frame is written, as in one pass.
constexpr int kLagFrames = 8;
constexpr int kLevelRing = 16;  // > kLagFrames, a power of two

template <class Follow, class Apply>
void runPipelined(int frameCount, Follow follow, Apply apply)
{
    std::ptrdiff_t k = 0;
    for (; k < frameCount && k < kLagFrames; ++k) {
        follow(k);
    }
    for (; k < frameCount; ++k) {
        follow(k);
        apply(k - kLagFrames);
    }
    for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(0, frameCount - kLagFrames); j < frameCount; ++j) {
        apply(j);
    }
}

std::ptrdiff_t ringSlot(std::ptrdiff_t frame)
{
    return frame & (kLevelRing - 1);
}

// The band setters' index is the caller's contract.
CompressorParams& bandCompressor(EngineState& record, int32_t index)
{
    assert(index >= 0 && index < 3);
    return record.compressor[index];
}

}  // namespace

// ---- Settings -----------------------------------------------------------------

void setCompressorAttackTime(EngineState& record, int32_t index, float ms)
{
    storeAttackTime(bandCompressor(record, index), ms, sharedLoad(record.sampleRate));
}

void setCompressorReleaseTime(EngineState& record, int32_t index, float ms)
{
    storeReleaseTime(bandCompressor(record, index), ms, sharedLoad(record.sampleRate));
}

void setCompressorMakeupGain(EngineState& record, int32_t index, float g)
{
    storeMakeupGain(bandCompressor(record, index), g);
}

void setCompressorThreshold(EngineState& record, int32_t index, float t)
{
    storeThreshold(bandCompressor(record, index), t);
}

void setCompressorRatio(EngineState& record, int32_t index, int32_t ratio)
{
    storeRatio(bandCompressor(record, index), ratio);
}

void setWidenCompressorAttackTime(EngineState& record, int32_t, float ms)
{
    storeAttackTime(record.stereoWidener.compressor1, ms, sharedLoad(record.sampleRate));
}

void setWidenCompressorReleaseTime(EngineState& record, int32_t, float ms)
{
    storeReleaseTime(record.stereoWidener.compressor1, ms, sharedLoad(record.sampleRate));
}

void setWidenCompressorMakeupGain(EngineState& record, int32_t, float g)
{
    storeMakeupGain(record.stereoWidener.compressor1, g);
}

void setWidenCompressorThreshold(EngineState& record, int32_t, float t)
{
    storeThreshold(record.stereoWidener.compressor1, t);
}

void setWidenCompressorRatio(EngineState& record, int32_t, int32_t ratio)
{
    storeRatio(record.stereoWidener.compressor1, ratio);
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

namespace {

// One channel; the floor is a template flag so that the band compressors'
// loop carries no test for it.
template <bool hasFloor>
void runCompressorChannel(CompressorBlock& b, float* samples, const float* detector, float gainFloor,
                          int frameCount)
{
    const GainCurve<hasFloor> curve{b.table, gainFloor, b.makeupGain};
    float lvl[kLevelRing];
    runPipelined(
        frameCount,
        [&](std::ptrdiff_t k) {
            const EnvelopeLanes a = {static_cast<double>(std::fabs(detector[2 * k])), 0.0};
            lvl[ringSlot(k)] = static_cast<float>(b.inverseThreshold * b.follower.step(a)[0]);
        },
        [&](std::ptrdiff_t j) { samples[2 * j] = curve.apply(samples[2 * j], lvl[ringSlot(j)]); });
}

}  // namespace

void runCompressor(float* samples, const float* sideChain, const CompressorParams& params,
                   double& envelope, float gainFloor, int frameCount, int32_t useSideChain,
                   int32_t kidSafe)
{
    CompressorBlock b = loadCompressorBlock(params, kidSafe);
    if (b.bypassed) {
        return;
    }
    b.follower.e = EnvelopeLanes{sharedLoad(envelope), 0.0};
    if (useSideChain != 0) {
        runCompressorChannel<true>(b, samples, sideChain != nullptr ? sideChain : samples, gainFloor,
                                   frameCount);
    } else {
        runCompressorChannel<false>(b, samples, samples, 0.0f, frameCount);
    }
    sharedStore(envelope, b.follower.e[0]);
}

void runCompressorStereo(float* frames, const CompressorParams& params, double& envelopeLeft,
                         double& envelopeRight, int frameCount, int32_t kidSafe)
{
    CompressorBlock b = loadCompressorBlock(params, kidSafe);
    if (b.bypassed) {
        return;
    }
    b.follower.e = EnvelopeLanes{sharedLoad(envelopeLeft), sharedLoad(envelopeRight)};
    const StereoGainCurve curve{b.table, b.makeupGain};

    StereoLanes lvl[kLevelRing];
    runPipelined(
        frameCount,
        [&](std::ptrdiff_t k) {
            const EnvelopeLanes a = {static_cast<double>(std::fabs(frames[2 * k])),
                                     static_cast<double>(std::fabs(frames[2 * k + 1]))};
            const EnvelopeLanes e = b.follower.step(a);
            lvl[ringSlot(k)] = lanesOf(static_cast<float>(b.inverseThreshold * e[0]),
                                       static_cast<float>(b.inverseThreshold * e[1]));
        },
        [&](std::ptrdiff_t j) {
            storeFrame(frames + 2 * j, curve.apply(loadFrame(frames + 2 * j), lvl[ringSlot(j)]));
        });

    sharedStore(envelopeLeft, b.follower.e[0]);
    sharedStore(envelopeRight, b.follower.e[1]);
}
