#include "dsp/filters.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "dsp/stereo_lanes.h"




namespace {

constexpr double kPi = 3.141592653589793;

// The shelf's all-pass pole, and -(1 - 0.866^2) for the boost's feedback.
constexpr float kShelfPole = 0.866f;
constexpr float kShelfBoostFeedback = -0.250044f;

// ---- Range checks. A bound that the setter compares in double is written as
// a double literal and the argument is widened before the comparison, so a
// float just below the decimal bound is refused even when its nearest float
// would round onto it.

bool bellGainInRange(float g)
{
    return static_cast<double>(g) >= 0.1 && g <= 10.0f;
}

bool shelfGainInRange(float gain)
{
    return static_cast<double>(gain) >= 0.2511885 && static_cast<double>(gain) <= 3.9810718;
}

bool bandFrequencyInRange(int32_t fc)
{
    return fc >= 28 && fc <= 20000;
}

bool userEqQInRange(float q)
{
    return static_cast<double>(q) >= 0.4 && q <= 8.0f;
}

// gm and gp from g, each formed in double and rounded once to single.
float halfLoss(float g)
{
    return static_cast<float>((1.0 - static_cast<double>(g)) * 0.5);
}

float halfSum(float g)
{
    return static_cast<float>((static_cast<double>(g) + 1.0) * 0.5);
}

void storeBellGain(BellSection& section, float g)
{
    sharedStore(section.g, g);
    sharedStore(section.gm, halfLoss(g));
    sharedStore(section.gp, halfSum(g));
}

// 1 / (gp +- 0.866 gm) written without the halves: the reciprocal of the cut
// section's leading coefficient, so that the boost inverts the cut exactly.
float shelfBoostNormalisation(bool isLowShelf, float g)
{
    if (isLowShelf) {
        return 2.0f / ((1.0f - g) * kShelfPole + (g + 1.0f));
    }
    return 2.0f / ((g + 1.0f) - (1.0f - g) * kShelfPole);
}

void applyShelfGain(ShelfSection& section, float gain)
{
    sharedStore(section.gain, gain);
    const bool isBoost = gain > 1.0f;
    const float g = isBoost ? static_cast<float>(1.0 / static_cast<double>(gain)) : gain;
    const float gs = isBoost ? shelfBoostNormalisation(sharedLoad(section.isLowShelf) != 0, g) : 0.0f;
    // A block may run while these fields change. Switching to boost, the boost
    // flag goes last, so the boost path never runs with the old gs of 0 (which
    // would mute the channel); switching to cut it goes first.
    if (!isBoost) {
        sharedStore(section.boost, 0);
    }
    sharedStore(section.g, g);
    sharedStore(section.gs, gs);
    sharedStore(section.gm, halfLoss(g));
    sharedStore(section.gp, halfSum(g));
    if (isBoost) {
        sharedStore(section.boost, 1);
    }
}

void updateShelfBoostNormalisation(ShelfSection& section)
{
    sharedStore(section.gs,
                shelfBoostNormalisation(sharedLoad(section.isLowShelf) != 0, sharedLoad(section.g)));
}

// Both Butterworth halves share everything up to alpha.
void designButterworth(int32_t fc, float sampleRate, bool isLowPass, BiquadSection& section)
{
    // The quotient in single, the product in double with this exact constant
    // (a short 2 pi, kept because the stored coefficients depend on it).
    const double w = static_cast<double>(static_cast<float>(fc) / sampleRate) * 6.2831853071794;
    const double sigma = std::sin(w) * 0.7071067690849304;  // sin(w) / (2 Q), Q = 1/sqrt(2) as a float
    const float beta = static_cast<float>(0.5 * (1.0 - sigma) / (1.0 + sigma));
    const double betaPlusHalf = static_cast<double>(beta) + 0.5;
    const float gamma = static_cast<float>(std::cos(w) * betaPlusHalf);
    const double alphaSum = isLowPass ? betaPlusHalf - static_cast<double>(gamma)
                                      : betaPlusHalf + static_cast<double>(gamma);
    const float alpha = static_cast<float>(alphaSum * 0.25);
    const double alphaD = static_cast<double>(alpha);

    sharedStore(section.b0, static_cast<float>(2.0 * alphaD));
    sharedStore(section.b1, static_cast<float>((isLowPass ? 4.0 : -4.0) * alphaD));
    sharedStore(section.b2, static_cast<float>(2.0 * alphaD));
    sharedStore(section.a1, static_cast<float>(-2.0 * static_cast<double>(gamma)));
    sharedStore(section.a2, static_cast<float>(2.0 * static_cast<double>(beta)));
    sharedStore(section.fc, fc);
    sharedStore(section.isLowPass, isLowPass ? 1 : 0);
}

}  // namespace

