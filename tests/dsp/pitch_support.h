#pragma once

// Helpers of the pitch-shifter tests: parameter sets, test signals, an
// independent frequency meter and the shifter written out the plain way.

#include <cstdint>
#include <vector>

#include "dsp/state.h"

constexpr double kTestSampleRate = 44100.0;

// The parameters of a running shifter in the given mode, made through
// pitchShifterSetMode on thisBTE (whose sampleRate it sets to 44100).
PitchShifterParams pitchParams(int32_t mode, float pitchFactor);

// Interleaved stereo frames of a sine of amplitude 0.5 on both channels,
// continuing the phase from firstFrame.
std::vector<float> stereoSine(double frequencyHz, int32_t frames, int64_t firstFrame = 0);

// Seeded uniform noise in -0.5 .. 0.5, interleaved, channels independent.
std::vector<float> stereoNoise(int32_t frames, uint32_t seed);

// The frequency of the strongest component between loHz and hiHz of a mono
// signal: a Hann-windowed DTFT evaluated directly in double, scanned on a
// grid of one bin and refined by golden-section search on |X(f)|.
double peakFrequency(const std::vector<float>& mono, double loHz, double hiHz);

// The left channel of interleaved frames.
std::vector<float> leftChannel(const std::vector<float>& stereo);

// The shifter in its plain form, one step after another: the window and the
// transform's twiddles evaluated anew every frame, the bit reversal worked out
// for every index, integer phase folding and no guards, on its own scratch
// storage; the running phases follow accumulateSynthesisPhase, which has tests
// of its own. Valid parameters and positions only.
void referencePitchShiftBlock(PitchShifterState& state, const PitchShifterParams& params, float* block,
                              int32_t frameCount);
void referencePitchFft(float* spectrum, int32_t frameSize, int32_t sign);
