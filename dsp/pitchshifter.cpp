#include "dsp/pitchshifter.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>

// The transform's butterflies run two at a time on SSE2, which every x86-64
// processor has; elsewhere, or with BTE_PITCH_SCALAR defined (to check the
// portable path), one at a time. Both give the same bits.
#if !defined(BTE_PITCH_SCALAR) && (defined(__SSE2__) || defined(_M_X64))
#include <emmintrin.h>
#define BTE_PITCH_SSE2 1
#else
#define BTE_PITCH_SSE2 0
#endif

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr int kMaxSizeLog2 = 11;  // 2^11 = kPitchMaxFrameSize
constexpr int kSpectrumFloats = 2 * kPitchMaxFrameSize;
constexpr int kMaxBins = kPitchMaxFrameSize / 2 + 1;

// Past 2^20 rad a float phase has steps of 1/8 rad and the per-hop advance is
// rounded ever more coarsely, so the upper bins drift in frequency. Below it
// we keep the phase exactly as accumulated.
constexpr float kPhaseWrapLimit = 1048576.0f;  // 2^20

static_assert(kSpectrumFloats <= 4096 && kMaxBins <= 1025, "the scratch and state arrays hold one frame");

// Scratch storage, overwritten by every block and frame. Audio thread only.
float pitchMono[kScratchFloats];       // the block's mono mix, replaced by the output in place
float pitchSpectrum[kSpectrumFloats];  // N complex values, re and im interleaved
float analysisMagnitude[kPitchMaxFrameSize];
float analysisFrequency[kPitchMaxFrameSize];  // Hz
float synthesisMagnitude[kPitchMaxFrameSize];
float synthesisFrequency[kPitchMaxFrameSize];  // Hz

// Values that the frame loop and the transform would otherwise compute anew
// for every frame, each computed here once by the very same expression, so
// every output bit stays the same. Built by the static initialiser when the
// library loads, before any audio thread exists; read-only afterwards.
struct PitchTables {
    // w(k) = 0.5 - 0.5 cos(2 pi k / 2048). For a smaller power of two N,
    // 2 pi (k * 2048/N) / 2048 is bit for bit 2 pi k / N (scaling by a power
    // of two is exact), so w_N(k) is entry k * 2048/N.
    double hannWindow[kPitchMaxFrameSize];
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

