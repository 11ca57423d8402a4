#pragma once

// How the settings that host threads write reach the audio thread, whole.
//
// Host threads change thisBTE: the setters, the loaders, the reset and the
// state dump all work on that record. The audio thread never reads its
// settings. Blocks run on runningState (dsp/block.h), a record whose settings
// are a copy of a published set and whose memories only the audio thread
// touches.
//
// Publication is a triple buffer of three preallocated sets:
// - Host threads take turns under one edit lock (a SettingsEdit; the audio
//   thread never takes it). As the outermost edit on a thread closes, the
//   gain curves are brought in line with the ratios, the settings of thisBTE
//   are copied into the host's own slot, and that slot is exchanged with the
//   middle one, marked fresh, in one atomic step.
// - The audio thread, at a block boundary, exchanges its own slot with the
//   middle one, but only when the middle one is fresh, and copies the set it
//   got into runningState.
// Neither side ever waits: every exchange is one atomic operation, a set is
// only ever written by the side that holds its slot, the newest publication
// always wins and an edit that follows another one at once cannot keep the
// audio thread from taking a whole set (it takes whichever was published
// last before it looked).
//
// What travels with a set: a request for a profile fade (kept in the middle
// word itself, so that the audio thread can see it before it takes the set
// and play its fade-out block on the set it holds), and a count of memory
// resets (the audio thread clears its memories before the first block on a
// set whose count is newer than the last one it applied). A publication that
// replaces one the audio thread has not taken yet carries that one's fade
// request along, so no request is ever lost to a newer set.
//
// Gain curves. A compressor's settings refer to a curve of kGainTableSize
// entries, which is a function of the ratio alone, so records share curves.
// A ratio setter only stores the ratio; as the edit closes, every compressor
// whose curve does not hold its ratio gets one that does: one the pool
// already holds for that ratio, else a free curve filled once, else a newly
// allocated one. A curve is free when no set the audio thread may be running
// or may still take refers to it, nor thisBTE: the audio thread holds its own
// slot and may take the middle one, and those are exactly the two slots
// besides the host's, whose curves the host remembers as it publishes them
// (it wrote every set, and the audio thread only moves slots, never writes
// them). The audio thread lets go of a slot with the exchange that hands it
// back, after the block that ran on it; the host takes the slot through the
// same atomic word, so the block's reads of the curve come before any refill.
// Whether the stream runs or not, at most twelve curves are in use (four
// compressors in thisBTE and in each of those two slots), so the pool stays
// within kMaxGainCurves however many edits come while no block runs.

#include <cstdint>

#include "dsp/state.h"

constexpr int kCompressorsPerRecord = 4;  // compressor[0..2] and the widener's compressor1
constexpr int kMaxGainCurves = 16;        // more than the twelve that can be in use at once

// The k-th compressor of a record (0 to 2: compressor[k]; 3: the widener's).
CompressorParams& compressorOf(EngineState& record, int k);

// ---- Host side ---------------------------------------------------------------

// One edit of thisBTE. Host threads take turns: the outermost edit on a
// thread takes the edit lock; nested edits on that thread only count. The
// outermost one publishes thisBTE's settings as it closes. Host threads only;
// closing may allocate a gain curve (and logs if that fails).
class SettingsEdit {
public:
    SettingsEdit();
    ~SettingsEdit();
    SettingsEdit(const SettingsEdit&) = delete;
    SettingsEdit& operator=(const SettingsEdit&) = delete;
};

// An edit opened and closed at once: publishes thisBTE as it stands. Host
// threads (tests that write fields directly use it before the next block).
void publishSettings();

// Inside an edit, with the engine on: the set this edit publishes comes in
// with a profile fade (one block fading out what plays, the next fading in
// the new set), and profileFadeState goes from 0 to 1. With the engine off it
// does nothing and returns false.
bool askForProfileFade();

// Inside an edit: the set this edit publishes comes in without a fade, even
// if an earlier set that asked for one has not been taken yet (initialisation).
void dropProfileFade();

// Inside an edit: the audio thread clears its memories before the first block
// on the set this edit publishes.
void askForMemoryReset();

// Inside an edit (or single-threaded, for tests): every compressor of record
// whose curve does not hold its ratio gets one that does. A curve of the
// caller's own, outside the pool, is refilled where it is. Returns false when
// a curve was needed and memory is short (that compressor keeps its curve).
bool bringGainCurvesInLine(EngineState& record);

// The pool's first curve (ratio 1), once; every compressor of record without
// a curve gets a ratio-1 curve. False when memory is short. Inside an edit.
bool allocateGainCurves(EngineState& record);

// How many curves the pool holds, and whether table is one of them (for
// tests). Inside an edit.
int gainCurveCount();
bool isGainCurveOfThePool(const double* table);

// ---- Audio side --------------------------------------------------------------

// Whether a fresh set is waiting, and whether it asks for a profile fade
// (never before the first set was taken: there is nothing to fade out).
struct WaitingSettings {
    bool isFresh;
    bool asksForFade;
};

// Looks at the middle slot without taking it. Audio thread; waits for nothing.
WaitingSettings waitingSettings();

// When a fresh set is waiting, takes it: copies its settings into running
// and, when a memory reset came with it, clears running's memories. A set
// that asks for a fade is taken only when takesAFadeRequest says so (the
// fade-in block and the end of the fade-out block); otherwise it is left for
// the next block, which fades out first. Returns whether a set was taken.
// Audio thread (or the thread that runs the engine offline); allocates,
// locks and waits for nothing: it gives up after a few tries while a host
// publishes without pause, and the next block tries again.
bool takeSettings(EngineState& running, bool takesAFadeRequest);

// ---- Record parts ----------------------------------------------------------

// The settings part of a record: every field but the processing memories and
// the three transition flags (which thisBTE keeps apart, as atomics). Copied
// word by word whole. Any thread that owns dst.
void copyEngineSettings(EngineState& dst, const EngineState& src);