// ---- Settings ---------------------------------------------------------------

void setBellGain(int32_t index, float g)
{
    assert(index >= 0 && index < 10);
    if (!bellGainInRange(g)) {
        return;
    }
    storeBellGain(thisBTE.bellFilter[index], g);
}

void setUserEqGain(int32_t band, float g)
{
    assert(band == 0 || band == 1);
    if (!bellGainInRange(g)) {
        return;
    }
    sharedStore(gKnobIndex[band], -1);  // the knob exports read it on other host threads
    storeBellGain(thisBTE.userEq[band], g);
}

void setUserEqBand(int32_t band, int32_t fc, float q)
{
    assert(band == 0 || band == 1);
    // The two bands meet at 850 Hz; each may reach it from its own side.
    const bool fcInBand = band == 0 ? fc <= 850 : fc >= 850;
    if (!bandFrequencyInRange(fc) || !fcInBand || !userEqQInRange(q)) {
        return;
    }
    designBell(static_cast<float>(fc), q, sharedLoad(thisBTE.sampleRate), thisBTE.userEq[band]);
    sharedStore(fcKnobIndex[band], -1);
    sharedStore(qKnobIndex[band], -1);
}

void setShelfGain(int32_t index, float gain)
{
    assert(index >= 0 && index < 4);
    if (!shelfGainInRange(gain)) {
        return;
    }
    applyShelfGain(thisBTE.shelfFilter[index], gain);
}

void setShelfType(int32_t index, int32_t isLowShelf)
{
    assert(index >= 0 && index < 4);
    ShelfSection& section = thisBTE.shelfFilter[index];
    sharedStore(section.isLowShelf, isLowShelf);
    if (sharedLoad(section.boost) != 0) {
        updateShelfBoostNormalisation(section);
    }
}

void setWidenShelfLOGain(float gain)
{
    if (shelfGainInRange(gain)) {
        applyShelfGain(thisBTE.stereoWidener.shelfFilterLO, gain);
    }
}

void setWidenShelfHIGain(float gain)
{
    if (shelfGainInRange(gain)) {
        applyShelfGain(thisBTE.stereoWidener.shelfFilterHI, gain);
    }
}

void updateWidenShelfLOBoost()
{
    updateShelfBoostNormalisation(thisBTE.stereoWidener.shelfFilterLO);
}

void updateWidenShelfHIBoost()
{
    updateShelfBoostNormalisation(thisBTE.stereoWidener.shelfFilterHI);
}

void setLRFrequency(int32_t index, int32_t fc)
{
    assert(index >= 0 && index < 4);
    if (!bandFrequencyInRange(fc)) {
        return;
    }
    BiquadSection& section = thisBTE.LRFilter[index];
    // The design writes 0 or 1; a preset may have stored any non-zero value,
    // and that value is kept.
    const int32_t isLowPass = sharedLoad(section.isLowPass);
    designLinkwitzRileyHalf(fc, isLowPass != 0, section);
    sharedStore(section.isLowPass, isLowPass);
}

void setLRType(int32_t index, int32_t isLowPass)
{
    assert(index >= 0 && index < 4);
    BiquadSection& section = thisBTE.LRFilter[index];
    const int32_t fc = sharedLoad(section.fc);
    if (!bandFrequencyInRange(fc)) {
        return;
    }
    designLinkwitzRileyHalf(fc, isLowPass != 0, section);
    sharedStore(section.isLowPass, isLowPass);
}

// ---- Design -------------------------------------------------------------------