    PitchTables()
    {
        for (int k = 0; k < kPitchMaxFrameSize; ++k) {
            hannWindow[k] = 0.5 - 0.5 * std::cos(kTwoPi * k / kPitchMaxFrameSize);
        }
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

const PitchTables pitchTables;

// log2 of a power of two from 1 to kPitchMaxFrameSize, else -1.
int exactSizeLog2(int32_t n)
{
    for (int sizeLog2 = 0; sizeLog2 <= kMaxSizeLog2; ++sizeLog2) {
        if (n == (1 << sizeLog2)) {
            return sizeLog2;
        }
    }
    return -1;
}

// The parameters of one block, read once at its start (pitchFactor by the
// caller, which tests it first).
struct FrameSetup {
    int32_t frameSize;  // N
    int32_t sizeLog2;
    int32_t oversampling;  // O
    int32_t halfFrame;
    int32_t hopSize;       // H
    int32_t inputLatency;  // L
    float pitchFactor;
    double binWidth;           // Hz
    double expectedPhaseStep;  // rad per hop at bin 1
    // 1 / O and 2 / (halfFrame * O). Both divisors are powers of two, so
    // multiplying by these is exactly the division: the same real number,
    // rounded the same way.
    double inverseOversampling;
    double overlapScale;
};

// The shifter runs only on a configuration that the mode setter can produce
// (N and O powers of two, N within the FIFOs, O at most N so that H = N / O
// is at least 1, L = N - H, halfFrame = N / 2). Anything else, such as the
// all-zero record before the engine is initialised, would index outside the
// FIFOs or never complete a frame, so such a block passes untouched, like a
// bypassed one.
bool loadFrameSetup(const PitchShifterParams& params, FrameSetup& setup)
{
    setup.frameSize = sharedLoad(params.frameSize);
    setup.oversampling = sharedLoad(params.oversampling);
    setup.halfFrame = sharedLoad(params.halfFrame);
    setup.hopSize = sharedLoad(params.hopSize);
    setup.inputLatency = sharedLoad(params.inputLatency);
    setup.binWidth = sharedLoad(params.binWidth);
    setup.expectedPhaseStep = sharedLoad(params.expectedPhaseStep);
    setup.sizeLog2 = exactSizeLog2(setup.frameSize);
    const int32_t n = setup.frameSize;
    const bool isUsable = setup.sizeLog2 >= 1 && exactSizeLog2(setup.oversampling) >= 0 &&
                          setup.oversampling <= n && setup.hopSize == n / setup.oversampling &&
                          setup.inputLatency == n - setup.hopSize && setup.halfFrame == n / 2;
    if (!isUsable) {
        return false;
    }
    setup.inverseOversampling = 1.0 / setup.oversampling;
    setup.overlapScale = 2.0 / (setup.halfFrame * setup.oversampling);
    return true;
}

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
inline __m128 timesTwiddle(__m128 p2, __m128 ur, __m128 uiSigned)
{
    const __m128 swapped = _mm_shuffle_ps(p2, p2, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_add_ps(_mm_mul_ps(p2, ur), _mm_mul_ps(swapped, uiSigned));
}

// The first two passes (spans 4 and 8) together, one group of four complex
// values c0..c3 at a time: (c0, c1) and (c2, c3) with u of span 4, then
// (c0, c2) and (c1, c3) with the two u of span 8.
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
        const __m128 t4 = timesTwiddle(c13, ur4, ui4);
        const __m128 d02 = _mm_add_ps(c02, t4);
        const __m128 d13 = _mm_sub_ps(c02, t4);
        const __m128 d01 = _mm_movelh_ps(d02, d13);
        const __m128 d23 = _mm_movehl_ps(d13, d02);
        const __m128 t8 = timesTwiddle(d23, ur8, ui8);
        _mm_storeu_ps(spectrum + group, _mm_add_ps(d01, t8));
        _mm_storeu_ps(spectrum + group + 4, _mm_sub_ps(d01, t8));
    }
}

// Two passes together, spans s and 2s (s of 16 floats or more): the four
// values at o, o + s/2, o + s and o + 3s/2 of a group of 2s floats meet only
// one another in these two passes, so each set runs through both while in
// registers.
void twoPassesSse2(float* spectrum, int floats, int span, const float* twiddleRe, const float* twiddleIm)
{
    const int half = span / 2;
    const float* uRe = twiddleRe + half;  // pass of span s
    const float* uIm = twiddleIm + half;
    const float* vRe = twiddleRe + span;  // pass of span 2s
    const float* vIm = twiddleIm + span;
    for (int group = 0; group < floats; group += 2 * span) {
        float* x = spectrum + group;
        for (int o = 0; o < half; o += 4) {
            const __m128 ur = _mm_load_ps(uRe + o);
            const __m128 ui = _mm_load_ps(uIm + o);
            const __m128 x0 = _mm_loadu_ps(x + o);
            const __m128 x2 = _mm_loadu_ps(x + o + span);
            const __m128 t1 = timesTwiddle(_mm_loadu_ps(x + o + half), ur, ui);
            const __m128 t3 = timesTwiddle(_mm_loadu_ps(x + o + span + half), ur, ui);
            const __m128 y0 = _mm_add_ps(x0, t1);
            const __m128 y1 = _mm_sub_ps(x0, t1);
            const __m128 y2 = _mm_add_ps(x2, t3);
            const __m128 y3 = _mm_sub_ps(x2, t3);
            const __m128 t2 = timesTwiddle(y2, _mm_load_ps(vRe + o), _mm_load_ps(vIm + o));
            const __m128 t3b = timesTwiddle(y3, _mm_load_ps(vRe + o + half), _mm_load_ps(vIm + o + half));
            _mm_storeu_ps(x + o, _mm_add_ps(y0, t2));
            _mm_storeu_ps(x + o + span, _mm_sub_ps(y0, t2));
            _mm_storeu_ps(x + o + half, _mm_add_ps(y1, t3b));
            _mm_storeu_ps(x + o + span + half, _mm_sub_ps(y1, t3b));
        }
    }
}

// One pass of span 16 floats or more.
void butterflyPassSse2(float* spectrum, int floats, int span, const float* uRe, const float* uIm)
{
    const int half = span / 2;
    for (int group = 0; group < floats; group += span) {
        float* p1 = spectrum + group;
        float* p2 = p1 + half;
        for (int o = 0; o < half; o += 4) {
            const __m128 a = _mm_loadu_ps(p1 + o);
            const __m128 t = timesTwiddle(_mm_loadu_ps(p2 + o), _mm_load_ps(uRe + o), _mm_load_ps(uIm + o));
            _mm_storeu_ps(p2 + o, _mm_sub_ps(a, t));
            _mm_storeu_ps(p1 + o, _mm_add_ps(a, t));
        }
    }
}
#endif

// The butterfly passes of the transform of 2^sizeLog2 values already in
// bit-reversed order; direction 0 forward, 1 inverse.
void runButterflyPasses(float* spectrum, int sizeLog2, int direction)
{
    const float* twiddleRe = pitchTables.twiddleRe[direction];
    const float* twiddleIm = pitchTables.twiddleIm[direction];
    const int floats = 2 << sizeLog2;
    const int passes = pitchTables.passCount[sizeLog2];
    int pass = 0;
    int span = 4;
#if BTE_PITCH_SSE2
    if (passes >= 2) {
        firstTwoPassesSse2(spectrum, floats, twiddleRe, twiddleIm);
        for (pass = 2, span = 16; pass + 1 < passes; pass += 2, span *= 4) {
            twoPassesSse2(spectrum, floats, span, twiddleRe, twiddleIm);
        }
        for (; pass < passes; ++pass, span *= 2) {
            butterflyPassSse2(spectrum, floats, span, twiddleRe + span / 2, twiddleIm + span / 2);
        }
    }
#endif
    for (; pass < passes; ++pass, span *= 2) {
        butterflyPass(spectrum, floats, span, twiddleRe + span / 2, twiddleIm + span / 2);
    }
}

// Glossary of one frame: N frame length in samples, H hop, O overlap factor,
// w the Hann window, k the bin (0 .. N/2), d a phase deviation in rad.

// The windowed frame goes straight to the places where the transform's bit
// reversal would move it: the same values in the same places, one pass less.
void windowInputFrame(const PitchShifterState& state, const FrameSetup& setup)
{
    const int stride = kPitchMaxFrameSize / setup.frameSize;
    const uint16_t* reversed = pitchTables.reversedOffset + (setup.frameSize - 1);
    for (int k = 0; k < setup.frameSize; ++k) {
        const double w = pitchTables.hannWindow[k * stride];
        pitchSpectrum[reversed[k]] = static_cast<float>(w * sharedLoad(state.inputFifo[k]));
        pitchSpectrum[reversed[k] + 1] = 0.0f;
    }
}

// Each bin's magnitude and true frequency, from its phase advance since the
// previous frame less the advance a tone centred on the bin would make. The
// library calls come first, in a loop of their own, so that the arithmetic
// after them runs for many bins at once instead of waiting on each call.
void analyseFrame(PitchShifterState& state, const FrameSetup& setup)
{
    const int bins = setup.frameSize / 2;
    double phase[kMaxBins];
    for (int k = 0; k <= bins; ++k) {
        const double re = pitchSpectrum[2 * k];
        const double im = pitchSpectrum[2 * k + 1];
        const double magnitude = 2.0 * std::sqrt(re * re + im * im);
        phase[k] = std::atan2(im, re);
        analysisMagnitude[k] = static_cast<float>(magnitude);
    }
    for (int k = 0; k <= bins; ++k) {
        double d = phase[k] - sharedLoad(state.previousPhase[k]);
        sharedStore(state.previousPhase[k], static_cast<float>(phase[k]));
        d = d - k * setup.expectedPhaseStep;
        d = d - foldToEvenTurns(d / kPi) * kPi;
        analysisFrequency[k] =
            static_cast<float>(d * setup.oversampling / kTwoPi * setup.binWidth + k * setup.binWidth);
    }
}

// Moves bin k to bin k * pitchFactor; bins that land together add their
// magnitudes and the last of them sets the frequency.
void shiftBins(const FrameSetup& setup)
{
    const int bins = setup.frameSize / 2;
    for (int k = 0; k < setup.frameSize; ++k) {
        synthesisMagnitude[k] = 0.0f;
        synthesisFrequency[k] = 0.0f;
    }
    // A position in (-1, bins + 1) truncates to an index 0 .. bins. The lower
    // bound only matters for a negative factor, which no setter stores; it
    // keeps such a record from writing before the arrays.
    const float positionLimit = static_cast<float>(bins) + 1.0f;
    for (int k = 0; k <= bins; ++k) {
        const float position = static_cast<float>(k) * setup.pitchFactor;
        if (position > -1.0f && position < positionLimit) {
            const int index = static_cast<int>(position);
            synthesisMagnitude[index] += analysisMagnitude[k];
            synthesisFrequency[index] = setup.pitchFactor * analysisFrequency[k];
        }
    }
}

// Accumulates each bin's phase by the advance of its new frequency and builds
// the spectrum of the output frame (in bit-reversed order, as for the
// analysis), then transforms it back. As in the analysis, the phases are
// worked out before the library calls.
void synthesiseFrame(PitchShifterState& state, const FrameSetup& setup)
{
    const int bins = setup.frameSize / 2;
    const uint16_t* reversed = pitchTables.reversedOffset + (setup.frameSize - 1);
    float phase[kMaxBins];
    for (int k = 0; k <= bins; ++k) {
        const double d = (synthesisFrequency[k] - k * setup.binWidth) / setup.binWidth * kTwoPi *
                             setup.inverseOversampling +
                         k * setup.expectedPhaseStep;
        float phaseSum = sharedLoad(state.phaseSum[k]) + static_cast<float>(d);
        if (!(std::fabs(phaseSum) < kPhaseWrapLimit)) {
            // The nearest multiple of 2 pi off, in double: the same phase to
            // within the float rounding of the result.
            const double turns = std::nearbyint(phaseSum / kTwoPi);
            phaseSum = static_cast<float>(phaseSum - turns * kTwoPi);
        }
        sharedStore(state.phaseSum[k], phaseSum);
        phase[k] = phaseSum;
    }
    for (int k = 0; k <= bins; ++k) {
        const double m = synthesisMagnitude[k];
        // A bin that nothing was shifted to (every bin above the factor times
        // N/2) would get 0 * cos and 0 * sin, zeros whose sign depends on the
        // phase. Such signs never reach a sample: in the sums of the inverse
        // transform a zero term leaves any other term as it is, and the
        // accumulator it is added to never holds -0 (it starts at +0, and a
        // rounded sum is -0 only when both terms are). So a plain zero does,
        // and spares the call. A non-finite phase still goes through it.
        const int j = reversed[k];
        if (m == 0.0 && std::isfinite(phase[k])) {
            pitchSpectrum[j] = 0.0f;
            pitchSpectrum[j + 1] = 0.0f;
            continue;
        }
        pitchSpectrum[j] = static_cast<float>(m * std::cos(static_cast<double>(phase[k])));
        pitchSpectrum[j + 1] = static_cast<float>(m * std::sin(static_cast<double>(phase[k])));
    }
    for (int k = bins + 1; k < setup.frameSize; ++k) {
        pitchSpectrum[reversed[k]] = 0.0f;
        pitchSpectrum[reversed[k] + 1] = 0.0f;
    }
    runButterflyPasses(pitchSpectrum, setup.sizeLog2, 1);
}

// Adds the windowed output frame into the accumulator, hands its first H
// samples to the output FIFO and moves the rest down by one hop, in one pass:
// entry k is read before entry k - H is written, so each value is the one
// the three steps one after another would give.
//
// w * 2 * x / (halfFrame * O) is formed as w * x * overlapScale: the factor 2
// and the power-of-two divisor only scale the one rounded product w * x,
// exactly (that product stays far above the double subnormals, where a
// scaling could round).
void overlapAddAndHandOver(PitchShifterState& state, const FrameSetup& setup)
{
    const int stride = kPitchMaxFrameSize / setup.frameSize;
    const int hop = setup.hopSize;
    for (int k = 0; k < setup.frameSize; ++k) {
        const double w = pitchTables.hannWindow[k * stride];
        const float term = static_cast<float>(w * pitchSpectrum[2 * k] * setup.overlapScale);
        const float sum = sharedLoad(state.overlapAccum[k]) + term;
        if (k < hop) {
            sharedStore(state.outputFifo[k], sum);
        } else {
            sharedStore(state.overlapAccum[k - hop], sum);
        }
    }
    for (int k = setup.frameSize; k < setup.frameSize + hop; ++k) {
        sharedStore(state.overlapAccum[k - hop], sharedLoad(state.overlapAccum[k]));
    }
}

// Moves the input FIFO on by one hop.
void advanceInputFifo(PitchShifterState& state, const FrameSetup& setup)
{
    for (int k = 0; k < setup.inputLatency; ++k) {
        sharedStore(state.inputFifo[k], sharedLoad(state.inputFifo[k + setup.hopSize]));
    }
}

void processFrame(PitchShifterState& state, const FrameSetup& setup)
{
    windowInputFrame(state, setup);
    runButterflyPasses(pitchSpectrum, setup.sizeLog2, 0);
    analyseFrame(state, setup);
    shiftBins(setup);
    synthesiseFrame(state, setup);
    overlapAddAndHandOver(state, setup);
    advanceInputFifo(state, setup);
}

}  // namespace

