#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "spectrum/mixfft.h"
#include "tests/support/capture_stdout.h"

namespace {

struct Signal {
    std::vector<double> re;
    std::vector<double> im;
};

Signal randomSignal(int n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> level(-1.0, 1.0);
    Signal x{std::vector<double>(n), std::vector<double>(n)};
    for (int t = 0; t < n; ++t) {
        x.re[t] = level(generator);
        x.im[t] = level(generator);
    }
    return x;
}

Signal transform(const Signal& x)
{
    const int n = static_cast<int>(x.re.size());
    Signal y{std::vector<double>(n), std::vector<double>(n)};
    EXPECT_TRUE(fftMixedRadix(n, x.re.data(), x.im.data(), y.re.data(), y.im.data()));
    return y;
}

// The definition, summed in long double with the exact pi; the angle is taken
// from t k mod n so that it stays small and exact.
std::vector<std::complex<long double>> directDft(const Signal& x)
{
    const int n = static_cast<int>(x.re.size());
    const long double pi = std::numbers::pi_v<long double>;
    std::vector<std::complex<long double>> result(n);
    for (int k = 0; k < n; ++k) {
        std::complex<long double> sum = 0.0L;
        for (int t = 0; t < n; ++t) {
            const long long turn = (static_cast<long long>(t) * k) % n;
            const long double angle = -2.0L * pi * static_cast<long double>(turn) / n;
            sum += std::complex<long double>(x.re[t], x.im[t]) *
                   std::complex<long double>(std::cos(angle), std::sin(angle));
        }
        result[k] = sum;
    }
    return result;
}

// Lengths that between them run every butterfly: the generic odd one with a
// radix known to the compiler (7) and without (11, 13, 37), radix 1 (n = 1),
// and each dedicated one, first and later in the pass order.
const struct {
    const char* name;
    int n;
} kLengths[] = {
    {"one point", 1},
    {"radix 2 alone", 2},
    {"radix 3 alone", 3},
    {"radix 5 alone", 5},
    {"two radix-4 stages", 16},
    {"prime 37", 37},
    {"37 then 2", 74},
    {"5, 5, 3", 75},
    {"10, 10", 100},
    {"3, 4, 10", 120},
    {"7 * 11 * 13", 1001},
    {"the library's block, 7 7 3 3 4", 1764},
    {"4, 8, 8, 8", 2048},
};

TEST(MixedRadixFft, AgreesWithTheDirectDftOnRandomInput)
{
    for (const auto& c : kLengths) {
        SCOPED_TRACE(c.name);
        const Signal x = randomSignal(c.n, 1000u + static_cast<unsigned>(c.n));
        const Signal y = transform(x);
        const std::vector<std::complex<long double>> exact = directDft(x);
        long double largest = 0.0L;
        for (const auto& bin : exact) {
            largest = std::max(largest, std::abs(bin));
        }
        // The transform takes pi in single precision (3.1415927410125732), so
        // every angle is off by a relative 2.8e-8; over the passes that leaves
        // a few parts in 10^7 of the largest bin, far above double rounding.
        const long double tolerance = 3e-7L * largest;
        for (int k = 0; k < c.n; ++k) {
            const std::complex<long double> got(y.re[k], y.im[k]);
            ASSERT_LE(std::abs(got - exact[k]), tolerance) << "bin " << k;
        }
    }
}

TEST(MixedRadixFft, LeavesItsInputUnchanged)
{
    for (const auto& c : kLengths) {
        SCOPED_TRACE(c.name);
        const Signal x = randomSignal(c.n, 7u);
        Signal copy = x;
        Signal y{std::vector<double>(c.n), std::vector<double>(c.n)};
        ASSERT_TRUE(fftMixedRadix(c.n, copy.re.data(), copy.im.data(), y.re.data(), y.im.data()));
        EXPECT_EQ(std::memcmp(copy.re.data(), x.re.data(), c.n * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(copy.im.data(), x.im.data(), c.n * sizeof(double)), 0);
    }
}

TEST(MixedRadixFft, UnitImpulseGivesOneInEveryBinExactly)
{
    // Only products with 0 and sums of 1 with 0 happen, all exact.
    for (const auto& c : kLengths) {
        SCOPED_TRACE(c.name);
        Signal x{std::vector<double>(c.n, 0.0), std::vector<double>(c.n, 0.0)};
        x.re[0] = 1.0;
        const Signal y = transform(x);
        for (int k = 0; k < c.n; ++k) {
            ASSERT_EQ(y.re[k], 1.0) << "bin " << k;
            ASSERT_EQ(y.im[k], 0.0) << "bin " << k;
        }
    }
}

TEST(MixedRadixFft, ConstantGivesItsSumInBinZeroExactly)
{
    // Bin 0 only ever adds whole numbers (column 0 is never multiplied), so it
    // is exact; the other bins hold what the single-precision pi leaks, below
    // 1e-4 for n up to 2048 (about 6e-8 of the 1764 in bin 0).
    for (const auto& c : kLengths) {
        SCOPED_TRACE(c.name);
        const Signal x{std::vector<double>(c.n, 1.0), std::vector<double>(c.n, 0.0)};
        const Signal y = transform(x);
        EXPECT_EQ(y.re[0], static_cast<double>(c.n));
        EXPECT_EQ(y.im[0], 0.0);
        for (int k = 1; k < c.n; ++k) {
            ASSERT_LT(std::hypot(y.re[k], y.im[k]), 1e-4) << "bin " << k;
        }
    }
}

TEST(MixedRadixFft, FactorsIntoTheStagesInPassOrder)
{
    const struct {
        int n;
        std::vector<int> radices;
    } cases[] = {
        {1, {1}},
        {16, {4, 4}},
        {74, {37, 2}},
        {100, {10, 10}},
        {128, {4, 4, 8}},
        {1024, {4, 4, 8, 8}},
        {1764, {7, 7, 3, 3, 4}},
        {2048, {4, 8, 8, 8}},
        {1001, {13, 11, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const FftStages stages = fftStageTables(c.n);
        EXPECT_EQ(std::vector<int>(stages.stageRadix + 1, stages.stageRadix + 1 + stages.count), c.radices);
    }
}

TEST(MixedRadixFft, StageTablesOf1764)
{
    const FftStages stages = fftStageTables(1764);
    ASSERT_EQ(stages.count, 5);
    const int expected[5][3] = {{1, 7, 252}, {7, 7, 36}, {49, 3, 12}, {147, 3, 4}, {441, 4, 1}};
    EXPECT_EQ(stages.stageRemaining[0], 1764);
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stages.stageStride[i], expected[i - 1][0]);
        EXPECT_EQ(stages.stageRadix[i], expected[i - 1][1]);
        EXPECT_EQ(stages.stageRemaining[i], expected[i - 1][2]);
    }
}

TEST(MixedRadixFft, RefusesALengthItCannotTakeAndLeavesTheOutputAlone)
{
    const struct {
        const char* name;
        int n;
        std::string printed;
    } cases[] = {
        {"prime 41", 41,
         "\nPrime factor of FFT length too large :     41\nPlease modify the value of maxPrimeFactor in mixfft"},
        {"2 * 43", 86,
         "\nPrime factor of FFT length too large :     43\nPlease modify the value of maxPrimeFactor in mixfft"},
        {"empty", 0, ""},
        {"negative", -4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int size = std::max(c.n, 1);
        const Signal x = randomSignal(size, 3u);
        std::vector<double> yRe(size, 1234.5), yIm(size, -6789.25);
        StdoutCapture output;
        const bool ok = fftMixedRadix(c.n, x.re.data(), x.im.data(), yRe.data(), yIm.data());
        EXPECT_EQ(output.take(), c.printed);
        EXPECT_FALSE(ok);
        EXPECT_EQ(yRe, std::vector<double>(size, 1234.5));
        EXPECT_EQ(yIm, std::vector<double>(size, -6789.25));
    }
}

}  // namespace
