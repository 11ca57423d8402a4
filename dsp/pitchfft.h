#pragma once

// The pitch shifter's own transform: a radix-2 complex FFT in single
// precision, in place on N values interleaved re, im, sign -1 forward and +1
// inverse, unscaled in both directions. Its butterflies come in three
// kernels that give the same bits: AVX, four complex values at a time, where
// the processor has it (x86-64 outside Windows); SSE2, two at a time, which
// every x86-64 processor has; and scalar, one at a time, which every other
// build runs. All are built wherever the compiler can, so that all stay tested.

#include <cstdint>

constexpr int32_t kPitchFftMaxSize = 2048;  // complex values; the shifter's largest frame

enum class PitchFftKernel { scalar, sse2, avx };

// The kernel pitchFft runs: avx where this build has it and the processor
// runs it, else sse2 where this build targets SSE2 and BTE_PITCH_SCALAR is not
// defined, scalar otherwise. Any thread.
PitchFftKernel pitchFftNativeKernel();

// Whether this build (and, for avx, this processor) has the kernel (scalar
// always). Any thread.
bool pitchFftHasKernel(PitchFftKernel kernel);

// log2 N for a power of two N from 2 to kPitchFftMaxSize, -1 for any other N.
int32_t pitchFftSizeLog2(int32_t frameSize);

// Where the bit reversal takes each complex value c = 0 .. N-1 of a transform
// of N: the float offset of its real part. A caller that writes its input
// there itself spares the transform the reversal pass. N as
// pitchFftSizeLog2 accepts it; a static read-only table, any thread.
const uint16_t* pitchFftReversedOffsets(int32_t frameSize);

// The butterfly passes alone, on N values already in bit-reversed order, with
// the given kernel (one this build lacks runs as scalar). Other sizes leave
// spectrum untouched. Any thread; allocates nothing.
void pitchFftButterflies(float* spectrum, int32_t frameSize, int32_t sign, PitchFftKernel kernel);

// The whole transform of frameSize values with the native kernel, or with the
// given one. frameSize must be a power of two from 2 to kPitchFftMaxSize;
// other sizes leave spectrum untouched. Any thread; allocates nothing.
void pitchFft(float* spectrum, int32_t frameSize, int32_t sign);
void pitchFft(float* spectrum, int32_t frameSize, int32_t sign, PitchFftKernel kernel);
