// The transform in its plain form, one value at a time, kept as the reference
// for the library's faster passes: those pass two or four columns through a
// butterfly at once, skip the multiplications of column 0 by 1, know the
// common radices at compile time and gather the first pass straight from the
// input, and must still give the same doubles bit for bit, with each kernel
// this processor has.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "spectrum/mixfft.h"

namespace {

// Work storage of the plain form.
double zRe[maxPrimeFactor], zIm[maxPrimeFactor];
double rootRe[maxPrimeFactor + 1], rootIm[maxPrimeFactor + 1];
double twiddleRe[maxPrimeFactor], twiddleIm[maxPrimeFactor];

void plainPermute(int n, const FftStages& stages, const double* xRe, const double* xIm, double* yRe,
                  double* yIm)
{
    int digit[kFftStageTableSize + 1] = {};
    int k = 0;
    for (int i = 0; i < n - 1; ++i) {
        yRe[i] = xRe[k];
        yIm[i] = xIm[k];
        k += stages.stageRemaining[1];
        digit[1] += 1;
        int d = 1;
        while (digit[d] >= stages.stageRadix[d]) {
            digit[d] = 0;
            k += stages.stageRemaining[d + 1] - stages.stageRemaining[d - 1];
            d += 1;
            digit[d] += 1;
        }
    }
    yRe[n - 1] = xRe[n - 1];
    yIm[n - 1] = xIm[n - 1];
}

void plainButterfly(int radix)
{
    switch (radix) {
    case 2: fftButterfly2(zRe, zIm); break;
    case 3: fftButterfly3(zRe, zIm); break;
    case 4: fftButterfly4(zRe, zIm); break;
    case 5: fftButterfly5(zRe, zIm); break;
    case 8: fftButterfly8(zRe, zIm); break;
    case 10: fftButterfly10(zRe, zIm); break;
    default: fftButterflyOdd(radix, rootRe, rootIm, zRe, zIm); break;
    }
}

void plainPass(int stride, int radix, int remaining, double* yRe, double* yIm)
{
    fftRootTable(radix, rootRe, rootIm);
    const double omega = 2.0 * fftPi() / static_cast<double>(stride * radix);
    const double stepRe = std::cos(omega);
    const double stepIm = -std::sin(omega);
    double twRe = 1.0;
    double twIm = 0.0;
    for (int c = 0; c < stride; ++c) {
        if (stride > 1) {
            twiddleRe[0] = 1.0;
            twiddleIm[0] = 0.0;
            twiddleRe[1] = twRe;
            twiddleIm[1] = twIm;
            for (int t = 2; t < radix; ++t) {
                twiddleRe[t] = twRe * twiddleRe[t - 1] - twIm * twiddleIm[t - 1];
                twiddleIm[t] = twRe * twiddleIm[t - 1] + twIm * twiddleRe[t - 1];
            }
            const double nextRe = twRe * stepRe - twIm * stepIm;
            const double nextIm = twRe * stepIm + twIm * stepRe;
            twRe = nextRe;
            twIm = nextIm;
        }
        for (int g = 0; g < remaining; ++g) {
            const int base = c + g * stride * radix;
            for (int m = 0; m < radix; ++m) {
                zRe[m] = yRe[base + m * stride];
                zIm[m] = yIm[base + m * stride];
            }
            if (stride > 1 && c > 0) {
                for (int m = 1; m < radix; ++m) {
                    const double re = zRe[m] * twiddleRe[m] - zIm[m] * twiddleIm[m];
                    const double im = zRe[m] * twiddleIm[m] + zIm[m] * twiddleRe[m];
                    zRe[m] = re;
                    zIm[m] = im;
                }
            }
            plainButterfly(radix);
            for (int m = 0; m < radix; ++m) {
                yRe[base + m * stride] = zRe[m];
                yIm[base + m * stride] = zIm[m];
            }
        }
    }
}

void plainTransform(int n, const double* xRe, const double* xIm, double* yRe, double* yIm)
{
    const FftStages stages = fftStageTables(n);
    plainPermute(n, stages, xRe, xIm, yRe, yIm);
    for (int i = 1; i <= stages.count; ++i) {
        plainPass(stages.stageStride[i], stages.stageRadix[i], stages.stageRemaining[i], yRe, yIm);
    }
}

TEST(MixedRadixFft, IsBitForBitThePlainForm)
{
    // Every radix, first and later in the pass order, odd and even column
    // counts (one column left over after the pairs, or none), runs of one.
    // The last stage's radix a multiple of four, of two only, or odd (so that
    // the first pass takes four, two or one group at a time).
    const int lengths[] = {1,   2,   3,   5,   6,   7,   8,    10,   12,   16,   21,   37,
                           49,  74,  75,  98,  100, 120, 128,  343,  882,  1001, 1024, 1323,
                           1600, 1764, 2000, 2048, 28,  45,  4 * 37, 9 * 8 * 7, 3 * 5 * 7 * 11};
    for (int n : lengths) {
        SCOPED_TRACE(n);
        std::mt19937 generator(static_cast<unsigned>(n));
        std::uniform_real_distribution<double> level(-1.0, 1.0);
        // Random levels, and values of only 0, -0, 1 and -1, whose sums and
        // differences are exact zeros of either sign: a factor of 1 taken as
        // a multiplication would turn -0 into +0 there.
        constexpr double fewValues[] = {0.0, -0.0, 1.0, -1.0};
        std::uniform_int_distribution<int> pick(0, 3);
        for (bool zeros : {false, true}) {
            SCOPED_TRACE(zeros ? "signed zeros" : "random levels");
            std::vector<double> xRe(n), xIm(n);
            for (int t = 0; t < n; ++t) {
                xRe[t] = zeros ? fewValues[pick(generator)] : level(generator);
                xIm[t] = zeros ? fewValues[pick(generator)] : level(generator);
            }
            std::vector<double> plainRe(n), plainIm(n);
            plainTransform(n, xRe.data(), xIm.data(), plainRe.data(), plainIm.data());
            for (FftKernel kernel : {FftKernel::twoLanes, FftKernel::fourLanes}) {
                if (!fftHasKernel(kernel)) {
                    continue;
                }
                SCOPED_TRACE(kernel == FftKernel::twoLanes ? "two lanes" : "four lanes");
                std::vector<double> fastRe(n), fastIm(n);
                ASSERT_TRUE(fftMixedRadix(kernel, n, xRe.data(), xIm.data(), fastRe.data(), fastIm.data()));
                EXPECT_EQ(std::memcmp(fastRe.data(), plainRe.data(), n * sizeof(double)), 0);
                EXPECT_EQ(std::memcmp(fastIm.data(), plainIm.data(), n * sizeof(double)), 0);
            }
        }
    }
}

}  // namespace
