#include "dsp/pitchfft.h"

#include <cmath>
#include <cstdint>
#include <utility>

#if !defined(BTE_PITCH_SCALAR) && (defined(__SSE2__) || defined(_M_X64))
#include <emmintrin.h>
#define BTE_PITCH_SSE2 1
#else
#define BTE_PITCH_SSE2 0
#endif

// The AVX kernel is compiled for AVX alone (never FMA, which would fuse a
// product into a sum) and runs only where the processor has it. Not on
// Windows: its 64-bit ABI does not keep the stack aligned for the 32-byte
// spills that AVX code makes.
#if BTE_PITCH_SSE2 && defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BTE_PITCH_AVX 1
#else
#define BTE_PITCH_AVX 0
#endif

namespace {

constexpr int kMaxSizeLog2 = 11;  // 2^11 = kPitchFftMaxSize
constexpr int kSpectrumFloats = 2 * kPitchFftMaxSize;

static_assert(kPitchFftMaxSize == 1 << kMaxSizeLog2, "the tables hold every size up to the largest");

// Values that the transform would otherwise compute anew for every call, each
// computed here once by the very same expression, so every output bit stays
// the same. Built by the static initialiser when the library loads, before
// any audio thread exists; read-only afterwards.
struct FftTables {
    // Per butterfly pass of span s floats (4, 8, ..., 4096): the s/4 factors
    // u_m = 1, w, w^2 ... exactly as the float recurrence u = u * w produces
    // them, in floats s/2 .. s-1, laid out as the two-at-a-time butterflies
    // load them: twiddleRe holds ur_m twice, twiddleIm holds -ui_m and ui_m.
    // Index 0 forward (sign -1), 1 inverse.
    alignas(16) float twiddleRe[2][kSpectrumFloats];
    alignas(16) float twiddleIm[2][kSpectrumFloats];
    // Where the bit reversal takes each complex value c of a transform of N:
    // entry N - 1 + c holds the float offset j that the reversal loop works
    // out for float offset 2c.
    uint16_t reversedOffset[kSpectrumFloats];
    int32_t passCount[kMaxSizeLog2 + 1];

    FftTables()
    {
        for (int direction = 0; direction < 2; ++direction) {
            const float sign = direction == 0 ? -1.0f : 1.0f;
            for (int span = 4; span <= kSpectrumFloats; span *= 2) {
                const int half = span / 2;
                const float arg = 3.1415927f / static_cast<float>(half / 2);
                const float wr = std::cos(arg);
                const float wi = sign * std::sin(arg);
                float ur = 1.0f;
                float ui = 0.0f;
                for (int o = 0; o < half; o += 2) {
                    twiddleRe[direction][half + o] = ur;
                    twiddleRe[direction][half + o + 1] = ur;
                    twiddleIm[direction][half + o] = -ui;
                    twiddleIm[direction][half + o + 1] = ui;
                    const float nextUr = ur * wr - ui * wi;
                    ui = ur * wi + ui * wr;
                    ur = nextUr;
                }
            }
        }
        for (int sizeLog2 = 0; sizeLog2 <= kMaxSizeLog2; ++sizeLog2) {
            const int n = 1 << sizeLog2;
            for (int c = 0; c < n; ++c) {
                int j = 0;
                for (int bit = 2; bit < 2 * n; bit <<= 1) {
                    if ((2 * c) & bit) {
                        ++j;
                    }
                    j <<= 1;
                }
                reversedOffset[n - 1 + c] = static_cast<uint16_t>(j);
            }
            // log(N) in single precision over log(2) in double, rounded; it is
            // log2(N) for every size here, and the cap keeps the twiddle index
            // within its table whatever the rounding.
            const int passes = static_cast<int>(std::log(static_cast<float>(n)) / std::log(2.0) + 0.5);
            passCount[sizeLog2] = passes < sizeLog2 ? passes : sizeLog2;
        }
    }
};

const FftTables fftTables;

// One pass of butterflies over groups of span floats: p1 in the first half
// of a group, p2 at the same place in the second, t = p2 * u, p2 = p1 - t,
// p1 = p1 + t. Within a pass every butterfly touches its own pair, so the
// order in which they run changes no result.
void butterflyPass(float* spectrum, int floats, int span, const float* uRe, const float* uIm)
{
    const int half = span / 2;
    for (int o = 0; o < half; o += 2) {
        const float ur = uRe[o];
        const float ui = uIm[o + 1];
        for (int i = o; i < floats; i += span) {
            float* p1 = spectrum + i;
            float* p2 = p1 + half;
            const float tr = p2[0] * ur - p2[1] * ui;
            const float ti = p2[0] * ui + p2[1] * ur;
            p2[0] = p1[0] - tr;
            p2[1] = p1[1] - ti;
            p1[0] = p1[0] + tr;
            p1[1] = p1[1] + ti;
        }
    }
}

#if BTE_PITCH_SSE2
// The butterflies two at a time, on vectors of two complex values (re, im,
// re, im). The lanes do the same single-precision products, sums and
// differences as butterflyPass, so they give the same bits: tr = p2r*ur +
// p2i*(-ui) is p2r*ur - p2i*ui, since IEEE 754 defines a - b as a + (-b) and
// x*(-y) is -(x*y); ti = p2i*ur + p2r*ui only swaps the terms of a sum.
struct Sse2Lanes {
    using Vector = __m128;
    static constexpr int kFloats = 4;

