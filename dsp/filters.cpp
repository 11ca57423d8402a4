#include "dsp/filters.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <tuple>
#include <utility>
#include <algorithm>

#include "dsp/compressor_kernel.h"
#include "dsp/filter_kernel.h"
#include "dsp/stereo_lanes.h"

using namespace filterKernel;

namespace {

constexpr double kPi = 3.141592653589793;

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

void setBellGain(EngineState& record, int32_t index, float g)
{
    assert(index >= 0 && index < 10);
    if (!bellGainInRange(g)) {
        return;
    }
    storeBellGain(record.bellFilter[index], g);
}

void setUserEqGain(EngineState& record, int32_t band, float g)
{
    assert(band == 0 || band == 1);
    if (!bellGainInRange(g)) {
        return;
    }
    sharedStore(gKnobIndex[band], -1);  // the knob exports read it on other host threads
    storeBellGain(record.userEq[band], g);
}

void setUserEqBand(EngineState& record, int32_t band, int32_t fc, float q)
{
    assert(band == 0 || band == 1);
    // The two bands meet at 850 Hz; each may reach it from its own side.
    const bool fcInBand = band == 0 ? fc <= 850 : fc >= 850;
    if (!bandFrequencyInRange(fc) || !fcInBand || !userEqQInRange(q)) {
        return;
    }
    designBell(static_cast<float>(fc), q, sharedLoad(record.sampleRate), record.userEq[band]);
    sharedStore(fcKnobIndex[band], -1);
    sharedStore(qKnobIndex[band], -1);
}

void setShelfGain(EngineState& record, int32_t index, float gain)
{
    assert(index >= 0 && index < 4);
    if (!shelfGainInRange(gain)) {
        return;
    }
    applyShelfGain(record.shelfFilter[index], gain);
}

void setShelfType(EngineState& record, int32_t index, int32_t isLowShelf)
{
    assert(index >= 0 && index < 4);
    ShelfSection& section = record.shelfFilter[index];
    sharedStore(section.isLowShelf, isLowShelf);
    if (sharedLoad(section.boost) != 0) {
        updateShelfBoostNormalisation(section);
    }
}

void setWidenShelfLOGain(EngineState& record, float gain)
{
    if (shelfGainInRange(gain)) {
        applyShelfGain(record.stereoWidener.shelfFilterLO, gain);
    }
}

void setWidenShelfHIGain(EngineState& record, float gain)
{
    if (shelfGainInRange(gain)) {
        applyShelfGain(record.stereoWidener.shelfFilterHI, gain);
    }
}

void updateWidenShelfLOBoost(EngineState& record)
{
    updateShelfBoostNormalisation(record.stereoWidener.shelfFilterLO);
}

void updateWidenShelfHIBoost(EngineState& record)
{
    updateShelfBoostNormalisation(record.stereoWidener.shelfFilterHI);
}

void setLRFrequency(EngineState& record, int32_t index, int32_t fc)
{
    assert(index >= 0 && index < 4);
    if (!bandFrequencyInRange(fc)) {
        return;
    }
    BiquadSection& section = record.LRFilter[index];
    // The design writes 0 or 1; a preset may have stored any non-zero value,
    // and that value is kept.
    const int32_t isLowPass = sharedLoad(section.isLowPass);
    designLinkwitzRileyHalf(fc, isLowPass != 0, sharedLoad(record.sampleRate), section);
    sharedStore(section.isLowPass, isLowPass);
}

void setLRType(EngineState& record, int32_t index, int32_t isLowPass)
{
    assert(index >= 0 && index < 4);
    BiquadSection& section = record.LRFilter[index];
    const int32_t fc = sharedLoad(section.fc);
    if (!bandFrequencyInRange(fc)) {
        return;
    }
    designLinkwitzRileyHalf(fc, isLowPass != 0, sharedLoad(record.sampleRate), section);
    sharedStore(section.isLowPass, isLowPass);
}

// ---- Design -------------------------------------------------------------------

void designLinkwitzRileyHalf(int32_t fc, bool isLowPass, float sampleRate, BiquadSection& section)
{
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

constexpr int kMaxBellPairs = (kMaxCascadeBells + 1) / 2;

template <class... Heads, std::size_t... P>
void runWithBellPairs(std::ptrdiff_t frameCount, std::ptrdiff_t lastLag, CompressorUnit& tail, BellPair* pairs,
                      std::index_sequence<P...>, Heads&... heads)
{
    BellPair local[sizeof...(P)] = {pairs[P]...};
    runCascadePairs(frameCount, lastLag, heads..., local[P]..., tail);
    ((pairs[P] = local[P]), ...);
}

template <class... Heads, std::size_t... P>
void runWithBellPairsOf(int count, std::ptrdiff_t frameCount, std::ptrdiff_t lastLag, CompressorUnit& tail,
                        BellPair* pairs, std::index_sequence<P...>, Heads&... heads)
{
    if (count == 0) {
        runCascadePairs(frameCount, lastLag, heads..., tail);
        return;
    }
    ((count == static_cast<int>(P) + 1
          ? runWithBellPairs(frameCount, lastLag, tail, pairs, std::make_index_sequence<P + 1>{}, heads...)
          : void()),
     ...);
}

// The members that are not bypassed (a bypassed section would leave the
// block and its memory as they are).
int activeMembers(const StereoCascade::Member* members, int count, bool isBell, StereoCascade::Member* active)
{
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const int32_t bypass = isBell ? sharedLoad(static_cast<const BellSection*>(members[i].section)->bypass)
                                      : sharedLoad(static_cast<const ShelfSection*>(members[i].section)->bypass);
        if (bypass == 0) {
            active[n++] = members[i];
        }
    }
    return n;
}

}  // namespace

