#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/state.h"
#include "dsp/w1limiter.h"
#include "tests/dsp/ylimiter_w1limiter_support.h"

namespace {

// The record these tests set up and run on: their own, not the engine's.
EngineState testRecord;

using limiter_test::randomStereo;
using limiter_test::runInPieces;
using limiter_test::steppedSine;

constexpr int kDelay = kW1LimiterDelayFrames;

float clamped(float x)
{
    return std::clamp(x, -kW1LimiterClamp, kW1LimiterClamp);
}

// Loud noise in bursts: the level jumps every 1 to 400 frames between
// silence-like and eight times full scale, so attack and release both work.
std::vector<float> bursts(int frames, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> length(1, 400);
    std::uniform_real_distribution<float> level(0.01f, 8.0f);
    std::vector<float> block;
    float peak = 1.0f;
    int left = 0;
    for (int n = 0; n < frames; ++n) {
        if (left-- == 0) {
            peak = level(generator);
            left = length(generator);
        }
        block.push_back(peak * unit(generator));
        block.push_back(peak * unit(generator));
    }
    return block;
}

// The limiter as one loop over the frames, every step of a frame before the
// next frame: the form the limiter's passes must give the bits of. A plain
// copy of the memory, on this thread only.
void runFrameByFrame(W1LimiterMemory& m, const W1LimiterParams& settings, float* block, int frameCount)
{
    constexpr int kMask = kDelay - 1;
    int index = m.index & kMask;
    for (int n = 0; n < frameCount; ++n) {
        float* frame = block + 2 * n;
        const float inL = frame[0];
        const float inR = frame[1];
        float p = settings.ingain * std::max(std::fabs(inL), std::fabs(inR));
        if (!(p >= 1.0f)) {
            p = 1.0f;
        }
        for (int k = 0; k < 6; ++k) {
            const int stageMask = (1 << k) - 1;
            float& slot = m.peakStages[stageMask + (index & stageMask)];
            const float old = slot;
            slot = p;
            p = old > p ? old : p;
        }
        const float target = 1.0f / p;
        if (m.gain < target) {
            m.gain = (m.gain - target) * settings.coeff + target;
        } else {
            m.gain = target;
        }
        if (index == 0) {
            m.acc1 = 0.0f;
            m.acc2 = 0.0f;
        }
        const float a = settings.outgain * m.sum2;
        m.sum1 = m.sum1 - m.boxRing[(index + 26) & kMask][0] + m.gain;
        m.acc1 = m.acc1 + m.gain;
        m.boxRing[index][0] = m.gain;
        if (index == 37) {
            m.sum1 = m.acc1;
        }
        m.sum2 = m.sum2 - m.boxRing[(index + 37) & kMask][1] + m.sum1;
        m.acc2 = m.acc2 + m.sum1;
        m.boxRing[index][1] = m.sum1;
        if (index == 26) {
            m.sum2 = m.acc2;
        }
        const float outL = a * m.delayRing[index][0];
        const float outR = a * m.delayRing[index][1];
        m.delayRing[index][0] = inL;
        m.delayRing[index][1] = inR;
        index = (index + 1) & kMask;
        frame[0] = clamped(outL);
        frame[1] = clamped(outR);
    }
    m.index = index;
}

class W1Limiter : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&testRecord, 0, sizeof testRecord);
        testRecord.sampleRate = 44100.0f;
        setW1Limiter(testRecord, 1.0f, 1.0f, 1.0f);
        setW1LimiterReleaseTime(testRecord, 150.0f);
        testRecord.w1limiter.bypass = 0;
        // Garbage first, so that a field the reset forgets shows.
        std::memset(&testRecord.w1LimiterMemory, 0x5a, sizeof testRecord.w1LimiterMemory);
        resetW1LimiterMemory(testRecord.w1LimiterMemory);
    }

    void run(float* block, int frames)
    {
        runW1Limiter(testRecord.w1LimiterMemory, testRecord.w1limiter, block, frames);
    }
    void run(std::vector<float>& block) { run(block.data(), static_cast<int>(block.size() / 2)); }
};

