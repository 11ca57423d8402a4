#include "dsp/chain.h"

#include <cmath>
#include <cstddef>

#include "dsp/compressor.h"
#include "dsp/filters.h"
#include "dsp/pitchshifter.h"
#include "dsp/widener.h"
#include "dsp/w1limiter.h"
#include "dsp/ylimiter.h"

namespace {

// Audio thread only. Every block that uses a buffer rewrites the part it
// reads, so nothing in them carries from one block to the next (a bypassed
// crossover delivers a copy of its input, see splitBand).
alignas(64) float workBuffer[kScratchFloats];
alignas(64) float lowBandBuffer[kScratchFloats];
alignas(64) float highBandBuffer[kScratchFloats];
alignas(64) float midBandBuffer[kScratchFloats];

constexpr int kLeft = 0;
constexpr int kRight = 1;

// Both channels times the same gain: scaleChannel on each, in one
// contiguous pass (the same products, in a loop the compiler can widen).
void scaleBoth(float gain, float* frames, int frameCount)
{
    for (std::ptrdiff_t i = 0; i < 2 * static_cast<std::ptrdiff_t>(frameCount); ++i) {
        frames[i] *= gain;
    }
}

// Both channels times gain and then times laterGain, in one pass: each
// sample gets the two products of two scaleBoth passes, in the same order.
void scaleBothTwice(float gain, float laterGain, float* frames, int frameCount)
{
    for (std::ptrdiff_t i = 0; i < 2 * static_cast<std::ptrdiff_t>(frameCount); ++i) {
        frames[i] = frames[i] * gain * laterGain;
    }
}

// The chain's output gains, the band stage's last step: each sample times
// the output gain and then the chain's output scale (scaleBothTwice's
// products). The band stages that sum bands do it in the same pass.
struct OutputGains {
    float gain;
    float laterGain;
};

// Both channels of the bands' sum, then the output gains, in one pass: each
// sample is sumChannels3's (or sumChannels2's) sum with scaleBothTwice's two
// products, in the same order.
void sumBandsScaled(const float* a, const float* b, const float* c, OutputGains gains, float* out, int frameCount)
{
    for (std::ptrdiff_t i = 0; i < 2 * static_cast<std::ptrdiff_t>(frameCount); ++i) {
        out[i] = ((a[i] + b[i]) + c[i]) * gains.gain * gains.laterGain;
    }
}

void sumBandsScaled(const float* a, const float* b, OutputGains gains, float* out, int frameCount)
{
    for (std::ptrdiff_t i = 0; i < 2 * static_cast<std::ptrdiff_t>(frameCount); ++i) {
        out[i] = (a[i] + b[i]) * gains.gain * gains.laterGain;
    }
}

void addUserEqBands(StereoCascade& cascade, EngineState& state);

// One band compressor on both channels, each with its own envelope.
void compressBoth(EngineState& state, int index, float* frames, int frameCount)
{
    runCompressorStereo(frames, state.compressor[index], state.compressorEnvelope[index][kLeft],
                        state.compressorEnvelope[index][kRight], frameCount, sharedLoad(state.kidSafe));
}

// A crossover section from the block into its own band buffer. A bypassed
// section writes nothing, which would leave the band buffer holding an old
// block (and, with a compressor working on it in place, that block compressed
// again every time); so the band starts as a copy of the input, and a
// bypassed section passes its input on, as it does when it runs in place.
void splitBand(float (&memory)[6][8], const BiquadSection& section, const float* input, float* band,
               int frameCount)
{
    copyStereo(input, band, frameCount);
    runBiquadStereo(memory[kLeft], memory[kRight], section, input, band, frameCount);
}

// Both user-EQ bands and the user gain, both channels in one pass each. Gives
// the bits of runUserEq on each channel: the two channels' recursions are
// independent.
void runUserEqBoth(EngineState& state, float* frames, int frameCount)
{
    StereoCascade userEq;
    addUserEqBands(userEq, state);
    runCascadeStereo(userEq, frames, frameCount);
    scaleBoth(sharedLoad(state.userGain), frames, frameCount);
}

void addUserEqBands(StereoCascade& cascade, EngineState& state)
{
    for (int band = 0; band < 2; ++band) {
        cascade.addBell(state.userEq[band], state.userEqMemory[band][kLeft], state.userEqMemory[band][kRight]);
    }
}

void addCompressor(StereoCascade& cascade, EngineState& state, int index)
{
    cascade.addCompressor(state.compressor[index], state.compressorEnvelope[index][kLeft],
                          state.compressorEnvelope[index][kRight], sharedLoad(state.kidSafe));
}

// Low-cut, shelves, full-band compressor, bells, and the user EQ when it
// comes early: the fixed front of the chain, as two cascades, each with the
// bits of one call per section. When the band stage is the full-band
// compressor alone and nothing comes between, it ends the second cascade
// (hasBandCompressor).
void runFrontSections(EngineState& state, float* frames, int frameCount, bool isUserEqEarly,
                      bool hasBandCompressor)
{
    StereoCascade beforeBells;
    beforeBells.addFourthOrder(state.lowCutFilter, state.lowCutMemory[kLeft], state.lowCutMemory[kRight]);
    for (int i : {0, 1}) {
        beforeBells.addShelf(state.shelfFilter[i], state.shelfMemory[i][kLeft], state.shelfMemory[i][kRight]);
    }
    addCompressor(beforeBells, state, 0);
    runCascadeStereo(beforeBells, frames, frameCount);
    StereoCascade bells;
    for (int i : {2, 3}) {
        bells.addShelf(state.shelfFilter[i], state.shelfMemory[i][kLeft], state.shelfMemory[i][kRight]);
    }
    for (int i = 0; i < 10; ++i) {
        bells.addBell(state.bellFilter[i], state.bellMemory[i][kLeft], state.bellMemory[i][kRight]);
    }
    if (isUserEqEarly) {
        addUserEqBands(bells, state);
    }
    if (hasBandCompressor) {
        addCompressor(bells, state, 1);
    }
    runCascadeStereo(bells, frames, frameCount);
    if (isUserEqEarly) {
        scaleBoth(sharedLoad(state.userGain), frames, frameCount);
    }
}

StereoBiquadRoute crossoverRoute(EngineState& state, int index, const float* input, float* output)
{
    return {&state.LRFilter[index], {state.lrMemory[index][kLeft], state.lrMemory[index][kRight]}, input, output};
}

StereoBandCompressor bandCompressor(EngineState& state, int index, float* band)
{
    return {&state.compressor[index],
            {&state.compressorEnvelope[index][kLeft], &state.compressorEnvelope[index][kRight]},
            sharedLoad(state.kidSafe),
            band};
}

bool isBypassed(const BiquadSection& section)
{
    return sharedLoad(section.bypass) != 0;
}

// Three bands: low (LRFilter[0], compressor[1]) + high (LRFilter[1],
// compressor[2]) + mid (LRFilter[2] then LRFilter[3], not compressed). With
// every crossover section on, the four and the two compressors run side by
// side in one pass (each band buffer wholly written by its section, each
// compressor behind the section that writes its band).
void runThreeBands(EngineState& state, float* work, int frameCount, OutputGains gains)
{
    const bool anyBypassed = isBypassed(state.LRFilter[0]) || isBypassed(state.LRFilter[1]) ||
                             isBypassed(state.LRFilter[2]) || isBypassed(state.LRFilter[3]);
    if (!anyBypassed) {
        const StereoBiquadRoute routes[] = {crossoverRoute(state, 0, work, lowBandBuffer),
                                            crossoverRoute(state, 1, work, highBandBuffer),
                                            crossoverRoute(state, 2, work, midBandBuffer),
                                            crossoverRoute(state, 3, midBandBuffer, midBandBuffer)};
        const StereoBandCompressor compressors[] = {bandCompressor(state, 1, lowBandBuffer),
                                                    bandCompressor(state, 2, highBandBuffer)};
        runBiquadsStereo(routes, 4, frameCount, compressors, 2);
    } else {
        splitBand(state.lrMemory[0], state.LRFilter[0], work, lowBandBuffer, frameCount);
        compressBoth(state, 1, lowBandBuffer, frameCount);
        splitBand(state.lrMemory[1], state.LRFilter[1], work, highBandBuffer, frameCount);
        splitBand(state.lrMemory[2], state.LRFilter[2], work, midBandBuffer, frameCount);
        runBiquadStereo(state.lrMemory[3][kLeft], state.lrMemory[3][kRight], state.LRFilter[3], midBandBuffer,
                        midBandBuffer, frameCount);
        compressBoth(state, 2, highBandBuffer, frameCount);
    }
    sumBandsScaled(lowBandBuffer, highBandBuffer, midBandBuffer, gains, work, frameCount);
}

// Two bands: low (LRFilter[0], compressor[1]) + upper (LRFilter[3],
// compressor[2] unless the mid band is bypassed).
void runTwoBands(EngineState& state, float* work, int frameCount, OutputGains gains)
{
    const bool isUpperCompressed = sharedLoad(state.global_bypass_midband) == 0;
    if (!isBypassed(state.LRFilter[0]) && !isBypassed(state.LRFilter[3])) {
        const StereoBiquadRoute routes[] = {crossoverRoute(state, 0, work, lowBandBuffer),
                                            crossoverRoute(state, 3, work, midBandBuffer)};
        const StereoBandCompressor compressors[] = {bandCompressor(state, 1, lowBandBuffer),
                                                    bandCompressor(state, 2, midBandBuffer)};
        runBiquadsStereo(routes, 2, frameCount, compressors, isUpperCompressed ? 2 : 1);
    } else {
        splitBand(state.lrMemory[0], state.LRFilter[0], work, lowBandBuffer, frameCount);
        compressBoth(state, 1, lowBandBuffer, frameCount);
        splitBand(state.lrMemory[3], state.LRFilter[3], work, midBandBuffer, frameCount);
        if (isUpperCompressed) {
            compressBoth(state, 2, midBandBuffer, frameCount);
        }
    }
    sumBandsScaled(lowBandBuffer, midBandBuffer, gains, work, frameCount);
}

// isFullBand: the band stage's mode, read once for the block; doneInFront:
// the front's cascade has already run the full-band compressor. The stage
// ends with the output gains.
void runBandStage(EngineState& state, float* work, int frameCount, bool isFullBand, bool doneInFront,
                  OutputGains gains)
{
    if (isFullBand) {
        if (!doneInFront) {
            compressBoth(state, 1, work, frameCount);
        }
        scaleBothTwice(gains.gain, gains.laterGain, work, frameCount);
    } else if (sharedLoad(state.global_bypass_highband) == 0) {
        runThreeBands(state, work, frameCount, gains);
    } else {
        runTwoBands(state, work, frameCount, gains);
    }
}

// At most one limiter shapes a block: the look-ahead limiter when it is on,
// otherwise the smoothed one. The flag is read once, so a host switching it
// during the block cannot make both run.
void runLimiter(EngineState& state, float* work, int frameCount)
{
    if (sharedLoad(state.w1limiter.bypass) != 0) {
        runYLimiter(state.yLimiterMemory, state.ylimiter, work, frameCount);
    } else {
        runW1Limiter(state.w1LimiterMemory, state.w1limiter, work, frameCount);
    }
}

template <class T, std::size_t N>
void zero(T (&array)[N])
{
    sharedFill(&array[0], N, T{});
}

template <class T, std::size_t N, std::size_t M>
void zero(T (&array)[N][M])
{
    sharedFill(&array[0][0], N * M, T{});
}

template <class T, std::size_t N, std::size_t M, std::size_t K>
void zero(T (&array)[N][M][K])
{
    sharedFill(&array[0][0][0], N * M * K, T{});
}

// One channel slot of a filter (or an envelope): all of it back to zero when
// any value in it is not finite, since the others came out of the same
// recursion.
template <class T, std::size_t N>
void zeroSlotIfNotFinite(T (&slot)[N])
{
    for (std::size_t i = 0; i < N; ++i) {
        if (!std::isfinite(sharedLoad(slot[i]))) {
            sharedFill(&slot[0], N, T{});
            return;
        }
    }
}

template <class T, std::size_t N, std::size_t M>
void zeroSlotsIfNotFinite(T (&slots)[N][M])
{
    for (auto& slot : slots) {
        zeroSlotIfNotFinite(slot);
    }
}

template <class T, std::size_t N, std::size_t M, std::size_t K>
void zeroSlotsIfNotFinite(T (&sections)[N][M][K])
{
    for (auto& section : sections) {
        zeroSlotsIfNotFinite(section);
    }
}

template <class T>
bool isFinite(const T& value)
{
    return std::isfinite(sharedLoad(value));
}

template <class T, std::size_t N>
bool allFinite(const T (&values)[N])
{
    for (const T& v : values) {
        if (!isFinite(v)) {
            return false;
        }
    }
    return true;
}

template <class T, std::size_t N, std::size_t M>
bool allFinite(const T (&values)[N][M])
{
    for (const auto& row : values) {
        if (!allFinite(row)) {
            return false;
        }
    }
    return true;
}

bool isFinite(const YLimiterMemory& m)
{
    return isFinite(m.s0) && isFinite(m.s1) && isFinite(m.s2) && isFinite(m.s3) && allFinite(m.hold) &&
           isFinite(m.env1) && isFinite(m.env2);
}

bool isFinite(const W1LimiterMemory& m)
{
    return allFinite(m.peakStages) && allFinite(m.boxRing) && allFinite(m.delayRing) && isFinite(m.sum1) &&
           isFinite(m.sum2) && isFinite(m.acc1) && isFinite(m.acc2) && isFinite(m.gain);
}

}  // namespace

