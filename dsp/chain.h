#pragma once

// The signal chain: every stage of the engine, in its fixed order, on one
// stereo block, with the settings and memories of one engine record (the
// blocks' runningState, or its copy fadeOutSnapshot while a preset fades out).
//
// Two modes. Full processing runs the pitch shifter, the widener, input gain,
// low-cut, shelves, the full-band compressor, the bells, the user EQ (early or
// late), the band stage (full band, two or three bands), output gain, the
// fixed output scale and one limiter. The bypass path only multiplies: kid-safe
// attenuation, the output scale and the user gain; it touches no memory, so it
// can run beside full processing in a crossfade without disturbing it.
//
// Threads: runChain and runUserEq run on the audio thread only; they read each
// setting when its stage starts and keep their per-block work in static
// scratch buffers that no other code touches. setGlobalOutputGain runs on host
// threads. Nothing here allocates, locks or logs.

#include <cstdint>

#include "dsp/state.h"

// Bypass path, kid-safe on: the same factor as the default kid-safe input gain.
constexpr float kBypassKidSafeGain = 0.07f;
// Both modes, after the band stage: -3.5 dB of headroom for the limiters.
constexpr float kChainOutputScale = 0.668f;

// ---- Settings (host thread; write the record given) ------------------------

// global_output_gain, linear 0.009999 to 3.981072 (-40 to +12 dB, compared in
// double); other values are ignored.
void setGlobalOutputGain(EngineState& record, float gain);

// ---- Process (audio thread) ---------------------------------------------------

// Processes frameCount (0 to kMaxBlockFrames) interleaved stereo frames from
// input into output; the two may be the same buffer. process non-zero: full
// processing; 0: the bypass path. Reads the settings of state and advances its
// memories (full processing only).
void runChain(EngineState& state, int process, const float* input, float* output, int frameCount);

// Every memory the chain carries from one block to the next (filter,
// compressor, widener, limiter and pitch-shifter memories of state) back to
// its value right after initialisation; settings, coefficients and flags stay.
// Whichever thread owns the memories of state at that moment; allocates nothing.
void clearChainMemories(EngineState& state);

// Every filter, compressor and limiter memory of state that holds a NaN or an
// infinity goes back to its start value: a filter's channel slot and a
// compressor envelope to zero, a limiter's whole memory to what its reset
// gives it. Memories that are finite are not touched. Audio thread, at the end
// of a block; allocates nothing.
void clearNonFiniteMemories(EngineState& state);

// The user EQ for one channel (0 left, 1 right) of an interleaved block, in
// place: userEq[0], then userEq[1], each with that channel's memory, then
// every sample times userGain.
void runUserEq(EngineState& state, int channel, float* samples, int frameCount);