void designLinkwitzRileyHalf(int32_t fc, bool isLowPass, BiquadSection& section)
{
    const float sampleRate = sharedLoad(thisBTE.sampleRate);
    if (isLowPass) {
        designLowPass(fc, sampleRate, section);
    } else {
        designHighPass(fc, sampleRate, section);
    }
}

void designBell(float fc, float q, float sampleRate, BellSection& section)
{
    const float w0 = static_cast<float>(static_cast<double>(fc) * 6.283185307179586 /
                                        static_cast<double>(sampleRate));
    // Bandwidth w0 / q at or past pi would put the band edge beyond Nyquist:
    // narrow it to pi / 1.05 instead.
    if (static_cast<double>(w0 / q) >= kPi) {
        q = static_cast<float>(static_cast<double>(w0) / kPi * static_cast<double>(1.05f));
    }
    const double t = std::tan(0.5 * static_cast<double>(w0 / q));
    const float k2 = static_cast<float>((1.0 - t) / (1.0 + t));
    const float minusCosW0 = -std::cos(w0);  // single-precision cosine
    const float k1 = static_cast<float>(static_cast<double>(minusCosW0) * (static_cast<double>(k2) + 1.0));

    sharedStore(section.b0, k2);
    sharedStore(section.b1, k1);
    sharedStore(section.q, q);
    sharedStore(section.fc, static_cast<int32_t>(fc));
}

void designLowPass(int32_t fc, float sampleRate, BiquadSection& section)
{
    designButterworth(fc, sampleRate, true, section);
}

void designHighPass(int32_t fc, float sampleRate, BiquadSection& section)
{
    designButterworth(fc, sampleRate, false, section);
}

// ---- Process ------------------------------------------------------------------
//
// Each run routine is written twice over one loop body: once for one channel
// in scalar floats, once for both channels in the two lanes of StereoLanes.
// The lane operations are the same IEEE single operations in the same order,
// so both give the same bits.

namespace {

// The bell's all-pass: a = (((k2 x + x1 k1) + x2) - k2 a2) - a1 k1; then the
// output gp x + a gm. The order of the additions is part of the result.
template <class V>
struct BellRecursion {
    V k2, k1, gp, gm;
    V x1, x2, a1, a2;

    V step(V x)
    {
        const V a = (((k2 * x + x1 * k1) + x2) - k2 * a2) - a1 * k1;
        x2 = x1;
        x1 = x;
        a2 = a1;
        a1 = a;
        return gp * x + (a * gm);
    }
};

// Cut: w = x - s (-0.866); out = (0.866 w - s) c + x gp; s <- w.
template <class V>
struct ShelfCutRecursion {
    V c, gp, s;

    V step(V x)
    {
        const V w = x - s * -kShelfPole;
        const V out = (w * kShelfPole - s) * c + x * gp;
        s = w;
        return out;
    }
};

// Boost, the exact inverse of the cut: y = (x - (s * -0.250044) c) gs; s <- 0.866 s + y.
template <class V>
struct ShelfBoostRecursion {
    V c, gs, s;

    V step(V x)
    {
        const V y = (x - (s * kShelfBoostFeedback) * c) * gs;
        s = s * kShelfPole + y;
        return y;
    }
};

// One coefficient set, run twice: the first pass in the form
// ((b0 x + b1 x1) + b2 x2) - a1 y1 - a2 y2, the second accumulated term by term.
template <class V>
struct FourthOrderRecursion {
    V b0, b1, b2, a1, a2;
    V x1, x2, y1, y2, w1, w2, z1, z2;

