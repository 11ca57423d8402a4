#include "dsp/pitch_phase.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/shared_access.h"

#if !defined(BTE_PITCH_SCALAR) && (defined(__SSE2__) || defined(_M_X64))
#include <emmintrin.h>
#define BTE_PITCH_PHASE_SSE2 1
#else
#define BTE_PITCH_PHASE_SSE2 0
#endif

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// q = x truncated toward zero, moved away from zero to the next even
// integer when odd, so that d - q pi lies in -pi .. pi. The 64-bit integer
// holds every q a valid frame can give (|d| stays within a few thousand rad);
// beyond 2^53 every double is already an even integer, and NaN stays NaN, so
// no input can overflow the conversion.
double foldToEvenTurns(double x)
{
    if (!(std::fabs(x) < 9007199254740992.0)) {  // 2^53, or NaN
        return x;
    }
    int64_t q = static_cast<int64_t>(x);
    if (q >= 0) {
        q += q & 1;
    } else {
        q -= q & 1;
    }
    return static_cast<double>(q);
}

// One bin through the library: the definition the fast kernel must match.
void analyseBinWithLibrary(const float* spectrum, float* previousPhase, float* magnitude, float* frequency,
                           int32_t k, const PitchAnalysisSetup& setup)
{
    const double re = spectrum[2 * k];
    const double im = spectrum[2 * k + 1];
    magnitude[k] = static_cast<float>(2.0 * std::sqrt(re * re + im * im));
    const double phase = std::atan2(im, re);
    double d = phase - sharedLoad(previousPhase[k]);
    sharedStore(previousPhase[k], static_cast<float>(phase));
    d = d - k * setup.expectedPhaseStep;
    d = d - foldToEvenTurns(d / kPi) * kPi;
    frequency[k] = static_cast<float>(d * setup.oversampling / kTwoPi * setup.binWidth + k * setup.binWidth);
}

void synthesiseBinWithLibrary(const float* magnitude, const float* phase, int32_t k, const uint16_t* offset,
                              float* spectrum)
{
    const double m = magnitude[k];
    const int j = offset[k];
    if (m == 0.0 && std::isfinite(phase[k])) {
        spectrum[j] = 0.0f;
        spectrum[j + 1] = 0.0f;
        return;
    }
    spectrum[j] = static_cast<float>(m * std::cos(static_cast<double>(phase[k])));
    spectrum[j + 1] = static_cast<float>(m * std::sin(static_cast<double>(phase[k])));
}

#if BTE_PITCH_PHASE_SSE2

// The polynomials' error budget, all in rad or in units of the result (the
// bound kPitchPolynomialBound is ten times their sum, the library's 1 ulp,
// at most 4.5e-16 for results up to pi, included):
// - arctangent: the Taylor series of atan r to r^31 for |r| <= tan(pi/8); it
//   alternates with falling terms, so it is off by less than the first term
//   left out, r^33 / 33 < 7.2e-15. The division for r, the polynomial's steps
//   and the four steps that put the quadrant back round by less than 1e-15
//   in all.
// - cosine and sine: the phase less n pi/2 (|n| < 2^16) in two parts,
//   n P1 exact (P1 has 32 significant bits), the difference exact by
//   Sterbenz's lemma, then less n P2, off by less than 1e-16 from the true
//   reduction; then the Taylor series of sin to r^15 and cos to r^14 for
//   |r| <= 0.7864, off by less than r^17 / 17! < 5e-17 and r^16 / 16! <
//   1.1e-15, and their steps by less than 1e-15.

constexpr int kAtanTerms = 16;  // r, r^3 .. r^31
constexpr double kTanPiOver8 = 0.41421356237309503;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kTwoOverPi = 0.6366197723675814;
// pi / 2 = P1 + P2 to within 4e-27.
constexpr double kHalfPiHigh = 0x1.921fb544p+0;
constexpr double kHalfPiLow = 0x1.0b4611a626331p-34;
constexpr double kReducedPhaseLimit = 0.7864;  // pi / 4 and room for a rounded n

