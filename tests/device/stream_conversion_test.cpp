// The conversions around the engine and the per-buffer path they belong to.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "device/stream.h"
#include "dsp/block.h"
#include "dsp/state.h"
#include "spectrum/capture.h"
#include "tests/device/stream_support.h"

namespace {

int16_t converted(float x)
{
    int16_t out = -1;
    floatToPcm16(&x, 1, &out);
    return out;
}

TEST(FloatToPcm16, ClampsScalesRoundsToEvenAndSilencesWhatIsNotANumber)
{
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float x;
        int16_t expected;
    };
    const Case cases[] = {
        {"0.5", 0.5f, 16384},
        {"1.0 stops at the ceiling", 1.0f, 32394},
        {"-1.0 stops at the ceiling", -1.0f, -32394},
        {"far above", 1000.0f, 32394},
        {"the ceiling itself: 32394.445 rounds down", kOutputCeiling, 32394},
        // Products that land exactly on a half: ties go to the even neighbour.
        {"0.5 of a step", 0.5f / 32768.0f, 0},
        {"1.5 steps", 1.5f / 32768.0f, 2},
        {"2.5 steps", 2.5f / 32768.0f, 2},
        {"-2.5 steps", -2.5f / 32768.0f, -2},
        {"-3.5 steps", -3.5f / 32768.0f, -4},
        {"just under half a step", 0.49f / 32768.0f, 0},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), 0},
        {"+infinity", kInf, 0},
        {"-infinity", -kInf, 0},
        {"denormal", std::numeric_limits<float>::denorm_min(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(converted(c.x), c.expected);
    }
}

TEST(FloatToPcm16, AgreesWithRoundingInDoubleAcrossTheWholeFloatRange)
{
    // The oracle is the conversion written out plainly: clamp, scale, round
    // the double to nearest with ties to even. Inputs: every 4099th bit
    // pattern of the 2^32 (a prime step, so every exponent and both signs come
    // up) and every exact half step between the ceilings, where rounding is
    // decided by the tie rule alone.
    auto oracle = [](float x) -> int16_t {
        if (!std::isfinite(x)) {
            return 0;
        }
        const float y = std::clamp(x, -kOutputCeiling, kOutputCeiling) * 32768.0f;
        return static_cast<int16_t>(std::nearbyint(static_cast<double>(y)));
    };
    std::vector<float> inputs;
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 4099) {
        const auto pattern = static_cast<uint32_t>(bits);
        float x;
        std::memcpy(&x, &pattern, sizeof x);
        inputs.push_back(x);
    }
    for (int halfSteps = -2 * 32400; halfSteps <= 2 * 32400; ++halfSteps) {
        inputs.push_back(static_cast<float>(halfSteps) / 65536.0f);
    }
    std::vector<int16_t> out(inputs.size());
    floatToPcm16(inputs.data(), static_cast<uint32_t>(inputs.size()), out.data());
    for (size_t i = 0; i < inputs.size(); ++i) {
        ASSERT_EQ(out[i], oracle(inputs[i])) << "input " << inputs[i];
    }
}

// The conversion of a buffer goes eight samples at a time where it can; each
// sample must come out as it does alone, in every rounding mode (the rounding
// is the current mode's, as std::nearbyint's is), for every length from 0 to
// 19 and from every start (so each sample goes through both forms). Inputs:
// exact half steps, which only the tie rule decides, steps and a quarter,
// the ceiling, NaN, infinities, a denormal and -0.
TEST(FloatToPcm16, EightAtATimeGivesEachSampleAsItComesAlone)
{
    constexpr float kInf = std::numeric_limits<float>::infinity();
    std::vector<float> inputs = {-0.0f, std::numeric_limits<float>::quiet_NaN(), kInf, -kInf,
                                 std::numeric_limits<float>::denorm_min(), kOutputCeiling, -kOutputCeiling, 2.0f};
    for (int steps = -41; steps <= 41; steps += 3) {
        inputs.push_back((static_cast<float>(steps) + 0.5f) / 32768.0f);
        inputs.push_back((static_cast<float>(steps) + 0.25f) / 32768.0f);
        inputs.push_back((static_cast<float>(steps) - 0.75f) / 32768.0f);
    }
    struct RoundingModeKept {
        int saved = std::fegetround();
        ~RoundingModeKept() { std::fesetround(saved); }
    } kept;
    for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        std::vector<int16_t> alone(inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            floatToPcm16(&inputs[i], 1, &alone[i]);
        }
        for (uint32_t length = 0; length <= 19; ++length) {
            for (size_t start = 0; start + length <= inputs.size(); ++start) {
                std::vector<int16_t> together(length + 1, -7);
                floatToPcm16(inputs.data() + start, length, together.data());
                for (uint32_t i = 0; i < length; ++i) {
                    ASSERT_EQ(together[i], alone[start + i])
                        << "rounding mode " << mode << ", length " << length << ", input " << inputs[start + i];
                }
                ASSERT_EQ(together[length], -7) << "wrote past the end";
            }
        }
    }
}

// The other way too: eight samples to a register where they fit, the rest
// one at a time, for every length from 0 to 19 and every start.
TEST(Pcm16ToFloat, EightAtATimeGivesEachSampleAsItComesAlone)
{
    std::vector<int16_t> inputs;
    for (int v = -32768; v <= 32767; v += 2731) {
        inputs.push_back(static_cast<int16_t>(v));
    }
    inputs.push_back(32767);
    inputs.push_back(-1);
    inputs.push_back(1);
    for (uint32_t length = 0; length <= 19; ++length) {
        for (size_t start = 0; start + length <= inputs.size(); ++start) {
            std::vector<float> together(length + 1, -7.0f);
            pcm16ToFloat(inputs.data() + start, 2 * length, together.data());
            for (uint32_t i = 0; i < length; ++i) {
                ASSERT_EQ(together[i], static_cast<float>(inputs[start + i]) / 32768.0f)
                    << "length " << length << ", input " << inputs[start + i];
            }
            ASSERT_EQ(together[length], -7.0f) << "wrote past the end";
        }
    }
}

