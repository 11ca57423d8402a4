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
// - profileFadeState. The preset loader copies thisBTE into fadeOutSnapshot
//   and only then publishes profileFadeState = 1 (release), see
//   startProfileFade; the block reads the flag with acquire, so the fade-out
//   block sees the whole copy. The block moves 2 -> 0 at its start and 1 -> 2
//   at its end, each only if the flag still holds what it read; a load during
//   a fade-in block therefore keeps its new fade-out.

#include <cstdint>

#include "dsp/state.h"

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

// The preset loader's first step: when the engine is on and no fade is
// pending (neither its fade-out nor its fade-in), copies thisBTE into
// fadeOutSnapshot and then publishes profileFadeState = 1; returns whether it
// did. Host thread.
bool startProfileFade();

// ---- The flag protocol in two halves, for tests -----------------------------

// What a block read at its start.
struct BlockTransitions {
    int32_t profileFade;        // F: 0, 1 or 2
    int32_t crossfade;          // X: 0, or the request value the block claimed or saw
    int32_t engineEnabled;      // E: the switch the block runs with
    bool hasClaimedCrossfade;   // the block must put crossfadePending back to 0 at its end
};

// Step one of processBlock: reads the three flags, claims a crossfade request,
// moves profileFadeState 2 -> 0 and logs the start lines.
BlockTransitions beginBlockTransitions();
// The last steps of processBlock: settles crossfadePending and
// profileFadeState and logs the end lines.
void endBlockTransitions(const BlockTransitions& transitions);