    static Vector load(const float* p) { return _mm_loadu_ps(p); }
    // The twiddle tables are 16-byte aligned.
    static Vector loadTwiddle(const float* p) { return _mm_load_ps(p); }
    static void store(float* p, Vector v) { _mm_storeu_ps(p, v); }
    static Vector add(Vector a, Vector b) { return _mm_add_ps(a, b); }
    static Vector sub(Vector a, Vector b) { return _mm_sub_ps(a, b); }
    static Vector timesTwiddle(Vector p2, Vector ur, Vector uiSigned)
    {
        const __m128 swapped = _mm_shuffle_ps(p2, p2, _MM_SHUFFLE(2, 3, 0, 1));
        return _mm_add_ps(_mm_mul_ps(p2, ur), _mm_mul_ps(swapped, uiSigned));
    }
};

// The first two passes (spans 4 and 8) together, one group of four complex
// values c0..c3 at a time: (c0, c1) and (c2, c3) with u of span 4, then
// (c0, c2) and (c1, c3) with the two u of span 8. Narrower than any wider
// vector, so every vector kernel starts with these.
void firstTwoPassesSse2(float* spectrum, int floats, const float* twiddleRe, const float* twiddleIm)
{
    const __m128 ur4 = _mm_movelh_ps(_mm_loadu_ps(twiddleRe + 2), _mm_loadu_ps(twiddleRe + 2));
    const __m128 ui4 = _mm_movelh_ps(_mm_loadu_ps(twiddleIm + 2), _mm_loadu_ps(twiddleIm + 2));
    const __m128 ur8 = _mm_load_ps(twiddleRe + 4);
    const __m128 ui8 = _mm_load_ps(twiddleIm + 4);
    for (int group = 0; group < floats; group += 8) {
        const __m128 c01 = _mm_loadu_ps(spectrum + group);
        const __m128 c23 = _mm_loadu_ps(spectrum + group + 4);
        const __m128 c02 = _mm_movelh_ps(c01, c23);
        const __m128 c13 = _mm_movehl_ps(c23, c01);
        const __m128 t4 = Sse2Lanes::timesTwiddle(c13, ur4, ui4);
        const __m128 d02 = _mm_add_ps(c02, t4);
        const __m128 d13 = _mm_sub_ps(c02, t4);
        const __m128 d01 = _mm_movelh_ps(d02, d13);
        const __m128 d23 = _mm_movehl_ps(d13, d02);
        const __m128 t8 = Sse2Lanes::timesTwiddle(d23, ur8, ui8);
        _mm_storeu_ps(spectrum + group, _mm_add_ps(d01, t8));
        _mm_storeu_ps(spectrum + group + 4, _mm_sub_ps(d01, t8));
    }
}

// The passes of span 16 floats or more come once for every vector width:
// Lanes is Sse2Lanes or a struct of its form, with kFloats floats (whole
// complex values) a vector, no more than half of the narrowest span. They are
// always inlined, so that the AVX caller's target covers their bodies too.

// Two passes together, spans s and 2s: the four values at o, o + s/2, o + s
// and o + 3s/2 of a group of 2s floats meet only one another in these two
// passes, so each set runs through both while in registers.
template <typename Lanes>
[[gnu::always_inline]] inline void twoPasses(float* spectrum, int floats, int span, const float* twiddleRe,
                                             const float* twiddleIm)
{
    using V = typename Lanes::Vector;
    const int half = span / 2;
    const float* uRe = twiddleRe + half;  // pass of span s
    const float* uIm = twiddleIm + half;
    const float* vRe = twiddleRe + span;  // pass of span 2s
    const float* vIm = twiddleIm + span;
    for (int group = 0; group < floats; group += 2 * span) {
        float* x = spectrum + group;
        for (int o = 0; o < half; o += Lanes::kFloats) {
            const V ur = Lanes::loadTwiddle(uRe + o);
            const V ui = Lanes::loadTwiddle(uIm + o);
            const V x0 = Lanes::load(x + o);
            const V x2 = Lanes::load(x + o + span);
            const V t1 = Lanes::timesTwiddle(Lanes::load(x + o + half), ur, ui);
            const V t3 = Lanes::timesTwiddle(Lanes::load(x + o + span + half), ur, ui);
            const V y0 = Lanes::add(x0, t1);
            const V y1 = Lanes::sub(x0, t1);
            const V y2 = Lanes::add(x2, t3);
            const V y3 = Lanes::sub(x2, t3);
            const V t2 = Lanes::timesTwiddle(y2, Lanes::loadTwiddle(vRe + o), Lanes::loadTwiddle(vIm + o));
            const V t3b =
                Lanes::timesTwiddle(y3, Lanes::loadTwiddle(vRe + o + half), Lanes::loadTwiddle(vIm + o + half));
            Lanes::store(x + o, Lanes::add(y0, t2));
            Lanes::store(x + o + span, Lanes::sub(y0, t2));
            Lanes::store(x + o + half, Lanes::add(y1, t3b));
            Lanes::store(x + o + span + half, Lanes::sub(y1, t3b));
        }
    }
}

// One pass.
template <typename Lanes>
[[gnu::always_inline]] inline void onePass(float* spectrum, int floats, int span, const float* uRe,
                                           const float* uIm)
{
    using V = typename Lanes::Vector;
    const int half = span / 2;
    for (int group = 0; group < floats; group += span) {
        float* p1 = spectrum + group;
        float* p2 = p1 + half;
        for (int o = 0; o < half; o += Lanes::kFloats) {
            const V a = Lanes::load(p1 + o);
            const V t = Lanes::timesTwiddle(Lanes::load(p2 + o), Lanes::loadTwiddle(uRe + o),
                                            Lanes::loadTwiddle(uIm + o));
            Lanes::store(p2 + o, Lanes::sub(a, t));
            Lanes::store(p1 + o, Lanes::add(a, t));
        }
    }
}

// Every pass of a transform (floats floats, passes of them, two or more).
template <typename Lanes>
[[gnu::always_inline]] inline void vectorPasses(float* spectrum, int floats, int passes, const float* twiddleRe,
                                                const float* twiddleIm)
{
    firstTwoPassesSse2(spectrum, floats, twiddleRe, twiddleIm);
    int pass = 2;
    int span = 16;
    for (; pass + 1 < passes; pass += 2, span *= 4) {
        twoPasses<Lanes>(spectrum, floats, span, twiddleRe, twiddleIm);
    }
    for (; pass < passes; ++pass, span *= 2) {
        onePass<Lanes>(spectrum, floats, span, twiddleRe + span / 2, twiddleIm + span / 2);
    }
}

void vectorPassesSse2(float* spectrum, int floats, int passes, const float* twiddleRe, const float* twiddleIm)
{
    vectorPasses<Sse2Lanes>(spectrum, floats, passes, twiddleRe, twiddleIm);
}
#endif

#if BTE_PITCH_AVX
// Four butterflies at a time on vectors of four complex values: the same
// lane arithmetic as Sse2Lanes (the swap of re and im stays within each
// complex value), twice as wide. The vector travels in a struct: until the
// shared passes are inlined into their AVX caller they are a function built
// without AVX, and a bare 256-bit vector may not be passed into or out of
// one (clang refuses it, gcc warns that the ABI differs). These are not
// forced inline for the same reason; the optimiser inlines them once they
// stand in the AVX caller.
struct AvxLanes {
    struct Vector {
        __m256 lanes;
    };
    static constexpr int kFloats = 8;

