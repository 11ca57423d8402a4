#include "dsp/block.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>

#include "base/log.h"
#include "dsp/chain.h"
#include "dsp/limiter_common.h"
#include "dsp/settings_exchange.h"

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

// The record the last block ran on, for tests.
const EngineState* lastRecord = nullptr;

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

// Both the audio thread's alone: see the header.
EngineState runningState;
EngineState fadeOutSnapshot;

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

BlockTransitions beginBlockTransitions()
{
    BlockTransitions t{};
    // A fade-in pending from the block before comes first: it takes in
    // whatever set is newest, one that asks for a fade too (its fade-out would
    // start from full volume right after the silent end of the last one).
    // Otherwise a waiting set that asks for a fade makes this block its
    // fade-out, on the set this thread holds. profileFadeState that a host
    // set to 1 before its set was published waits for the set.
    if (flag(thisBTE.profileFadeState).load(std::memory_order_acquire) == 2) {
        t.profileFade = 2;
    } else {
        const WaitingSettings waiting = waitingSettings();
        t.profileFade = waiting.isFresh && waiting.asksForFade ? 1 : 0;
    }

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
        flag(thisBTE.profileFadeState).store(1, std::memory_order_relaxed);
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
        // Not if initialisation has ended the fade meanwhile (0).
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
    // The settings are taken here, between blocks, and are the block's own
    // until its end. A fade-out block runs on the set this thread already
    // holds and takes the new one only after it; its chain runs on a copy, so
    // that the memories the fade-in continues from do not advance.
    if (t.profileFade != 1) {
        takeSettings(runningState, t.profileFade == 2);
    }
    EngineState* state = &runningState;
    if (t.profileFade == 1) {
        std::memcpy(static_cast<void*>(&fadeOutSnapshot), &runningState, sizeof(EngineState));
        state = &fadeOutSnapshot;
    }
    if (isAfterSilence) {
        // Settings, coefficients and the fades stay as they are; only what the
        // chain remembers of the sound goes.
        clearChainMemories(runningState);
        if (state != &runningState) {
            clearChainMemories(*state);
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
        runChain(*state, 0, dryBuffer, dryBuffer, frames);
    }
    // A crossfade block is processed in full even when the engine is being
    // switched off: its processed half fades out.
    runChain(*state, (t.engineEnabled != 0 || isCrossfade) ? 1 : 0, wetBuffer, wetBuffer, frames);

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

    clearNonFiniteMemories(*state);
    lastRecord = state;
    if (t.profileFade == 1) {
        // The fade-out is over: the newest set comes in with the next block,
        // its fade-in. The set that asked for the fade is still waiting, since
        // only this thread takes sets; a newer one may have replaced it, and
        // carries its request.
        takeSettings(runningState, true);
    }
    endBlockTransitions(t);
}

const EngineState& lastBlockRecord()
{
    return lastRecord != nullptr ? *lastRecord : runningState;
}