// Why this changes no finite result: a recursion whose memory holds a NaN or
// an infinity gives NaN or infinity for every later sample (each output feeds
// back through the same memory), so such a memory never turns finite by
// itself, and the samples it makes play as silence anyway. A memory that is
// finite is left exactly as it is, so a block that made no such value runs
// to the bit as before. What it buys: a bad or unstable coefficient set costs
// only the blocks that use it; the first block on good coefficients starts
// clean instead of carrying the NaN until the next preset load.
void clearNonFiniteMemories(EngineState& s)
{
    zeroSlotsIfNotFinite(s.shelfMemory);
    zeroSlotsIfNotFinite(s.lowCutMemory);
    zeroSlotsIfNotFinite(s.lrMemory);
    zeroSlotsIfNotFinite(s.bellMemory);
    zeroSlotsIfNotFinite(s.userEqMemory);
    for (auto& envelopes : s.compressorEnvelope) {
        for (double& envelope : envelopes) {
            if (!isFinite(envelope)) {
                sharedStore(envelope, 0.0);
            }
        }
    }
    zeroSlotsIfNotFinite(s.xover1LOMemory);
    zeroSlotsIfNotFinite(s.xover1HIMemory);
    zeroSlotIfNotFinite(s.widenerShelfLOMemory);
    zeroSlotIfNotFinite(s.widenerShelfHIMemory);
    if (!isFinite(s.widenerCompressorEnvelope)) {
        sharedStore(s.widenerCompressorEnvelope, 0.0);
    }
    if (!isFinite(s.yLimiterMemory)) {
        resetYLimiterMemory(s.yLimiterMemory);
    }
    if (!isFinite(s.w1LimiterMemory)) {
        resetW1LimiterMemory(s.w1LimiterMemory);
    }
}