struct PolynomialCoefficients {
    double atan[kAtanTerms];  // (-1)^j / (2j + 1)
    double sine[8];           // (-1)^j / (2j + 1)!
    double cosine[8];         // (-1)^j / (2j)!

    PolynomialCoefficients()
    {
        for (int j = 0; j < kAtanTerms; ++j) {
            atan[j] = (j % 2 == 0 ? 1.0 : -1.0) / (2 * j + 1);
        }
        double factorial = 1.0;  // exact: 15! < 2^53
        for (int j = 0; j < 8; ++j) {
            cosine[j] = (j % 2 == 0 ? 1.0 : -1.0) / factorial;
            factorial *= 2 * j + 1;
            sine[j] = (j % 2 == 0 ? 1.0 : -1.0) / factorial;
            factorial *= 2 * j + 2;
        }
    }
};

const PolynomialCoefficients coefficients;

// __m128d is a vector type of the compiler, so the lanes' arithmetic reads
// as the scalar code: every operator is the IEEE double operation in each
// lane, and -ffp-contract=off keeps products and sums apart.
[[gnu::always_inline]] inline __m128d lanes(double v)
{
    return _mm_set1_pd(v);
}

[[gnu::always_inline]] inline __m128d select(__m128d mask, __m128d ifSet, __m128d ifClear)
{
    return _mm_or_pd(_mm_and_pd(mask, ifSet), _mm_andnot_pd(mask, ifClear));
}

[[gnu::always_inline]] inline __m128d absolute(__m128d v)
{
    return _mm_andnot_pd(_mm_set1_pd(-0.0), v);
}

// Two floats into two doubles (exact).
[[gnu::always_inline]] inline __m128d widenPair(const float* p)
{
    double word;
    std::memcpy(&word, p, sizeof word);
    return _mm_cvtps_pd(_mm_castpd_ps(_mm_set_sd(word)));
}

// Two doubles rounded to floats, as 32-bit patterns in the two low lanes.
[[gnu::always_inline]] inline __m128i roundToFloats(__m128d v)
{
    return _mm_castps_si128(_mm_cvtpd_ps(v));
}

// Both lanes' floats the same bits (the two low 32-bit lanes of a and b).
[[gnu::always_inline]] inline __m128d sameFloatBits(__m128i a, __m128i b)
{
    const __m128i equal = _mm_cmpeq_epi32(a, b);
    return _mm_castsi128_pd(_mm_unpacklo_epi32(equal, equal));
}

// A 32-bit lane mask (two low lanes) spread to the two 64-bit lanes.
[[gnu::always_inline]] inline __m128d spreadMask(__m128i mask32)
{
    return _mm_castsi128_pd(_mm_unpacklo_epi32(mask32, mask32));
}

// Floats that are finite, non-zero and normal, widened.
[[gnu::always_inline]] inline __m128d isNormalFloat(__m128d v)
{
    const __m128d a = absolute(v);
    return _mm_and_pd(_mm_cmpge_pd(a, lanes(FLT_MIN)), _mm_cmple_pd(a, lanes(FLT_MAX)));
}

// sum c[j] z^j for j < terms (a power of two) by Estrin's scheme: pairs
// c[2i] + c[2i+1] z, then pairs of those with z^2, and so on. Its products
// and sums are independent enough to overlap, where Horner's rule would wait
// on each step; every partial sum stays below 1.3 for the arguments here, so
// its rounding errors add up to no more than Horner's would.
template <int terms>
[[gnu::always_inline]] inline __m128d polynomial(const double* c, __m128d z)
{
    __m128d level[terms / 2];
    for (int i = 0; i < terms / 2; ++i) {
        level[i] = lanes(c[2 * i]) + lanes(c[2 * i + 1]) * z;
    }
    __m128d power = z;
    for (int width = terms / 2; width > 1; width /= 2) {
        power = power * power;
        for (int i = 0; i < width / 2; ++i) {
            level[i] = level[2 * i] + level[2 * i + 1] * power;
        }
    }
    return level[0];
}