TEST_F(W1Limiter, DefaultsDelayASignalBy64FramesAndChangeNothingElse)
{
    // With unit settings every gain is 1, the sums are exact integers and
    // 1026 * (1/1026) rounds to 1: the delayed samples come out bit for bit.
    std::vector<float> ramp;
    for (int n = 0; n < 3000; ++n) {
        ramp.push_back(static_cast<float>(n) / 4096.0f);
        ramp.push_back(-static_cast<float>(n) / 8192.0f);
    }
    const struct {
        const char* name;
        std::vector<float> input;
    } cases[] = {
        {"ramp of frame numbers", ramp},
        {"sine reaching full scale", steppedSine(3000, {0.25f, 0.99f, 1.0f})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<float> block = c.input;
        run(block);
        for (size_t i = 0; i < block.size(); ++i) {
            const float expected = i < 2 * kDelay ? 0.0f : clamped(c.input[i - 2 * kDelay]);
            ASSERT_EQ(block[i], expected) << "sample " << i;
        }
    }
}

TEST_F(W1Limiter, ASinglePeakLeavesAtTheCeilingAndEverythingAroundItStaysSilent)
{
    const struct {
        const char* name;
        float ceiling;
        float peak;
        float expected;
    } cases[] = {
        {"2.0 with ceiling 1 leaves as 1.0, clamped", 1.0f, 2.0f, kW1LimiterClamp},
        {"2.0 with ceiling 0.5", 0.5f, 2.0f, 0.5f},
        {"-4.0 with ceiling 0.25", 0.25f, -4.0f, -0.25f},
        {"3.0 with ceiling 0.1", 0.1f, 3.0f, 0.1f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setW1Limiter(testRecord, 1.0f, 1.0f, c.ceiling);
        const int peakFrame = 300;
        std::vector<float> block(2 * 1000, 0.0f);
        block[2 * peakFrame] = c.peak;
        run(block);
        for (int n = 0; n < 1000; ++n) {
            if (n == peakFrame + kDelay) {
                // Every gain in the peak's window is 1/|peak|. The sums of 38
                // and 27 such terms round once per term, outgain and the two
                // products once each: about 70 half-ulps, 4e-6 relative.
                EXPECT_NEAR(block[2 * n], c.expected, 4e-6 * std::fabs(c.expected));
            } else {
                ASSERT_EQ(block[2 * n], 0.0f) << "frame " << n;
            }
            ASSERT_EQ(block[2 * n + 1], 0.0f) << "frame " << n;
        }
    }
}

TEST_F(W1Limiter, SteadyLevelLeavesAtCeilingOverThresholdOrIsLimited)
{
    const struct {
        const char* name;
        float threshold, ceiling, level, expected;
    } cases[] = {
        {"0.4 below threshold 0.5 doubles", 0.5f, 1.0f, 0.4f, 0.8f},
        {"0.8 above threshold 0.5 is limited to 1.0, clamped", 0.5f, 1.0f, 0.8f, kW1LimiterClamp},
        {"0.8 above threshold 0.5 with ceiling 0.5", 0.5f, 0.5f, 0.8f, 0.5f},
        {"0.2 below threshold 0.4 with ceiling 0.3", 0.4f, 0.3f, 0.2f, 0.15f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setW1Limiter(testRecord, 1.0f, c.threshold, c.ceiling);
        std::vector<float> block;
        for (int n = 0; n < 2000; ++n) {
            block.push_back(n % 2 ? c.level : -c.level);
            block.push_back(c.level);
        }
        run(block);
        // Past the delay and the smoothing: outgain, ingain, the gain and the
        // sums are each rounded once or are exact, a few ulps in all.
        for (int n = 3 * kDelay; n < 2000; ++n) {
            ASSERT_NEAR(std::fabs(block[2 * n]), c.expected, 5e-7 * c.expected) << "frame " << n;
            ASSERT_NEAR(block[2 * n + 1], c.expected, 5e-7 * c.expected) << "frame " << n;
        }
    }
}

TEST_F(W1Limiter, GainReductionStartsExactly63FramesBeforeAPeak)
{
    // The left channel is a steady probe of 0.25; a peak on the right channel
    // must lower the probe from the 63rd frame before it, and not earlier.
    const int peakFrame = 500;
    std::vector<float> block;
    for (int n = 0; n < 800; ++n) {
        block.push_back(0.25f);
        block.push_back(n == peakFrame ? 2.0f : 0.0f);
    }
    run(block);
    const auto probeOfInputFrame = [&](int n) { return block[2 * (n + kDelay)]; };
    for (int n = 0; n <= peakFrame - kDelay; ++n) {
        ASSERT_EQ(probeOfInputFrame(n), 0.25f) << "frame " << n;
    }
    for (int n = peakFrame - kDelay + 1; n < 800 - kDelay; ++n) {
        ASSERT_LT(probeOfInputFrame(n), 0.25f) << "frame " << n;
    }
    EXPECT_NEAR(probeOfInputFrame(peakFrame), 0.125f, 1e-7f);  // the peak's own gain, 1/2
}

TEST_F(W1Limiter, OutputNeverExceedsCeilingOverInputGain)
{
    std::mt19937 generator(20240611);
    std::uniform_real_distribution<float> inputGainDraw(0.5f, 3.16f);
    std::uniform_real_distribution<float> thresholdDraw(0.32f, 1.0f);
    std::uniform_real_distribution<float> ceilingDraw(0.032f, 1.0f);
    std::uniform_real_distribution<float> releaseDraw(1.0f, 300.0f);
    double worst = 0.0;
    for (unsigned seed = 0; seed < 60; ++seed) {
        SCOPED_TRACE(seed);
        SetUp();
        const float inputGain = inputGainDraw(generator);
        const float threshold = thresholdDraw(generator);
        const float ceiling = ceilingDraw(generator);
        setW1Limiter(testRecord, inputGain, threshold, ceiling);
        setW1LimiterReleaseTime(testRecord, releaseDraw(generator));
        std::vector<float> block = bursts(20000, seed);
        run(block);
        const double bound = std::min<double>(static_cast<double>(ceiling) / inputGain,
                                              kW1LimiterClamp);
        for (float x : block) {
            worst = std::max(worst, std::fabs(x) / bound);
        }
    }
    // Exact arithmetic stays at or below the bound; in single precision the
    // running sums drift by at most 64 updates' roundings between two exact
    // resummations (about 1e-5 relative), and ingain, outgain, the gain and
    // the final product round once each.
    EXPECT_LE(worst, 1.0 + 2e-5);
    EXPECT_GT(worst, 0.99);  // the limiter did reach its bound: the test bites
}

TEST_F(W1Limiter, BypassFreezesItAndEnablingPlaysOutTheFramesStillDelayed)
{
    std::vector<float> first = randomStereo(1000, 0.5f, 1);
    const std::vector<float> firstInput = first;
    run(first);
    const W1LimiterMemory frozen = testRecord.w1LimiterMemory;

    for (int32_t bypass : {1, 2, -7}) {
        SCOPED_TRACE(bypass);
        testRecord.w1limiter.bypass = bypass;
        std::vector<float> block = randomStereo(500, 4.0f, 2);
        const std::vector<float> input = block;
        run(block);
        EXPECT_EQ(block, input);
        EXPECT_EQ(std::memcmp(&testRecord.w1LimiterMemory, &frozen, sizeof frozen), 0);
    }

    testRecord.w1limiter.bypass = 0;
    std::vector<float> resumed = randomStereo(500, 0.5f, 3);
    const std::vector<float> resumedInput = resumed;
    run(resumed);
    for (int i = 0; i < 2 * kDelay; ++i) {
        ASSERT_EQ(resumed[i], firstInput[firstInput.size() - 2 * kDelay + i]) << "sample " << i;
    }
    for (size_t i = 2 * kDelay; i < resumed.size(); ++i) {
        ASSERT_EQ(resumed[i], resumedInput[i - 2 * kDelay]) << "sample " << i;
    }
}

TEST_F(W1Limiter, BlockBoundariesDoNotChangeTheOutput)
{
    const auto configure = [] {
        setW1Limiter(testRecord, 2.0f, 0.7f, 0.6f);
        setW1LimiterReleaseTime(testRecord, 20.0f);
    };
    configure();
    const std::vector<float> input = bursts(5000, 7);
    std::vector<float> whole = input;
    run(whole);
    const W1LimiterMemory wholeMemory = testRecord.w1LimiterMemory;
    const auto runHere = [this](float* block, int frames) { run(block, frames); };
    for (const auto& pieces : {std::initializer_list<int>{1}, {7, 64, 1, 300, 13}}) {
        SetUp();
        configure();
        std::vector<float> split = input;
        runInPieces(runHere, split, pieces);
        EXPECT_EQ(split, whole);
        EXPECT_EQ(std::memcmp(&testRecord.w1LimiterMemory, &wholeMemory, sizeof wholeMemory), 0);
    }
}

TEST_F(W1Limiter, RunningSumsStayTrueAndAreResummedOncePerCycle)
{
    setW1LimiterReleaseTime(testRecord, 5.0f);
    const W1LimiterMemory& m = testRecord.w1LimiterMemory;
    const auto gainAt = [&](int slot) { return m.boxRing[slot & 63][0]; };
    const auto sum1At = [&](int slot) { return m.boxRing[slot & 63][1]; };
    std::mt19937 generator(99);
    std::uniform_int_distribution<int> blockLength(1, 700);
    unsigned seed = 0;
    for (int block = 0; block < 400; ++block) {
        std::vector<float> input = bursts(blockLength(generator), ++seed);
        run(input);
        // The newest 38 gains and the newest 27 first sums, as the rings hold them.
        const int newest = m.index - 1;
        double exact1 = 0.0;
        for (int k = 0; k < 38; ++k) {
            exact1 += gainAt(newest - k);
        }
        double exact2 = 0.0;
        for (int k = 0; k < 27; ++k) {
            exact2 += sum1At(newest - k);
        }
        // Between two resummations at most 64 updates of two roundings each,
        // half an ulp of a sum below 38 (sum1) or below 1026 (sum2); sum2 also
        // inherits the drift of the 27 sum1 values it adds up.
        ASSERT_NEAR(m.sum1, exact1, 128 * 0x1p-19) << "block " << block;
        ASSERT_NEAR(m.sum2, exact2, 128 * 0x1p-14 + 27 * 128 * 0x1p-19) << "block " << block;
    }

    // Right after position 37 (or 26) the running sum is the fresh sum, in
    // order, of exactly the gains (or first sums) at positions 0 to 37 (0 to 26).
    const struct {
        const char* name;
        int lastPosition;
        int terms;
        float (*sum)(const W1LimiterMemory&);
        float (*term)(const W1LimiterMemory&, int);
    } resyncs[] = {
        {"first sum", 37, 38, [](const W1LimiterMemory& w) { return w.sum1; },
         [](const W1LimiterMemory& w, int k) { return w.boxRing[k][0]; }},
        {"second sum", 26, 27, [](const W1LimiterMemory& w) { return w.sum2; },
         [](const W1LimiterMemory& w, int k) { return w.boxRing[k][1]; }},
    };
    for (const auto& r : resyncs) {
        SCOPED_TRACE(r.name);
        std::vector<float> input = bursts(64 - m.index + r.lastPosition + 1 + 64 * 40, ++seed);
        run(input);
        ASSERT_EQ(m.index, r.lastPosition + 1);
        float fresh = 0.0f;
        for (int k = 0; k < r.terms; ++k) {
            fresh = fresh + r.term(m, k);
        }
        EXPECT_EQ(r.sum(m), fresh);
    }
}

}  // namespace

namespace {

// The passes against the frame-by-frame loop: the same output and memory to
// the bit, for blocks of 0 to 3 frames, odd lengths, lengths around a pass
// (256 frames) and the largest block, starting at every ring position the
// pieces reach; on bursts that make the gain attack and release, on a level
// that never reaches the threshold, and on bursts with NaNs and infinities in
// them.
TEST_F(W1Limiter, PassesGiveTheBitsOfTheFrameByFrameLoop)
{
    std::vector<float> withBadSamples = bursts(6000, 12);
    for (size_t i = 17; i < withBadSamples.size(); i += 911) {
        withBadSamples[i] = (i / 911) % 3 == 0 ? NAN : ((i / 911) % 3 == 1 ? INFINITY : -INFINITY);
    }
    const struct {
        const char* name;
        std::vector<float> input;
    } signals[] = {
        {"bursts", bursts(6000, 11)},
        {"below the threshold", randomStereo(6000, 0.45f, 5)},
        {"bursts with NaNs and infinities", withBadSamples},
    };
    const struct {
        const char* name;
        std::initializer_list<int> pieces;
    } splits[] = {
        {"0 to 3 frames", {0, 1, 2, 3, 3, 2, 1}},
        {"odd lengths", {7, 129, 1, 333, 61}},
        {"around a pass", {255, 256, 257, 511, 513, 1}},
        {"the largest block", {kMaxBlockFrames}},
    };
    for (const auto& signal : signals) {
        for (const auto& split : splits) {
            SCOPED_TRACE(::testing::Message() << signal.name << ", " << split.name);
            setW1Limiter(testRecord, 1.5f, 0.5f, 0.8f);
            setW1LimiterReleaseTime(testRecord, 3.0f);
            resetW1LimiterMemory(testRecord.w1LimiterMemory);
            W1LimiterMemory plainMemory = testRecord.w1LimiterMemory;
            std::vector<float> plain = signal.input;
            std::vector<float> passes = signal.input;
            int done = 0;
            const int frames = static_cast<int>(plain.size() / 2);
            while (done < frames) {
                for (int piece : split.pieces) {
                    const int length = std::min(piece, frames - done);
                    runFrameByFrame(plainMemory, testRecord.w1limiter, plain.data() + 2 * done, length);
                    run(passes.data() + 2 * done, length);
                    done += length;
                }
            }
            ASSERT_EQ(std::memcmp(passes.data(), plain.data(), plain.size() * sizeof(float)), 0);
            ASSERT_EQ(std::memcmp(&testRecord.w1LimiterMemory, &plainMemory, sizeof plainMemory), 0);
        }
    }
}

}  // namespace
