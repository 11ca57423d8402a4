#pragma once

// Phase-vocoder pitch shifter: lowers the pitch of the block's mono mix by
// pitchFactor without changing its duration, and writes the result to both
// channels. Frames of frameSize samples, Hann windowed, overlap by
// oversampling; the output lags the input by frameSize samples.

#include <cstdint>

#include "dsp/state.h"

constexpr int32_t kPitchMaxFrameSize = 2048;  // the capacity of the state's FIFOs

// Settings -----------------------------------------------------------------

// Mode 0, 1 or 2: frameSize 1024 with oversampling 8, 16 or 32; any other mode
// keeps both. Then recomputes halfFrame, binWidth (from thisBTE.sampleRate),
// hopSize, inputLatency and expectedPhaseStep. Writes thisBTE.pitchShifter
// only, never the state. Host thread; allocates nothing.
void pitchShifterSetMode(int32_t mode);

// State --------------------------------------------------------------------

// Zeroes both FIFOs, both phase arrays, the overlap accumulator and fifoPos.
// Any thread; allocates nothing.
void pitchShifterReset(PitchShifterState& state);

// Process ------------------------------------------------------------------

// Shifts frameCount interleaved stereo frames of block in place. Leaves the
// block and the state untouched when bypassed, when pitchFactor is within
// 0.01 of 1, or when the parameters are not a configuration the mode setter
// can produce. Audio thread only (uses the shifter's static scratch storage);
// allocates, locks and logs nothing.
void pitchShiftBlock(PitchShifterState& state, const PitchShifterParams& params, float* block,
                     int32_t frameCount);

