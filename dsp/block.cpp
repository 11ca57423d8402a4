#include "dsp/block.h"

#include <algorithm>
#include <atomic>
#include <cassert>

#include "base/log.h"
#include "dsp/chain.h"
#include "dsp/limiter_common.h"

namespace {

constexpr const char* kLogTag = "quenfold";

// Audio thread only: the block as the chain processes it, and the ramped copy
// that runs through the bypass path in a crossfade block.
alignas(64) float wetBuffer[kScratchFloats];
alignas(64) float dryBuffer[kScratchFloats];

// Set by a block that went by without the chain; the audio thread's alone.
// The memories then still hold the last sound before the pause: a filter
// would ring with it, the limiter's delay line and the pitch shifter's FIFOs
// would play it again, louder than whatever resumes.
bool isAfterSilence = false;

std::atomic_ref<int32_t> flag(int32_t& field)
{
    return std::atomic_ref<int32_t>(field);
}

// The ramps of a block of sampleCount samples, d = sampleCount - 1: one
// division per sample from the index itself, so the ends are exactly 0 and 1.
float risingRamp(int i, float d)
{
    return static_cast<float>(i) / d;
}

float fallingRamp(int i, float d)
{
    return (d - static_cast<float>(i)) / d;
}

}  // namespace

void noteSilentBlock()
{
    isAfterSilence = true;
}

void requestEngineSwitch(int32_t enabled)
{
    // The first marker makes any block that already sees the new value see a
    // pending crossfade too; the last one hands the request over once the
    // value is in place. See the header for the reader's half.
    flag(thisBTE.crossfadePending).store(kCrossfadeSwitching, std::memory_order_relaxed);
    flag(thisBTE.engineEnabled).store(enabled, std::memory_order_release);
    flag(thisBTE.crossfadePending).store(kCrossfadeRequested, std::memory_order_release);
}

bool startProfileFade()
{
    if (flag(thisBTE.engineEnabled).load(std::memory_order_relaxed) == 0) {
        return false;
    }
    // A fade that is pending already carries this load too: with a fade-out
    // pending, its snapshot is what the listener last heard; with a fade-in
    // pending, the old sound has faded out already and the fade-in brings in
    // what the record holds by then. A new fade-out there would start from
    // full volume right after the silent end of the last one: a click.
    const int32_t fade = flag(thisBTE.profileFadeState).load(std::memory_order_acquire);
    if (fade == 1 || fade == 2) {
        return false;
    }
    // The copy is complete before the flag says so: the fade-out block reads
    // the flag with acquire and only then the snapshot. No block reads the
    // snapshot now: the last one that did set the flag to 2 after it.
    copyEngineState(fadeOutSnapshot, thisBTE);
    flag(thisBTE.profileFadeState).store(1, std::memory_order_release);
    return true;
}

