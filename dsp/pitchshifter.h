#pragma once

// Phase-vocoder pitch shifter: lowers the pitch of the block's mono mix by
// pitchFactor without changing its duration, and writes the result to both
// channels. Frames of frameSize samples, Hann windowed, overlap by
// oversampling; the output lags the input by frameSize samples.

#include <cstdint>

#include "dsp/state.h"

constexpr int32_t kPitchMaxFrameSize = 2048;  // the capacity of the state's FIFOs

// A bin's running synthesis phase is a float, whose step grows with its size,
// and each hop's advance is rounded to that step: by up to half a step per
// hop, a frequency error of (step / 2) * (hops per second) / (2 pi) for as
// long as the phase stays that large. Below 2^12 rad the step is at most
// 2^-12 rad, which keeps the error under 0.03 Hz even at the 1378 hops a
// second of oversampling 32, so a phase that reaches 2^12 rad is brought back
// by whole turns (which leaves the tone as it is).
constexpr float kPitchPhaseLimit = 4096.0f;  // 2^12 rad

// Settings -----------------------------------------------------------------

// Mode 0, 1 or 2: frameSize 1024 with oversampling 8, 16 or 32; any other mode
// keeps both. Then recomputes halfFrame, binWidth (from the record's sampleRate),
// hopSize, inputLatency and expectedPhaseStep. Writes record.pitchShifter
// only, never the state. Host thread; allocates nothing.
void pitchShifterSetMode(EngineState& record, int32_t mode);

// State --------------------------------------------------------------------

// Zeroes both FIFOs, both phase arrays, the overlap accumulator and fifoPos.
// Any thread; allocates nothing.
void pitchShifterReset(PitchShifterState& state);

// One hop of a bin's running synthesis phase: phaseSum + advance in single
// precision, brought back by the nearest whole number of turns once its
// magnitude reaches kPitchPhaseLimit (NaN stays NaN). Pure; any thread.
float accumulateSynthesisPhase(float phaseSum, float advance);

// Process ------------------------------------------------------------------

// Shifts frameCount interleaved stereo frames of block in place. Leaves the
// block and the state untouched when bypassed, when pitchFactor is within
// 0.01 of 1, or when the parameters are not a configuration the mode setter
// can produce. Audio thread only (uses the shifter's static scratch storage);
// allocates, locks and logs nothing.
void pitchShiftBlock(PitchShifterState& state, const PitchShifterParams& params, float* block,
                     int32_t frameCount);

