#pragma once

// The smoothed, stereo-linked output limiter with its optional soft clip.
// It runs only while the look-ahead limiter is bypassed. One gain for both
// channels: the louder channel's peak, held for four frames, becomes a target
// gain; four one-pole smoothers and two instant-attack release envelopes turn
// it into the applied gain. There is no look-ahead, so the first samples of a
// sudden peak pass at almost full gain; the soft clip and the clamp bound them.

#include "dsp/state.h"

// Every output sample is clamped to +-kYLimiterClamp, soft clip or not.
constexpr float kYLimiterClamp = 0.9995f;

// ---- Settings (host threads; write the record's ylimiter, allocate nothing) -

// Stores the three linear gains together with fgain = inputGain / threshold and
// outgain = ceiling / threshold, or, if any one is out of range, changes nothing.
void setYLimiter(EngineState& record, float inputGain, float threshold, float ceiling);
// Stores releaseTime (ms, 1 to 300) and its coefficient; other values are ignored.
void setYLimiterReleaseTime(EngineState& record, float releaseMs);

// ---- Design (pure) ----

// The release coefficient for releaseMs at sampleRate: 0.001^(1/n), -60 dB in n samples.
float designYLimiterRelease(float releaseMs, float sampleRate);

// ---- State ----

// Sets the memory to its unity-gain start values (smoothers 6, 36, 216, 1296;
// hold slots and envelopes 1; hold index 0). Any thread; allocates nothing.
void resetYLimiterMemory(YLimiterMemory& memory);

// ---- Process (audio thread; no allocation, locking or logging) ----

// The soft-clip curve: an odd polynomial in x/2 for |x| < 2, +-1 beyond.
float softClip(float x);
// Limits frameCount interleaved stereo frames of block in place, then soft-clips
// (if settings.softClip) and clamps them. Does nothing while settings.bypass is set.
void runYLimiter(YLimiterMemory& memory, const YLimiterParams& settings, float* block,
                 int frameCount);
