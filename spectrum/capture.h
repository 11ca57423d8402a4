#pragma once

// Spectrum capture: the complex spectra of the left and right channel of every
// processed block, for the host's display.
//
// While the capture is on, the audio thread transforms each block it has
// processed (the whole block, no window, no overlap, no averaging: one
// spectrum per block) and publishes bins 0 .. frames/2 - 1 of both channels.
// Host threads fetch the latest published pair whenever they like. The
// publication is a sequence lock that only the reader ever retries: the audio
// thread never waits, and a copy never mixes two spectra (see capture.cpp).
//
// Values are raw and unnormalised: a tone of amplitude A centred on bin k
// gives a bin of magnitude A * frames / 2; a constant c gives c * frames in bin 0.

#include <cstdint>

constexpr int kFftMaxFrames = 2048;               // a block holds at most 2048 frames
constexpr int kFftMaxBins = kFftMaxFrames / 2;    // bins offered per channel, at most

// Inputs and outputs of the two transforms of the last capture. Audio thread
// only (the capture step), and whoever calls the capture step while no stream
// runs; the host reads the published copy instead. fftInputImag is all 0.0.
extern double fftInputLeft[kFftMaxFrames];
extern double fftInputRight[kFftMaxFrames];
extern double fftInputImag[kFftMaxFrames];
extern double fftLeftRe[kFftMaxFrames];
extern double fftLeftIm[kFftMaxFrames];
extern double fftRightRe[kFftMaxFrames];
extern double fftRightIm[kFftMaxFrames];

enum class CaptureResult {
    Captured,  // a new spectrum pair is published
    Off,       // the capture is switched off; nothing changed
    Refused,   // frames outside 1 .. kFftMaxFrames or a length the transform cannot take; nothing changed
};

// The capture step, once per processed block: block is interleaved stereo,
// left first, `frames` frames, as the block processor left it. Transforms both
// channels and publishes frames / 2 bins of each. Audio thread; allocates
// nothing, takes no lock, never waits.
CaptureResult captureSpectrum(const float* block, int frames);

// Switches the capture on (any non-zero value) or off; the spectrum already
// published stays. Takes effect with the next block. Any thread.
void setSpectrumCaptureEnabled(int32_t enabled);

// The flag as last stored.
int32_t spectrumCaptureEnabled();

// Copies bins 0 .. count-1 of the latest published spectra into the four
// arrays (each must hold the count; kFftMaxBins always suffices) and returns
// the count: 0 before the first capture. Never mixes two spectra. Host thread;
// allocates nothing; retries only while a publication is under way.
int32_t copyLatestSpectrum(double* leftRe, double* leftIm, double* rightRe, double* rightIm);

// Sets every entry of fftInputImag to 0.0, safely even while a capture runs.
// Host thread (engine creation).
void zeroFftInputImag();
