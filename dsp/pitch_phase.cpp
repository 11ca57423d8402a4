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

// AVX for AVX alone (never FMA, which would fuse a product into a sum), run
// only where the processor has it; not on Windows, whose 64-bit ABI does not
// keep the stack aligned for the 32-byte spills that AVX code makes.
#if BTE_PITCH_PHASE_SSE2 && defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BTE_PITCH_PHASE_AVX 1
#else
#define BTE_PITCH_PHASE_AVX 0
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

constexpr int kMaxBinValues = 1025;  // bins 0 .. N/2 of the largest frame

// The kernels are written once for a vector of kCount doubles, D, and its
// kCount 32-bit integers in the low lanes of an I, through the operations of
// a Lanes struct: Sse2Lanes, two doubles, and AvxLanes, four. Each operation
// is the IEEE double operation in every lane (no fused steps: the build
// forbids them), so both give the same values lane for lane.
struct Sse2Lanes {
    using D = __m128d;
    static constexpr int kCount = 2;

    static D set(double v) { return _mm_set1_pd(v); }
    static D add(D a, D b) { return _mm_add_pd(a, b); }
    static D sub(D a, D b) { return _mm_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm_mul_pd(a, b); }
    static D div(D a, D b) { return _mm_div_pd(a, b); }
    static D sqrt(D a) { return _mm_sqrt_pd(a); }
    static D min(D a, D b) { return _mm_min_pd(a, b); }
    static D max(D a, D b) { return _mm_max_pd(a, b); }
    static D both(D a, D b) { return _mm_and_pd(a, b); }
    static D flipSign(D a, D signs) { return _mm_xor_pd(a, signs); }
    static D absolute(D a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
    static D negate(D a) { return _mm_xor_pd(_mm_set1_pd(-0.0), a); }
    static D select(D mask, D ifSet, D ifClear)
    {
        return _mm_or_pd(_mm_and_pd(mask, ifSet), _mm_andnot_pd(mask, ifClear));
    }
    static D less(D a, D b) { return _mm_cmplt_pd(a, b); }
    static D lessOrEqual(D a, D b) { return _mm_cmple_pd(a, b); }
    static D greater(D a, D b) { return _mm_cmpgt_pd(a, b); }
    static D equal(D a, D b) { return _mm_cmpeq_pd(a, b); }
    static int laneMask(D mask) { return _mm_movemask_pd(mask); }
    static D load(const double* p) { return _mm_load_pd(p); }
    static void store(double* p, D v) { _mm_store_pd(p, v); }
    // Bins k .. k+1 as given: their indices, and their floats widened (exact).
    static D indices(int32_t k) { return _mm_set_pd(k + 1, k); }
    static D widen(const float* p)
    {
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
    static void loadComplex(const float* p, D& re, D& im)
    {
        const __m128 pair = _mm_loadu_ps(p);  // re0 im0 re1 im1
        re = _mm_cvtps_pd(_mm_shuffle_ps(pair, pair, _MM_SHUFFLE(3, 1, 2, 0)));
        im = _mm_cvtps_pd(_mm_shuffle_ps(pair, pair, _MM_SHUFFLE(2, 0, 3, 1)));
    }
    // Rounded to floats, as 32-bit patterns in the low lanes.
    static __m128i floatBits(D v) { return _mm_castps_si128(_mm_cvtpd_ps(v)); }
    static void storeFloats(float* p, __m128i bits) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), bits); }
    static __m128i truncate(D v) { return _mm_cvttpd_epi32(v); }
    static __m128i nearest(D v) { return _mm_cvtpd_epi32(v); }
    static D fromIntegers(__m128i q) { return _mm_cvtepi32_pd(q); }
    // A 32-bit lane mask spread to the 64-bit lanes.
    static D spread(__m128i mask32) { return _mm_castsi128_pd(_mm_unpacklo_epi32(mask32, mask32)); }
};

#if BTE_PITCH_PHASE_AVX
// The vector travels in a struct, and every operation is built for AVX: the
// shared kernels below are functions built without it until they are
// inlined into their AVX callers (flattened), and a bare 256-bit vector may
// not be passed into or out of such a function.
struct AvxLanes {
    struct D {
        __m256d lanes;
    };
    static constexpr int kCount = 4;

