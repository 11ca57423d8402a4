#pragma once

// The filter sections' per-frame arithmetic and the lagged pipeline that runs
// many of them at once, for the filters' own cascades and for a stage that
// builds a pipeline of its own from the same sections (the stereo widener):
// the recursions, two sections to a register, the steps at the block's ends
// and inside it. Audio thread; nothing here allocates.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>
#include <algorithm>

#include "base/shared_access.h"
#include "dsp/compressor_kernel.h"
#include "dsp/filters.h"
#include "dsp/stereo_lanes.h"

namespace filterKernel {
// Internal to each file that includes it, as the code was when it lived in
// one: with internal linkage the compiler inlines the pipeline's steps into
// each cascade as it did then (measured: about 6 % of the flat chain's time).
namespace {

// The shelf's all-pass pole, and -(1 - 0.866^2) for the boost's feedback.
constexpr float kShelfPole = 0.866f;
constexpr float kShelfBoostFeedback = -0.250044f;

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

// Two shelves of a cascade in one register, each of either kind. Where both
// cut or both boost, the pair runs that form alone; where they differ, every
// lane works out both forms from its own state, as above, and keeps the one
// its section uses (the other form's values are dropped).
enum class ShelfForms { cut, boost, mixed };
typedef int32_t PairMask __attribute__((vector_size(16)));

template <ShelfForms forms, class V>
struct ShelfPairRecursion {
    V c, gp, gs, s;
    PairMask isBoost;  // all ones in a boosting section's lanes

