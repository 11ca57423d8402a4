// The shifter's fast phase kernel must give the library kernel's bits for
// every bin, and its polynomials must stay within the bound its proof rests
// on. Millions of arguments, most of them drawn at random over the ranges a
// frame produces and far beyond, the rest the edges of each step.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dsp/pitch_phase.h"

namespace {

uint32_t bitsOf(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// A float drawn the way the spectra and phases spread: a random sign, a
// mantissa and an exponent uniform over the given range, and now and then a
// value at an edge of the arithmetic.
class FloatSource {
public:
    explicit FloatSource(uint32_t seed) : random_(seed) {}

    float wide(int minExponent, int maxExponent)
    {
        std::uniform_int_distribution<int> special(0, 63);
        switch (special(random_)) {
        case 0: return 0.0f;
        case 1: return -0.0f;
        case 2: return std::numeric_limits<float>::denorm_min() * static_cast<float>(random_() % 1000 + 1);
        case 3: return std::numeric_limits<float>::infinity();
        case 4: return -std::numeric_limits<float>::infinity();
        case 5: return std::numeric_limits<float>::quiet_NaN();
        case 6: return FLT_MIN;
        case 7: return -FLT_MAX;
        default: break;
        }
        std::uniform_int_distribution<int> exponent(minExponent, maxExponent);
        std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
        const float v = std::ldexp(mantissa(random_), exponent(random_));
        return (random_() & 1) ? -v : v;
    }

    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random_); }

    uint32_t next() { return random_(); }

private:
    std::mt19937 random_;
};

// The analysis's fixed numbers for every mode at the rates a device may run
// at (and one that is no device's).
std::vector<PitchAnalysisSetup> analysisSetups()
{
    std::vector<PitchAnalysisSetup> setups;
    for (const double rate : {44100.0, 48000.0, 22050.0, 96000.0, 11025.5}) {
        for (const int32_t oversampling : {8, 16, 32}) {
            const int32_t hop = 1024 / oversampling;
            setups.push_back({oversampling, rate / 1024, hop * 6.283185307179586 / 1024});
        }
    }
    return setups;
}

// A frame's spectrum: re and im of bins 0 .. 512. Mostly what a transform of
// audio gives (values from 2^-30 to 2^10, some bins near the axes and the
// diagonals, where the arctangent's branches meet), now and then anything.
void fillSpectrum(FloatSource& source, float* spectrum, int values)
{
    for (int k = 0; k < values; ++k) {
        float re = source.wide(-30, 10);
        float im = source.wide(-30, 10);
        switch (source.next() % 16) {
        case 0: im = re; break;                                  // on a diagonal
        case 1: im = -re * 0.41421356f; break;                   // near tan(pi/8)
        case 2: im = std::nextafter(re, 0.0f); break;            // just off the diagonal
        case 3: im = re * 1.0e-7f; break;                        // near an axis
        case 4: re = source.wide(-149, 127); im = source.wide(-149, 127); break;  // anything
        default: break;
        }
        spectrum[2 * k] = re;
        spectrum[2 * k + 1] = im;
    }
}

// The vector kernels this build and processor have.
std::vector<PitchFftKernel> vectorKernels()
{
    std::vector<PitchFftKernel> kernels;
    for (const PitchFftKernel kernel : {PitchFftKernel::sse2, PitchFftKernel::avx}) {
        if (pitchFftHasKernel(kernel)) {
            kernels.push_back(kernel);
        }
    }
    return kernels;
}

const char* nameOf(PitchFftKernel kernel)
{
    return kernel == PitchFftKernel::avx ? "avx" : kernel == PitchFftKernel::sse2 ? "sse2" : "scalar";
}

}  // namespace

