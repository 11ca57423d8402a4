#include "dsp/widener.h"

#include "dsp/compressor.h"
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

    // The two bands, each channel with its own crossover memory, side by
    // side in one pass. A bypassed crossover writes nothing, so then each band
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