    [[gnu::target("avx")]] static D set(double v) { return {_mm256_set1_pd(v)}; }
    [[gnu::target("avx")]] static D add(D a, D b) { return {_mm256_add_pd(a.lanes, b.lanes)}; }
    [[gnu::target("avx")]] static D sub(D a, D b) { return {_mm256_sub_pd(a.lanes, b.lanes)}; }
    [[gnu::target("avx")]] static D mul(D a, D b) { return {_mm256_mul_pd(a.lanes, b.lanes)}; }
    [[gnu::target("avx")]] static D div(D a, D b) { return {_mm256_div_pd(a.lanes, b.lanes)}; }
    [[gnu::target("avx")]] static D sqrt(D a) { return {_mm256_sqrt_pd(a.lanes)}; }
    [[gnu::target("avx")]] static D min(D a, D b) { return {_mm256_min_pd(a.lanes, b.lanes)}; }
    [[gnu::target("avx")]] static D max(D a, D b) { return {_mm256_max_pd(a.lanes, b.lanes)}; }
    [[gnu::target("avx")]] static D both(D a, D b) { return {_mm256_and_pd(a.lanes, b.lanes)}; }
    [[gnu::target("avx")]] static D flipSign(D a, D signs) { return {_mm256_xor_pd(a.lanes, signs.lanes)}; }
    [[gnu::target("avx")]] static D absolute(D a) { return {_mm256_andnot_pd(_mm256_set1_pd(-0.0), a.lanes)}; }
    [[gnu::target("avx")]] static D negate(D a) { return {_mm256_xor_pd(_mm256_set1_pd(-0.0), a.lanes)}; }
    // By the masks' bits, not a blend: GCC reads a blend by the sign as a
    // comparison of 64-bit integers, which AVX lacks, and splits it into lanes.
    [[gnu::target("avx")]] static D select(D mask, D ifSet, D ifClear)
    {
        return {_mm256_or_pd(_mm256_and_pd(mask.lanes, ifSet.lanes), _mm256_andnot_pd(mask.lanes, ifClear.lanes))};
    }
    [[gnu::target("avx")]] static D less(D a, D b) { return {_mm256_cmp_pd(a.lanes, b.lanes, _CMP_LT_OQ)}; }
    [[gnu::target("avx")]] static D lessOrEqual(D a, D b) { return {_mm256_cmp_pd(a.lanes, b.lanes, _CMP_LE_OQ)}; }
    [[gnu::target("avx")]] static D greater(D a, D b) { return {_mm256_cmp_pd(a.lanes, b.lanes, _CMP_GT_OQ)}; }
    [[gnu::target("avx")]] static D equal(D a, D b) { return {_mm256_cmp_pd(a.lanes, b.lanes, _CMP_EQ_OQ)}; }
    [[gnu::target("avx")]] static int laneMask(D mask) { return _mm256_movemask_pd(mask.lanes); }
    [[gnu::target("avx")]] static D load(const double* p) { return {_mm256_loadu_pd(p)}; }
    [[gnu::target("avx")]] static void store(double* p, D v) { _mm256_storeu_pd(p, v.lanes); }
    [[gnu::target("avx")]] static D indices(int32_t k) { return {_mm256_set_pd(k + 3, k + 2, k + 1, k)}; }
    [[gnu::target("avx")]] static D widen(const float* p) { return {_mm256_cvtps_pd(_mm_loadu_ps(p))}; }
    [[gnu::target("avx")]] static void loadComplex(const float* p, D& re, D& im)
    {
        const __m128 low = _mm_loadu_ps(p);       // re0 im0 re1 im1
        const __m128 high = _mm_loadu_ps(p + 4);  // re2 im2 re3 im3
        re = {_mm256_cvtps_pd(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)))};
        im = {_mm256_cvtps_pd(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)))};
    }
    [[gnu::target("avx")]] static __m128i floatBits(D v) { return _mm_castps_si128(_mm256_cvtpd_ps(v.lanes)); }
    [[gnu::target("avx")]] static void storeFloats(float* p, __m128i bits)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bits);
    }
    [[gnu::target("avx")]] static __m128i truncate(D v) { return _mm256_cvttpd_epi32(v.lanes); }
    [[gnu::target("avx")]] static __m128i nearest(D v) { return _mm256_cvtpd_epi32(v.lanes); }
    [[gnu::target("avx")]] static D fromIntegers(__m128i q) { return {_mm256_cvtepi32_pd(q)}; }
    [[gnu::target("avx")]] static D spread(__m128i mask32)
    {
        const __m128i low = _mm_unpacklo_epi32(mask32, mask32);
        const __m128i high = _mm_unpackhi_epi32(mask32, mask32);
        return {_mm256_castsi256_pd(_mm256_insertf128_si256(_mm256_castsi128_si256(low), high, 1))};
    }
};
#endif