TEST(PitchPhase, TheFastAnalysisGivesTheLibrarysBitsForEveryBin)
{
    if (vectorKernels().empty()) {
        GTEST_SKIP() << "this build has no vector kernel";
    }
    for (const PitchFftKernel kernel : vectorKernels()) {
        SCOPED_TRACE(nameOf(kernel));
        constexpr int kBins = 512;
        constexpr int kFramesPerSetup = 400;  // 15 setups: about 3 million bins
        FloatSource source(20261225);
        std::vector<float> spectrum(2 * (kBins + 1));
        std::vector<float> phaseFast(kBins + 1);
        std::vector<float> phaseLibrary(kBins + 1);
        std::vector<float> magnitudeFast(kBins + 1);
        std::vector<float> magnitudeLibrary(kBins + 1);
        std::vector<float> frequencyFast(kBins + 1);
        std::vector<float> frequencyLibrary(kBins + 1);
        int64_t mismatches = 0;
        for (const PitchAnalysisSetup& setup : analysisSetups()) {
            for (int frame = 0; frame < kFramesPerSetup; ++frame) {
                fillSpectrum(source, spectrum.data(), kBins + 1);
                for (int k = 0; k <= kBins; ++k) {
                    // The previous frame's phases: atan2's range, and now and then
                    // what a broken state could hold.
                    phaseFast[k] = (source.next() % 32 == 0) ? source.wide(-10, 40)
                                                             : source.uniform(-3.1415927f, 3.1415927f);
                    phaseLibrary[k] = phaseFast[k];
                }
                pitchAnalyseBins(spectrum.data(), phaseFast.data(), magnitudeFast.data(), frequencyFast.data(), kBins,
                                 setup, kernel);
                pitchAnalyseBins(spectrum.data(), phaseLibrary.data(), magnitudeLibrary.data(),
                                 frequencyLibrary.data(), kBins, setup, PitchFftKernel::scalar);
                for (int k = 0; k <= kBins; ++k) {
                    const bool same = bitsOf(phaseFast[k]) == bitsOf(phaseLibrary[k]) &&
                                      bitsOf(magnitudeFast[k]) == bitsOf(magnitudeLibrary[k]) &&
                                      bitsOf(frequencyFast[k]) == bitsOf(frequencyLibrary[k]);
                    if (!same && ++mismatches <= 5) {
                        ADD_FAILURE() << "bin " << k << " re " << spectrum[2 * k] << " im " << spectrum[2 * k + 1]
                                      << " O " << setup.oversampling << ": phase " << phaseFast[k] << " / "
                                      << phaseLibrary[k] << ", frequency " << frequencyFast[k] << " / "
                                      << frequencyLibrary[k];
                    }
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(PitchPhase, TheFastSynthesisGivesTheLibrarysBitsForEveryBin)
{
    if (vectorKernels().empty()) {
        GTEST_SKIP() << "this build has no vector kernel";
    }
    for (const PitchFftKernel kernel : vectorKernels()) {
        SCOPED_TRACE(nameOf(kernel));
        constexpr int kBins = 512;
        constexpr int kFrames = 6000;  // about 3 million bins
        FloatSource source(7);
        std::vector<float> magnitude(kBins + 1);
        std::vector<float> phase(kBins + 1);
        std::vector<uint16_t> offset(kBins + 1);
        for (int k = 0; k <= kBins; ++k) {
            offset[k] = static_cast<uint16_t>(2 * ((k * 37) % (kBins + 1)));  // a permutation, as the bit reversal
        }
        std::vector<float> fast(2 * (kBins + 1));
        std::vector<float> library(2 * (kBins + 1));
        int64_t mismatches = 0;
        for (int frame = 0; frame < kFrames; ++frame) {
            for (int k = 0; k <= kBins; ++k) {
                // Magnitudes as a frame's sums of bins give them (and zero for
                // the bins nothing was moved to), phases over the running range
                // and past it; a quarter of the phases just beside a multiple of
                // pi/4, where the reduction changes its quadrant.
                const uint32_t kind = source.next() % 16;
                magnitude[k] = kind == 0 ? 0.0f : std::fabs(source.wide(-40, 12));
                if (kind < 4) {
                    const double base = 0.7853981633974483 * static_cast<double>(source.next() % 20000) - 7854.0;
                    phase[k] = std::nextafter(static_cast<float>(base), (source.next() & 1) ? 1e9f : -1e9f);
                } else if (kind == 4) {
                    phase[k] = source.wide(-149, 127);
                } else {
                    phase[k] = source.uniform(-5000.0f, 5000.0f) * ((kind & 1) ? 1.0f : 0.001f);
                }
            }
            std::fill(fast.begin(), fast.end(), 1.0f);
            std::fill(library.begin(), library.end(), 1.0f);
            pitchSynthesiseBins(magnitude.data(), phase.data(), kBins, offset.data(), fast.data(), kernel);
            pitchSynthesiseBins(magnitude.data(), phase.data(), kBins, offset.data(), library.data(),
                                PitchFftKernel::scalar);
            for (int k = 0; k <= kBins; ++k) {
                const int j = offset[k];
                const bool same = bitsOf(fast[j]) == bitsOf(library[j]) && bitsOf(fast[j + 1]) == bitsOf(library[j + 1]);
                if (!same && ++mismatches <= 5) {
                    ADD_FAILURE() << "m " << magnitude[k] << " phase " << phase[k] << ": " << fast[j] << ", "
                                  << fast[j + 1] << " against " << library[j] << ", " << library[j + 1];
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

// The proof's premise: the library's value and the polynomial's are never
// further apart than half the bound (a margin of two). Where long double is
// wider, each is also compared with the more precise value: the polynomial
// keeps to its stated 1e-14, the library to far less.
TEST(PitchPhase, ThePolynomialsKeepWithinTheirBound)
{
    if (!pitchFftHasKernel(PitchFftKernel::sse2)) {
        GTEST_SKIP() << "this build has no vector kernel";
    }
    const bool hasWiderLongDouble = std::numeric_limits<long double>::digits >= 64;
    constexpr int kCount = 1 << 21;
    FloatSource source(99);
    std::vector<float> im(kCount);
    std::vector<float> re(kCount);
    for (int i = 0; i < kCount; ++i) {
        re[i] = source.wide(-60, 60);
        im[i] = source.wide(-60, 60);
        switch (i % 8) {
        case 0: im[i] = re[i] * source.uniform(0.414f, 0.4143f); break;  // the reduction's threshold
        case 1: im[i] = std::nextafter(re[i], 0.0f); break;
        case 2: re[i] = source.wide(-126, 127); im[i] = source.wide(-126, 127); break;
        default: break;
        }
    }
    std::vector<double> angle(kCount);
    pitchPolynomialAtan2(im.data(), re.data(), angle.data(), kCount);
    int64_t outside = 0;
    int64_t checked = 0;
    for (int i = 0; i < kCount; ++i) {
        const float a = std::fabs(re[i]);
        const float b = std::fabs(im[i]);
        if (!(a >= FLT_MIN && a <= FLT_MAX && b >= FLT_MIN && b <= FLT_MAX)) {
            continue;  // outside the domain: the library's alone
        }
        ++checked;
        const double library = std::atan2(static_cast<double>(im[i]), static_cast<double>(re[i]));
        bool within = std::fabs(library - angle[i]) <= kPitchPolynomialBound / 2;
        if (hasWiderLongDouble) {
            const long double precise = std::atan2(static_cast<long double>(im[i]), static_cast<long double>(re[i]));
            within = within && std::fabs(static_cast<long double>(angle[i]) - precise) <= 1.0e-14L &&
                     std::fabs(static_cast<long double>(library) - precise) <= 1.0e-15L;
        }
        if (!within && ++outside <= 5) {
            ADD_FAILURE() << "atan2(" << im[i] << ", " << re[i] << "): polynomial " << angle[i] << ", library "
                          << library;
        }
    }
    EXPECT_GT(checked, kCount / 2);

    std::vector<float> phase(kCount);
    for (int i = 0; i < kCount; ++i) {
        switch (i % 4) {
        case 0: phase[i] = source.uniform(-kPitchPolynomialPhaseLimit, kPitchPolynomialPhaseLimit); break;
        case 1: phase[i] = source.uniform(-8.0f, 8.0f); break;
        case 2: {  // beside a multiple of pi/4
            const double base = 0.7853981633974483 * static_cast<double>(source.next() % 80000) - 31415.9;
            phase[i] = std::nextafter(static_cast<float>(base), (i & 4) ? 1e9f : -1e9f);
            break;
        }
        default: phase[i] = source.wide(-40, 15); break;
        }
    }
    std::vector<double> cosine(kCount);
    std::vector<double> sine(kCount);
    pitchPolynomialCosSin(phase.data(), cosine.data(), sine.data(), kCount);
    for (int i = 0; i < kCount; ++i) {
        const double x = phase[i];
        if (!(std::fabs(x) <= kPitchPolynomialPhaseLimit)) {
            continue;
        }
        const double c = std::cos(x);
        const double s = std::sin(x);
        bool within = std::fabs(c - cosine[i]) <= kPitchPolynomialBound / 2 &&
                      std::fabs(s - sine[i]) <= kPitchPolynomialBound / 2;
        if (hasWiderLongDouble) {
            const long double pc = std::cos(static_cast<long double>(x));
            const long double ps = std::sin(static_cast<long double>(x));
            within = within && std::fabs(static_cast<long double>(cosine[i]) - pc) <= 1.0e-14L &&
                     std::fabs(static_cast<long double>(sine[i]) - ps) <= 1.0e-14L &&
                     std::fabs(static_cast<long double>(c) - pc) <= 1.0e-15L &&
                     std::fabs(static_cast<long double>(s) - ps) <= 1.0e-15L;
        }
        if (!within && ++outside <= 10) {
            ADD_FAILURE() << "phase " << x << ": polynomial " << cosine[i] << ", " << sine[i] << ", library " << c
                          << ", " << s;
        }
    }
    EXPECT_EQ(outside, 0);
}
