#include "dsp/block.h"

#include <algorithm>
#include <atomic>
#include <cassert>

#include "dsp/chain.h"
#include "dsp/limiter_common.h"
#include "dsp/settings_exchange.h"
#include "engine/log.h"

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

// The memory resets the running record has had (the audio thread's count of
// the host's requests).
uint64_t memoryResetsDone = 0;

// Written by the preset loader with the snapshot, before it publishes
// profileFadeState = 1: the memory resets requested before the load.
std::atomic<uint64_t> snapshotMemoryResets{0};

const EngineState* lastRecord = nullptr;  // for lastBlockRecord

bool isFadeInPending(int32_t profileFade)
{
    return profileFade == kFadeInPending || profileFade == kFadeInPendingAgain;
}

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

EngineState runningState;

const EngineState* lastBlockRecord()
{
    return lastRecord;
}

namespace {

// The settings in force when the load in progress began, and the memory
// resets requested before it: what its fade-out block is to play. Host side,
// under the edit lock (beginPresetLoad and endPresetLoad run in one edit).
alignas(8) EngineState settingsBeforeLoad;
uint64_t resetsBeforeLoad = 0;

}  // namespace

void beginPresetLoad()
{
    SettingsEdit edit;
    copyEngineSettings(settingsBeforeLoad, thisBTE);
    resetsBeforeLoad = memoryResetRequests();
}

namespace {

thread_local bool hasLastLoadFaded = false;

// As the load's edit closes: ask for the fade (see endPresetLoad).
void requestFadeForLoad()
{
    hasLastLoadFaded = false;
    if (flag(thisBTE.engineEnabled).load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::atomic_ref<int32_t> fade = flag(thisBTE.profileFadeState);
    int32_t seen = fade.load(std::memory_order_acquire);
    for (;;) {
        if (seen == kFadeOutPending) {
            // The pending fade-out keeps its snapshot, the sound before the
            // first load; the fade-in after it takes whatever settings are
            // newest then, these included.
            return;
        }
        if (isFadeInPending(seen)) {
            // The old sound has faded out already; the fade-in still to come
            // takes these settings. The new value tells a block that copied
            // the settings before this edit not to fade in that copy.
            const int32_t again = seen == kFadeInPending ? kFadeInPendingAgain : kFadeInPending;
            if (fade.compare_exchange_strong(seen, again, std::memory_order_acq_rel)) {
                return;
            }
            continue;  // the fade-in block ran meanwhile: this load fades on its own
        }
        // No fade pending: no block reads the snapshot until the flag says 1
        // (release; the fade-out block reads it with acquire), and only an
        // edit writes it.
        copyEngineSettings(fadeOutSnapshot, settingsBeforeLoad);
        snapshotMemoryResets.store(resetsBeforeLoad, std::memory_order_relaxed);
        if (fade.compare_exchange_strong(seen, kFadeOutPending, std::memory_order_acq_rel)) {
            hasLastLoadFaded = true;
            return;
        }
    }
}

}  // namespace

void endPresetLoad()
{
    SettingsEdit edit;
    runAsTheEditCloses(requestFadeForLoad);
}

bool startProfileFade()
{
    {
        SettingsEdit edit;
        beginPresetLoad();
        endPresetLoad();
    }
    return hasLastLoadFaded;
}

BlockTransitions beginBlockTransitions()
{
    return beginBlockTransitions(flag(thisBTE.profileFadeState).load(std::memory_order_acquire));
}

BlockTransitions beginBlockTransitions(int32_t profileFadeSeen)
{
    BlockTransitions t{};
    if (isFadeInPending(profileFadeSeen)) {
        // Claimed first, before anything else of the block: a load that
        // changed the flag since the settings were copied wants its own
        // settings faded in, so this block must not fade in the copy.
        int32_t expected = profileFadeSeen;
        if (!flag(thisBTE.profileFadeState).compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
            t.isFadeInDeferred = true;
            return t;
        }
        t.profileFade = kFadeInPending;
    } else {
        t.profileFade = profileFadeSeen == kFadeOutPending ? kFadeOutPending : 0;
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

    // One consistent set of settings for the whole block: the newest that no
    // open edit is changing, or else the set of the block before.
    const SettingsTake take = takeSettings(runningState);
    const int32_t profileFadeSeen =
        take.isTaken ? take.profileFade : flag(thisBTE.profileFadeState).load(std::memory_order_acquire);
    // The flags are read once, here, so that a host thread cannot switch the
    // block's transitions halfway through it.
    const BlockTransitions t = (isFadeInPending(profileFadeSeen) && !take.isTaken)
                                   ? BlockTransitions{0, 0, 0, false, true}
                                   : beginBlockTransitions(profileFadeSeen);
    if (t.isFadeInDeferred) {
        // The sound faded out at the end of the block before, and the
        // settings to fade in are still being written (or were superseded
        // after this block copied them): a block of silence, and the fade-in
        // waits for the next block. Nothing else of the block is consumed.
        std::fill_n(block, sampleCount, 0.0f);
        lastRecord = nullptr;
        return;
    }
    const bool isCrossfade = t.crossfade != 0;
    const bool isSwitchOn = t.engineEnabled == 1;  // any other value fades in the switch-off direction

    if (isAfterSilence) {
        // Settings, coefficients and the fades stay as they are; only what the
        // chain remembers of the sound goes.
        clearChainMemories(runningState);
        isAfterSilence = false;
    }
    EngineState& state = t.profileFade == 1 ? fadeOutSnapshot : runningState;
    lastRecord = &state;
    if (t.profileFade == 1) {
        // The old sound fades out from where the last block left it: the
        // settings the load found (the snapshot's, written before the flag)
        // and the running memories, reset first if a reset came before it.
        const uint64_t resetsBeforeTheLoad = snapshotMemoryResets.load(std::memory_order_relaxed);
        if (memoryResetsDone < resetsBeforeTheLoad) {
            clearChainMemories(runningState);
            memoryResetsDone = resetsBeforeTheLoad;
        }
        copyEngineMemories(fadeOutSnapshot, runningState);
    }
    if (take.isTaken && take.memoryResets != memoryResetsDone) {
        // These settings came with a reset (a flatten, a preset load): the
        // running memories start from their initial values, while a fade-out
        // block plays on the copy it has just made.
        clearChainMemories(runningState);
        memoryResetsDone = take.memoryResets;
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