    V step(V x)
    {
        const V y = (((b0 * x + b1 * x1) + b2 * x2) - a1 * y1) - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        V z = b0 * y;
        z += b1 * w1;
        z += b2 * w2;
        z -= a1 * z1;
        z -= a2 * z2;
        w2 = w1;
        w1 = y;
        z2 = z1;
        z1 = z;
        return z;
    }
};

// Scalar floats and lane pairs behind one interface: load a channel's value,
// store it, build a constant. Lane pairs read and write the left and right
// sample of a frame together.
struct MonoIo {
    using V = float;
    static V constant(float v) { return v; }
    static V memory(const float* left, const float*, int i) { return sharedLoad(left[i]); }
    static void storeMemory(float* left, float*, int i, V v) { sharedStore(left[i], v); }
    static V load(const float* channel, std::ptrdiff_t n) { return channel[2 * n]; }
    static void store(float* channel, std::ptrdiff_t n, V v) { channel[2 * n] = v; }
};

struct StereoIo {
    using V = StereoLanes;
    static V constant(float v) { return lanesOf(v, v); }
    static V memory(const float* left, const float* right, int i)
    {
        return lanesOf(sharedLoad(left[i]), sharedLoad(right[i]));
    }
    static void storeMemory(float* left, float* right, int i, V v)
    {
        sharedStore(left[i], leftLane(v));
        sharedStore(right[i], rightLane(v));
    }
    static V load(const float* frames, std::ptrdiff_t n) { return loadFrame(frames + 2 * n); }
    static void store(float* frames, std::ptrdiff_t n, V v) { storeFrame(frames + 2 * n, v); }
};

template <class Io, class Recursion>
void runInPlace(Recursion& r, float* samples, int frames)
{
    for (std::ptrdiff_t n = 0; n < frames; ++n) {
        Io::store(samples, n, r.step(Io::load(samples, n)));
    }
}

template <class Io>
void runBellWith(float* memoryLeft, float* memoryRight, const BellSection& section, float* samples,
                 int frames)
{
    if (sharedLoad(section.bypass) != 0) {
        return;
    }
    BellRecursion<typename Io::V> r{
        Io::constant(sharedLoad(section.b0)), Io::constant(sharedLoad(section.b1)),
        Io::constant(sharedLoad(section.gp)), Io::constant(sharedLoad(section.gm)),
        Io::memory(memoryLeft, memoryRight, 0), Io::memory(memoryLeft, memoryRight, 1),
        Io::memory(memoryLeft, memoryRight, 2), Io::memory(memoryLeft, memoryRight, 3)};
    runInPlace<Io>(r, samples, frames);
    Io::storeMemory(memoryLeft, memoryRight, 0, r.x1);
    Io::storeMemory(memoryLeft, memoryRight, 1, r.x2);
    Io::storeMemory(memoryLeft, memoryRight, 2, r.a1);
    Io::storeMemory(memoryLeft, memoryRight, 3, r.a2);
}

template <class Io>
void runShelfWith(float* memoryLeft, float* memoryRight, const ShelfSection& section, float* samples,
                  int frames)
{
    if (sharedLoad(section.bypass) != 0) {
        return;
    }
    // The all-pass term enters with +gm for a low shelf (gain g at DC) and -gm
    // for a high shelf (gain g at Nyquist).
    const float gm = sharedLoad(section.gm);
    const auto c = Io::constant(sharedLoad(section.isLowShelf) != 0 ? gm : -gm);
    const auto s = Io::memory(memoryLeft, memoryRight, 0);
    typename Io::V end;
    if (sharedLoad(section.boost) != 0) {
        ShelfBoostRecursion<typename Io::V> r{c, Io::constant(sharedLoad(section.gs)), s};
        runInPlace<Io>(r, samples, frames);
        end = r.s;
    } else {
        ShelfCutRecursion<typename Io::V> r{c, Io::constant(sharedLoad(section.gp)), s};
        runInPlace<Io>(r, samples, frames);
        end = r.s;
    }
    Io::storeMemory(memoryLeft, memoryRight, 0, end);
}

template <class Io>
void runBiquadWith(float* memoryLeft, float* memoryRight, const BiquadSection& section,
                   const float* input, float* output, int frames)
{
    if (sharedLoad(section.bypass) != 0) {
        return;
    }
    FourthOrderRecursion<typename Io::V> r{
        Io::constant(sharedLoad(section.b0)), Io::constant(sharedLoad(section.b1)),
        Io::constant(sharedLoad(section.b2)), Io::constant(sharedLoad(section.a1)),
        Io::constant(sharedLoad(section.a2)),
        Io::memory(memoryLeft, memoryRight, 0), Io::memory(memoryLeft, memoryRight, 1),
        Io::memory(memoryLeft, memoryRight, 2), Io::memory(memoryLeft, memoryRight, 3),
        Io::memory(memoryLeft, memoryRight, 4), Io::memory(memoryLeft, memoryRight, 5),
        Io::memory(memoryLeft, memoryRight, 6), Io::memory(memoryLeft, memoryRight, 7)};
    for (std::ptrdiff_t n = 0; n < frames; ++n) {
        Io::store(output, n, r.step(Io::load(input, n)));
    }
    const typename Io::V state[8] = {r.x1, r.x2, r.y1, r.y2, r.w1, r.w2, r.z1, r.z2};
    for (int i = 0; i < 8; ++i) {
        Io::storeMemory(memoryLeft, memoryRight, i, state[i]);
    }
}

// f(0), f(1) ... f(K - 1), written out, so that the sections' states keep
// constant indexes and stay in registers.
template <int K, class F>
inline void forEachSection(F&& f)
{
    [&]<int... j>(std::integer_sequence<int, j...>) { (f(j), ...); }(std::make_integer_sequence<int, K>{});
}

// The wavefront of K bells over frameCount frames. At step t bell j takes
// frame t - j: bell 0 reads the block, bell j > 0 the output bell j - 1 made
// at step t - 1 (carry[j - 1]), and the last bell's output goes back to the
// block K - 1 frames behind bell 0's reading, so nothing is overwritten
// before it is read. Within a step the bells run from the last to the first,
// so each takes its predecessor's carry before the predecessor replaces it.
template <int K>
[[gnu::flatten]] void runBellWavefront(BellRecursion<StereoLanes>* sections, float* frames, int frameCount)
{
    BellRecursion<StereoLanes> bell[K];
    forEachSection<K>([&](int j) { bell[j] = sections[j]; });
    StereoLanes carry[K] = {};
    const auto stepSome = [&](std::ptrdiff_t t) {
        // The ramps at both ends: only the bells whose frame t - j lies in the block.
        forEachSection<K>([&](int i) {
            const int j = K - 1 - i;
            if (t - j >= 0 && t - j < frameCount) {
                carry[j] = bell[j].step(j == 0 ? StereoIo::load(frames, t) : carry[j - 1]);
            }
        });
        if (t - (K - 1) >= 0 && t - (K - 1) < frameCount) {
            StereoIo::store(frames, t - (K - 1), carry[K - 1]);
        }
    };
    const std::ptrdiff_t steps = static_cast<std::ptrdiff_t>(frameCount) + K - 1;
    std::ptrdiff_t t = 0;
    for (; t < K - 1 && t < steps; ++t) {
        stepSome(t);
    }
    // Every bell busy: frames K-1 .. frameCount-1 read, 0 .. frameCount-K written.
    for (; t < frameCount; ++t) {
        forEachSection<K>([&](int i) {
            const int j = K - 1 - i;
            carry[j] = bell[j].step(j == 0 ? StereoIo::load(frames, t) : carry[j - 1]);
        });
        StereoIo::store(frames, t - (K - 1), carry[K - 1]);
    }
    for (; t < steps; ++t) {
        stepSome(t);
    }
    forEachSection<K>([&](int j) { sections[j] = bell[j]; });
}

constexpr int kBellsPerWavefront = 4;

template <int... K>
void runBellWavefrontOf(int count, BellRecursion<StereoLanes>* sections, float* frames, int frameCount,
                        std::integer_sequence<int, K...>)
{
    ((count == K + 1 ? runBellWavefront<K + 1>(sections, frames, frameCount) : void()), ...);
}

}  // namespace

