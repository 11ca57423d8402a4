#pragma once

// The block processor: the DSP engine's entry point for one block. Around the
// signal chain it adds the two transitions that keep switching free of clicks:
//
// - the engine crossfade: in the block after the engine is switched, the
//   processed and the bypass-path sound are blended across the block;
// - the profile fade: after a preset load while the engine is on, one block
//   of the old settings (from fadeOutSnapshot) fades out, and the next block
//   of the new settings fades in.
//
// Each block runs on runningState: the settings it takes at its start (one
// consistent set, see settings_exchange.h) and the processing memories, which
// only the audio thread touches. A memory reset that comes with the settings
// (a flatten, a preset load) and a silence before the block clear them first.
//
// The transition flags and how host threads and the audio thread share them.
// profileFadeState and crossfadePending are written by host threads (switch,
// preset load, initialisation, endpoint switching) and by the block processor,
// without a lock. Each block reads them once at its start and settles them at
// its end with compare-and-exchange, so that a request that lands while a
// transition block runs is left standing for the next block instead of being
// cleared with the one the block ran:
//
// - crossfadePending. A host switches the engine with requestEngineSwitch:
//   crossfadePending = kCrossfadeSwitching, then engineEnabled (release), then
//   crossfadePending = kCrossfadeRequested (release). A block reads
//   engineEnabled, then claims a request by exchanging kCrossfadeRequested for
//   kCrossfadeRunning, then reads engineEnabled again; at its end it puts 0
//   back only if the flag still says kCrossfadeRunning. A switch during the
//   block overwrites kCrossfadeRunning and so gets a crossfade of its own. The
//   switch's two markers make the pair (flag, engineEnabled) safe to read
//   without a lock: a block that sees a new engineEnabled also sees the
//   switch's marker, or finds its request already taken by an earlier block,
//   which then faded to the new value; so no block ever changes between the
//   processed and the bypass sound without a crossfade. A block that catches
//   a switch between its stores (kCrossfadeSwitching) crossfades to the
//   engineEnabled it reads and leaves the request for the next block (which
//   crossfades once more: the price of never waiting for the host).
// - profileFadeState. As a preset load's edit closes, with no fade pending,
//   the loader copies the settings it found into fadeOutSnapshot and only
//   then publishes profileFadeState = 1 (release), see endPresetLoad; the
//   block reads the flag with acquire, so the fade-out block sees the whole
//   copy, and runs it on a copy of the running memories. The block moves
//   1 -> 2 at its end. A fade-in block claims 2 (or 3) -> 0 at its start,
//   only if the flag still holds the value that came with its settings: a
//   load while the fade-in is pending turns 2 into 3 (or back), so the block
//   that copied the settings before that load leaves the fade-in to the next
//   block, which fades in the newest settings. A fade-in whose settings
//   cannot be taken (an edit closing that very moment) waits a block in
//   silence. A load during a fade-in block finds 0 and gets a fade of its
//   own.

#include <cstdint>

#include "dsp/state.h"

// The record the blocks run on: the settings each block took at its start
// (see settings_exchange.h) and the processing memories, which are the audio
// thread's alone. Tests look at it between blocks.
extern EngineState runningState;

// Values of profileFadeState. A load while a fade-in is pending turns one
// fade-in value into the other, so that a block that copied the settings
// before that load does not fade them in.
constexpr int32_t kFadeOutPending = 1;
constexpr int32_t kFadeInPending = 2;
constexpr int32_t kFadeInPendingAgain = 3;

// Values of crossfadePending. Writers outside the block processor store only
// 0 (initialisation) and, through requestEngineSwitch, the request.
constexpr int32_t kCrossfadeRequested = 1;
constexpr int32_t kCrossfadeSwitching = 2;  // a switch is between its stores
constexpr int32_t kCrossfadeRunning = 3;    // a block is running the crossfade it claimed

// Processes frameCount (at most kMaxBlockFrames) interleaved stereo frames in
// place: the chain on thisBTE (fadeOutSnapshot in a fade-out block), the bypass
// path beside it in a crossfade block, each sample limited to +-1, then the
// crossfade and fade ramps. Logs the transitions' progress lines. Audio thread
// only; allocates nothing.
void processBlock(float* block, int frameCount);

// Tells the block processor that a block went by without it: silence, passed
// on unchanged. The next block it runs starts from cleared memories (see
// clearChainMemories), so that nothing from before a pause plays again after
// it. Audio thread only (or whichever thread runs the engine offline).
void noteSilentBlock();

// Stores engineEnabled = enabled together with a crossfade request, in the
// order processBlock relies on. Any host thread; every writer of the engine
// switch uses it.
void requestEngineSwitch(int32_t enabled);

// The preset loader's two ends, inside its one edit. beginPresetLoad keeps
// the settings in force before anything changes. endPresetLoad, after the
// last line, asks for the fade when the engine is on, as the edit closes and
// in the same step as the settings are published: with no fade pending it
// copies the kept settings into fadeOutSnapshot and then publishes
// profileFadeState = 1; a pending fade-out is left as it is (its fade-in
// takes the new settings); a pending fade-in is told that newer settings
// have come. Host threads.
void beginPresetLoad();
void endPresetLoad();
// Both at once, in an edit of its own, for a change that is already in
// thisBTE: whether it asked for a new fade. Host thread.
bool startProfileFade();

// The record the last block's chain ran on (runningState, or fadeOutSnapshot
// in a fade-out block); null when the last block waited for its fade-in.
// For tests, between blocks, on the thread that runs them.
const EngineState* lastBlockRecord();

// ---- The flag protocol in two halves, for tests -----------------------------

// What a block read at its start.
struct BlockTransitions {
    int32_t profileFade;        // F: 0, 1 or 2
    int32_t crossfade;          // X: 0, or the request value the block claimed or saw
    int32_t engineEnabled;      // E: the switch the block runs with
    bool hasClaimedCrossfade;   // the block must put crossfadePending back to 0 at its end
    bool isFadeInDeferred;      // a fade-in was due but not ready: the block is silence, nothing consumed
};

// Step one of processBlock: reads the three flags, claims a crossfade request,
// moves profileFadeState 2 -> 0 and logs the start lines.
BlockTransitions beginBlockTransitions();
// The same with the profileFadeState value that came with the block's
// settings: a fade-in is claimed only if the flag still holds that value.
BlockTransitions beginBlockTransitions(int32_t profileFadeSeen);
// The last steps of processBlock: settles crossfadePending and
// profileFadeState and logs the end lines.
void endBlockTransitions(const BlockTransitions& transitions);
