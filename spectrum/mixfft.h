#pragma once

// mixfft: the forward DFT for lengths whose prime factors are at most 37.
//
//   X[k] = sum over t of x[t] * e^(-j 2 pi t k / n),  k = 0 .. n-1,
//
// unnormalised and in natural order. A decimation-in-time mixed-radix FFT: the
// input is copied to the output in mixed-radix digit-reversed order, then one
// pass per factor combines short transforms into longer ones in place, with
// dedicated butterflies for 2, 3, 4, 5, 8 and 10 and one generic butterfly for
// the odd primes 7 to 37.
//
// Precision: every angle uses pi = 4 * atan(1) taken in single precision and
// widened to double (3.1415927410125732), so the result agrees with an exact
// DFT to a few parts in 10^7 of the largest bin, not to double precision. The
// spectrum display needs no more, and a host that compares or stores spectra
// gets the same values from every build of the library.
//
// Nothing here allocates, locks or keeps state between calls; all work storage
// is on the caller's stack (a few kilobytes), and the one table (the twiddle
// factors of the library's own 1764-point length, 28 KB) is built when the
// library loads and only read afterwards, so calls on different threads do
// not disturb each other.

constexpr int maxPrimeFactor = 37;
constexpr int maxOddHalf = (maxPrimeFactor + 1) / 2;  // sum and difference tables of the odd butterfly

// Stage tables are indexed from 1; entry 0 is used only by stageRemaining. A
// signed 32-bit length has at most 19 factors (3^19 is the largest power of 3
// below 2^31).
constexpr int kFftStageTableSize = 20;

struct FftStages {
    int count;                                // number of stages (passes)
    int stageRadix[kFftStageTableSize];       // radix of stage i, in pass order
    int stageStride[kFftStageTableSize];      // product of the radices of stages 1 .. i-1
    int stageRemaining[kFftStageTableSize];   // n / product of the radices of stages 1 .. i; [0] = n
};

// How many columns of a pass go through a butterfly at once: two (any
// processor) or four (x86-64 processors with AVX, outside Windows). Both
// give the same bits.
enum class FftKernel { twoLanes, fourLanes };

// The widest kernel this build and this processor have. Any thread.
FftKernel fftNativeKernel();

// Whether this build and this processor have the kernel (twoLanes always). Any thread.
bool fftHasKernel(FftKernel kernel);

// The transform of x (n values, real and imaginary parts apart) into y. The
// four arrays are distinct and hold n doubles each; x is only read. Returns
// false, leaving y untouched, when n < 1 or n has a prime factor above
// maxPrimeFactor (the latter also prints two lines on standard output). Any
// thread; not allocating.
[[nodiscard]] bool fftMixedRadix(int n, const double* xRe, const double* xIm, double* yRe, double* yIm);
// The same with the given kernel (one this processor lacks runs as twoLanes).
[[nodiscard]] bool fftMixedRadix(FftKernel kernel, int n, const double* xRe, const double* xIm, double* yRe,
                                 double* yIm);

// pi as every angle of the transform uses it: 4 * atan(1) in single precision, widened.
double fftPi();

// The factor list of n (n >= 1) in pass order into stageRadix[1 ..]; returns the number of stages.
int fftFactorize(int n, int stageRadix[kFftStageTableSize]);

// Factor list and stride and remaining tables for n (n >= 1).
FftStages fftStageTables(int n);

// y[0 .. n-1] := x in the mixed-radix digit-reversed order of the stages.
void fftPermute(int n, int stageCount, const int* stageRadix, const int* stageRemaining,
                const double* xRe, const double* xIm, double* yRe, double* yIm);

// One stage in place on y: twiddle and butterfly every group of `radix` values
// that lie `stride` apart. radix is 1 .. maxPrimeFactor.
void fftRadixPass(int stride, int radix, int remaining, double* yRe, double* yIm);
void fftRadixPass(FftKernel kernel, int stride, int radix, int remaining, double* yRe, double* yIm);

// root[i] = e^(-j 2 pi i / radix) for i = 0 .. radix-1, by repeated
// multiplication from one cosine and sine pair. Also sets root[1] when radix is 1.
void fftRootTable(int radix, double* rootRe, double* rootIm);

// Butterflies on z[0 .. radix-1] in place (radix 2, 3, 4, 5, 8, 10, and any odd
// radix up to maxPrimeFactor with its root table).
void fftButterfly2(double* zRe, double* zIm);
void fftButterfly3(double* zRe, double* zIm);
void fftButterfly4(double* zRe, double* zIm);
void fftButterfly5(double* zRe, double* zIm);
void fftButterfly8(double* zRe, double* zIm);
void fftButterfly10(double* zRe, double* zIm);
void fftButterflyOdd(int radix, const double* rootRe, const double* rootIm, double* zRe, double* zIm);