// Both floats' bits the same, lane by lane.
template <typename L>
[[gnu::always_inline]] inline typename L::D sameFloatBits(__m128i a, __m128i b)
{
    return L::spread(_mm_cmpeq_epi32(a, b));
}

// Floats that are finite, non-zero and normal, widened.
template <typename L>
[[gnu::always_inline]] inline typename L::D isNormalFloat(typename L::D v)
{
    const typename L::D a = L::absolute(v);
    return L::both(L::lessOrEqual(L::set(FLT_MIN), a), L::lessOrEqual(a, L::set(FLT_MAX)));
}

// sum c[j] z^j for j < terms (a power of two) by Estrin's scheme: pairs
// c[2i] + c[2i+1] z, then pairs of those with z^2, and so on. Its products
// and sums are independent enough to overlap, where Horner's rule would wait
// on each step; every partial sum stays below 1.3 for the arguments here, so
// its rounding errors add up to no more than Horner's would.
template <typename L, int terms>
[[gnu::always_inline]] inline typename L::D polynomial(const double* c, typename L::D z)
{
    typename L::D level[terms / 2];
    for (int i = 0; i < terms / 2; ++i) {
        level[i] = L::add(L::set(c[2 * i]), L::mul(L::set(c[2 * i + 1]), z));
    }
    typename L::D power = z;
    for (int width = terms / 2; width > 1; width /= 2) {
        power = L::mul(power, power);
        for (int i = 0; i < width / 2; ++i) {
            level[i] = L::add(level[2 * i], L::mul(level[2 * i + 1], power));
        }
    }
    return level[0];
}

template <typename L>
[[gnu::always_inline]] inline typename L::D polynomialAtan2(typename L::D im, typename L::D re)
{
    using D = typename L::D;
    const D ax = L::absolute(re);
    const D ay = L::absolute(im);
    const D big = L::max(ax, ay);
    const D small = L::min(ax, ay);
    // atan t = pi/4 + atan((t - 1) / (t + 1)) takes t = small / big above
    // tan(pi/8) to -tan(pi/8) .. 0. small - big and small + big are exact:
    // two floats within a factor of 2.5 of each other.
    const D reduced = L::greater(small, L::mul(L::set(kTanPiOver8), big));
    const D r = L::div(L::select(reduced, L::sub(small, big), small), L::select(reduced, L::add(small, big), big));
    const D z = L::mul(r, r);
    D angle = L::add(L::both(reduced, L::set(kQuarterPi)), L::mul(r, polynomial<L, kAtanTerms>(coefficients.atan, z)));
    angle = L::select(L::greater(ay, ax), L::sub(L::set(kHalfPi), angle), angle);
    angle = L::select(L::less(re, L::set(0.0)), L::sub(L::set(kPi), angle), angle);
    return L::select(L::less(im, L::set(0.0)), L::negate(angle), angle);
}

template <typename L>
struct CosSin {
    typename L::D cosine;
    typename L::D sine;
    typename L::D inDomain;
};