void runBellsStereo(float* const* memoryLeft, float* const* memoryRight, const BellSection* sections,
                    int sectionCount, float* frames, int frameCount)
{
    assert(sectionCount <= kMaxBellWavefront);
    BellRecursion<StereoLanes> bells[kMaxBellWavefront];
    int index[kMaxBellWavefront];
    int count = 0;
    for (int i = 0; i < sectionCount && i < kMaxBellWavefront; ++i) {
        const BellSection& section = sections[i];
        if (sharedLoad(section.bypass) != 0) {
            continue;
        }
        bells[count] = {StereoIo::constant(sharedLoad(section.b0)), StereoIo::constant(sharedLoad(section.b1)),
                        StereoIo::constant(sharedLoad(section.gp)), StereoIo::constant(sharedLoad(section.gm)),
                        StereoIo::memory(memoryLeft[i], memoryRight[i], 0),
                        StereoIo::memory(memoryLeft[i], memoryRight[i], 1),
                        StereoIo::memory(memoryLeft[i], memoryRight[i], 2),
                        StereoIo::memory(memoryLeft[i], memoryRight[i], 3)};
        index[count++] = i;
    }
    if (count == 0 || frameCount <= 0) {
        return;
    }
    // Wavefronts of three or four bells: deep enough for the recursions to
    // overlap, shallow enough for most of their states to stay in registers
    // (ten at once spill so much that they measured slower than one bell at
    // a time).
    const int groups = (count + kBellsPerWavefront - 1) / kBellsPerWavefront;
    for (int g = 0, first = 0; g < groups; ++g) {
        const int group = (count - first) / (groups - g);  // ten bells: 3, 3, 4
        runBellWavefrontOf(group, bells + first, frames, frameCount,
                           std::make_integer_sequence<int, kBellsPerWavefront>{});
        first += group;
    }
    for (int k = 0; k < count; ++k) {
        const int i = index[k];
        StereoIo::storeMemory(memoryLeft[i], memoryRight[i], 0, bells[k].x1);
        StereoIo::storeMemory(memoryLeft[i], memoryRight[i], 1, bells[k].x2);
        StereoIo::storeMemory(memoryLeft[i], memoryRight[i], 2, bells[k].a1);
        StereoIo::storeMemory(memoryLeft[i], memoryRight[i], 3, bells[k].a2);
    }
}