void StereoCascade::addShelf(const ShelfSection& section, float* memoryLeft, float* memoryRight)
{
    assert(shelfCount < kMaxCascadeShelves);
    shelves[shelfCount++] = {&section, {memoryLeft, memoryRight}};
}

void StereoCascade::addCompressor(const CompressorParams& params, double& envelopeLeft, double& envelopeRight,
                                  int32_t kidSafe)
{
    compressor = {&params, {&envelopeLeft, &envelopeRight}, kidSafe};
}

void StereoCascade::addFourthOrder(const BiquadSection& section, float* memoryLeft, float* memoryRight)
{
    fourthOrder = {&section, {memoryLeft, memoryRight}};
}

void StereoCascade::addBell(const BellSection& section, float* memoryLeft, float* memoryRight)
{
    assert(bellCount < kMaxCascadeBells);
    bells[bellCount++] = {&section, {memoryLeft, memoryRight}};
}

void runCascadeStereo(const StereoCascade& cascade, float* frames, int frameCount)
{
    assert(cascade.fourthOrder.section == nullptr || cascade.bellCount == 0);
    StereoCascade::Member shelves[kMaxCascadeShelves];
    StereoCascade::Member bells[kMaxCascadeBells];
    const int shelfCount = activeMembers(cascade.shelves, cascade.shelfCount, false, shelves);
    const int bellCount = activeMembers(cascade.bells, cascade.bellCount, true, bells);
    // A bypassed fourth-order section in place leaves the block as it is.
    const StereoBiquadRoute* head = nullptr;
    StereoBiquadRoute headRoute{};
    if (cascade.fourthOrder.section != nullptr && sharedLoad(cascade.fourthOrder.section->bypass) == 0) {
        headRoute = {cascade.fourthOrder.section,
                     {cascade.fourthOrder.memory[0], cascade.fourthOrder.memory[1]},
                     frames,
                     frames};
        head = &headRoute;
    }
    const int headCount = head != nullptr ? 1 : 0;
    const int sectionCount = headCount + shelfCount + bellCount;
    CompressorUnit tail;
    if (cascade.compressor.params != nullptr) {
        tail.c.block = compressorKernel::loadCompressorBlock(*cascade.compressor.params, cascade.compressor.kidSafe);
        tail.isActive = !tail.c.block.bypassed;
    }
    if ((sectionCount == 0 && !tail.isActive) || frameCount <= 0) {
        return;
    }
    if (tail.isActive) {
        tail.c.block.follower.e = EnvelopeLanes{sharedLoad(*cascade.compressor.envelope[0]),
                                                sharedLoad(*cascade.compressor.envelope[1])};
        tail.c.curve = {tail.c.block.table, tail.c.block.makeupGain};
        tail.lag = kCascadeLag * sectionCount;
        tail.frames = frames;
    }
    // Section k of the cascade works kCascadeLag * k frames behind the first.
    const auto lag = [](int k) { return kCascadeLag * k; };
    const auto hiOf = [](const StereoCascade::Member* m, int count, int i) {
        return i + 1 < count ? &m[i + 1] : nullptr;
    };
    BellPair pairs[kMaxBellPairs];
    const int pairCount = (bellCount + 1) / 2;
    for (int p = 0; p < pairCount; ++p) {
        pairs[p] = loadBellPair(bells[2 * p], hiOf(bells, bellCount, 2 * p));
        pairs[p].lagLo = lag(shelfCount + 2 * p);
        pairs[p].lagHi = 2 * p + 1 < bellCount ? lag(shelfCount + 2 * p + 1) : pairs[p].lagLo;
        pairs[p].route(frames, frames, frames, frames);
    }
    const std::ptrdiff_t lastLag = tail.isActive ? tail.lag : lag(sectionCount - 1);
    FourthOrderPair headPair{};
    if (head != nullptr) {
        headPair = loadFourthOrderPair(*head, nullptr);
    }
    // Each shelf's kind is read once, for the form and the lanes alike.
    bool loBoosts = false;
    bool hiBoosts = false;
    const auto runWithShelves = [&]<ShelfForms forms>() {
        const StereoCascade::Member* hi = hiOf(shelves, shelfCount, 0);
        ShelfPair<forms> shelf = loadShelfPair<forms>(shelves[0], hi, loBoosts, hiBoosts);
        shelf.lagLo = lag(headCount);
        shelf.lagHi = hi != nullptr ? lag(headCount + 1) : shelf.lagLo;
        shelf.route(frames, frames, frames, frames);
        if (head != nullptr) {
            runCascadePairs(frameCount, lastLag, headPair, shelf, tail);
        } else {
            runWithBellPairsOf(pairCount, frameCount, lastLag, tail, pairs,
                               std::make_index_sequence<kMaxBellPairs>{}, shelf);
        }
        storeShelfPair(shelf, shelves[0], hi);
    };
    if (sectionCount == 0) {
        runCascadePairs(frameCount, lastLag, tail);
    } else if (shelfCount == 0) {
        if (head != nullptr) {
            runCascadePairs(frameCount, lastLag, headPair, tail);
        } else {
            runWithBellPairsOf(pairCount, frameCount, lastLag, tail, pairs,
                               std::make_index_sequence<kMaxBellPairs>{});
        }
    } else {
        const auto boosts = [](const StereoCascade::Member& m) {
            return sharedLoad(static_cast<const ShelfSection*>(m.section)->boost) != 0;
        };
        loBoosts = boosts(shelves[0]);
        hiBoosts = shelfCount > 1 ? boosts(shelves[1]) : loBoosts;
        withShelfForms(loBoosts, hiBoosts, runWithShelves);
    }
    if (head != nullptr) {
        storeFourthOrderPair(headPair, *head, nullptr);
    }
    if (tail.isActive) {
        sharedStore(*cascade.compressor.envelope[0], tail.c.block.follower.e[0]);
        sharedStore(*cascade.compressor.envelope[1], tail.c.block.follower.e[1]);
    }
    for (int p = 0; p < pairCount; ++p) {
        storeBellPair(pairs[p], bells[2 * p], hiOf(bells, bellCount, 2 * p));
    }
}