template <typename L>
[[gnu::always_inline]] inline CosSin<L> polynomialCosSin(typename L::D x)
{
    using D = typename L::D;
    CosSin<L> result;
    const __m128i n32 = L::nearest(L::mul(x, L::set(kTwoOverPi)));
    const D n = L::fromIntegers(n32);
    const D r = L::sub(L::sub(x, L::mul(n, L::set(kHalfPiHigh))), L::mul(n, L::set(kHalfPiLow)));
    result.inDomain = L::both(L::lessOrEqual(L::absolute(x), L::set(kPitchPolynomialPhaseLimit)),
                              L::lessOrEqual(L::absolute(r), L::set(kReducedPhaseLimit)));
    const D z = L::mul(r, r);
    const D s = L::mul(r, polynomial<L, 8>(coefficients.sine, z));
    const D c = polynomial<L, 8>(coefficients.cosine, z);
    // The quadrant n mod 4: cos x = c, -s, -c, s and sin x = s, c, -s, -c.
    const __m128i one = _mm_set1_epi32(1);
    const __m128i two = _mm_set1_epi32(2);
    const __m128i quadrant = _mm_and_si128(n32, _mm_set1_epi32(3));
    const D swapped = L::spread(_mm_cmpeq_epi32(_mm_and_si128(quadrant, one), one));
    const D cosNegative = L::spread(_mm_cmpeq_epi32(_mm_and_si128(_mm_add_epi32(quadrant, one), two), two));
    const D sinNegative = L::spread(_mm_cmpeq_epi32(_mm_and_si128(quadrant, two), two));
    const D signBit = L::set(-0.0);
    result.cosine = L::flipSign(L::select(swapped, s, c), L::both(cosNegative, signBit));
    result.sine = L::flipSign(L::select(swapped, c, s), L::both(sinNegative, signBit));
    return result;
}

// The outputs of the analysis chain for a phase p, as floats' bits and the
// fold's integer; inRange says whether the fold's quotient fitted the
// 32-bit conversion.
template <typename L>
struct AnalysisOutputs {
    __m128i previousPhase;
    __m128i fold;
    __m128i frequency;
    typename L::D inRange;
    typename L::D isNumber;
};

template <typename L>
[[gnu::always_inline]] inline AnalysisOutputs<L> analysisOutputs(typename L::D p, typename L::D previous,
                                                                 typename L::D kStep, typename L::D kBin,
                                                                 const PitchAnalysisSetup& setup)
{
    using D = typename L::D;
    AnalysisOutputs<L> out;
    out.previousPhase = L::floatBits(p);
    D d = L::sub(p, previous);
    d = L::sub(d, kStep);
    const D t = L::div(d, L::set(kPi));
    out.inRange = L::less(L::absolute(t), L::set(1073741824.0));  // 2^30; false for NaN
    __m128i q = L::truncate(t);
    // An odd q moves away from zero: q + 1 when q >= 0, q - 1 when q < 0,
    // that is q + (odd ^ s) - s with s = 0 or -1 the sign of q.
    const __m128i sign = _mm_srai_epi32(q, 31);
    const __m128i odd = _mm_and_si128(q, _mm_set1_epi32(1));
    q = _mm_add_epi32(q, _mm_sub_epi32(_mm_xor_si128(odd, sign), sign));
    out.fold = q;
    d = L::sub(d, L::mul(L::fromIntegers(q), L::set(kPi)));
    const D f = L::add(L::mul(L::div(L::mul(d, L::set(static_cast<double>(setup.oversampling))), L::set(kTwoPi)),
                              L::set(setup.binWidth)),
                       kBin);
    out.frequency = L::floatBits(f);
    out.isNumber = L::equal(f, f);
    return out;
}