[[gnu::always_inline]] inline __m128d polynomialAtan2(__m128d im, __m128d re)
{
    const __m128d ax = absolute(re);
    const __m128d ay = absolute(im);
    const __m128d big = _mm_max_pd(ax, ay);
    const __m128d small = _mm_min_pd(ax, ay);
    // atan t = pi/4 + atan((t - 1) / (t + 1)) takes t = small / big above
    // tan(pi/8) to -tan(pi/8) .. 0. small - big and small + big are exact:
    // two floats within a factor of 2.5 of each other.
    const __m128d reduced = _mm_cmpgt_pd(small, lanes(kTanPiOver8) * big);
    const __m128d r = select(reduced, small - big, small) / select(reduced, small + big, big);
    const __m128d z = r * r;
    __m128d angle = _mm_and_pd(reduced, lanes(kQuarterPi)) + r * polynomial<kAtanTerms>(coefficients.atan, z);
    angle = select(_mm_cmpgt_pd(ay, ax), lanes(kHalfPi) - angle, angle);
    angle = select(_mm_cmplt_pd(re, lanes(0.0)), lanes(kPi) - angle, angle);
    return select(_mm_cmplt_pd(im, lanes(0.0)), -angle, angle);
}

struct CosSin {
    __m128d cosine;
    __m128d sine;
    __m128d inDomain;
};

[[gnu::always_inline]] inline CosSin polynomialCosSin(__m128d x)
{
    CosSin result;
    const __m128i n32 = _mm_cvtpd_epi32(x * lanes(kTwoOverPi));
    const __m128d n = _mm_cvtepi32_pd(n32);
    const __m128d r = (x - n * lanes(kHalfPiHigh)) - n * lanes(kHalfPiLow);
    result.inDomain = _mm_and_pd(_mm_cmple_pd(absolute(x), lanes(kPitchPolynomialPhaseLimit)),
                                 _mm_cmple_pd(absolute(r), lanes(kReducedPhaseLimit)));
    const __m128d z = r * r;
    const __m128d s = r * polynomial<8>(coefficients.sine, z);
    const __m128d c = polynomial<8>(coefficients.cosine, z);
    // The quadrant n mod 4: cos x = c, -s, -c, s and sin x = s, c, -s, -c.
    const __m128i quadrant = _mm_and_si128(n32, _mm_set1_epi32(3));
    const __m128d swapped = spreadMask(_mm_cmpeq_epi32(_mm_and_si128(quadrant, _mm_set1_epi32(1)), _mm_set1_epi32(1)));
    const __m128i cosNegative32 = _mm_cmpeq_epi32(
        _mm_and_si128(_mm_add_epi32(quadrant, _mm_set1_epi32(1)), _mm_set1_epi32(2)), _mm_set1_epi32(2));
    const __m128i sinNegative32 = _mm_cmpeq_epi32(_mm_and_si128(quadrant, _mm_set1_epi32(2)), _mm_set1_epi32(2));
    const __m128d signBit = lanes(-0.0);
    result.cosine = _mm_xor_pd(select(swapped, s, c), _mm_and_pd(spreadMask(cosNegative32), signBit));
    result.sine = _mm_xor_pd(select(swapped, c, s), _mm_and_pd(spreadMask(sinNegative32), signBit));
    return result;
}

// The outputs of the analysis chain for a phase p, as floats' bits and the
// fold's integer; inRange says whether the fold's quotient fitted the
// 32-bit conversion.
struct AnalysisOutputs {
    __m128i previousPhase;
    __m128i fold;
    __m128i frequency;
    __m128d inRange;
    __m128d isNumber;
};

