#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/compressor.h"
#include "dsp/filters.h"
#include "dsp/state.h"
#include "dsp/widener.h"

namespace {

// The record these tests set up and run on: their own, not the engine's.
EngineState testRecord;

constexpr float kRate = 44100.0f;
constexpr int kFrames = 1764;

// A widener on testRecord with unit gains, a 400 Hz crossover, flat detector
// shelves and a side compressor of the given ratio.
class StereoWidener : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&testRecord, 0, sizeof testRecord);
        testRecord.sampleRate = kRate;
        StereoWidenerParams& w = testRecord.stereoWidener;
        designLowPass(400, kRate, w.xover1LO);
        designHighPass(400, kRate, w.xover1HI);
        w.shelfFilterLO.isLowShelf = 1;
        setWidenShelfLOGain(testRecord, 1.0f);
        setWidenShelfHIGain(testRecord, 1.0f);
        w.loGain = w.midGain = w.mGain = w.sGain = w.grlimit = 1.0f;
        setCompressor(1, 1.0f, 1.0f);
    }
    void TearDown() override { std::memset(&testRecord, 0, sizeof testRecord); }

    void setCompressor(int32_t ratio, float threshold, float attackMs)
    {
        CompressorParams& c = testRecord.stereoWidener.compressor1;
        fillGainTable(table_.data(), ratio);
        c.gainTable = table_.data();
        c.ratio = ratio;
        c.makeupGain = 1.0f;
        c.threshold = threshold;
        c.inverseThreshold = 1.0f / threshold;
        c.kidsafe_inverseThreshold = c.inverseThreshold * 14.285714f;
        c.attackTime = attackMs;
        c.attack = smoothingCoefficient(attackMs, kRate);
        c.releaseTime = 150.0f;
        c.release = smoothingCoefficient(150.0f, kRate);
    }

    static std::vector<float> tone(double hz, float left, float right)
    {
        std::vector<float> block(2 * kFrames);
        for (int n = 0; n < kFrames; ++n) {
            const float s = static_cast<float>(std::sin(2.0 * M_PI * hz * n / kRate));
            block[2 * n] = left * s;
            block[2 * n + 1] = right * s;
        }
        return block;
    }

    // The crossover bands of one channel, as the widener's own sections make them.
    static std::vector<float> band(const BiquadSection& section, const std::vector<float>& in, int channel)
    {
        std::vector<float> out(in.size());
        float memory[8] = {};
        runBiquad(memory, section, in.data() + channel, out.data() + channel, kFrames);
        return out;
    }

    std::vector<double> table_ = std::vector<double>(kGainTableSize);
};

TEST_F(StereoWidener, MonoInputHasNoSideAndTheHighBandLeavesAtMidTimesMGainTimesHalf)
{
    StereoWidenerParams& w = testRecord.stereoWidener;
    w.loGain = 1.25f;
    w.midGain = 1.5f;
    w.mGain = 2.0f;
    w.sGain = 3.0f;  // no side: neither the side gain nor compression may show
    setCompressor(800, 0.05f, 0.0f);
    auto block = tone(1000.0, 0.5f, 0.5f);
    const auto low = band(w.xover1LO, block, 0);
    const auto high = band(w.xover1HI, block, 0);
    runStereoWidener(testRecord, block.data(), kFrames);
    for (int n = 0; n < kFrames; ++n) {
        const float expected = low[2 * n] * 1.25f + ((high[2 * n] * 2.0f) * 0.5f) * 1.5f;
        ASSERT_EQ(block[2 * n], expected) << n;  // every step exact: M = (h + h) / 2 = h, S = 0
        ASSERT_EQ(block[2 * n + 1], expected) << n;
    }
}

TEST_F(StereoWidener, LeftOnlyInputWithUnitGainsLeavesHalfTheHighBandOnTheLeftOnly)
{
    auto block = tone(3000.0, 0.8f, 0.0f);
    const auto low = band(testRecord.stereoWidener.xover1LO, block, 0);
    const auto high = band(testRecord.stereoWidener.xover1HI, block, 0);
    runStereoWidener(testRecord, block.data(), kFrames);
    for (int n = 0; n < kFrames; ++n) {
        ASSERT_FLOAT_EQ(block[2 * n], low[2 * n] + 0.5f * high[2 * n]) << n;
        ASSERT_EQ(block[2 * n + 1], 0.0f) << n;
    }
}

TEST_F(StereoWidener, BypassedLeavesBlockAndMemoriesAlone)
{
    testRecord.stereoWidener.bypass = 1;
    testRecord.xover1LOMemory[0][0] = 0.25f;
    auto block = tone(500.0, 0.3f, -0.2f);
    const auto before = block;
    runStereoWidener(testRecord, block.data(), kFrames);
    EXPECT_EQ(block, before);
    EXPECT_EQ(testRecord.xover1LOMemory[0][0], 0.25f);
}

