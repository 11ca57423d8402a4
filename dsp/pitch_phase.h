#pragma once

// The shifter's per-bin phase work, where its time goes: the analysis's
// arctangent and the synthesis's cosine and sine, one library call each per
// bin and frame. The shifter's three kernels (those of its transform, chosen
// the same way) give the same bits here too:
// - scalar: the library calls themselves, one bin at a time;
// - sse2 (x86-64): two bins at a time through polynomials whose error is
//   bounded, with a proof per bin that the rounded outputs are the ones the
//   library's value gives; a bin whose proof fails (and every zero, subnormal,
//   infinite or NaN input) is worked out through the library instead;
// - avx: the same, four bins at a time, where the processor has it (x86-64
//   outside Windows).
//
// The proof. Every value that leaves a bin is a chain of rounded IEEE steps
// from the library's result v (an arctangent, a cosine or a sine in double),
// and each step is monotone in v: a sum, a difference, a product or quotient
// by a fixed positive number, a rounding to float. The library is within
// 1 ulp of the true value, the polynomial a within a known bound of it, so v
// lies in [a - e, a + e] with e the sum of both and a margin. When the chain
// gives the same outputs at both ends of that interval it gives them at v.
// The arctangent's chain (the fold of the phase deviation into -pi .. pi)
// contains one step function, monotone too: its integer is compared as well.

#include <cstdint>

#include "dsp/pitchfft.h"

// What the analysis of one frame needs of the shifter's parameters.
struct PitchAnalysisSetup {
    int32_t oversampling;      // O
    double binWidth;           // Hz
    double expectedPhaseStep;  // rad per hop at bin 1
};

// Glossary: k the bin, 0 .. bins; re, im its value in spectrum[2k],
// spectrum[2k + 1]; p = atan2(im, re) in double.
// For each bin: magnitude[k] = 2 sqrt(re^2 + im^2); the deviation d = p -
// previousPhase[k] - k expectedPhaseStep folded into -pi .. pi by an even
// number of half turns; frequency[k] = d O / 2 pi binWidth + k binWidth (Hz);
// previousPhase[k] = p. All in double, each stored value rounded to float.
// previousPhase is shifter state, read and written whole (shared access).
// Allocates nothing; avx where it is missing runs as sse2, and either as
// scalar where that is missing too.
void pitchAnalyseBins(const float* spectrum, float* previousPhase, float* magnitude, float* frequency,
                      int32_t bins, const PitchAnalysisSetup& setup, PitchFftKernel kernel);

// For each bin k = 0 .. bins with m = magnitude[k] and phase[k]:
// spectrum[offset[k]] = m cos(phase), spectrum[offset[k] + 1] = m sin(phase),
// in double (the phase widened) and rounded to float. A bin of magnitude 0
// with a finite phase gets +0 for both: such zeros never change a sum of the
// inverse transform, whatever their sign. Allocates nothing; a missing
// kernel runs as for pitchAnalyseBins.
void pitchSynthesiseBins(const float* magnitude, const float* phase, int32_t bins, const uint16_t* offset,
                         float* spectrum, PitchFftKernel kernel);

// The polynomials themselves, for their tests: the arctangent of im / re in
// -pi .. pi for finite non-zero normal floats (the quadrant as atan2 gives it),
// and cosine and sine of phases up to kPitchPolynomialPhaseLimit in
// magnitude. Outside that domain they give 0. Any thread.
void pitchPolynomialAtan2(const float* im, const float* re, double* angle, int32_t count);
void pitchPolynomialCosSin(const float* phase, double* cosine, double* sine, int32_t count);

// Phases beyond this go to the library (the running phases stay within
// 2^12 rad plus one hop's advance).
constexpr float kPitchPolynomialPhaseLimit = 65536.0f;  // 2^16 rad

// The bound e of the proof: how far the library's value (within 1 ulp of the
// true one) may lie from the polynomial's. The polynomials' own error, with
// every rounding, is below 1e-14; e leaves the library and the margin the rest.
constexpr double kPitchPolynomialBound = 1.0e-13;