// In two passes over the bins: the polynomials first, whose long chains of
// dependent steps overlap across the iterations of a loop this small, then
// the proofs.
template <typename L>
[[gnu::always_inline]] inline void analyseBinsInLanes(const float* spectrum, float* previousPhase,
                                                      float* magnitude, float* frequency, int32_t bins,
                                                      const PitchAnalysisSetup& setup)
{
    using D = typename L::D;
    constexpr int n = L::kCount;
    // The proof needs the chain's fixed numbers to be finite and its scale
    // positive; any other setup (no setter makes one) goes through the library.
    const bool isProvable = setup.oversampling > 0 && std::isfinite(setup.binWidth) && setup.binWidth > 0.0 &&
                            std::isfinite(setup.expectedPhaseStep) && bins < kMaxBinValues;
    const int32_t laneBins = isProvable ? (bins + 1) / n * n : 0;  // bins 0 .. laneBins - 1 in lanes
    alignas(32) double angle[kMaxBinValues];
    for (int32_t k = 0; k < laneBins; k += n) {
        D re;
        D im;
        L::loadComplex(spectrum + 2 * k, re, im);
        // sqrt is correctly rounded in every lane, as in the library path.
        const D mag = L::mul(L::set(2.0), L::sqrt(L::add(L::mul(re, re), L::mul(im, im))));
        L::storeFloats(magnitude + k, L::floatBits(mag));
        L::store(angle + k, polynomialAtan2<L>(im, re));
    }
    for (int32_t k = 0; k < laneBins; k += n) {
        D re;
        D im;
        L::loadComplex(spectrum + 2 * k, re, im);
        alignas(32) double previousValues[n];
        for (int lane = 0; lane < n; ++lane) {
            previousValues[lane] = sharedLoad(previousPhase[k + lane]);
        }
        const D previous = L::load(previousValues);
        const D kIndex = L::indices(k);
        const D kStep = L::mul(kIndex, L::set(setup.expectedPhaseStep));
        const D kBin = L::mul(kIndex, L::set(setup.binWidth));
        const D a = L::load(angle + k);
        const AnalysisOutputs<L> lo =
            analysisOutputs<L>(L::sub(a, L::set(kPitchPolynomialBound)), previous, kStep, kBin, setup);
        const AnalysisOutputs<L> hi =
            analysisOutputs<L>(L::add(a, L::set(kPitchPolynomialBound)), previous, kStep, kBin, setup);
        D proven = L::both(isNormalFloat<L>(re), isNormalFloat<L>(im));
        proven = L::both(proven, L::both(lo.inRange, hi.inRange));
        proven = L::both(proven, lo.isNumber);
        proven = L::both(proven, sameFloatBits<L>(lo.previousPhase, hi.previousPhase));
        proven = L::both(proven, sameFloatBits<L>(lo.fold, hi.fold));
        proven = L::both(proven, sameFloatBits<L>(lo.frequency, hi.frequency));
        const int provenLanes = L::laneMask(proven);
        alignas(16) float phaseFloats[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(phaseFloats), hi.previousPhase);
        if (provenLanes == (1 << n) - 1) {
            for (int lane = 0; lane < n; ++lane) {
                sharedStore(previousPhase[k + lane], phaseFloats[lane]);
            }
            L::storeFloats(frequency + k, hi.frequency);
            continue;
        }
        alignas(16) float frequencyFloats[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(frequencyFloats), hi.frequency);
        for (int lane = 0; lane < n; ++lane) {
            if (provenLanes & (1 << lane)) {
                sharedStore(previousPhase[k + lane], phaseFloats[lane]);
                frequency[k + lane] = frequencyFloats[lane];
            } else {
                analyseBinWithLibrary(spectrum, previousPhase, magnitude, frequency, k + lane, setup);
            }
        }
    }
    for (int32_t k = laneBins; k <= bins; ++k) {
        analyseBinWithLibrary(spectrum, previousPhase, magnitude, frequency, k, setup);
    }
}

