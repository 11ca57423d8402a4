// The shifter's tables and guards must not change a single output bit: it is
// compared with the plain evaluation of every step, and its transform with a
// direct DFT.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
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

// N complex values, each part uniform in -1 .. 1.
std::vector<float> randomSpectrum(int32_t n, std::mt19937& generator)
{
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(2 * static_cast<size_t>(n));
    for (float& v : x) {
        v = uniform(generator);
    }
    return x;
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
        // Seven seconds take the top bins' phases to within reach of 2^20,
        // the largest phase that is still kept exactly as accumulated.
        {"mode 0, factor 0.98, phases up to 2^20", {0}, 0.98f, 1764, 175, 524288.0f},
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

TEST(PitchFft, MatchesThePlainTransformBitForBitAtEverySize)
{
    std::mt19937 generator(7);
    for (int32_t n = 2; n <= kPitchMaxFrameSize; n *= 2) {
        for (int32_t sign : {-1, 1}) {
            SCOPED_TRACE(testing::Message() << "N " << n << ", sign " << sign);
            std::vector<float> a = randomSpectrum(n, generator);
            std::vector<float> b = a;
            pitchFft(a.data(), n, sign);
            referencePitchFft(b.data(), n, sign);
            EXPECT_TRUE(sameBits(a.data(), b.data(), a.size()));
        }
    }
}

TEST(PitchFft, AgreesWithADirectDft)
{
    std::mt19937 generator(11);
    for (int32_t n : {2, 8, 64, 1024, 2048}) {
        for (int32_t sign : {-1, 1}) {
            SCOPED_TRACE(testing::Message() << "N " << n << ", sign " << sign);
            const std::vector<float> x = randomSpectrum(n, generator);
            std::vector<float> y = x;
            pitchFft(y.data(), n, sign);
            double worst = 0.0;
            for (int k = 0; k < n; ++k) {
                std::complex<double> sum = 0.0;
                for (int i = 0; i < n; ++i) {
                    const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>(k) * i / n;
                    sum += std::complex<double>(x[2 * i], x[2 * i + 1]) * std::polar(1.0, angle);
                }
                worst = std::max(worst, std::abs(sum - std::complex<double>(y[2 * k], y[2 * k + 1])));
            }
            // Single-precision butterflies with recurrence twiddles: the error
            // grows with log2(N) passes of rounding on values up to sqrt(N) in
            // size and with the twiddle drift along a pass; 2e-4 * N bounds it
            // with room and is still far below a wrong bin (of order sqrt(N)).
            EXPECT_LT(worst, 2e-4 * n);
        }
    }
}

TEST(PitchFft, LeavesUnsupportedSizesUntouched)
{
    for (int32_t n : {0, 1, -4, 3, 1000, 4096}) {
        SCOPED_TRACE(n);
        std::vector<float> x(16, 0.25f);
        pitchFft(x.data(), n, -1);
        EXPECT_EQ(x, std::vector<float>(16, 0.25f));
    }
}