void pitchShifterSetMode(int32_t mode)
{
    PitchShifterParams& params = thisBTE.pitchShifter;
    if (mode >= 0 && mode <= 2) {
        sharedStore(params.frameSize, 1024);
        sharedStore(params.oversampling, 8 << mode);
    }
    const int32_t n = sharedLoad(params.frameSize);
    const int32_t oversampling = sharedLoad(params.oversampling);
    // Only a record that never held a valid mode (all zero before the engine
    // is initialised) gets here without positive sizes; dividing by them
    // would fault, and the shifter refuses such a record anyway.
    if (n <= 0 || oversampling <= 0) {
        return;
    }
    const int32_t hopSize = n / oversampling;
    sharedStore(params.halfFrame, n / 2);
    sharedStore(params.binWidth, static_cast<double>(sharedLoad(thisBTE.sampleRate)) / n);
    sharedStore(params.hopSize, hopSize);
    sharedStore(params.inputLatency, n - hopSize);
    sharedStore(params.expectedPhaseStep, hopSize * kTwoPi / n);
}

void pitchShifterReset(PitchShifterState& state)
{
    sharedFill(state.inputFifo, std::size(state.inputFifo), 0.0f);
    sharedFill(state.outputFifo, std::size(state.outputFifo), 0.0f);
    sharedFill(state.previousPhase, std::size(state.previousPhase), 0.0f);
    sharedFill(state.phaseSum, std::size(state.phaseSum), 0.0f);
    sharedFill(state.overlapAccum, std::size(state.overlapAccum), 0.0f);
    sharedStore(state.fifoPos, 0);
}

