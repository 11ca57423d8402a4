#include "dsp/widener.h"

#include <cmath>
#include <cstddef>

#include "dsp/compressor.h"
#include "dsp/compressor_kernel.h"
#include "dsp/filter_kernel.h"
#include "dsp/filters.h"

namespace {

// Audio thread only; nothing in them carries from one block to the next.
float widenLowBuffer[kScratchFloats];
float widenHighBuffer[kScratchFloats];       // high band; M in the left slot, S in the right
float widenSideChainBuffer[kScratchFloats];  // the M/S high band, its M slots shelved for the detector

bool inRange(float value, double low, double high)
{
    return static_cast<double>(value) >= low && static_cast<double>(value) <= high;
}

// ---- The high band as one pipeline ---------------------------------------------
//
// The widener's steps are recursions one after another: the crossover, the
// detector's two shelves, the side compressor's envelope. Each waits on its
// own last result, so run one after another over the block they leave the
// processor idle most of the time; as one lagged pipeline over the block,
// each a few frames behind the step before it (the filters' cascades do the
// same), they overlap. Every step works on the values it would see running
// alone after its predecessor, with the same operations.

using namespace filterKernel;

// Frames behind the crossover: mid/side, the first and second detector
// shelf, and the side gain with the way back.
constexpr std::ptrdiff_t kMidSideLag = kCascadeLag;
constexpr std::ptrdiff_t kShelfLag = 2 * kCascadeLag;
constexpr std::ptrdiff_t kSideGainLag = 4 * kCascadeLag;

// The high band's frame to mid/side, in place, and the copy the detector's
// shelves work on.
struct MidSideUnit {
    float* high;
    float* detector;
};

template <bool atEnds>
inline void stepPair(MidSideUnit& u, std::ptrdiff_t t, std::ptrdiff_t frameCount)
{
    if (!hasFrame<atEnds>(t, kMidSideLag, frameCount)) {
        return;
    }
    const std::ptrdiff_t f = t - kMidSideLag;
    const float left = u.high[2 * f];
    const float right = u.high[2 * f + 1];
    const float mid = (left + right) * 0.5f;
    const float side = (left - right) * 0.5f;
    u.high[2 * f] = mid;
    u.high[2 * f + 1] = side;
    u.detector[2 * f] = mid;
    u.detector[2 * f + 1] = side;
}

// The side compressor on the frame's side signal (the envelope follows the
// shelved mid signal, the gain held at or above the floor), then mid/side
// back to left/right with their weights, the band gains and the sum of the
// bands into the block.
struct SideGainUnit {
    bool isCompressing;
    compressorKernel::CompressorBlock compressor;
    compressorKernel::GainCurve<true> curve;
    float sGain;
    float mGain;
    float loGain;
    float midGain;
    const float* low;
    const float* high;
    const float* detector;
    float* block;
};

template <bool atEnds>
inline void stepPair(SideGainUnit& u, std::ptrdiff_t t, std::ptrdiff_t frameCount)
{
    if (!hasFrame<atEnds>(t, kSideGainLag, frameCount)) {
        return;
    }
    const std::ptrdiff_t f = t - kSideGainLag;
    const float m = u.high[2 * f];
    float s = u.high[2 * f + 1];
    if (u.isCompressing) {
        const EnvelopeLanes a = {static_cast<double>(std::fabs(u.detector[2 * f])), 0.0};
        const float lvl = static_cast<float>(u.compressor.inverseThreshold * u.compressor.follower.step(a)[0]);
        s = u.curve.apply(s, lvl);
    }
    const float highLeft = (s * u.sGain + m * u.mGain) * 0.5f;
    const float highRight = (m * u.mGain - s * u.sGain) * 0.5f;
    u.block[2 * f] = u.low[2 * f] * u.loGain + highLeft * u.midGain;
    u.block[2 * f + 1] = u.low[2 * f + 1] * u.loGain + highRight * u.midGain;
}

bool isOn(const ShelfSection& section)
{
    return sharedLoad(section.bypass) == 0;
}

// The whole widener as one pipeline, for crossovers and detector shelves
// that are all on (the caller's test).
void runPipeline(EngineState& state, float* block, int frameCount)
{
    StereoWidenerParams& w = state.stereoWidener;
    const StereoBiquadRoute lowRoute{&w.xover1LO, {state.xover1LOMemory[0], state.xover1LOMemory[1]}, block,
                                     widenLowBuffer};
    const StereoBiquadRoute highRoute{&w.xover1HI, {state.xover1HIMemory[0], state.xover1HIMemory[1]}, block,
                                      widenHighBuffer};
    FourthOrderPair crossover = loadFourthOrderPair(lowRoute, &highRoute);
    MidSideUnit midSide{widenHighBuffer, widenSideChainBuffer};

    // The shelves' right-hand lanes filter the copy's side slots, which
    // nothing reads, with memories that start at zero and are dropped.
    float unusedSideMemory[2][1] = {{0.0f}, {0.0f}};
    const StereoCascade::Member shelfLO{&w.shelfFilterLO, {state.widenerShelfLOMemory, unusedSideMemory[0]}};
    const StereoCascade::Member shelfHI{&w.shelfFilterHI, {state.widenerShelfHIMemory, unusedSideMemory[1]}};
    const bool loBoosts = sharedLoad(w.shelfFilterLO.boost) != 0;
    const bool hiBoosts = sharedLoad(w.shelfFilterHI.boost) != 0;

    SideGainUnit sideGain{};
    sideGain.compressor = compressorKernel::loadCompressorBlock(w.compressor1, sharedLoad(state.kidSafe));
    sideGain.isCompressing = !sideGain.compressor.bypassed;
    sideGain.compressor.follower.e = EnvelopeLanes{sharedLoad(state.widenerCompressorEnvelope), 0.0};
    sideGain.curve = {sideGain.compressor.table, sharedLoad(w.grlimit), sideGain.compressor.makeupGain};
    sideGain.sGain = sharedLoad(w.sGain);
    sideGain.mGain = sharedLoad(w.mGain);
    sideGain.loGain = sharedLoad(w.loGain);
    sideGain.midGain = sharedLoad(w.midGain);
    sideGain.low = widenLowBuffer;
    sideGain.high = widenHighBuffer;
    sideGain.detector = widenSideChainBuffer;
    sideGain.block = block;

    const auto runWithShelves = [&]<ShelfForms forms>() {
        ShelfPair<forms> shelves = loadShelfPair<forms>(shelfLO, &shelfHI, loBoosts, hiBoosts);
        shelves.lagLo = kShelfLag;
        shelves.lagHi = kShelfLag + kCascadeLag;
        shelves.route(widenSideChainBuffer, widenSideChainBuffer, widenSideChainBuffer, widenSideChainBuffer);
        runCascadePairs(frameCount, kSideGainLag, crossover, midSide, shelves, sideGain);
        storeShelfPair(shelves, shelfLO, &shelfHI);
    };
    withShelfForms(loBoosts, hiBoosts, runWithShelves);
    storeFourthOrderPair(crossover, lowRoute, &highRoute);
    if (sideGain.isCompressing) {
        sharedStore(state.widenerCompressorEnvelope, sideGain.compressor.follower.e[0]);
    }
}

}  // namespace

