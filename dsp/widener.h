#pragma once

// The stereo widener: above a crossover it turns left/right into mid and side,
// compresses the side signal with a detector that listens to a shelved copy of
// the mid signal (its gain never below a floor), weights mid and side, and
// turns them back into left/right; below the crossover only a gain applies.
//
// Threads: the setters run on host threads and write the record given with sharedStore;
// runStereoWidener runs on the audio thread, on the record it is given, and
// writes only that record's widener memories and its own scratch buffers.
// Nothing here allocates, locks or logs.

#include "dsp/state.h"

// ---- Settings (host thread; write the record given) -----------------------
// Each ignores a value outside its range (compared in double).

// Low-band gain, linear 0.398106 to 2.511887 (-8 to +8 dB).
void setWidenLoGain(EngineState& record, float gain);
// High-band gain after the mid/side stage, 0.398106 to 2.511887.
void setWidenMidGain(EngineState& record, float gain);
// Mid-signal gain, 0.251187 to 3.981072 (-12 to +12 dB).
void setWidenMGain(EngineState& record, float gain);
// Side gain, 1.0 to 3.981072 (0 to +12 dB), and the side compressor's floor
// grlimit = 1 / gain (double, stored as float), so that sGain * g >= 1.
void setWidenSideGain(EngineState& record, float gain);

// ---- Process (audio thread) -----------------------------------------------

// Widens the first frameCount frames (at most kMaxBlockFrames) of the
// interleaved stereo block in place; returns at once while the widener is
// bypassed, its filter memories and envelope then frozen.
void runStereoWidener(EngineState& state, float* block, int frameCount);