void runBell(float* memory, const BellSection& section, float* samples, int frames)
{
    runBellWith<MonoIo>(memory, nullptr, section, samples, frames);
}

void runShelf(float* memory, const ShelfSection& section, float* samples, int frames)
{
    runShelfWith<MonoIo>(memory, nullptr, section, samples, frames);
}

void runBiquad(float* memory, const BiquadSection& section, const float* input, float* output,
               int frames)
{
    runBiquadWith<MonoIo>(memory, nullptr, section, input, output, frames);
}

void runBellStereo(float* memoryLeft, float* memoryRight, const BellSection& section,
                   float* frames, int frameCount)
{
    runBellWith<StereoIo>(memoryLeft, memoryRight, section, frames, frameCount);
}

void runShelfStereo(float* memoryLeft, float* memoryRight, const ShelfSection& section,
                    float* frames, int frameCount)
{
    runShelfWith<StereoIo>(memoryLeft, memoryRight, section, frames, frameCount);
}

void runBiquadStereo(float* memoryLeft, float* memoryRight, const BiquadSection& section,
                     const float* inputFrames, float* outputFrames, int frameCount)
{
    runBiquadWith<StereoIo>(memoryLeft, memoryRight, section, inputFrames, outputFrames, frameCount);
}

// ---- Channel utilities --------------------------------------------------------

void copyStereo(const float* source, float* destination, int frames)
{
    // A copy of the bits, as the element loop was, but in the library's wide
    // copy: the chain copies every block several times. memmove, because a
    // caller may hand the same buffer as both.
    if (frames > 0) {
        std::memmove(destination, source, 2 * static_cast<std::size_t>(frames) * sizeof(float));
    }
}

void scaleChannel(float gain, float* channel, int frames)
{
    for (std::ptrdiff_t n = 0; n < frames; ++n) {
        channel[2 * n] *= gain;
    }
}

void sumChannels2(const float* a, const float* b, float* out, int frames)
{
    for (std::ptrdiff_t n = 0; n < frames; ++n) {
        out[2 * n] = a[2 * n] + b[2 * n];
    }
}

void sumChannels3(const float* a, const float* b, const float* c, float* out, int frames)
{
    for (std::ptrdiff_t n = 0; n < frames; ++n) {
        out[2 * n] = (a[2 * n] + b[2 * n]) + c[2 * n];
    }
}
