// The shifter's tables and guards must not change a single output bit: it is
// compared with the plain evaluation of every step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/pitchshifter.h"
#include "tests/dsp/pitch_support.h"

namespace {

bool sameBits(const float* a, const float* b, size_t count)
{
    return std::memcmp(a, b, count * sizeof(float)) == 0;
}

void expectSameState(const PitchShifterState& a, const PitchShifterState& b)
{
    EXPECT_TRUE(sameBits(a.inputFifo, b.inputFifo, std::size(a.inputFifo)));
    EXPECT_TRUE(sameBits(a.outputFifo, b.outputFifo, std::size(a.outputFifo)));
    EXPECT_TRUE(sameBits(a.previousPhase, b.previousPhase, std::size(a.previousPhase)));
    EXPECT_TRUE(sameBits(a.phaseSum, b.phaseSum, std::size(a.phaseSum)));
    EXPECT_TRUE(sameBits(a.overlapAccum, b.overlapAccum, std::size(a.overlapAccum)));
    EXPECT_EQ(a.fifoPos, b.fifoPos);
}

}  // namespace

TEST(PitchShifterReference, EveryOutputBitMatchesThePlainEvaluation)
{
    struct Case {
        const char* name;
        std::vector<int32_t> modes;  // one per stretch of blocks, switched without a reset
        float pitchFactor;
        int32_t blockFrames;
        int32_t blocksPerMode;
        float leastTopPhase;  // how large the largest accumulated phase must have grown
    };
    const Case cases[] = {
        {"mode 0, factor 0.5", {0}, 0.5f, 1764, 6, 0.0f},
        {"mode 1, factor 0.75", {1}, 0.75f, 1764, 6, 0.0f},
        {"mode 2, factor 0.98", {2}, 0.98f, 1764, 6, 0.0f},
        {"mode 2, factor 0.3, odd blocks", {2}, 0.3f, 331, 6, 0.0f},
        {"mode 0, factor 0 (every bin onto bin 0)", {0}, 0.0f, 1764, 6, 0.0f},
        {"latency lowered twice keeps the position", {2, 1, 0}, 0.6f, 1000, 6, 0.0f},
        // Seven seconds take the top bins' phases to their limit and back
        // many times over.
        {"mode 0, factor 0.98, phases brought back many times", {0}, 0.98f, 1764, 175, kPitchPhaseLimit / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fast = std::make_unique<PitchShifterState>();
        auto plain = std::make_unique<PitchShifterState>();
        pitchShifterReset(*fast);
        pitchShifterReset(*plain);
        int64_t frame = 0;
        for (int32_t mode : c.modes) {
            const PitchShifterParams params = pitchParams(mode, c.pitchFactor);
            for (int blockIndex = 0; blockIndex < c.blocksPerMode; ++blockIndex) {
                // A tone plus noise, so that every bin carries something.
                std::vector<float> x = stereoSine(1234.5, c.blockFrames, frame);
                const std::vector<float> noise = stereoNoise(c.blockFrames, static_cast<uint32_t>(frame + 1));
                for (size_t i = 0; i < x.size(); ++i) {
                    x[i] += 0.25f * noise[i];
                }
                std::vector<float> y = x;
                pitchShiftBlock(*fast, params, x.data(), c.blockFrames);
                referencePitchShiftBlock(*plain, params, y.data(), c.blockFrames);
                ASSERT_TRUE(sameBits(x.data(), y.data(), x.size()))
                    << "block " << blockIndex << ", mode " << mode;
                frame += c.blockFrames;
            }
        }
        expectSameState(*fast, *plain);
        float topPhase = 0.0f;
        for (float phase : plain->phaseSum) {
            topPhase = std::max(topPhase, std::fabs(phase));
        }
        EXPECT_GE(topPhase, c.leastTopPhase);
    }
}