void runBiquadsStereo(const StereoBiquadRoute* routes, int count, int frameCount,
                      const StereoBandCompressor* compressors, int compressorCount)
{
    assert(count >= 1 && count <= kMaxBiquadRoutes);
    assert(compressorCount >= 0 && compressorCount <= kMaxBandCompressors);
    if (frameCount <= 0) {
        return;
    }
    // A section that reads what an earlier one writes works kCascadeLag
    // frames behind it; the others keep the lag of the one before, so that
    // none overwrites a frame that an earlier one has yet to read.
    std::ptrdiff_t lags[kMaxBiquadRoutes];
    for (int k = 0; k < count; ++k) {
        lags[k] = k > 0 ? lags[k - 1] : 0;
        for (int j = 0; j < k; ++j) {
            if (routes[j].output == routes[k].input) {
                lags[k] = std::max(lags[k], lags[j] + kCascadeLag);
            }
        }
    }
    std::ptrdiff_t lastLag = lags[count - 1];
    // A compressor works in place behind every section and every earlier
    // compressor that reads or writes its block.
    CompressorUnit units[kMaxBandCompressors];
    for (int c = 0; c < compressorCount; ++c) {
        const StereoBandCompressor& b = compressors[c];
        CompressorUnit& u = units[c];
        u.c.block = compressorKernel::loadCompressorBlock(*b.params, b.kidSafe);
        u.isActive = !u.c.block.bypassed;
        if (!u.isActive) {
            continue;
        }
        u.c.block.follower.e = EnvelopeLanes{sharedLoad(*b.envelope[0]), sharedLoad(*b.envelope[1])};
        u.c.curve = {u.c.block.table, u.c.block.makeupGain};
        u.frames = b.frames;
        for (int k = 0; k < count; ++k) {
            if (routes[k].output == b.frames || routes[k].input == b.frames) {
                u.lag = std::max(u.lag, lags[k] + kCascadeLag);
            }
        }
        for (int j = 0; j < c; ++j) {
            if (units[j].isActive && compressors[j].frames == b.frames) {
                u.lag = std::max(u.lag, units[j].lag + kCascadeLag);
            }
        }
        lastLag = std::max(lastLag, u.lag);
    }
    FourthOrderPair pairs[(kMaxBiquadRoutes + 1) / 2];
    const int pairCount = (count + 1) / 2;
    for (int p = 0; p < pairCount; ++p) {
        const bool hasHi = 2 * p + 1 < count;
        pairs[p] = loadFourthOrderPair(routes[2 * p], hasHi ? &routes[2 * p + 1] : nullptr);
        pairs[p].lagLo = lags[2 * p];
        pairs[p].lagHi = hasHi ? lags[2 * p + 1] : lags[2 * p];
    }
    if (pairCount == 1) {
        runCascadePairs(frameCount, lastLag, pairs[0], units[0], units[1]);
    } else {
        runCascadePairs(frameCount, lastLag, pairs[0], pairs[1], units[0], units[1]);
    }
    for (int p = 0; p < pairCount; ++p) {
        storeFourthOrderPair(pairs[p], routes[2 * p], 2 * p + 1 < count ? &routes[2 * p + 1] : nullptr);
    }
    for (int c = 0; c < compressorCount; ++c) {
        if (units[c].isActive) {
            sharedStore(*compressors[c].envelope[0], units[c].c.block.follower.e[0]);
            sharedStore(*compressors[c].envelope[1], units[c].c.block.follower.e[1]);
        }
    }
}

void runBellsStereo(float* const* memoryLeft, float* const* memoryRight, const BellSection* sections,
                    int sectionCount, float* frames, int frameCount)
{
    StereoCascade cascade;
    for (int i = 0; i < sectionCount; ++i) {
        cascade.addBell(sections[i], memoryLeft[i], memoryRight[i]);
    }
    runCascadeStereo(cascade, frames, frameCount);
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