TEST(Pcm16Conversions, EverySampleWithinTheCeilingComesBackAsItWent)
{
    // Exhaustive over all 65536 values: the round trip is the identity up to
    // +-32394 and the ceiling beyond.
    std::vector<int16_t> all;
    for (int v = -32768; v <= 32767; ++v) {
        all.push_back(static_cast<int16_t>(v));
    }
    std::vector<float> floats(all.size());
    pcm16ToFloat(all.data(), static_cast<uint32_t>(all.size() * 2), floats.data());
    std::vector<int16_t> back(all.size());
    floatToPcm16(floats.data(), static_cast<uint32_t>(floats.size()), back.data());
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(floats[i], static_cast<float>(all[i]) / 32768.0f) << all[i];
        ASSERT_EQ(back[i], std::clamp<int16_t>(all[i], -32394, 32394)) << all[i];
    }
}

// The engine as ConfigureDrivers leaves it, with the capture on and the
// published spectrum cleared of anything earlier tests left.
class PcmBufferPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        configureEngineOffline();
        BTEDriverLib_SetFftEnabled(1);
        floatBlock.assign(kStreamBufferSamples, -7.0f);
        pcmBlock.assign(kStreamBufferSamples, -7);
    }

    std::vector<float> floatBlock;
    std::vector<int16_t> pcmBlock;
};

TEST_F(PcmBufferPath, ASilentBufferIsLeftAloneAndTheEngineDoesNotRun)
{
    PcmBuffer silent(kStreamBufferSamples, 0);
    const int32_t pendingBefore = sharedLoad(thisBTE.crossfadePending);
    ASSERT_NE(pendingBefore, 0) << "ConfigureDrivers leaves the switch-off crossfade pending";
    EXPECT_EQ(processPcmBuffer(silent.data(), kStreamBufferSamples, floatBlock.data(), pcmBlock.data()),
              PcmBufferResult::Silent);
    EXPECT_TRUE(isSilent(silent));
    EXPECT_EQ(sharedLoad(thisBTE.crossfadePending), pendingBefore) << "the crossfade waits for sound";

    // One sample of sound is enough to run the engine and claim the crossfade.
    PcmBuffer almost = silent;
    almost[kStreamBufferSamples - 1] = 1;
    EXPECT_EQ(processPcmBuffer(almost.data(), kStreamBufferSamples, floatBlock.data(), pcmBlock.data()),
              PcmBufferResult::Processed);
    EXPECT_EQ(sharedLoad(thisBTE.crossfadePending), 0);
}

TEST_F(PcmBufferPath, ASilentBufferKeepsTheLastSpectrum)
{
    PcmBuffer sound = splitIntoBuffers(noisyTone(kStreamBufferFrames, 8000, 3))[0];
    processPcmBuffer(sound.data(), kStreamBufferSamples, floatBlock.data(), pcmBlock.data());
    std::vector<double> before(4 * kFftMaxBins), after(4 * kFftMaxBins);
    double* b = before.data();
    ASSERT_EQ(BTEDriverLib_GetFftValues(b, b + kFftMaxBins, b + 2 * kFftMaxBins, b + 3 * kFftMaxBins), 882);

    PcmBuffer silent(kStreamBufferSamples, 0);
    processPcmBuffer(silent.data(), kStreamBufferSamples, floatBlock.data(), pcmBlock.data());
    double* a = after.data();
    ASSERT_EQ(BTEDriverLib_GetFftValues(a, a + kFftMaxBins, a + 2 * kFftMaxBins, a + 3 * kFftMaxBins), 882);
    EXPECT_EQ(after, before);
}

TEST_F(PcmBufferPath, RefusesWhatTheBlockProcessorCannotTakeAndChangesNothing)
{
    struct Case {
        const char* name;
        uint32_t sampleCount;
    };
    const Case cases[] = {
        {"odd count", 3527},
        {"above 2048 frames", static_cast<uint32_t>(kScratchFloats) + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcmBuffer samples(c.sampleCount, 1000);
        std::vector<float> floats(c.sampleCount, -7.0f);
        std::vector<int16_t> pcm(c.sampleCount, -7);
        EXPECT_EQ(processPcmBuffer(samples.data(), c.sampleCount, floats.data(), pcm.data()),
                  PcmBufferResult::Refused);
        EXPECT_EQ(samples, PcmBuffer(c.sampleCount, 1000));
        EXPECT_EQ(floats, std::vector<float>(c.sampleCount, -7.0f));
    }
}

TEST_F(PcmBufferPath, WithoutA16BitBlockTheBufferKeepsWhatTheRingGave)
{
    const PcmBuffer input = splitIntoBuffers(noisyTone(kStreamBufferFrames, 8000, 4))[0];
    PcmBuffer samples = input;
    EXPECT_EQ(processPcmBuffer(samples.data(), kStreamBufferSamples, floatBlock.data(), nullptr),
              PcmBufferResult::Processed);
    EXPECT_EQ(samples, input);
    // The engine ran all the same: the block holds its output, not the input.
    std::vector<float> inputAsFloat(kStreamBufferSamples);
    pcm16ToFloat(input.data(), kStreamBufferBytes, inputAsFloat.data());
    EXPECT_NE(floatBlock, inputAsFloat);
}

}  // namespace