// The floor 1 / sGain keeps sGain * g >= 1: compression takes back extra width
// but never narrows the image below the input's side level.
TEST_F(StereoWidener, SideGainFloorNeverNarrowsBelowTheInputSide)
{
    auto sideOf = [](const std::vector<float>& b, int n) { return b[2 * n] - b[2 * n + 1]; };
    const auto input = tone(5000.0, 0.9f, 0.1f);

    auto reference = input;  // no compression, unit side gain
    runStereoWidener(testRecord, reference.data(), kFrames);

    auto run = [&](float sideGain, float floor) {
        SetUp();
        setCompressor(800, 0.01f, 0.0f);
        testRecord.stereoWidener.sGain = sideGain;
        testRecord.stereoWidener.grlimit = floor;
        auto block = input;
        runStereoWidener(testRecord, block.data(), kFrames);
        return block;
    };
    // 1e-3: the 400 Hz low band's share of a 5 kHz side, about -90 dB, differs in sign freely.
    const auto floored = run(2.0f, 0.5f);
    for (int n = 200; n < kFrames; ++n) {
        ASSERT_GE(std::fabs(sideOf(floored, n)), std::fabs(sideOf(reference, n)) - 1e-3f) << n;
    }
    // The instrument: with a floor of 0.1 the same compressor does narrow the image.
    const auto narrowed = run(2.0f, 0.1f);
    bool narrower = false;
    for (int n = 200; n < kFrames; ++n) {
        narrower |= std::fabs(sideOf(narrowed, n)) < 0.5f * std::fabs(sideOf(reference, n));
    }
    EXPECT_TRUE(narrower);
}

TEST_F(StereoWidener, GainSettersKeepTheirRanges)
{
    struct Case {
        const char* name;
        void (*set)(EngineState&, float);
        float StereoWidenerParams::*field;
        float value;
        bool accepted;
    };
    const Case cases[] = {
        {"lo low edge", setWidenLoGain, &StereoWidenerParams::loGain, 0.398106f, true},
        {"lo below", setWidenLoGain, &StereoWidenerParams::loGain, 0.398f, false},
        {"lo high edge", setWidenLoGain, &StereoWidenerParams::loGain, 2.511887f, false},  // float above 2.511887
        {"lo high", setWidenLoGain, &StereoWidenerParams::loGain, 2.5118f, true},
        {"lo above", setWidenLoGain, &StereoWidenerParams::loGain, 2.52f, false},
        {"mid low", setWidenMidGain, &StereoWidenerParams::midGain, 0.4f, true},
        {"mid below", setWidenMidGain, &StereoWidenerParams::midGain, 0.398f, false},
        {"mid above", setWidenMidGain, &StereoWidenerParams::midGain, 2.52f, false},
        {"m low", setWidenMGain, &StereoWidenerParams::mGain, 0.2512f, true},
        {"m below", setWidenMGain, &StereoWidenerParams::mGain, 0.2511f, false},
        {"m high", setWidenMGain, &StereoWidenerParams::mGain, 3.98107f, true},
        {"m above", setWidenMGain, &StereoWidenerParams::mGain, 3.9811f, false},
        {"side 0.9", setWidenSideGain, &StereoWidenerParams::sGain, 0.9f, false},
        {"side 4.0", setWidenSideGain, &StereoWidenerParams::sGain, 4.0f, false},
        {"side 1.0", setWidenSideGain, &StereoWidenerParams::sGain, 1.0f, true},
        {"side 3.981072", setWidenSideGain, &StereoWidenerParams::sGain, 3.98107f, true},
    };
    auto record = std::make_unique<EngineState>();  // the setters write the record they are given
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record->stereoWidener.*c.field = 1.125f;
        c.set(*record, c.value);
        EXPECT_EQ(record->stereoWidener.*c.field, c.accepted ? c.value : 1.125f);
    }
}

// A bypassed crossover passes its band on as it is, block after block, not a
// copy of some earlier block.
TEST_F(StereoWidener, BypassedCrossoversPassTheirInputOn)
{
    testRecord.stereoWidener.xover1LO.bypass = 1;
    testRecord.stereoWidener.xover1HI.bypass = 1;
    for (float level : {0.5f, 0.25f}) {
        SCOPED_TRACE(level);
        auto block = tone(700.0, level, level);
        const auto input = block;
        runStereoWidener(testRecord, block.data(), kFrames);
        // Low band: input; high band: mono, so M = input and S = 0, leaving 0.5 * input.
        for (int n = 0; n < 2 * kFrames; ++n) {
            ASSERT_EQ(block[n], input[n] + (input[n] * 1.0f) * 0.5f) << n;
        }
    }
}

}  // namespace

