/*
 * Runs generated tones and noise through the pitch shifter block by block and checks the output,
 * the state left behind and the framing derived from a mode. The shifter tests take their
 * parameters from pitchParams, which works through the global thisBTE but returns a copy. A state
 * is reset before its first block and then carried from call to call, because frames overlap
 * across block borders. Where two runs must agree, samples and whole states are compared bit for
 * bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/pitchshifter.h"
#include "tests/dsp/pitch_support.h"

namespace {

// No multiple of the hops 128, 64 and 32, so a block that starts on a hop border ends partway
// through a hop: in mode 0, 13 hops cover 1664 frames and 100 are left for the state to carry
// over.
constexpr int32_t kBlockFrames = 1764;

// Stricter than comparing floats with ==: 0.0f and -0.0f count as different, and a NaN matches
// another only if the bits agree.
bool sameBits(const void* a, const void* b, size_t bytes)
{
    return std::memcmp(a, b, bytes) == 0;
}

// A state that has been running for a while on noise, so that every array
// holds something.
std::unique_ptr<PitchShifterState> runningState(const PitchShifterParams& params)
{
    auto state = std::make_unique<PitchShifterState>();
    pitchShifterReset(*state);
    for (uint32_t blockIndex = 0; blockIndex < 3; ++blockIndex) {
        std::vector<float> x = stereoNoise(kBlockFrames, 100 + blockIndex);
        pitchShiftBlock(*state, params, x.data(), kBlockFrames);
    }
    return state;
}

// One noise block through a shifter that has been running in mode 0 at
// factor 0.5, now with the given parameters: whether the block and the state
// came out exactly as they went in.
struct Untouched {
    bool block;
    bool state;
};

// params must not refer to thisBTE.pitchShifter itself, because pitchParams rewrites that record
// while the running state is built; the callers pass copies.
Untouched runOnceOnARunningShifter(const PitchShifterParams& params)
{
    auto state = runningState(pitchParams(0, 0.5f));
    const auto before = std::make_unique<PitchShifterState>(*state);
    const std::vector<float> input = stereoNoise(kBlockFrames, 5);
    std::vector<float> x = input;
    pitchShiftBlock(*state, params, x.data(), kBlockFrames);
    return {sameBits(x.data(), input.data(), x.size() * sizeof(float)),
            sameBits(state.get(), before.get(), sizeof(PitchShifterState))};
}

std::vector<float> shiftedTone(double frequencyHz, const PitchShifterParams& params, int32_t blocks)
{
    auto state = std::make_unique<PitchShifterState>();
    pitchShifterReset(*state);
    std::vector<float> out;
    for (int32_t b = 0; b < blocks; ++b) {
        // Starting at frame b * 1764 continues the phase across block borders. A tone of 1000 Hz
        // makes exactly 40 turns per block, but one with a fractional count would otherwise jump
        // at each border.
        std::vector<float> x = stereoSine(frequencyHz, kBlockFrames, static_cast<int64_t>(b) * kBlockFrames);
        pitchShiftBlock(*state, params, x.data(), kBlockFrames);
        out.insert(out.end(), x.begin(), x.end());
    }
    return out;
}

}  // namespace

TEST(PitchShifter, LeavesBlockAndStateAloneWhenBypassedOrWithinOnePercentOfUnity)
{
    struct Case {
        const char* name;
        int32_t bypass;
        float pitchFactor;
        bool isUnchanged;
    };
    // In float, 0.99f and 1.01f both lie about 0.00999999 from 1, just inside a limit of 0.01f, so
    // the two edges count as unity. 0.985 is 0.015 away and has to change both the block and the
    // state.
    const Case cases[] = {
        {"bypassed", 1, 0.5f, true},
        {"bypass flag other than 1", 7, 0.5f, true},
        {"factor 1", 0, 1.0f, true},
        {"factor 0.99", 0, 0.99f, true},
        {"factor 1.01", 0, 1.01f, true},
        {"factor 0.995", 0, 0.995f, true},
        {"factor 0.985 is shifted", 0, 0.985f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PitchShifterParams params = pitchParams(0, c.pitchFactor);
        params.bypass = c.bypass;
        const Untouched untouched = runOnceOnARunningShifter(params);
        EXPECT_EQ(untouched.block, c.isUnchanged);
        EXPECT_EQ(untouched.state, c.isUnchanged);
    }
}

TEST(PitchShifter, MovesA1000HzToneByTheFactorInEveryMode)
{
    struct Case {
        int32_t mode;
        float pitchFactor;
        double expectedHz;
    };
    const Case cases[] = {
        {0, 0.5f, 500.0},  {1, 0.5f, 500.0},  {2, 0.5f, 500.0},  {0, 0.75f, 750.0}, {1, 0.75f, 750.0},
        {2, 0.75f, 750.0}, {0, 0.98f, 980.0}, {1, 0.98f, 980.0}, {2, 0.98f, 980.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", factor " << c.pitchFactor);
        // 50 blocks are 88200 frames, two seconds at 44100 Hz, which leaves a full second to
        // measure after the first one is dropped.
        const std::vector<float> out = shiftedTone(1000.0, pitchParams(c.mode, c.pitchFactor), 50);
        const std::vector<float> left = leftChannel(out);
        // The last second, well past the 1024-sample start-up.
        const std::vector<float> tail(left.end() - 44100, left.end());
        // The search range still contains the unshifted 1000 Hz, so a tone left where it was would
        // be found and fail the check.
        const double measured = peakFrequency(tail, 200.0, 1200.0);
        // The vocoder resynthesises each bin at exactly the factor times its
        // measured frequency; what remains is the slight beating of the
        // neighbouring bins that carry the tone (a few hundredths of a hertz
        // over a second) and the meter's own error, far smaller. A bin's
        // width is 43 Hz, so a misplaced bin would be off by tens of hertz.
        EXPECT_NEAR(measured, c.expectedHz, 0.25);
    }
}

TEST(PitchShifter, WritesTheSameShiftedMonoMixToBothChannels)
{
    for (int32_t mode = 0; mode <= 2; ++mode) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        auto state = std::make_unique<PitchShifterState>();
        pitchShifterReset(*state);
        const PitchShifterParams params = pitchParams(mode, 0.7f);
        // Two silent channels would match as well, so the comparison counts only if some sample is
        // nonzero.
        bool anyNonZero = false;
        for (uint32_t blockIndex = 0; blockIndex < 4; ++blockIndex) {
            std::vector<float> x = stereoNoise(kBlockFrames, 20 + blockIndex);
            pitchShiftBlock(*state, params, x.data(), kBlockFrames);
            for (int32_t i = 0; i < kBlockFrames; ++i) {
                ASSERT_EQ(std::memcmp(&x[2 * i], &x[2 * i + 1], sizeof(float)), 0) << "frame " << i;
                anyNonZero = anyNonZero || x[2 * i] != 0.0f;
            }
        }
        EXPECT_TRUE(anyNonZero);
    }
}

TEST(PitchShifter, IsSilentForOneHopAndOneSampleAfterAReset)
{
    for (int32_t mode = 0; mode <= 2; ++mode) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        const PitchShifterParams params = pitchParams(mode, 0.5f);
        // Starting from a used state puts the reset to the test: sound left in a FIFO or in the
        // overlap buffer would show up in the silent stretch.
        auto state = runningState(params);
        pitchShifterReset(*state);
        std::vector<float> x = stereoSine(1000.0, kBlockFrames);
        pitchShiftBlock(*state, params, x.data(), kBlockFrames);
        const int32_t hop = params.hopSize;
        // The first hop reads output that no frame has filled yet. The sample after it is the
        // first of the first frame, where the Hann window is 0, so in mode 0 frames 0 to 128 are
        // silent and frame 129 is the first with sound.
        for (int32_t i = 0; i <= hop; ++i) {
            ASSERT_EQ(x[2 * i], 0.0f) << "frame " << i;
        }
        // The first frame's output starts right after: its second sample.
        EXPECT_NE(x[2 * (hop + 1)], 0.0f);
    }
}

TEST(PitchShifter, FactorZeroTurnsAnyInputIntoANonNegativeLevel)
{
    struct Case {
        const char* name;
        bool isTone;
    };
    const Case cases[] = {{"steady tone", true}, {"noise", false}};
    for (const Case& c : cases) {
        for (int32_t mode = 0; mode <= 2; ++mode) {
            SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode);
            auto state = std::make_unique<PitchShifterState>();
            pitchShifterReset(*state);
            // At factor 0 the bins all land in bin 0, whose magnitude is then a sum of magnitudes
            // and whose phase advance is 0. Each frame becomes a non-negative constant, which
            // windowing and overlapping cannot turn negative.
            const PitchShifterParams params = pitchParams(mode, 0.0f);
            std::vector<float> out;
            for (int32_t b = 0; b < 6; ++b) {
                std::vector<float> x = c.isTone ? stereoSine(1000.0, kBlockFrames, int64_t{b} * kBlockFrames)
                                                : stereoNoise(kBlockFrames, 40 + static_cast<uint32_t>(b));
                pitchShiftBlock(*state, params, x.data(), kBlockFrames);
                out.insert(out.end(), x.begin(), x.end());
            }
            const std::vector<float> left = leftChannel(out);
            for (size_t i = 0; i < left.size(); ++i) {
                ASSERT_GE(left[i], 0.0f) << "frame " << i;
            }
            if (c.isTone) {
                // Once the overlap is full (two frame lengths in), the tone's
                // summed bin magnitudes barely depend on where the frame cuts
                // it, so the level is constant to well within 1%.
                const std::vector<float> steady(left.begin() + 2048, left.end());
                const float lo = *std::min_element(steady.begin(), steady.end());
                const float hi = *std::max_element(steady.begin(), steady.end());
                EXPECT_GT(lo, 0.0f);
                EXPECT_LT(hi - lo, 0.01f * hi);
            }
        }
    }
}

TEST(PitchShifter, RestartsTheFifosAtTheLatencyWhenThePositionLiesOutsideTheFrame)
{
    struct Case {
        const char* name;
        int32_t runningMode;  // mode the state was built in
        int32_t fifoPos;      // position the block finds
        int32_t blockMode;    // mode of the block
    };
    // A valid position runs from the latency up to 1023. So 900 fits mode 0 but lies below mode
    // 2's latency of 992, 959 misses mode 1's 960 by one, and 1024 is the first value past the
    // upper end.
    const Case cases[] = {
        {"latency raised from 896 to 992 at position 900", 0, 900, 2},
        {"latency raised from 896 to 960 at position 959", 0, 959, 1},
        {"negative position", 0, -7, 0},
        {"position at the frame length", 1, 1024, 1},
        {"position far past the FIFO", 2, INT32_MAX, 2},
        {"most negative position", 2, INT32_MIN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = runningState(pitchParams(c.runningMode, 0.5f));
        const PitchShifterParams params = pitchParams(c.blockMode, 0.5f);
        state->fifoPos = c.fifoPos;
        auto restarted = std::make_unique<PitchShifterState>(*state);
        // This copy differs from the first state in the position alone, so equal results also
        // require the restart to keep the FIFO contents.
        restarted->fifoPos = params.inputLatency;
        std::vector<float> x = stereoSine(800.0, kBlockFrames);
        std::vector<float> y = x;
        pitchShiftBlock(*state, params, x.data(), kBlockFrames);
        pitchShiftBlock(*restarted, params, y.data(), kBlockFrames);
        EXPECT_TRUE(sameBits(x.data(), y.data(), x.size() * sizeof(float)));
        EXPECT_TRUE(sameBits(state.get(), restarted.get(), sizeof(PitchShifterState)));
    }
}

TEST(PitchShifter, PassesBlocksWhoseParametersNoModeCanProduce)
{
    struct Case {
        const char* name;
        int32_t frameSize, oversampling, halfFrame, hopSize, inputLatency;
    };
    // Mode 0 is {1024, 8, 512, 128, 896}; each row spoils it one way.
    const Case cases[] = {
        {"all zero, as before the engine is initialised", 0, 0, 0, 0, 0},
        {"frame size not a power of two", 1000, 8, 500, 125, 875},
        {"frame size beyond the FIFOs", 4096, 8, 2048, 512, 3584},
        {"negative frame size", -1024, 8, -512, -128, -896},
        {"oversampling 0", 1024, 0, 512, 128, 896},
        {"oversampling not a power of two", 1024, 3, 512, 341, 683},
        {"hop not frame / oversampling", 1024, 8, 512, 2048, 896},
        {"oversampling above the frame size, hop 0", 1024, 2048, 512, 0, 1024},
        {"latency not frame - hop", 1024, 8, 512, 128, 2000},
        {"half frame not frame / 2", 1024, 8, 0, 128, 896},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The factor 0.5 and a bypass of 0 rule out an early return for those reasons, so the
        // framing alone decides whether the block passes.
        PitchShifterParams params = pitchParams(0, 0.5f);
        params.frameSize = c.frameSize;
        params.oversampling = c.oversampling;
        params.halfFrame = c.halfFrame;
        params.hopSize = c.hopSize;
        params.inputLatency = c.inputLatency;
        const Untouched untouched = runOnceOnARunningShifter(params);
        EXPECT_TRUE(untouched.block);
        EXPECT_TRUE(untouched.state);
    }
}

TEST(PitchShifter, StaysWithinItsBinsForFactorsNoPresetAccepts)
{
    // A preset only stores factors from 0 to 1; the record may still hold
    // others. Bins that would land outside 0 .. N/2 are dropped, so the output
    // stays finite (and the sanitizer build sees no stray write).
    for (float factor : {-0.5f, -3.0f, 1.5f, 1.0e30f, -1.0e30f, NAN, INFINITY}) {
        SCOPED_TRACE(factor);
        auto state = std::make_unique<PitchShifterState>();
        pitchShifterReset(*state);
        // In mode 0 the highest bin is 512. With factor 1.5, truncating k * factor sends bin 341
        // to 511, which stays, and bin 342 to 513, which is dropped. Converting NAN or INFINITY to
        // an integer index is undefined in C++, so such values must not reach the conversion.
        const PitchShifterParams params = pitchParams(0, factor);
        for (uint32_t blockIndex = 0; blockIndex < 3; ++blockIndex) {
            std::vector<float> x = stereoNoise(kBlockFrames, 60 + blockIndex);
            pitchShiftBlock(*state, params, x.data(), kBlockFrames);
            for (float v : x) {
                ASSERT_TRUE(std::isfinite(v));
            }
        }
    }
}

TEST(PitchShifter, GivesTheSameOutputHoweverTheBlocksAreCut)
{
    struct Case {
        const char* name;
        std::vector<int32_t> pieces;
    };
    // Mode 1 has a hop of 64, so the pieces 7 and 121 together end on a hop border and the 128
    // after them spans exactly two hops; the later pieces end between borders.
    const Case cases[] = {
        {"one-frame blocks", std::vector<int32_t>(300, 1)},
        {"odd pieces across frame ends", {7, 121, 128, 1, 999, 1764, 33}},
        {"one block longer than the mono scratch", {5000}},
    };
    const int32_t total = 5000;
    const PitchShifterParams params = pitchParams(1, 0.6f);
    const std::vector<float> input = stereoNoise(total, 77);
    std::vector<float> whole = input;
    auto wholeState = std::make_unique<PitchShifterState>();
    pitchShifterReset(*wholeState);
    for (int32_t start = 0; start < total; start += kBlockFrames) {
        pitchShiftBlock(*wholeState, params, whole.data() + 2 * start, std::min(kBlockFrames, total - start));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> cut = input;
        auto state = std::make_unique<PitchShifterState>();
        pitchShifterReset(*state);
        int32_t start = 0;
        for (size_t p = 0; start < total; ++p) {
            // When the listed pieces run out, 1764-frame blocks follow, clipped to what is left.
            // The second case lists 3053 frames, so 1764 and then 183 complete the 5000.
            const int32_t frames = std::min(p < c.pieces.size() ? c.pieces[p] : kBlockFrames, total - start);
            pitchShiftBlock(*state, params, cut.data() + 2 * start, frames);
            start += frames;
        }
        EXPECT_TRUE(sameBits(cut.data(), whole.data(), cut.size() * sizeof(float)));
        EXPECT_TRUE(sameBits(state.get(), wholeState.get(), sizeof(PitchShifterState)));
    }
}

TEST(PitchShifterSetMode, DerivesTheFramingFromTheMode)
{
    struct Case {
        const char* name;
        int32_t startOversampling;  // what the record holds before the call
        int32_t mode;
        int32_t oversampling, hopSize, inputLatency;
        double expectedPhaseStep;
    };
    // Modes 0, 1 and 2 mean oversampling 8, 16 and 32. The hop is 1024 / oversampling, the latency
    // 1024 - hop and the phase step 2 * pi / oversampling, so mode 1 gives 64, 960 and pi / 8. In
    // the first three rows the starting oversampling differs from the expected one, so a call that
    // leaves it alone fails.
    const Case cases[] = {
        {"mode 0", 32, 0, 8, 128, 896, 0.7853981633974483},
        {"mode 1", 8, 1, 16, 64, 960, 0.39269908169872414},
        {"mode 2", 8, 2, 32, 32, 992, 0.19634954084936207},
        {"mode 3 keeps oversampling 16", 16, 3, 16, 64, 960, 0.39269908169872414},
        {"mode -1 keeps oversampling 32", 32, -1, 32, 32, 992, 0.19634954084936207},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        thisBTE.sampleRate = 44100.0f;
        PitchShifterParams& p = thisBTE.pitchShifter;
        // Stale derived fields: the call must recompute every one of them.
        p = PitchShifterParams{};
        // A mode outside 0 to 2 keeps the framing it finds, so both values must be in place before
        // the call.
        p.frameSize = 1024;
        p.oversampling = c.startOversampling;
        p.pitchFactor = 0.25f;
        p.bypass = 3;
        pitchShifterSetMode(thisBTE, c.mode);
        EXPECT_EQ(p.frameSize, 1024);
        EXPECT_EQ(p.oversampling, c.oversampling);
        EXPECT_EQ(p.halfFrame, 512);
        EXPECT_EQ(p.hopSize, c.hopSize);
        EXPECT_EQ(p.inputLatency, c.inputLatency);
        // 44100 / 1024 is exact in binary, so no tolerance is needed.
        EXPECT_EQ(p.binWidth, 43.06640625);
        EXPECT_EQ(p.expectedPhaseStep, c.expectedPhaseStep);
        EXPECT_EQ(p.pitchFactor, 0.25f);
        EXPECT_EQ(p.bypass, 3);
    }
}

TEST(PitchShifterSetMode, LeavesARecordWithoutFramingAsItIs)
{
    // Before the engine is initialised the record is all zero; a mode other
    // than 0 to 2 then has no frame size to derive from.
    thisBTE.pitchShifter = PitchShifterParams{};
    // Dividing the sample rate by a frame size of 0 would make the bin width infinite, or NaN for
    // a rate of 0, so the call has to stop before it derives anything.
    pitchShifterSetMode(thisBTE, 5);
    const PitchShifterParams& p = thisBTE.pitchShifter;
    EXPECT_EQ(p.frameSize, 0);
    EXPECT_EQ(p.oversampling, 0);
    EXPECT_EQ(p.halfFrame, 0);
    EXPECT_EQ(p.hopSize, 0);
    EXPECT_EQ(p.inputLatency, 0);
    EXPECT_EQ(p.binWidth, 0.0);
    EXPECT_EQ(p.expectedPhaseStep, 0.0);
}
