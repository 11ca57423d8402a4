#pragma once

// The look-ahead brick-wall output limiter. The audio is delayed by 64 frames;
// the gain applied to a frame as it leaves the delay is a trapezoid-weighted
// mean of 64 gains that were each computed from a 64-frame window containing
// that frame, so none of them exceeds what the frame needs. With an input gain
// of 1 the output never exceeds the ceiling.

#include "dsp/state.h"

// Every output sample is clamped to +-kW1LimiterClamp.
constexpr float kW1LimiterClamp = 0.99996f;
// Look-ahead delay and window, in frames.
constexpr int kW1LimiterDelayFrames = 64;

// ---- Settings (host threads; write the record's w1limiter, allocate nothing)

// Stores the three linear gains together with ingain = inputGain / threshold and
// outgain = ceiling / (threshold * 1026), or, if any one is out of range, changes nothing.
void setW1Limiter(EngineState& record, float inputGain, float threshold, float ceiling);
// Stores releaseTime (ms, 1 to 300) and its coefficient; other values are ignored.
void setW1LimiterReleaseTime(EngineState& record, float releaseMs);

// ---- Design (pure) ----

// The release coefficient for releaseMs at sampleRate: 0.1^(1/n), -20 dB in n samples.
float designW1LimiterRelease(float releaseMs, float sampleRate);

// ---- State ----

// Sets the memory to its start values: sliding-maximum stages and gain 1,
// rings, sums and index 0 (so the first 64 output frames are silence).
// Any thread; allocates nothing.
void resetW1LimiterMemory(W1LimiterMemory& memory);

// ---- Process (audio thread; no allocation, locking or logging) ----

// Limits frameCount interleaved stereo frames of block in place: each output
// frame is the input of 64 frames earlier times the limiter gain, clamped.
// Does nothing while settings.bypass is set.
void runW1Limiter(W1LimiterMemory& memory, const W1LimiterParams& settings, float* block,
                  int frameCount);