namespace {

// The widener one step after another over the whole block, each step one
// call of its section's own routine or one plain loop: the form the widener's
// fused passes must give the bits of.
void widenStepByStep(EngineState& record, float* block, int frameCount)
{
    const StereoWidenerParams& w = record.stereoWidener;
    std::vector<float> low(block, block + 2 * frameCount);
    std::vector<float> high = low;
    runBiquadStereo(record.xover1LOMemory[0], record.xover1LOMemory[1], w.xover1LO, block, low.data(), frameCount);
    runBiquadStereo(record.xover1HIMemory[0], record.xover1HIMemory[1], w.xover1HI, block, high.data(), frameCount);
    for (int n = 0; n < frameCount; ++n) {
        const float left = high[2 * n];
        const float right = high[2 * n + 1];
        high[2 * n] = (left + right) * 0.5f;
        high[2 * n + 1] = (left - right) * 0.5f;
    }
    std::vector<float> detector = high;
    runShelf(record.widenerShelfLOMemory, w.shelfFilterLO, detector.data(), frameCount);
    runShelf(record.widenerShelfHIMemory, w.shelfFilterHI, detector.data(), frameCount);
    runCompressor(high.data() + 1, detector.data(), w.compressor1, record.widenerCompressorEnvelope, w.grlimit,
                  frameCount, 1, record.kidSafe);
    for (int n = 0; n < frameCount; ++n) {
        const float m = high[2 * n];
        const float s = high[2 * n + 1];
        high[2 * n] = (s * w.sGain + m * w.mGain) * 0.5f;
        high[2 * n + 1] = (m * w.mGain - s * w.sGain) * 0.5f;
    }
    for (int channel : {0, 1}) {
        scaleChannel(w.loGain, low.data() + channel, frameCount);
        scaleChannel(w.midGain, high.data() + channel, frameCount);
        sumChannels2(low.data() + channel, high.data() + channel, block + channel, frameCount);
    }
}

// Against the step-by-step form, with every gain away from 1 and a side
// compressor that crosses its threshold and its floor: the same block and
// memories to the bit, in the largest blocks and in pieces of 0 to 3 frames
// and odd lengths; with the detector's shelves cutting, boosting or one of
// each, and with a shelf or the compressor off (the step-by-step path).
TEST_F(StereoWidener, FusedPassesGiveTheBitsOfOneStepAfterAnother)
{
    const struct {
        const char* name;
        float shelfLOGain;
        float shelfHIGain;
        bool isShelfLOOff;
        bool isCompressorOff;
    } cases[] = {
        {"one shelf cuts, one boosts", 2.0f, 0.5f, false, false},
        {"both shelves boost", 1.5f, 3.0f, false, false},
        {"both shelves cut", 0.5f, 0.7f, false, false},
        {"the compressor off", 2.0f, 0.5f, false, true},
        {"a shelf off", 2.0f, 0.5f, true, false},
    };
    std::vector<float> input(2 * 5000);
    for (size_t i = 0; i < input.size(); ++i) {
        const float swell = 0.05f + 0.5f * (1.0f + static_cast<float>(std::sin(0.002 * static_cast<double>(i))));
        input[i] = swell * static_cast<float>(std::sin(0.37 * static_cast<double>(i * i % 1013)));
    }
    for (const auto& c : cases) {
        SetUp();
        StereoWidenerParams& w = testRecord.stereoWidener;
        setWidenShelfLOGain(testRecord, c.shelfLOGain);
        setWidenShelfHIGain(testRecord, c.shelfHIGain);
        w.shelfFilterLO.bypass = c.isShelfLOOff ? 1 : 0;
        w.loGain = 0.8f;
        w.midGain = 1.3f;
        w.mGain = 0.7f;
        setWidenSideGain(testRecord, 2.5f);
        setCompressor(3, 0.1f, 2.0f);
        w.compressor1.bypass = c.isCompressorOff ? 1 : 0;
        // The records are large (the pitch shifter's buffers): on the heap.
        const auto stepRecordHolder = std::make_unique<EngineState>(testRecord);
        EngineState& stepRecord = *stepRecordHolder;
        std::vector<float> steps = input;
        widenStepByStep(stepRecord, steps.data(), 5000);
        for (const auto& pieces : {std::vector<int>{kMaxBlockFrames}, {0, 1, 2, 3, 2, 1}, {7, 129, 1, 333, 61}}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << pieces.size() << " pieces");
            const auto fusedRecordHolder = std::make_unique<EngineState>(testRecord);
            EngineState& fusedRecord = *fusedRecordHolder;
            std::vector<float> fused = input;
            int done = 0;
            while (done < 5000) {
                for (int piece : pieces) {
                    const int length = std::min(piece, 5000 - done);
                    runStereoWidener(fusedRecord, fused.data() + 2 * done, length);
                    done += length;
                }
            }
            ASSERT_EQ(std::memcmp(fused.data(), steps.data(), steps.size() * sizeof(float)), 0);
            EXPECT_EQ(
                std::memcmp(fusedRecord.xover1LOMemory, stepRecord.xover1LOMemory, sizeof stepRecord.xover1LOMemory), 0);
            EXPECT_EQ(
                std::memcmp(fusedRecord.xover1HIMemory, stepRecord.xover1HIMemory, sizeof stepRecord.xover1HIMemory), 0);
            EXPECT_EQ(fusedRecord.widenerShelfLOMemory[0], stepRecord.widenerShelfLOMemory[0]);
            EXPECT_EQ(fusedRecord.widenerShelfHIMemory[0], stepRecord.widenerShelfHIMemory[0]);
            EXPECT_EQ(fusedRecord.widenerCompressorEnvelope, stepRecord.widenerCompressorEnvelope);
        }
    }
}

}  // namespace
