// The shifter's transform, in each of its kernels: bit for bit the plain
// evaluation of its loops, and close to a direct DFT. The scalar kernel is
// the one every build without SSE2 runs, so it is held to the same bits here
// even where the native kernel is the SSE2 or the AVX one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/pitchfft.h"
#include "tests/dsp/pitch_support.h"

namespace {

struct KernelCase {
    const char* name;
    PitchFftKernel kernel;
};

const KernelCase kKernels[] = {
    {"scalar", PitchFftKernel::scalar},
    {"sse2", PitchFftKernel::sse2},
    {"avx", PitchFftKernel::avx},
};

bool sameBits(const float* a, const float* b, size_t count)
{
    return std::memcmp(a, b, count * sizeof(float)) == 0;
}

// N complex values, each part uniform in -1 .. 1.
std::vector<float> randomSpectrum(int32_t n, std::mt19937& generator)
{
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(2 * static_cast<size_t>(n));
    for (float& v : x) {
        v = uniform(generator);
    }
    return x;
}

}  // namespace

TEST(PitchFft, TheScalarKernelIsAlwaysBuilt)
{
    EXPECT_TRUE(pitchFftHasKernel(PitchFftKernel::scalar));
    EXPECT_TRUE(pitchFftHasKernel(pitchFftNativeKernel()));
}

TEST(PitchFft, EachKernelMatchesThePlainTransformBitForBitAtEverySize)
{
    for (const KernelCase& k : kKernels) {
        SCOPED_TRACE(k.name);
        if (!pitchFftHasKernel(k.kernel)) {
            // A build without SSE2 has only the scalar kernel, a processor
            // without AVX no avx kernel; the scalar one is checked above.
            continue;
        }
        std::mt19937 generator(7);
        for (int32_t n = 2; n <= kPitchFftMaxSize; n *= 2) {
            for (int32_t sign : {-1, 1}) {
                SCOPED_TRACE(testing::Message() << "N " << n << ", sign " << sign);
                std::vector<float> a = randomSpectrum(n, generator);
                std::vector<float> b = a;
                pitchFft(a.data(), n, sign, k.kernel);
                referencePitchFft(b.data(), n, sign);
                EXPECT_TRUE(sameBits(a.data(), b.data(), a.size()));
            }
        }
    }
}

TEST(PitchFft, ButterfliesOnReversedInputAreTheWholeTransform)
{
    // The shifter writes its frames straight to the reversed places and runs
    // the butterflies alone.
    std::mt19937 generator(3);
    for (const KernelCase& k : kKernels) {
        if (!pitchFftHasKernel(k.kernel)) {
            continue;
        }
        for (int32_t n : {2, 4, 16, 1024, 2048}) {
            for (int32_t sign : {-1, 1}) {
                SCOPED_TRACE(testing::Message() << k.name << ", N " << n << ", sign " << sign);
                const std::vector<float> x = randomSpectrum(n, generator);
                std::vector<float> whole = x;
                pitchFft(whole.data(), n, sign, k.kernel);
                std::vector<float> placed(x.size());
                const uint16_t* reversed = pitchFftReversedOffsets(n);
                for (int32_t c = 0; c < n; ++c) {
                    placed[reversed[c]] = x[2 * c];
                    placed[reversed[c] + 1] = x[2 * c + 1];
                }
                pitchFftButterflies(placed.data(), n, sign, k.kernel);
                EXPECT_TRUE(sameBits(whole.data(), placed.data(), x.size()));
            }
        }
    }
}

TEST(PitchFft, AgreesWithADirectDft)
{
    std::mt19937 generator(11);
    for (int32_t n : {2, 8, 64, 1024, 2048}) {
        for (int32_t sign : {-1, 1}) {
            SCOPED_TRACE(testing::Message() << "N " << n << ", sign " << sign);
            const std::vector<float> x = randomSpectrum(n, generator);
            std::vector<float> y = x;
            pitchFft(y.data(), n, sign);
            double worst = 0.0;
            for (int k = 0; k < n; ++k) {
                std::complex<double> sum = 0.0;
                for (int i = 0; i < n; ++i) {
                    const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>(k) * i / n;
                    sum += std::complex<double>(x[2 * i], x[2 * i + 1]) * std::polar(1.0, angle);
                }
                worst = std::max(worst, std::abs(sum - std::complex<double>(y[2 * k], y[2 * k + 1])));
            }
            // Single-precision butterflies with recurrence twiddles: the error
            // grows with log2(N) passes of rounding on values up to sqrt(N) in
            // size and with the twiddle drift along a pass; 2e-4 * N bounds it
            // with room and is still far below a wrong bin (of order sqrt(N)).
            EXPECT_LT(worst, 2e-4 * n);
        }
    }
}

TEST(PitchFft, LeavesUnsupportedSizesUntouched)
{
    for (const KernelCase& k : kKernels) {
        for (int32_t n : {0, 1, -4, 3, 1000, 4096}) {
            SCOPED_TRACE(testing::Message() << k.name << ", N " << n);
            std::vector<float> x(16, 0.25f);
            pitchFft(x.data(), n, -1, k.kernel);
            EXPECT_EQ(x, std::vector<float>(16, 0.25f));
            pitchFftButterflies(x.data(), n, 1, k.kernel);
            EXPECT_EQ(x, std::vector<float>(16, 0.25f));
        }
    }
}