BlockTransitions beginBlockTransitions()
{
    BlockTransitions t{};
    t.profileFade = flag(thisBTE.profileFadeState).load(std::memory_order_acquire);

    // engineEnabled before and after the claim: a block without a request
    // keeps the value it read first (any switch it could see there has a
    // marker the claim would have found); a block with a request takes the
    // value published with that request.
    const int32_t enabledBefore = flag(thisBTE.engineEnabled).load(std::memory_order_acquire);
    std::atomic_ref<int32_t> pending = flag(thisBTE.crossfadePending);
    int32_t seen = pending.load(std::memory_order_acquire);
    while (seen != 0 && seen != kCrossfadeSwitching) {
        if (pending.compare_exchange_weak(seen, kCrossfadeRunning, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
            t.hasClaimedCrossfade = true;
            break;
        }
    }
    t.crossfade = seen;
    t.engineEnabled =
        seen == 0 ? enabledBefore : flag(thisBTE.engineEnabled).load(std::memory_order_acquire);

    if (t.profileFade == 2) {
        logMessage(LogInfo, kLogTag, "PROFILE FADE IN --  %d, START ...", 2);
        int32_t expected = 2;
        flag(thisBTE.profileFadeState).compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    } else if (t.profileFade == 1) {
        logMessage(LogInfo, kLogTag, "PROFILE FADE OUT --  %d, START ...", 1);
    }
    return t;
}

void endBlockTransitions(const BlockTransitions& t)
{
    if (t.crossfade != 0) {
        if (t.hasClaimedCrossfade) {
            int32_t expected = kCrossfadeRunning;
            flag(thisBTE.crossfadePending).compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
        }
        // 0, unless a switch arrived during the block and waits for its own crossfade.
        logMessage(LogInfo, kLogTag, "CROSSFADE --  %d, END ...",
                   flag(thisBTE.crossfadePending).load(std::memory_order_relaxed));
    }
    if (t.profileFade == 1) {
        // Release: the loader may copy into the snapshot again once it reads 2.
        int32_t expected = 1;
        flag(thisBTE.profileFadeState).compare_exchange_strong(expected, 2, std::memory_order_acq_rel);
        logMessage(LogInfo, kLogTag, "PROFILE FADE OUT --  %d, END ...",
                   flag(thisBTE.profileFadeState).load(std::memory_order_relaxed));
    } else if (t.profileFade == 2) {
        logMessage(LogInfo, kLogTag, "PROFILE FADE IN --  %d, END ...",
                   flag(thisBTE.profileFadeState).load(std::memory_order_relaxed));
    }
}

void processBlock(float* block, int frameCount)
{
    assert(frameCount <= kMaxBlockFrames);
    const int frames = frameCount < 0 ? 0 : (frameCount > kMaxBlockFrames ? kMaxBlockFrames : frameCount);
    const int sampleCount = 2 * frames;
    const float d = static_cast<float>(sampleCount - 1);

    // The flags are read once, here, so that a host thread cannot switch the
    // block's transitions halfway through it.
    const BlockTransitions t = beginBlockTransitions();
    const bool isCrossfade = t.crossfade != 0;
    const bool isSwitchOn = t.engineEnabled == 1;  // any other value fades in the switch-off direction
    EngineState& state = t.profileFade == 1 ? fadeOutSnapshot : thisBTE;
    if (isAfterSilence) {
        // Settings, coefficients and the fades stay as they are; only what the
        // chain remembers of the sound goes. The snapshot is ours while its
        // fade-out block runs, and thisBTE's memories wait for the fade-in.
        clearChainMemories(thisBTE);
        if (&state != &thisBTE) {
            clearChainMemories(state);
        }
        isAfterSilence = false;
    }

    std::copy_n(block, sampleCount, wetBuffer);
    if (isCrossfade) {
        for (int i = 0; i < sampleCount; ++i) {
            dryBuffer[i] = block[i] * (isSwitchOn ? fallingRamp(i, d) : risingRamp(i, d));
        }
    }
    if (isCrossfade) {
        runChain(state, 0, dryBuffer, dryBuffer, frames);
    }
    // A crossfade block is processed in full even when the engine is being
    // switched off: its processed half fades out.
    runChain(state, (t.engineEnabled != 0 || isCrossfade) ? 1 : 0, wetBuffer, wetBuffer, frames);

    if (!isCrossfade && t.profileFade == 0) {
        // Nearly every block has no transition: its loop is the clamp alone.
        for (int i = 0; i < sampleCount; ++i) {
            block[i] = clampSymmetric(wetBuffer[i], 1.0f);
        }
    } else {
        for (int i = 0; i < sampleCount; ++i) {
            float y = clampSymmetric(wetBuffer[i], 1.0f);
            if (isCrossfade) {
                const float dry = clampSymmetric(dryBuffer[i], 1.0f);
                y = y * (isSwitchOn ? risingRamp(i, d) : fallingRamp(i, d)) + dry;
            }
            if (t.profileFade != 0) {
                y = y * (t.profileFade == 2 ? risingRamp(i, d) : fallingRamp(i, d));
            }
            block[i] = y;
        }
    }

    clearNonFiniteMemories(state);
    endBlockTransitions(t);
}