void setWidenLoGain(EngineState& record, float gain)
{
    if (inRange(gain, 0.398106, 2.511887)) {
        sharedStore(record.stereoWidener.loGain, gain);
    }
}

void setWidenMidGain(EngineState& record, float gain)
{
    if (inRange(gain, 0.398106, 2.511887)) {
        sharedStore(record.stereoWidener.midGain, gain);
    }
}

void setWidenMGain(EngineState& record, float gain)
{
    if (inRange(gain, 0.251187, 3.981072)) {
        sharedStore(record.stereoWidener.mGain, gain);
    }
}

void setWidenSideGain(EngineState& record, float gain)
{
    if (inRange(gain, 1.0, 3.981072)) {
        // Two separate stores: a block may see the new side gain with the old
        // floor for one block, which only lets the width move a little early.
        sharedStore(record.stereoWidener.sGain, gain);
        sharedStore(record.stereoWidener.grlimit, static_cast<float>(1.0 / static_cast<double>(gain)));
    }
}

void runStereoWidener(EngineState& state, float* block, int frameCount)
{
    StereoWidenerParams& w = state.stereoWidener;
    if (sharedLoad(w.bypass) != 0) {
        return;
    }

    if (frameCount <= 0) {
        return;
    }
    if (sharedLoad(w.xover1LO.bypass) == 0 && sharedLoad(w.xover1HI.bypass) == 0 && isOn(w.shelfFilterLO) &&
        isOn(w.shelfFilterHI)) {
        runPipeline(state, block, frameCount);
        return;
    }

    // Otherwise step by step. The two bands, each channel with its own
    // crossover memory, side by side in one pass. A bypassed crossover writes nothing, so then each band
    // starts as a copy of the input and passes it on rather than an old block.
    if (sharedLoad(w.xover1LO.bypass) == 0 && sharedLoad(w.xover1HI.bypass) == 0) {
        const StereoBiquadRoute halves[] = {
            {&w.xover1LO, {state.xover1LOMemory[0], state.xover1LOMemory[1]}, block, widenLowBuffer},
            {&w.xover1HI, {state.xover1HIMemory[0], state.xover1HIMemory[1]}, block, widenHighBuffer}};
        runBiquadsStereo(halves, 2, frameCount);
    } else {
        copyStereo(block, widenLowBuffer, frameCount);
        copyStereo(block, widenHighBuffer, frameCount);
        runBiquadStereo(state.xover1LOMemory[0], state.xover1LOMemory[1], w.xover1LO, block, widenLowBuffer,
                        frameCount);
        runBiquadStereo(state.xover1HIMemory[0], state.xover1HIMemory[1], w.xover1HI, block, widenHighBuffer,
                        frameCount);
    }

    // Left/right to mid/side, in place, and a copy for the detector, which
    // hears the mid signal through the two shelves.
    for (int n = 0; n < frameCount; ++n) {
        const float left = widenHighBuffer[2 * n];
        const float right = widenHighBuffer[2 * n + 1];
        const float mid = (left + right) * 0.5f;
        const float side = (left - right) * 0.5f;
        widenHighBuffer[2 * n] = mid;
        widenHighBuffer[2 * n + 1] = side;
        widenSideChainBuffer[2 * n] = mid;
        widenSideChainBuffer[2 * n + 1] = side;
    }

    // The two shelves as one cascade over the copy's frames: its M slots
    // carry the detector signal, with the shelves' memories; nothing reads
    // its S slots again, so the cascade's right-hand lanes may filter them,
    // with memories that start at zero and are dropped with the block.
    float unusedSideMemory[2][1] = {{0.0f}, {0.0f}};
    StereoCascade detector;
    detector.addShelf(w.shelfFilterLO, state.widenerShelfLOMemory, unusedSideMemory[0]);
    detector.addShelf(w.shelfFilterHI, state.widenerShelfHIMemory, unusedSideMemory[1]);
    runCascadeStereo(detector, widenSideChainBuffer, frameCount);

    // Side compression, gain held at or above the floor.
    runCompressor(widenHighBuffer + 1, widenSideChainBuffer, w.compressor1, state.widenerCompressorEnvelope,
                  sharedLoad(w.grlimit), frameCount, 1, sharedLoad(state.kidSafe));

    // Mid/side back to left/right with their weights, the band gains, and
    // the sum of the bands into the block, a frame at a time.
    const float sGain = sharedLoad(w.sGain);
    const float mGain = sharedLoad(w.mGain);
    const float loGain = sharedLoad(w.loGain);
    const float midGain = sharedLoad(w.midGain);
    for (int n = 0; n < frameCount; ++n) {
        const float m = widenHighBuffer[2 * n];
        const float s = widenHighBuffer[2 * n + 1];
        const float highLeft = (s * sGain + m * mGain) * 0.5f;
        const float highRight = (m * mGain - s * sGain) * 0.5f;
        block[2 * n] = widenLowBuffer[2 * n] * loGain + highLeft * midGain;
        block[2 * n + 1] = widenLowBuffer[2 * n + 1] * loGain + highRight * midGain;
    }
}