[[gnu::always_inline]] inline AnalysisOutputs analysisOutputs(__m128d p, __m128d previous, __m128d kStep, __m128d kBin,
                                const PitchAnalysisSetup& setup)
{
    AnalysisOutputs out;
    out.previousPhase = roundToFloats(p);
    __m128d d = p - previous;
    d = d - kStep;
    const __m128d t = d / lanes(kPi);
    out.inRange = _mm_cmplt_pd(absolute(t), lanes(1073741824.0));  // 2^30; false for NaN
    __m128i q = _mm_cvttpd_epi32(t);
    // An odd q moves away from zero: q + 1 when q >= 0, q - 1 when q < 0,
    // that is q + (odd ^ s) - s with s = 0 or -1 the sign of q.
    const __m128i sign = _mm_srai_epi32(q, 31);
    const __m128i odd = _mm_and_si128(q, _mm_set1_epi32(1));
    q = _mm_add_epi32(q, _mm_sub_epi32(_mm_xor_si128(odd, sign), sign));
    out.fold = q;
    d = d - _mm_cvtepi32_pd(q) * lanes(kPi);
    const __m128d f = d * lanes(static_cast<double>(setup.oversampling)) / lanes(kTwoPi) * lanes(setup.binWidth) + kBin;
    out.frequency = roundToFloats(f);
    out.isNumber = _mm_cmpeq_pd(f, f);
    return out;
}

constexpr int kMaxBinValues = 1025;  // bins 0 .. N/2 of the largest frame

// In two passes over the bins: the polynomials first, whose long chains of
// dependent steps overlap across the iterations of a loop this small, then
// the proofs.
void analyseBinsSse2(const float* spectrum, float* previousPhase, float* magnitude, float* frequency,
                     int32_t bins, const PitchAnalysisSetup& setup)
{
    // The proof needs the chain's fixed numbers to be finite and its scale
    // positive; any other setup (no setter makes one) goes through the library.
    const bool isProvable = setup.oversampling > 0 && std::isfinite(setup.binWidth) && setup.binWidth > 0.0 &&
                            std::isfinite(setup.expectedPhaseStep) && bins < kMaxBinValues;
    const int32_t pairedBins = isProvable ? (bins + 1) / 2 * 2 : 0;  // bins 0 .. pairedBins - 1 in pairs
    alignas(16) double angle[kMaxBinValues];
    for (int32_t k = 0; k < pairedBins; k += 2) {
        const __m128 pair = _mm_loadu_ps(spectrum + 2 * k);  // re0 im0 re1 im1
        const __m128d re = _mm_cvtps_pd(_mm_shuffle_ps(pair, pair, _MM_SHUFFLE(3, 1, 2, 0)));
        const __m128d im = _mm_cvtps_pd(_mm_shuffle_ps(pair, pair, _MM_SHUFFLE(2, 0, 3, 1)));
        // sqrt is correctly rounded in every lane, as in the library path.
        const __m128d mag = lanes(2.0) * _mm_sqrt_pd(re * re + im * im);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(magnitude + k), roundToFloats(mag));
        _mm_store_pd(angle + k, polynomialAtan2(im, re));
    }
    for (int32_t k = 0; k < pairedBins; k += 2) {
        const __m128 pair = _mm_loadu_ps(spectrum + 2 * k);
        const __m128d re = _mm_cvtps_pd(_mm_shuffle_ps(pair, pair, _MM_SHUFFLE(3, 1, 2, 0)));
        const __m128d im = _mm_cvtps_pd(_mm_shuffle_ps(pair, pair, _MM_SHUFFLE(2, 0, 3, 1)));
        const __m128d previous = _mm_set_pd(sharedLoad(previousPhase[k + 1]), sharedLoad(previousPhase[k]));
        const __m128d kIndex = _mm_set_pd(k + 1, k);
        const __m128d kStep = kIndex * lanes(setup.expectedPhaseStep);
        const __m128d kBin = kIndex * lanes(setup.binWidth);
        const __m128d a = _mm_load_pd(angle + k);
        const AnalysisOutputs lo = analysisOutputs(a - lanes(kPitchPolynomialBound), previous, kStep, kBin, setup);
        const AnalysisOutputs hi = analysisOutputs(a + lanes(kPitchPolynomialBound), previous, kStep, kBin, setup);
        __m128d proven = _mm_and_pd(isNormalFloat(re), isNormalFloat(im));
        proven = _mm_and_pd(proven, _mm_and_pd(lo.inRange, hi.inRange));
        proven = _mm_and_pd(proven, lo.isNumber);
        proven = _mm_and_pd(proven, sameFloatBits(lo.previousPhase, hi.previousPhase));
        proven = _mm_and_pd(proven, sameFloatBits(lo.fold, hi.fold));
        proven = _mm_and_pd(proven, sameFloatBits(lo.frequency, hi.frequency));
        const int provenLanes = _mm_movemask_pd(proven);
        if (provenLanes == 3) {
            float phaseFloats[4];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(phaseFloats), hi.previousPhase);
            sharedStore(previousPhase[k], phaseFloats[0]);
            sharedStore(previousPhase[k + 1], phaseFloats[1]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(frequency + k), hi.frequency);
            continue;
        }
        float phaseFloats[4];
        float frequencyFloats[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(phaseFloats), hi.previousPhase);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(frequencyFloats), hi.frequency);
        for (int lane = 0; lane < 2; ++lane) {
            if (provenLanes & (1 << lane)) {
                sharedStore(previousPhase[k + lane], phaseFloats[lane]);
                frequency[k + lane] = frequencyFloats[lane];
            } else {
                analyseBinWithLibrary(spectrum, previousPhase, magnitude, frequency, k + lane, setup);
            }
        }
    }
    for (int32_t k = pairedBins; k <= bins; ++k) {
        analyseBinWithLibrary(spectrum, previousPhase, magnitude, frequency, k, setup);
    }
}

