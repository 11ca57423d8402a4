// The fill-level controller on its own, and in a loop with a model of two
// clocks: a writer at 44100 * (1 + drift) frames a second, a reader that takes
// 1764 frames per update at the rate the controller has the server apply, and
// a fill level measured with the disturbances a sound server adds to it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/adaptive_rate.h"

namespace {

using platform::RateController;
using platform::StreamRate;

constexpr double kFramesPerSecond = 44100.0;
constexpr double kBlockFrames = 1764.0;
constexpr double kTargetFrames = 2646.0;

TEST(RateController, MovesTheRateTowardsTheFillLevelSlowlyAndWithinItsLimits)
{
    // A lag held away from the learned target: the ratio moves the way that
    // brings it back, by at most kMaxStepPerUpdate per update, and never
    // beyond kMaxCorrection however long the error lasts.
    struct Case {
        const char* name;
        double offsetFrames;
        int sign;
    };
    const Case cases[] = {
        {"writer ahead: consume faster", 900.0, +1},
        {"writer behind: consume slower", -900.0, -1},
        {"far ahead: the limit holds", 50000.0, +1},
        {"on target: no correction", 0.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateController controller;
        for (int i = 0; i < RateController::kLearnUpdates; ++i) {
            EXPECT_EQ(controller.update(kTargetFrames), 1.0) << "no correction while it learns";
        }
        EXPECT_TRUE(controller.learned());
        EXPECT_EQ(controller.targetFrames(), kTargetFrames);
        double previous = controller.correction();
        for (int i = 0; i < 20 * 60 * 25; ++i) {  // 20 minutes
            controller.update(kTargetFrames + c.offsetFrames);
            double now = controller.correction();
            ASSERT_LE(std::fabs(now - previous), RateController::kMaxStepPerUpdate * (1 + 1e-9));
            ASSERT_LE(std::fabs(now), RateController::kMaxCorrection);
            previous = now;
        }
        if (c.sign == 0) {
            EXPECT_EQ(controller.correction(), 0.0);
        } else {
            EXPECT_GT(controller.correction() * c.sign, 0.0);
        }
        if (std::fabs(c.offsetFrames) > 10000) {
            EXPECT_EQ(controller.correction(), RateController::kMaxCorrection);
        }
    }
}

TEST(StreamRate, MovesByWholeHertzOnlyWhenTheRatioHasMovedThatFar)
{
    struct Case {
        const char* name;
        std::vector<double> ratios;
        std::vector<uint32_t> hz;  // after each
    };
    const double hertz = 1.0 / 44100.0;
    const Case cases[] = {
        {"noise below the hysteresis never reaches the server", {1 + 0.5 * hertz, 1 - 0.59 * hertz}, {44100, 44100}},
        {"a whole hertz and back", {1 + 1.2 * hertz, 1 + 0.7 * hertz, 1 + 0.3 * hertz}, {44101, 44101, 44100}},
        {"a large step is taken at once", {1 + 300e-6, 1 - 300e-6}, {44113, 44087}},
        {"not a number keeps the rate", {1 + 2 * hertz, std::nan("")}, {44102, 44102}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRate rate;
        for (size_t i = 0; i < c.ratios.size(); ++i) {
            rate.follow(c.ratios[i]);
            EXPECT_EQ(rate.hz(), c.hz[i]) << "step " << i;
        }
    }
}

// What the server does to the fill level as we see it in the exchange.
enum class Disturbance {
    none,
    // The writer arrives in 10 ms fragments, whose phase against our reads
    // moves with the drift itself: a sawtooth of 441 frames with a period of
    // 10 ms / drift (200 s at 50 ppm), a fixed offset with no drift.
    fragmentBeat,
    // The server takes our buffers two at a time: every other measurement is
    // a buffer lower than the one before.
    pairedRequests,
    // Seeded scheduling jitter of up to 10 ms either way, and now and then
    // (one in 200) a read 60 ms late.
    jitter,
};

struct Loop {
    double lagFrames = kTargetFrames;
    double seconds = 0.0;
    std::mt19937 random{25};
    uint64_t updates = 0;

    double measure(Disturbance disturbance, double driftPpm)
    {
        switch (disturbance) {
        case Disturbance::none:
            return lagFrames;
        case Disturbance::fragmentBeat:
            return lagFrames + 441.0 * std::fmod(0.3 + seconds * std::fabs(driftPpm) * 1e-6 / 0.01, 1.0);
        case Disturbance::pairedRequests:
            return lagFrames + (updates % 2 == 0 ? 882.0 : -882.0);
        case Disturbance::jitter: {
            std::uniform_real_distribution<double> within(-441.0, 441.0);
            double late = random() % 200 == 0 ? 2646.0 : 0.0;
            return lagFrames + within(random) + late;
        }
        }
        return lagFrames;
    }

    // One block: the reader takes kBlockFrames at the applied rate while the
    // writer goes on at its own.
    void step(double driftPpm, uint32_t appliedHz)
    {
        double dt = kBlockFrames / appliedHz;
        seconds += dt;
        lagFrames += kFramesPerSecond * (1.0 + driftPpm * 1e-6) * dt - kBlockFrames;
        ++updates;
    }
};

TEST(RateController, SettlesWithoutOscillatingWhateverTheServerDoesToTheFillLevel)
{
    // Two hours per case. Settled means: from the twentieth minute on, the
    // lag within a fragment (441 frames, 10 ms) of where it started and the applied rate within
    // 4 Hz of the one that matches the drift; not oscillating means the
    // applied rate changes seldom (a whole-hertz step, 0.04 cent, at a time,
    // on average no more than once every 5 s: a beat of 33 s at 300 ppm comes
    // through as a step of a hertz up and down within it) and the lag's
    // excursion in the second hour is no larger than in the first settled one
    // but for the controller's dead band, inside which the lag is free to
    // wander (where the jitter happens to catch it differs from hour to hour).
    struct Case {
        const char* name;
        double driftPpm;
        Disturbance disturbance;
    };
    const Case cases[] = {
        {"no drift, steady", 0, Disturbance::none},
        {"no drift, fragment beat", 0, Disturbance::fragmentBeat},
        {"no drift, paired requests", 0, Disturbance::pairedRequests},
        {"no drift, jitter", 0, Disturbance::jitter},
        {"+100 ppm, steady", 100, Disturbance::none},
        {"+50 ppm, fragment beat", 50, Disturbance::fragmentBeat},
        {"-300 ppm, fragment beat", -300, Disturbance::fragmentBeat},
        {"+300 ppm, paired requests", 300, Disturbance::pairedRequests},
        {"-50 ppm, jitter", -50, Disturbance::jitter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateController controller;
        StreamRate rate;
        Loop loop;
        const double matchingHz = kFramesPerSecond * (1.0 + c.driftPpm * 1e-6);
        double worstSettledLag[2] = {0.0, 0.0};  // per hour, from minute 20
        double worstRateError = 0.0;
        int rateChanges = 0;
        while (loop.seconds < 2 * 3600.0) {
            controller.update(loop.measure(c.disturbance, c.driftPpm));
            if (rate.follow(controller.ratio())) {
                ++rateChanges;
            }
            ASSERT_LE(std::fabs(controller.correction()), RateController::kMaxCorrection);
            loop.step(c.driftPpm, rate.hz());
            if (loop.seconds >= 20 * 60.0) {
                int hour = loop.seconds < 3600.0 ? 0 : 1;
                worstSettledLag[hour] = std::max(worstSettledLag[hour], std::fabs(loop.lagFrames - kTargetFrames));
                worstRateError = std::max(worstRateError, std::fabs(rate.hz() - matchingHz));
            }
        }
        EXPECT_LE(worstSettledLag[0], 441.0);
        EXPECT_LE(worstSettledLag[1], worstSettledLag[0] + RateController::kDeadBandFrames);
        EXPECT_LE(worstRateError, 4.0);
        EXPECT_LE(rateChanges, 2 * 3600 / 5);
        if (c.driftPpm == 0 && c.disturbance != Disturbance::jitter) {
            EXPECT_EQ(rateChanges, 0) << "with no drift the server's rate is never touched";
        }
    }
}

TEST(ReaderPacer, KeepsAReaderInTheWindowAndCountsEveryPlacement)
{
    // Ring of 16 buffers; window 882 ... 28224, target 10584 bytes; no
    // samples given, so nothing moves in silence.
    constexpr uint32_t kRing = 16 * 7056;
    struct Case {
        const char* name;
        bool adapts;
        std::vector<std::pair<uint32_t, uint32_t>> writeAndReported;
        std::vector<uint32_t> answers;
        uint64_t placements;
    };
    const Case cases[] = {
        {"a new reader is placed once, then kept",
         false,
         {{20000, 20000}, {27056, 9416 + 7056}, {34112, 23528}},
         {20000 - 10584, 16472, 23528},
         1},
        {"a stall: the writer ran a ring's worth ahead",
         true,
         {{20000, 20000}, {60000, 16472}},
         {9416, 60000 - 10584},
         2},
        {"off a frame or outside the ring: placed", false, {{20000, 12946}, {20000, kRing}}, {9416, 9416}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ReaderPacer pacer(platform::serverLagWindow(kRing), c.adapts);
        for (size_t i = 0; i < c.answers.size(); ++i) {
            EXPECT_EQ(pacer.nextReadPosition(c.writeAndReported[i].first, c.writeAndReported[i].second), c.answers[i])
                << "exchange " << i;
        }
        EXPECT_EQ(pacer.placements(), c.placements);
        EXPECT_EQ(pacer.jumps(), 0u) << "no reader was steady before it was placed";
        EXPECT_EQ(pacer.rateRatio(), 1.0) << "no drift measured yet";
    }
}

TEST(ReaderPacer, APlacementAfterSteadyPlayIsAJumpAndTheDriftEstimateSurvivesIt)
{
    // A reader kept in step for a while, with the writer gaining a frame per
    // exchange (a fast writer, 567 ppm), then a stall of the reader: the
    // placement is a jump, and the rate the controller had found stays.
    constexpr uint32_t kRing = 16 * 7056;
    platform::ReaderPacer pacer(platform::serverLagWindow(kRing), true);
    uint32_t writer = 20000;
    uint32_t reader = pacer.nextReadPosition(writer, writer);  // placed: a start, not a jump
    for (uint32_t i = 0; i < platform::ReaderPacer::kSteadyExchanges + 20 * 25; ++i) {
        writer = (writer + 7056 + 4) % kRing;
        reader = pacer.nextReadPosition(writer, (reader + 7056) % kRing);
    }
    EXPECT_EQ(pacer.jumps(), 0u);
    double ratio = pacer.rateRatio();
    EXPECT_GT(ratio, 1.0) << "a writer gaining frames is consumed faster";
    pacer.nextReadPosition((writer + 40000) % kRing, (reader + 7056) % kRing);
    EXPECT_EQ(pacer.placements(), 2u);
    EXPECT_EQ(pacer.jumps(), 1u);
    EXPECT_EQ(pacer.rateRatio(), ratio);
}

TEST(ReaderPacer, MovesTheReaderOnlyWithinSilenceAndNeverCountsThatAsAJump)
{
    // A ring of 16 buffers whose writer gains a buffer per exchange, as one
    // that keeps pace does. The reader starts a buffer and a half behind
    // (10584 bytes; the ring is silent then, so that placement counts as a
    // move in silence); the quiet lag is half a buffer (3528). Sound is a run
    // of non-zero samples a buffer after the reader's position.
    constexpr uint32_t kRing = 16 * 7056;
    struct Case {
        const char* name;
        bool soundAhead;  // sound right after the reader's position all along
        int32_t lagChangeBytes;  // once the reader is steady, the writer's one-off step
        uint64_t silentMoves;
        uint64_t jumps;
        uint32_t finalLagBytes;
    };
    const Case cases[] = {
        {"silence: moved to the quiet lag, once", false, 0, 2, 0, 3528},
        {"sound: kept where it started", true, 0, 1, 0, 10584},
        {"silence, then a stall that puts it too close: back in silence", false, -3000, 3, 0, 10584},
        {"sound, then a stall that puts it too close: a jump", true, -10000, 1, 1, 10584},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> ring(kRing / 2, 0);
        platform::ReaderPacer pacer(platform::serverLagWindow(kRing), false);
        uint32_t writer = 20000;
        uint32_t reader = pacer.nextReadPosition(writer, writer, ring.data());  // placed
        auto exchange = [&] {
            std::fill(ring.begin(), ring.end(), int16_t{0});
            if (c.soundAhead) {
                for (uint32_t i = 0; i < 64; ++i) {
                    ring[(reader / 2 + 7056 / 2 + i) % ring.size()] = 1000;
                }
            }
            writer = (writer + 7056) % kRing;
            reader = pacer.nextReadPosition(writer, (reader + 7056) % kRing, ring.data());
        };
        for (uint32_t i = 0; i < platform::ReaderPacer::kSteadyExchanges + 2 * platform::ReaderPacer::kSettleExchanges; ++i) {
            exchange();
        }
        if (c.lagChangeBytes != 0) {
            writer = (writer + kRing + c.lagChangeBytes) % kRing;
            for (uint32_t i = 0; i < platform::ReaderPacer::kSettleExchanges / 2; ++i) {
                exchange();
            }
        }
        EXPECT_EQ(pacer.silentMoves(), c.silentMoves);
        EXPECT_EQ(pacer.jumps(), c.jumps);
        EXPECT_EQ((writer + kRing - reader) % kRing, c.finalLagBytes);
    }
}

}  // namespace