    [[gnu::target("avx")]] static Vector load(const float* p) { return {_mm256_loadu_ps(p)}; }
    // Only 16-byte aligned for a vector of 32 bytes.
    [[gnu::target("avx")]] static Vector loadTwiddle(const float* p) { return {_mm256_loadu_ps(p)}; }
    [[gnu::target("avx")]] static void store(float* p, Vector v) { _mm256_storeu_ps(p, v.lanes); }
    [[gnu::target("avx")]] static Vector add(Vector a, Vector b) { return {_mm256_add_ps(a.lanes, b.lanes)}; }
    [[gnu::target("avx")]] static Vector sub(Vector a, Vector b) { return {_mm256_sub_ps(a.lanes, b.lanes)}; }
    [[gnu::target("avx")]] static Vector timesTwiddle(Vector p2, Vector ur, Vector uiSigned)
    {
        const __m256 swapped = _mm256_permute_ps(p2.lanes, _MM_SHUFFLE(2, 3, 0, 1));
        return {_mm256_add_ps(_mm256_mul_ps(p2.lanes, ur.lanes), _mm256_mul_ps(swapped, uiSigned.lanes))};
    }
};

[[gnu::target("avx")]] void vectorPassesAvx(float* spectrum, int floats, int passes, const float* twiddleRe,
                                            const float* twiddleIm)
{
    vectorPasses<AvxLanes>(spectrum, floats, passes, twiddleRe, twiddleIm);
}

bool processorHasAvx()
{
    // Read once: what the processor and the system offer does not change
    // while the library is loaded.
    static const bool hasAvx = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return hasAvx;
}
#endif

// The butterfly passes of the transform of 2^sizeLog2 values already in
// bit-reversed order; direction 0 forward, 1 inverse.
void runButterflyPasses(float* spectrum, int sizeLog2, int direction, PitchFftKernel kernel)
{
    const float* twiddleRe = fftTables.twiddleRe[direction];
    const float* twiddleIm = fftTables.twiddleIm[direction];
    const int floats = 2 << sizeLog2;
    const int passes = fftTables.passCount[sizeLog2];
#if BTE_PITCH_AVX
    if (kernel == PitchFftKernel::avx && processorHasAvx() && passes >= 2) {
        vectorPassesAvx(spectrum, floats, passes, twiddleRe, twiddleIm);
        return;
    }
#endif
#if BTE_PITCH_SSE2
    if ((kernel == PitchFftKernel::sse2 || kernel == PitchFftKernel::avx) && passes >= 2) {
        vectorPassesSse2(spectrum, floats, passes, twiddleRe, twiddleIm);
        return;
    }
#else
    (void)kernel;
#endif
    int span = 4;
    for (int pass = 0; pass < passes; ++pass, span *= 2) {
        butterflyPass(spectrum, floats, span, twiddleRe + span / 2, twiddleIm + span / 2);
    }
}

}  // namespace