void synthesiseBinsSse2(const float* magnitude, const float* phase, int32_t bins, const uint16_t* offset,
                        float* spectrum)
{
    const int32_t pairedBins = bins < kMaxBinValues ? (bins + 1) / 2 * 2 : 0;
    alignas(16) double cosine[kMaxBinValues];
    alignas(16) double sine[kMaxBinValues];
    uint8_t inDomain[kMaxBinValues / 2 + 1];
    for (int32_t k = 0; k < pairedBins; k += 2) {
        const CosSin v = polynomialCosSin(widenPair(phase + k));
        _mm_store_pd(cosine + k, v.cosine);
        _mm_store_pd(sine + k, v.sine);
        inDomain[k / 2] = static_cast<uint8_t>(_mm_movemask_pd(v.inDomain));
    }
    for (int32_t k = 0; k < pairedBins; k += 2) {
        const __m128d m = widenPair(magnitude + k);
        const __m128d x = widenPair(phase + k);
        const __m128d c = _mm_load_pd(cosine + k);
        const __m128d s = _mm_load_pd(sine + k);
        const __m128d e = lanes(kPitchPolynomialBound);
        const __m128i cosLo = roundToFloats(m * (c - e));
        const __m128i cosHi = roundToFloats(m * (c + e));
        const __m128i sinLo = roundToFloats(m * (s - e));
        const __m128i sinHi = roundToFloats(m * (s + e));
        // m > 0 and finite: the products are then monotone in the cosine and
        // the sine. Zero magnitudes with finite phases give +0 as the library
        // path does; everything else is left to it.
        const __m128d isPositive = _mm_and_pd(_mm_cmpgt_pd(m, lanes(0.0)), _mm_cmple_pd(m, lanes(FLT_MAX)));
        const __m128d proven = _mm_and_pd(isPositive, _mm_and_pd(sameFloatBits(cosLo, cosHi), sameFloatBits(sinLo, sinHi)));
        const __m128d isSilent =
            _mm_and_pd(_mm_cmpeq_pd(m, lanes(0.0)), _mm_cmple_pd(absolute(x), lanes(DBL_MAX)));
        const int provenLanes = _mm_movemask_pd(proven) & inDomain[k / 2];
        const int silentLanes = _mm_movemask_pd(isSilent);
        float cosFloats[4];
        float sinFloats[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cosFloats), cosHi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sinFloats), sinHi);
        for (int lane = 0; lane < 2; ++lane) {
            const int j = offset[k + lane];
            if (silentLanes & (1 << lane)) {
                spectrum[j] = 0.0f;
                spectrum[j + 1] = 0.0f;
            } else if (provenLanes & (1 << lane)) {
                spectrum[j] = cosFloats[lane];
                spectrum[j + 1] = sinFloats[lane];
            } else {
                synthesiseBinWithLibrary(magnitude, phase, k + lane, offset, spectrum);
            }
        }
    }
    for (int32_t k = pairedBins; k <= bins; ++k) {
        synthesiseBinWithLibrary(magnitude, phase, k, offset, spectrum);
    }
}