    V step(V x)
    {
        if constexpr (forms == ShelfForms::cut) {
            ShelfCutRecursion<V> cut{c, gp, s};
            const V out = cut.step(x);
            s = cut.s;
            return out;
        } else if constexpr (forms == ShelfForms::boost) {
            ShelfBoostRecursion<V> boost{c, gs, s};
            const V out = boost.step(x);
            s = boost.s;
            return out;
        } else {
            ShelfCutRecursion<V> cut{c, gp, s};
            ShelfBoostRecursion<V> boost{c, gs, s};
            const V cutOut = cut.step(x);
            const V boostOut = boost.step(x);
            s = isBoost ? boost.s : cut.s;
            return isBoost ? boostOut : cutOut;
        }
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

// ---- Cascades: many sections in flight at once -----------------------------
//
// One section on one channel is bound by the latency of its own recursion:
// each sample waits for the last. The sections of a cascade are independent
// of one another except through the signal, so they run as a lagged
// pipeline over the block, in place: at step t, the k-th section works on
// frame t - kCascadeLag k. It reads the frame that section k - 1 wrote
// kCascadeLag steps before and writes it back for section k + 1; no other
// section touches that frame in between, so every section sees exactly the
// samples it would see running alone after its predecessor, and does the
// same operations on them. Two sections share one four-lane register (the
// first's left and right in lanes 0 and 1, the second's in lanes 2 and 3),
// and all pairs work in the same step, so the processor has many independent
// recursions to overlap. The lag lets a pair's second section wait for its
// first section's output without stalling the whole step.

constexpr std::ptrdiff_t kCascadeLag = 4;

// Two sections of one kind, each on both channels, each reading its own
// input block and writing its own output block (the same block in a cascade
// in place). A pair may hold only one section: its second half then reads
// and computes the first half's frame with zero coefficients, and its result
// is stored before the first half's, which overwrites it.
template <class Recursion>
struct SectionPair {
    Recursion r;
    std::ptrdiff_t lagLo = 0;  // frames behind the step: the first section's
    std::ptrdiff_t lagHi = 0;  // and the second's (the first's when there is none)
    const float* inLo = nullptr;
    const float* inHi = nullptr;
    float* outLo = nullptr;
    float* outHi = nullptr;

    void route(const float* inputLo, float* outputLo, const float* inputHi, float* outputHi)
    {
        inLo = inputLo;
        outLo = outputLo;
        inHi = inputHi;
        outHi = outputHi;
    }
};

// Brings back the half of every lane vector of r that a step at the ends of
// the block must not change (the section whose frame lies outside it).
template <class Recursion>
void keepHalf(Recursion& r, const Recursion& before, bool keepLo, bool keepHi)
{
    static_assert(sizeof(Recursion) % sizeof(PairLanes) == 0, "a recursion is lane vectors only");
    auto* bytes = reinterpret_cast<unsigned char*>(&r);
    const auto* old = reinterpret_cast<const unsigned char*>(&before);
    for (std::size_t v = 0; v < sizeof(Recursion); v += sizeof(PairLanes)) {
        if (keepLo) {
            std::memcpy(bytes + v, old + v, sizeof(PairLanes) / 2);
        }
        if (keepHi) {
            std::memcpy(bytes + v + sizeof(PairLanes) / 2, old + v + sizeof(PairLanes) / 2,
                        sizeof(PairLanes) / 2);
        }
    }
}

// One step of one pair. With atEnds, a half whose frame lies outside the
// block reads frame 0 instead, and neither its memory nor its frame changes.
template <bool atEnds, class Recursion>
inline void stepPair(SectionPair<Recursion>& p, std::ptrdiff_t t, std::ptrdiff_t frameCount)
{
    std::ptrdiff_t lo = t - p.lagLo;
    std::ptrdiff_t hi = t - p.lagHi;
    bool loInBlock = true;
    bool hiInBlock = true;
    if (atEnds) {
        loInBlock = lo >= 0 && lo < frameCount;
        hiInBlock = hi >= 0 && hi < frameCount;
        if (!loInBlock && !hiInBlock) {
            return;
        }
        lo = loInBlock ? lo : 0;
        hi = hiInBlock ? hi : 0;
    }
    const Recursion before = p.r;
    const PairLanes y = p.r.step(loadTwoFrames(p.inLo + 2 * lo, p.inHi + 2 * hi));
    if (atEnds && !(loInBlock && hiInBlock)) {
        keepHalf(p.r, before, !loInBlock, !hiInBlock);
    }
    if (hiInBlock) {
        storeHighFrame(p.outHi + 2 * hi, y);
    }
    if (loInBlock) {
        storeLowFrame(p.outLo + 2 * lo, y);
    }
}

// A band compressor as the last stage of a cascade, on both channels of its
// frame: each step follows the frame's magnitudes and gains the same frame,
// the arithmetic of runCompressorStereo frame by frame. Without a compressor
// (none given, or bypassed) it does nothing.
struct CompressorUnit {
    compressorKernel::StereoCompressorFrames c;
    bool isActive = false;
    std::ptrdiff_t lag = 0;
    float* frames = nullptr;
};

// Whether a unit that works one frame a step, lag frames behind the step,
// has a frame in the block at step t (always, away from the block's ends).
template <bool atEnds>
inline bool hasFrame(std::ptrdiff_t t, std::ptrdiff_t lag, std::ptrdiff_t frameCount)
{
    return !atEnds || (t - lag >= 0 && t - lag < frameCount);
}

template <bool atEnds>
inline void stepPair(CompressorUnit& u, std::ptrdiff_t t, std::ptrdiff_t frameCount)
{
    if (u.isActive && hasFrame<atEnds>(t, u.lag, frameCount)) {
        u.c.frame(u.frames + 2 * (t - u.lag));
    }
}

// One step of every pair of a cascade.
template <bool atEnds, class... Pairs>
inline void stepCascade([[maybe_unused]] std::ptrdiff_t t, [[maybe_unused]] std::ptrdiff_t frameCount,
                        Pairs&... pairs)
{
    (stepPair<atEnds>(pairs, t, frameCount), ...);
}

// The steps where some section's frame lies outside the block.
template <class... Pairs>
void stepCascadeAtEnds(std::ptrdiff_t from, std::ptrdiff_t to, std::ptrdiff_t frameCount, Pairs&... pairs)
{
    for (std::ptrdiff_t t = from; t < to; ++t) {
        stepCascade<true>(t, frameCount, pairs...);
    }
}

// The steps where every section's frame lies inside the block, on copies
// whose address is never taken, so that the recursions' states can live in
// registers.
template <class... Pairs>
void stepCascadeInside(std::ptrdiff_t from, std::ptrdiff_t to, std::ptrdiff_t frameCount, Pairs&... pairs)
{
    std::tuple<Pairs...> local{pairs...};
    std::apply(
        [&](Pairs&... p) {
            // Two steps an iteration: the memories' shifts (x2 = x1, x1 = x)
            // then cost no moves through spilled registers.
            std::ptrdiff_t t = from;
            for (; t + 1 < to; t += 2) {
                stepCascade<false>(t, frameCount, p...);
                stepCascade<false>(t + 1, frameCount, p...);
            }
            if (t < to) {
                stepCascade<false>(t, frameCount, p...);
            }
        },
        local);
    std::tie(pairs...) = local;
}

// The whole block through every pair; lastLag is the largest of their lags.
template <class... Pairs>
[[gnu::flatten]] void runCascadePairs(std::ptrdiff_t frameCount, std::ptrdiff_t lastLag, Pairs&... pairs)
{
    const std::ptrdiff_t rampEnd = std::min(lastLag, frameCount);
    stepCascadeAtEnds(0, rampEnd, frameCount, pairs...);
    if (rampEnd < frameCount) {
        stepCascadeInside(rampEnd, frameCount, frameCount, pairs...);
    }
    stepCascadeAtEnds(std::max(rampEnd, frameCount), frameCount + lastLag, frameCount, pairs...);
}

// ---- The sections a cascade can hold, in pair form -----------------------------

using BellPair = SectionPair<BellRecursion<PairLanes>>;
template <ShelfForms forms>
using ShelfPair = SectionPair<ShelfPairRecursion<forms, PairLanes>>;

// The sections' memories of one pair, left and right: a pair without a second
// section reads the first's memory into its empty half and never stores it.
struct PairMemory {
    float* const* lo;
    float* const* hi;
    bool hasHi;

    PairLanes load(int i) const
    {
        return PairLanes{sharedLoad(lo[0][i]), sharedLoad(lo[1][i]), sharedLoad(hi[0][i]), sharedLoad(hi[1][i])};
    }

    void store(int i, PairLanes v) const
    {
        sharedStore(lo[0][i], v[0]);
        sharedStore(lo[1][i], v[1]);
        if (hasHi) {
            sharedStore(hi[0][i], v[2]);
            sharedStore(hi[1][i], v[3]);
        }
    }
};

inline PairMemory pairMemory(const StereoCascade::Member& lo, const StereoCascade::Member* hi)
{
    return {lo.memory, hi != nullptr ? hi->memory : lo.memory, hi != nullptr};
}

// A field of both sections, lanes 0 and 1 from the first, 2 and 3 from the
// second (0 for an empty half: with zero coefficients it computes nothing
// that grows).
template <class Section, class Field>
PairLanes pairField(const StereoCascade::Member& lo, const StereoCascade::Member* hi, Field Section::*field)
{
    const auto value = [&](const StereoCascade::Member& m) {
        return static_cast<float>(sharedLoad(static_cast<const Section*>(m.section)->*field));
    };
    const float first = value(lo);
    const float second = hi != nullptr ? value(*hi) : 0.0f;
    return PairLanes{first, first, second, second};
}

inline BellPair loadBellPair(const StereoCascade::Member& lo, const StereoCascade::Member* hi)
{
    const PairMemory m = pairMemory(lo, hi);
    BellRecursion<PairLanes> r{pairField<BellSection>(lo, hi, &BellSection::b0),
                               pairField<BellSection>(lo, hi, &BellSection::b1),
                               pairField<BellSection>(lo, hi, &BellSection::gp),
                               pairField<BellSection>(lo, hi, &BellSection::gm),
                               m.load(0), m.load(1), m.load(2), m.load(3)};
    if (hi == nullptr) {
        keepHalf(r, BellRecursion<PairLanes>{}, false, true);  // the empty half starts from zeros
    }
    return {r};
}

inline void storeBellPair(const BellPair& p, const StereoCascade::Member& lo, const StereoCascade::Member* hi)
{
    const PairMemory m = pairMemory(lo, hi);
    m.store(0, p.r.x1);
    m.store(1, p.r.x2);
    m.store(2, p.r.a1);
    m.store(3, p.r.a2);
}

// run.template operator()<forms>() with the form for a pair of shelves that
// boost (or cut) as given.
template <class Run>
void withShelfForms(bool loBoosts, bool hiBoosts, Run&& run)
{
    if (loBoosts != hiBoosts) {
        run.template operator()<ShelfForms::mixed>();
    } else if (loBoosts) {
        run.template operator()<ShelfForms::boost>();
    } else {
        run.template operator()<ShelfForms::cut>();
    }
}

template <ShelfForms forms>
ShelfPair<forms> loadShelfPair(const StereoCascade::Member& lo, const StereoCascade::Member* hi, bool loBoosts,
                               bool hiBoosts)
{
    const auto section = [](const StereoCascade::Member& m) { return static_cast<const ShelfSection*>(m.section); };
    // The all-pass term enters with +gm for a low shelf and -gm for a high one.
    const auto c = [&](const StereoCascade::Member& m) {
        const float gm = sharedLoad(section(m)->gm);
        return sharedLoad(section(m)->isLowShelf) != 0 ? gm : -gm;
    };
    const float cLo = c(lo);
    const float cHi = hi != nullptr ? c(*hi) : 0.0f;
    const int32_t boostLo = loBoosts ? -1 : 0;
    const int32_t boostHi = hiBoosts ? -1 : 0;
    const PairMemory m = pairMemory(lo, hi);
    ShelfPairRecursion<forms, PairLanes> r{PairLanes{cLo, cLo, cHi, cHi},
                                           pairField<ShelfSection>(lo, hi, &ShelfSection::gp),
                                           pairField<ShelfSection>(lo, hi, &ShelfSection::gs), m.load(0),
                                           PairMask{boostLo, boostLo, boostHi, boostHi}};
    if (hi == nullptr) {
        keepHalf(r, ShelfPairRecursion<forms, PairLanes>{}, false, true);
    }
    return {r};
}

template <ShelfForms forms>
void storeShelfPair(const ShelfPair<forms>& p, const StereoCascade::Member& lo, const StereoCascade::Member* hi)
{
    pairMemory(lo, hi).store(0, p.r.s);
}

using FourthOrderPair = SectionPair<FourthOrderRecursion<PairLanes>>;

inline FourthOrderPair loadFourthOrderPair(const StereoBiquadRoute& lo, const StereoBiquadRoute* hi)
{
    const auto field = [&](float BiquadSection::*f) {
        const float first = sharedLoad(lo.section->*f);
        const float second = hi != nullptr ? sharedLoad(hi->section->*f) : 0.0f;
        return PairLanes{first, first, second, second};
    };
    float* const* memoryHi = hi != nullptr ? hi->memory : lo.memory;
    const PairMemory m{lo.memory, memoryHi, hi != nullptr};
    FourthOrderRecursion<PairLanes> r{field(&BiquadSection::b0), field(&BiquadSection::b1),
                                      field(&BiquadSection::b2), field(&BiquadSection::a1),
                                      field(&BiquadSection::a2), m.load(0), m.load(1), m.load(2), m.load(3),
                                      m.load(4), m.load(5), m.load(6), m.load(7)};
    if (hi == nullptr) {
        keepHalf(r, FourthOrderRecursion<PairLanes>{}, false, true);
    }
    FourthOrderPair p{r};
    const StereoBiquadRoute& second = hi != nullptr ? *hi : lo;
    p.route(lo.input, lo.output, second.input, second.output);
    return p;
}

inline void storeFourthOrderPair(const FourthOrderPair& p, const StereoBiquadRoute& lo, const StereoBiquadRoute* hi)
{
    const PairMemory m{lo.memory, hi != nullptr ? hi->memory : lo.memory, hi != nullptr};
    const PairLanes state[8] = {p.r.x1, p.r.x2, p.r.y1, p.r.y2, p.r.w1, p.r.w2, p.r.z1, p.r.z2};
    for (int i = 0; i < 8; ++i) {
        m.store(i, state[i]);
    }
}

}  // namespace
}  // namespace filterKernel