void pitchShiftBlock(PitchShifterState& state, const PitchShifterParams& params, float* block,
                     int32_t frameCount)
{
    // A bypassed or neutral shifter leaves the block in stereo and its state
    // frozen; it resumes from there when it is switched back on.
    const bool bypassed = sharedLoad(params.bypass) != 0;
    FrameSetup setup;
    setup.pitchFactor = sharedLoad(params.pitchFactor);
    if (bypassed || std::fabs(setup.pitchFactor - 1.0f) <= 0.01f) {
        return;
    }
    if (!loadFrameSetup(params, setup) || frameCount <= 0) {
        return;
    }
    const int32_t n = setup.frameSize;
    const int32_t latency = setup.inputLatency;
    int32_t fifoPos = sharedLoad(state.fifoPos);
    if (fifoPos == 0) {
        fifoPos = latency;
    }
    // A mode change that raises the latency above the position (or a record
    // holding any other position outside the frame) would read before the
    // start of the output FIFO: such a run restarts the FIFOs at the latency.
    if (fifoPos < latency || fifoPos >= n) {
        fifoPos = latency;
    }

    for (int32_t start = 0; start < frameCount; start += kScratchFloats) {
        const int32_t frames = frameCount - start < kScratchFloats ? frameCount - start : kScratchFloats;
        float* x = block + 2 * start;
        for (int32_t i = 0; i < frames; ++i) {
            pitchMono[i] = (x[2 * i] + x[2 * i + 1]) * 0.5f;
        }
        for (int32_t i = 0; i < frames; ++i) {
            sharedStore(state.inputFifo[fifoPos], pitchMono[i]);
            pitchMono[i] = sharedLoad(state.outputFifo[fifoPos - latency]);
            ++fifoPos;
            if (fifoPos >= n) {
                fifoPos = latency;
                processFrame(state, setup);
            }
        }
        for (int32_t i = 0; i < frames; ++i) {
            x[2 * i] = pitchMono[i];
            x[2 * i + 1] = pitchMono[i];
        }
    }
    sharedStore(state.fifoPos, fifoPos);
}

void pitchFft(float* spectrum, int32_t frameSize, int32_t sign)
{
    const int sizeLog2 = exactSizeLog2(frameSize);
    if (sizeLog2 < 1) {
        return;
    }
    const uint16_t* reversed = pitchTables.reversedOffset + (frameSize - 1);
    for (int c = 0; c < frameSize; ++c) {
        const int i = 2 * c;
        const int j = reversed[c];
        if (i < j) {
            std::swap(spectrum[i], spectrum[j]);
            std::swap(spectrum[i + 1], spectrum[j + 1]);
        }
    }
    runButterflyPasses(spectrum, sizeLog2, sign < 0 ? 0 : 1);
}