PitchFftKernel pitchFftNativeKernel()
{
#if BTE_PITCH_AVX
    if (processorHasAvx()) {
        return PitchFftKernel::avx;
    }
#endif
    return BTE_PITCH_SSE2 ? PitchFftKernel::sse2 : PitchFftKernel::scalar;
}

bool pitchFftHasKernel(PitchFftKernel kernel)
{
    switch (kernel) {
    case PitchFftKernel::scalar:
        return true;
    case PitchFftKernel::sse2:
        return BTE_PITCH_SSE2 != 0;
    case PitchFftKernel::avx:
#if BTE_PITCH_AVX
        return processorHasAvx();
#else
        return false;
#endif
    }
    return false;
}

int32_t pitchFftSizeLog2(int32_t frameSize)
{
    for (int sizeLog2 = 1; sizeLog2 <= kMaxSizeLog2; ++sizeLog2) {
        if (frameSize == (1 << sizeLog2)) {
            return sizeLog2;
        }
    }
    return -1;
}

const uint16_t* pitchFftReversedOffsets(int32_t frameSize)
{
    return fftTables.reversedOffset + (frameSize - 1);
}

void pitchFftButterflies(float* spectrum, int32_t frameSize, int32_t sign, PitchFftKernel kernel)
{
    const int sizeLog2 = pitchFftSizeLog2(frameSize);
    if (sizeLog2 < 1) {
        return;
    }
    runButterflyPasses(spectrum, sizeLog2, sign < 0 ? 0 : 1, kernel);
}

void pitchFft(float* spectrum, int32_t frameSize, int32_t sign, PitchFftKernel kernel)
{
    const int sizeLog2 = pitchFftSizeLog2(frameSize);
    if (sizeLog2 < 1) {
        return;
    }
    const uint16_t* reversed = pitchFftReversedOffsets(frameSize);
    for (int c = 0; c < frameSize; ++c) {
        const int i = 2 * c;
        const int j = reversed[c];
        if (i < j) {
            std::swap(spectrum[i], spectrum[j]);
            std::swap(spectrum[i + 1], spectrum[j + 1]);
        }
    }
    runButterflyPasses(spectrum, sizeLog2, sign < 0 ? 0 : 1, kernel);
}

void pitchFft(float* spectrum, int32_t frameSize, int32_t sign)
{
    pitchFft(spectrum, frameSize, sign, pitchFftNativeKernel());
}
