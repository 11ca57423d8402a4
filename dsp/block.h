#pragma once

// The block processor: the DSP engine's entry point for one block. Around the
// signal chain it adds the two transitions that keep switching free of clicks:
//
// - the engine crossfade: in the block after the engine is switched, the
//   processed and the bypass-path sound are blended across the block;
// - the profile fade: after a preset load while the engine is on, one block
//   of the old settings (the set the blocks ran on before the load) fades
//   out, and the next block of the new settings fades in.
//
// Each block runs on runningState, whose settings are the last set it took
// from the host side (dsp/settings_exchange.h) at a block boundary, and whose
// memories are this thread's alone.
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
// - profileFadeState. The request for a fade travels with the set it belongs
//   to (dsp/settings_exchange.h), so a block can never take the new settings
//   without their fade. A block that finds a waiting set asking for a fade is
//   the fade-out block: it runs on the set it holds, stores 1 and, at its end,
//   takes the newest set and moves 1 -> 2. The next block is the fade-in: it
//   moves 2 -> 0 at its start and takes any newer set first, so that a second
//   load while the fade-in is pending comes in with that fade-in instead of
//   a fade-out from full volume. Both moves are compare-and-exchange, so a
//   load during a fade-in block keeps its 1 and initialisation (0) during a
//   fade-out block ends the fade. Hosts set 0 -> 1 as they ask for the fade,
//   for anyone who reads the flag; the blocks decide on the set itself.

#include <cstdint>

#include "dsp/state.h"

// Values of crossfadePending. Writers outside the block processor store only
// 0 (initialisation) and, through requestEngineSwitch, the request.
constexpr int32_t kCrossfadeRequested = 1;
constexpr int32_t kCrossfadeSwitching = 2;  // a switch is between its stores
constexpr int32_t kCrossfadeRunning = 3;    // a block is running the crossfade it claimed

// The record the blocks run on and the fade-out block's copy of it: audio
// thread only (tests read them between blocks).
extern EngineState runningState;
extern EngineState fadeOutSnapshot;

// Processes frameCount (at most kMaxBlockFrames) interleaved stereo frames in
// place: the chain on runningState (a copy in a fade-out block), the bypass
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

// The record the last block ran on (runningState, or fadeOutSnapshot after a
// fade-out block). For tests, between blocks.
const EngineState& lastBlockRecord();

// ---- The flag protocol in two halves, for tests -----------------------------

// What a block read at its start.
struct BlockTransitions {
    int32_t profileFade;        // F: 0, 1 or 2
    int32_t crossfade;          // X: 0, or the request value the block claimed or saw
    int32_t engineEnabled;      // E: the switch the block runs with
    bool hasClaimedCrossfade;   // the block must put crossfadePending back to 0 at its end
};

// Step one of processBlock: reads the three flags and whether a waiting set
// asks for a fade, claims a crossfade request, moves profileFadeState and logs
// the start lines.
BlockTransitions beginBlockTransitions();
// The last steps of processBlock: settles crossfadePending and
// profileFadeState and logs the end lines.
void endBlockTransitions(const BlockTransitions& transitions);
