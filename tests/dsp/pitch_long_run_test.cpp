// Minutes of continuous shifting: the accumulated synthesis phases must not
// lose the tone's frequency as they grow.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/pitchshifter.h"
#include "tests/dsp/pitch_support.h"

TEST(PitchFrequencyMeter, ResolvesAHundredthOfAHertzOnAOneSecondTone)
{
    for (double hz : {4999.25, 5000.0, 5001.0, 5000.162}) {
        SCOPED_TRACE(hz);
        const std::vector<float> tone = leftChannel(stereoSine(hz, 44100));
        EXPECT_NEAR(peakFrequency(tone, hz - 100.0, hz + 100.0), hz, 0.01);
    }
}

TEST(PitchShifterLongRun, AHighToneKeepsItsFrequencyForMinutes)
{
    // 10 kHz down an octave at oversampling 8. The bin carrying 5 kHz gains
    // about 31,000 rad of phase a second; left to grow, the float phase's
    // grid coarsens until, two minutes in, its per-hop advance is rounded by
    // a quarter radian and the tone comes out 10 Hz low.
    constexpr int32_t kBlockFrames = 1764;  // 25 blocks a second
    constexpr int kSeconds = 180;
    constexpr int kCheckEverySeconds = 30;
    const PitchShifterParams params = pitchParams(0, 0.5f);
    auto state = std::make_unique<PitchShifterState>();
    pitchShifterReset(*state);

    std::vector<float> second;
    double firstHz = 0.0;
    for (int b = 0; b < kSeconds * 25; ++b) {
        std::vector<float> x = stereoSine(10000.0, kBlockFrames, int64_t{b} * kBlockFrames);
        pitchShiftBlock(*state, params, x.data(), kBlockFrames);
        const std::vector<float> left = leftChannel(x);
        second.insert(second.end(), left.begin(), left.end());
        if ((b + 1) % 25 != 0) {
            continue;
        }
        const int elapsed = (b + 1) / 25;
        if (elapsed == 2) {
            firstHz = peakFrequency(second, 4900.0, 5100.0);
            // Within a hertz of the octave below from the start, as in the
            // short runs.
            EXPECT_NEAR(firstHz, 5000.0, 1.0);
        } else if (elapsed % kCheckEverySeconds == 0) {
            SCOPED_TRACE(testing::Message() << elapsed << " s in");
            // A steady tone may not wander by a hertz, however long it plays.
            EXPECT_NEAR(peakFrequency(second, 4900.0, 5100.0), firstHz, 1.0);
        }
        second.clear();
    }
    // A phase that passes 2^20 is brought back near zero before it is stored.
    for (float phase : state->phaseSum) {
        ASSERT_LT(std::fabs(phase), 1048576.0f);
    }
}