#endif

}  // namespace

PitchPhaseKernel pitchPhaseNativeKernel()
{
    return BTE_PITCH_PHASE_SSE2 ? PitchPhaseKernel::sse2 : PitchPhaseKernel::library;
}

bool pitchPhaseHasKernel(PitchPhaseKernel kernel)
{
    return kernel == PitchPhaseKernel::library || BTE_PITCH_PHASE_SSE2;
}

void pitchAnalyseBins(const float* spectrum, float* previousPhase, float* magnitude, float* frequency,
                      int32_t bins, const PitchAnalysisSetup& setup, PitchPhaseKernel kernel)
{
#if BTE_PITCH_PHASE_SSE2
    if (kernel == PitchPhaseKernel::sse2) {
        analyseBinsSse2(spectrum, previousPhase, magnitude, frequency, bins, setup);
        return;
    }
#endif
    (void)kernel;
    for (int32_t k = 0; k <= bins; ++k) {
        analyseBinWithLibrary(spectrum, previousPhase, magnitude, frequency, k, setup);
    }
}

void pitchSynthesiseBins(const float* magnitude, const float* phase, int32_t bins, const uint16_t* offset,
                         float* spectrum, PitchPhaseKernel kernel)
{
#if BTE_PITCH_PHASE_SSE2
    if (kernel == PitchPhaseKernel::sse2) {
        synthesiseBinsSse2(magnitude, phase, bins, offset, spectrum);
        return;
    }
#endif
    (void)kernel;
    for (int32_t k = 0; k <= bins; ++k) {
        synthesiseBinWithLibrary(magnitude, phase, k, offset, spectrum);
    }
}

void pitchPolynomialAtan2(const float* im, const float* re, double* angle, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        angle[i] = 0.0;
#if BTE_PITCH_PHASE_SSE2
        const __m128d y = _mm_set1_pd(im[i]);
        const __m128d x = _mm_set1_pd(re[i]);
        if (_mm_movemask_pd(_mm_and_pd(isNormalFloat(y), isNormalFloat(x))) == 3) {
            angle[i] = _mm_cvtsd_f64(polynomialAtan2(y, x));
        }
#else
        (void)im;
        (void)re;
#endif
    }
}

void pitchPolynomialCosSin(const float* phase, double* cosine, double* sine, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        cosine[i] = 0.0;
        sine[i] = 0.0;
#if BTE_PITCH_PHASE_SSE2
        const CosSin v = polynomialCosSin(_mm_set1_pd(phase[i]));
        if (_mm_movemask_pd(v.inDomain) == 3) {
            cosine[i] = _mm_cvtsd_f64(v.cosine);
            sine[i] = _mm_cvtsd_f64(v.sine);
        }
#else
        (void)phase;
#endif
    }
}