void clearChainMemories(EngineState& s)
{
    zero(s.compressorEnvelope);
    zero(s.bellMemory);
    zero(s.userEqMemory);
    zero(s.shelfMemory);
    zero(s.lowCutMemory);
    zero(s.lrMemory);
    zero(s.xover1LOMemory);
    zero(s.xover1HIMemory);
    zero(s.widenerShelfLOMemory);
    zero(s.widenerShelfHIMemory);
    sharedStore(s.widenerCompressorEnvelope, 0.0);
    resetYLimiterMemory(s.yLimiterMemory);
    resetW1LimiterMemory(s.w1LimiterMemory);
    pitchShifterReset(s.pitchShifterState);
}

void setGlobalOutputGain(EngineState& record, float gain)
{
    if (static_cast<double>(gain) >= 0.009999 && static_cast<double>(gain) <= 3.981072) {
        sharedStore(record.global_output_gain, gain);
    }
}

void runUserEq(EngineState& state, int channel, float* samples, int frameCount)
{
    for (int band = 0; band < 2; ++band) {
        runBell(state.userEqMemory[band][channel], state.userEq[band], samples, frameCount);
    }
    scaleChannel(sharedLoad(state.userGain), samples, frameCount);
}

void runChain(EngineState& state, int process, const float* input, float* output, int frameCount)
{
    const bool isFull = process != 0;
    // In place when the caller hands one block for both (the block
    // processor does); otherwise in the chain's own buffer.
    float* const work = input == output ? output : workBuffer;
    if (work != input) {
        copyStereo(input, work, frameCount);
    }

    // The pitch shifter and the widener hear the signal before any gain, so
    // kid-safe attenuation does not change what they do.
    if (isFull) {
        pitchShiftBlock(state.pitchShifterState, state.pitchShifter, work, frameCount);
        if (sharedLoad(state.stereoWidener.bypass) == 0) {
            runStereoWidener(state, work, frameCount);
        }
    }

    const bool isKidSafe = sharedLoad(state.kidSafe) != 0;
    if (isFull) {
        scaleBoth(isKidSafe ? sharedLoad(state.kidsafe_input_gain) : sharedLoad(state.global_input_gain),
                  work, frameCount);
    } else if (isKidSafe) {
        scaleBoth(kBypassKidSafeGain, work, frameCount);
    }

    if (isFull) {
        // Read once for both places, so that the user EQ runs exactly once in
        // a block even while a host moves it.
        const bool isUserEqEarly = sharedLoad(state.global_usereq_position) != 0;
        // The band stage's mode too, so that the full-band compressor runs
        // exactly once whether the front's cascade takes it or the band stage.
        const bool isFullBand = sharedLoad(state.global_bypass_multiband) != 0;
        const bool isBandCompressorInFront = isFullBand && !isUserEqEarly;
        runFrontSections(state, work, frameCount, isUserEqEarly, isBandCompressorInFront);
        runBandStage(state, work, frameCount, isFullBand, isBandCompressorInFront,
                     {sharedLoad(state.global_output_gain), kChainOutputScale});
        if (!isUserEqEarly) {
            runUserEqBoth(state, work, frameCount);
        }
        runLimiter(state, work, frameCount);
    } else {
        scaleBothTwice(kChainOutputScale, sharedLoad(state.userGain), work, frameCount);
    }

    if (work != output) {
        copyStereo(work, output, frameCount);
    }
}
