#pragma once

// How the settings that host threads write reach the audio thread, one
// consistent set per block.
//
// Host threads write the settings and coefficients of thisBTE: the setters,
// the loaders, the reset, the state dump all see that record. The audio
// thread never runs the chain on it. At the start of each block it copies
// the settings part of thisBTE into its own record (runningState), whose
// processing memories are the audio thread's alone, and runs the block on
// that copy. A sequence counter makes the copy consistent without either
// side waiting for the other:
//
// - A host thread changes settings inside a SettingsEdit. Opening one takes
//   the edit lock (host threads take turns; the audio thread never takes it)
//   and makes the counter odd; closing it brings the gain curves in line
//   with the ratios and makes the counter even again.
// - The audio thread reads the counter, copies the settings, reads the
//   counter again. Only when both reads are the same even value is the copy
//   taken; otherwise the block runs on the settings of the block before. So
//   a block never sees half an edit: not half a coefficient group, not half
//   a preset, however long the edit takes.
//
// Gain curves. A compressor's settings refer to a curve of 65536 entries; a
// curve that a block may be reading is never written. Each compressor has a
// small pool of curves: a ratio change fills one that is neither the one in
// force, nor the one the audio thread's last copy refers to, nor the one the
// fade-out snapshot refers to while its block is pending, and the closing
// edit points the settings at it. Each curve is filled once per edit, however
// many ratio lines the edit had.

#include <cstdint>

#include "dsp/state.h"

// A compressor's curves: in force, in the audio thread's copy, in a pending
// fade-out, and one to build into.
constexpr int kCurvesPerCompressor = 4;
constexpr int kCompressorsPerRecord = 4;  // compressor[0..2] and the widener's compressor1

// ---- Host side -------------------------------------------------------------------

// One edit of thisBTE's settings. Nests on one thread (only the outermost
// takes the lock and publishes). Host threads only.
class SettingsEdit {
public:
    SettingsEdit();
    ~SettingsEdit();
    SettingsEdit(const SettingsEdit&) = delete;
    SettingsEdit& operator=(const SettingsEdit&) = delete;
};

// Inside an edit: step runs as the outermost edit closes, after the settings
// are published and before any block can take them. Host threads.
void runAsTheEditCloses(void (*step)());

// Inside an edit: every compressor of thisBTE whose ratio differs from what
// its curve holds gets a fresh curve for it now, rather than as the edit
// closes (for a step that must come after the curves). Host threads.
void bringCurvesInLineWithRatios();

// Inside an edit: the audio thread clears its processing memories before the
// first block on the settings this edit publishes (a reset does this).
void requestMemoryReset();

// How many memory resets have been requested; read with the snapshot of a
// fade-out, so that its block knows whether the memories it fades out were
// reset before the load. Host threads.
uint64_t memoryResetRequests();

// The pool of curves, allocated once (kCompressorsPerRecord x
// kCurvesPerCompressor curves, all at ratio 1); false when memory is short.
// Every compressor of thisBTE without a curve gets its first one.
bool allocateGainCurves();

// The k-th compressor of a record (0 to 2: compressor[k]; 3: the widener's).
CompressorParams& compressorOf(EngineState& record, int k);

// ---- Audio side ------------------------------------------------------------------

// What one block took at its start.
struct SettingsTake {
    bool isTaken;              // the copy is consistent and now in running
    int32_t profileFade;       // profileFadeState as it was with those settings (when taken)
    uint64_t memoryResets;     // requests up to those settings (when taken)
};

// Copies the settings part of thisBTE into running when no edit is open and
// none closed during the copy. Audio thread (or the thread that runs the
// engine offline); allocates, locks and waits for nothing.
SettingsTake takeSettings(EngineState& running);

// The settings part of a record: every field but the processing memories and
// the two transition flags. Copied word by word whole.
void copyEngineSettings(EngineState& dst, const EngineState& src);
// The processing memories of a record (what clearChainMemories clears).
void copyEngineMemories(EngineState& dst, const EngineState& src);