template <typename L>
[[gnu::always_inline]] inline void synthesiseBinsInLanes(const float* magnitude, const float* phase, int32_t bins,
                                                         const uint16_t* offset, float* spectrum)
{
    using D = typename L::D;
    constexpr int n = L::kCount;
    const int32_t laneBins = bins < kMaxBinValues ? (bins + 1) / n * n : 0;
    alignas(32) double cosine[kMaxBinValues];
    alignas(32) double sine[kMaxBinValues];
    uint8_t inDomain[kMaxBinValues / n + 1];
    for (int32_t k = 0; k < laneBins; k += n) {
        const CosSin<L> v = polynomialCosSin<L>(L::widen(phase + k));
        L::store(cosine + k, v.cosine);
        L::store(sine + k, v.sine);
        inDomain[k / n] = static_cast<uint8_t>(L::laneMask(v.inDomain));
    }
    for (int32_t k = 0; k < laneBins; k += n) {
        const D m = L::widen(magnitude + k);
        const D x = L::widen(phase + k);
        const D c = L::load(cosine + k);
        const D s = L::load(sine + k);
        const D e = L::set(kPitchPolynomialBound);
        const __m128i cosLo = L::floatBits(L::mul(m, L::sub(c, e)));
        const __m128i cosHi = L::floatBits(L::mul(m, L::add(c, e)));
        const __m128i sinLo = L::floatBits(L::mul(m, L::sub(s, e)));
        const __m128i sinHi = L::floatBits(L::mul(m, L::add(s, e)));
        // m > 0 and finite: the products are then monotone in the cosine and
        // the sine. Zero magnitudes with finite phases give +0 as the library
        // path does; everything else is left to it.
        const D isPositive = L::both(L::greater(m, L::set(0.0)), L::lessOrEqual(m, L::set(FLT_MAX)));
        const D proven =
            L::both(isPositive, L::both(sameFloatBits<L>(cosLo, cosHi), sameFloatBits<L>(sinLo, sinHi)));
        const D isSilent = L::both(L::equal(m, L::set(0.0)), L::lessOrEqual(L::absolute(x), L::set(DBL_MAX)));
        const int provenLanes = L::laneMask(proven) & inDomain[k / n];
        const int silentLanes = L::laneMask(isSilent);
        alignas(16) float cosFloats[4];
        alignas(16) float sinFloats[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(cosFloats), cosHi);
        _mm_store_si128(reinterpret_cast<__m128i*>(sinFloats), sinHi);
        for (int lane = 0; lane < n; ++lane) {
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
    for (int32_t k = laneBins; k <= bins; ++k) {
        synthesiseBinWithLibrary(magnitude, phase, k, offset, spectrum);
    }
}

void analyseBinsSse2(const float* spectrum, float* previousPhase, float* magnitude, float* frequency,
                     int32_t bins, const PitchAnalysisSetup& setup)
{
    analyseBinsInLanes<Sse2Lanes>(spectrum, previousPhase, magnitude, frequency, bins, setup);
}

void synthesiseBinsSse2(const float* magnitude, const float* phase, int32_t bins, const uint16_t* offset,
                        float* spectrum)
{
    synthesiseBinsInLanes<Sse2Lanes>(magnitude, phase, bins, offset, spectrum);
}

#if BTE_PITCH_PHASE_AVX
[[gnu::target("avx")]] void analyseBinsAvx(const float* spectrum, float* previousPhase, float* magnitude,
                                            float* frequency, int32_t bins, const PitchAnalysisSetup& setup)
{
    analyseBinsInLanes<AvxLanes>(spectrum, previousPhase, magnitude, frequency, bins, setup);
}

[[gnu::target("avx")]] void synthesiseBinsAvx(const float* magnitude, const float* phase, int32_t bins,
                                               const uint16_t* offset, float* spectrum)
{
    synthesiseBinsInLanes<AvxLanes>(magnitude, phase, bins, offset, spectrum);
}

// The transform's kernels are built under the same conditions, and it reads
// the processor once for both.
bool processorHasAvx()
{
    return pitchFftHasKernel(PitchFftKernel::avx);
}
#endif

#endif

}  // namespace

void pitchAnalyseBins(const float* spectrum, float* previousPhase, float* magnitude, float* frequency,
                      int32_t bins, const PitchAnalysisSetup& setup, PitchFftKernel kernel)
{
#if BTE_PITCH_PHASE_AVX
    if (kernel == PitchFftKernel::avx && processorHasAvx()) {
        analyseBinsAvx(spectrum, previousPhase, magnitude, frequency, bins, setup);
        return;
    }
#endif
#if BTE_PITCH_PHASE_SSE2
    if (kernel == PitchFftKernel::sse2 || kernel == PitchFftKernel::avx) {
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
                         float* spectrum, PitchFftKernel kernel)
{
#if BTE_PITCH_PHASE_AVX
    if (kernel == PitchFftKernel::avx && processorHasAvx()) {
        synthesiseBinsAvx(magnitude, phase, bins, offset, spectrum);
        return;
    }
#endif
#if BTE_PITCH_PHASE_SSE2
    if (kernel == PitchFftKernel::sse2 || kernel == PitchFftKernel::avx) {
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
        if (_mm_movemask_pd(_mm_and_pd(isNormalFloat<Sse2Lanes>(y), isNormalFloat<Sse2Lanes>(x))) == 3) {
            angle[i] = _mm_cvtsd_f64(polynomialAtan2<Sse2Lanes>(y, x));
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
        const CosSin<Sse2Lanes> v = polynomialCosSin<Sse2Lanes>(_mm_set1_pd(phase[i]));
        if (_mm_movemask_pd(v.inDomain) == 3) {
            cosine[i] = _mm_cvtsd_f64(v.cosine);
            sine[i] = _mm_cvtsd_f64(v.sine);
        }
#else
        (void)phase;
#endif
    }
}
