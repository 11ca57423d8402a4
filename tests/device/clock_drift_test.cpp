// Hours of play with the virtual device's clock and the output device's clock
// apart, on the simulated system. The player writes a frame counter, so every
// frame the output device plays names the frame it should have been: a skip
// or a repeat anywhere in hours of play shows as a break in the count. Where
// the driver resamples the player's frames, which no counter survives, the
// player plays a tone instead, whose shape any skip or repeat breaks.
//
// The loop below is the audio thread's part that decides where samples come
// from: a buffer that comes back is refilled through the transport (readRing
// and its position exchange) and queued again, in pool order. The DSP chain
// that the real thread runs in between cannot move a sample in time, and
// without the thread's hand-offs four simulated hours take seconds.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include "device/transport.h"
#include "engine/handle.h"
#include "platform/adaptive_rate.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "tests/support/sanitizer_build.h"

namespace {

// A sanitizer build looks for races and memory faults, which the first half
// hour shows as well as four hours would, at many times the cost per frame.
// The jumps without adaptation are shown there in a quarter of the time at
// four times the drift: the same lags, reached as often.
// The resampled capture costs a sanitizer build most (every tap is a checked
// load): five minutes there, which holds the switch at every drift.
#ifdef BTE_TEST_UNDER_SANITIZER
constexpr uint32_t kAdaptedSeconds = 30 * 60;
constexpr uint32_t kResampledSeconds = 5 * 60;
constexpr double kJumpTimeScale = 4.0;
#else
constexpr uint32_t kAdaptedSeconds = 4 * 3600;
constexpr uint32_t kResampledSeconds = kAdaptedSeconds;
constexpr double kJumpTimeScale = 1.0;
#endif

constexpr uint32_t kBufferBytes = 7056;
constexpr uint32_t kBufferFrames = kBufferBytes / 4;
constexpr uint32_t kFramesPerSecond = 44100;
constexpr uint32_t kRingBytes = 65536;

// Frame f (from 1) as two 15-bit halves, left low, right high: 2^30 frames,
// six and a half hours, before the count wraps, and no frame is all zero, so
// that silence is never mistaken for sound.
// With a pause, every pauseEvery frames the next pauseFrames are silence
// (the count goes on beneath it), as between the pieces a player plays.
class FrameCounter : public sim::Source {
public:
    FrameCounter(uint64_t pauseEvery = 0, uint64_t pauseFrames = 0) : pauseEvery_(pauseEvery), pauseFrames_(pauseFrames) {}
    void render(int16_t* interleaved, uint32_t frames) override
    {
        for (uint32_t i = 0; i < frames; ++i) {
            ++next_;
            bool paused = pauseEvery_ != 0 && next_ % pauseEvery_ < pauseFrames_;
            interleaved[2 * i] = paused ? int16_t{0} : static_cast<int16_t>(next_ & 0x7FFF);
            interleaved[2 * i + 1] = paused ? int16_t{0} : static_cast<int16_t>((next_ >> 15) & 0x7FFF);
            soundFrames_ += paused ? 0 : 1;
        }
    }
    uint64_t soundFrames() const { return soundFrames_; }
    uint64_t pauseFrames() const { return pauseFrames_; }

private:
    uint64_t pauseEvery_;
    uint64_t pauseFrames_;
    uint64_t next_ = 0;
    uint64_t soundFrames_ = 0;
};

// A tone of 997 Hz, a sine on the left and a cosine on the right at half
// scale, from a table of one second (997 whole periods): no frame is ever
// silence, so nothing moves the reader in a pause, and a frame skipped or
// repeated breaks the tone's shape (a skip of k frames moves its phase by
// 997 k / 44100 of a period, a whole number of periods only at whole seconds).
class Tone : public sim::Source {
public:
    static constexpr double kHz = 997.0;
    static constexpr double kAmplitude = 16384.0;
    Tone() : table_(2 * 44100)
    {
        for (size_t n = 0; n < 44100; ++n) {
            double phase = 2.0 * 3.14159265358979323846 * kHz * static_cast<double>(n) / 44100.0;
            table_[2 * n] = static_cast<int16_t>(std::lrint(kAmplitude * std::sin(phase)));
            table_[2 * n + 1] = static_cast<int16_t>(std::lrint(kAmplitude * std::cos(phase)));
        }
    }
    void render(int16_t* interleaved, uint32_t frames) override
    {
        for (uint32_t i = 0; i < frames; ++i) {
            interleaved[2 * i] = table_[2 * next_];
            interleaved[2 * i + 1] = table_[2 * next_ + 1];
            next_ = next_ + 1 == 44100 ? 0 : next_ + 1;
        }
    }

private:
    std::vector<int16_t> table_;
    size_t next_ = 0;
};

uint64_t counterOf(const int16_t* frame)
{
    return static_cast<uint64_t>(frame[0]) | static_cast<uint64_t>(frame[1]) << 15;
}

// What the output device played, frame by frame: how often the count broke
// after it started, and where it started.
// The count starts after the first second: a new reader's first read takes
// what the player has written so far, and the driver then places it a buffer
// and a half behind the writer, which repeats part of that first read once.
// A frame of sound must follow the one before it, and across silence (frames
// of zeros) the one before the player's pause: a pause may be played longer
// or shorter than it was written, but no sound may be skipped or repeated,
// nor silence put into it (a reader placed back reads again what it zeroed).
struct PlayCheck {
    virtual ~PlayCheck() = default;
    virtual void add(const std::vector<int16_t>& samples) = 0;
    uint64_t breaks = 0;
    uint64_t framesCounted = 0;
};

struct CountCheck : PlayCheck {
    static constexpr size_t kStartUpBuffers = 25;
    uint64_t pauseFrames = 0;  // the player's pauses, 0: none
    size_t buffersSeen = 0;
    uint64_t last = 0;  // 0: no counted frame yet
    bool inPause = false;

    void add(const std::vector<int16_t>& samples) override
    {
        if (++buffersSeen <= kStartUpBuffers) {
            return;
        }
        for (size_t i = 0; i + 1 < samples.size(); i += 2) {
            uint64_t value = counterOf(&samples[i]);
            if (value == 0) {
                inPause = last != 0;
                continue;
            }
            bool follows = inPause ? pauseFrames != 0 && value == last + 1 + pauseFrames : value == last + 1;
            if (last != 0 && !follows) {
                ++breaks;
            }
            inPause = false;
            last = value;
            ++framesCounted;
        }
    }
};

// What the output device played of the Tone, frame by frame, after the same
// start-up second: how often the tone's shape broke. Three frames of one sine
// of angular frequency w obey x[n+1] + x[n-1] = 2 cos(w) x[n]; what is left
// over is the 16-bit rounding (at most two steps) and, played through the
// resampler at up to 500 ppm off the rate, 2 sin(w) w 500e-6 A, a third of a
// step. A skip or repeat leaves about A times the phase it moved, hundreds
// of steps for all but the rarest lengths.
struct ToneCheck : PlayCheck {
    static constexpr double kMaxResidual = 8.0;
    size_t buffersSeen = 0;
    int16_t before[2][2] = {};  // the last two frames, per channel
    int framesBefore = 0;

    void add(const std::vector<int16_t>& samples) override
    {
        if (++buffersSeen <= CountCheck::kStartUpBuffers) {
            return;
        }
        const double twoCos = 2.0 * std::cos(2.0 * 3.14159265358979323846 * Tone::kHz / kFramesPerSecond);
        for (size_t i = 0; i + 1 < samples.size(); i += 2) {
            bool broken = false;
            for (int c = 0; c < 2; ++c) {
                int16_t x = samples[i + c];
                if (framesBefore >= 2 && std::fabs(x + before[c][0] - twoCos * before[c][1]) > kMaxResidual) {
                    broken = true;
                }
                before[c][0] = before[c][1];
                before[c][1] = x;
            }
            framesBefore = std::min(framesBefore + 1, 2);
            // A break spoils the residual of the frame after it too.
            breaks += broken && !lastBroken_ ? 1 : 0;
            lastBroken_ = broken;
            ++framesCounted;
        }
    }

private:
    bool lastBroken_ = false;
};

struct Range {
    int64_t min = INT64_MAX;
    int64_t max = INT64_MIN;
    void add(int64_t value)
    {
        min = std::min(min, value);
        max = std::max(max, value);
    }
};

struct PlayRun {
    uint64_t breaks = 0;
    uint64_t framesCounted = 0;
    uint64_t soundFramesWritten = 0;
    uint64_t placements = 0;
    bool captureResampled = false;
    // The fill level right after each read, from the first minute on and
    // from the fifteenth on; the output rate throughout and from the
    // fifteenth minute on.
    Range lagFrames;
    Range settledLagFrames;
    Range rateHz;
    Range settledRateHz;
    // The ratio of the driver's resampler from the fifteenth minute on, in ppm.
    Range settledCapturePpm;
};

// Plays seconds of simulated time with the given drift and pacing.
PlayRun play(double driftPpm, sim::Pacing pacing, uint32_t seconds, std::shared_ptr<sim::Source> source,
             PlayCheck& check)
{
    sim::System system;
    system.change([&](sim::Config& c) {
        c.driftPpm = driftPpm;
        c.driver.pacing = pacing;
        c.driver.ringBytes = kRingBytes;
        c.source = source;
    });
    sim::Installation installed(system);

    EngineHandle handle{};
    handle.transport = findVirtualDriver();
    EXPECT_TRUE(handle.transport != nullptr && handle.transport->Open());
    platform::Event* event = platform::createEvent();
    platform::OutputStream* stream = nullptr;
    EXPECT_EQ(platform::openOutputDevice(0, event, stream), platform::Status::ok);
    if (stream == nullptr || handle.transport == nullptr) {
        return {};
    }
    std::array<std::vector<uint8_t>, 4> pool;
    std::array<platform::BufferHeader, 4> headers{};
    for (size_t b = 0; b < pool.size(); ++b) {
        pool[b].assign(kBufferBytes, 0);
        headers[b].data = pool[b].data();
        headers[b].bytes = kBufferBytes;
        platform::prepareBuffer(stream, &headers[b]);
        platform::writeBuffer(stream, &headers[b]);
    }

    PlayRun run;
    size_t nextBuffer = 0;

    const uint64_t totalFrames = uint64_t{seconds} * kFramesPerSecond;
    const uint64_t startedFrames = 60 * kFramesPerSecond;
    const uint64_t settledFrames = 15 * 60 * kFramesPerSecond;
    // Steps of 10 ms: a buffer is refilled at most that long after it came
    // back, as the audio thread would after a wake-up.
    constexpr uint32_t kStepFrames = kFramesPerSecond / 100;
    for (uint64_t elapsed = 0; elapsed < totalFrames; elapsed += kStepFrames) {
        system.advanceFrames(kStepFrames);
        for (const sim::PlayedBuffer& played : system.played()) {
            check.add(played.samples);
        }
        system.clearPlayed();
        while (platform::loadBufferFlags(headers[nextBuffer]) & platform::kBufferDone) {
            readRing(handle, headers[nextBuffer].data, kBufferBytes);
            platform::writeBuffer(stream, &headers[nextBuffer]);
            nextBuffer = (nextBuffer + 1) % headers.size();
            // Frames the player has written that the reader has not yet
            // read, right after a read: the fill level.
            uint32_t lagBytes = (system.writePositionBytes() + kRingBytes - handle.readPosition) % kRingBytes;
            if (elapsed >= startedFrames) {
                run.lagFrames.add(lagBytes / 4);
            }
            if (elapsed >= settledFrames) {
                run.settledLagFrames.add(lagBytes / 4);
            }
        }
        run.rateHz.add(system.outputRateHz());
        if (elapsed >= settledFrames) {
            run.settledRateHz.add(system.outputRateHz());
            run.settledCapturePpm.add(std::lround((system.captureRatio() - 1.0) * 1e6));
        }
    }
    run.breaks = check.breaks;
    run.framesCounted = check.framesCounted;
    run.placements = system.readerPlacements();
    run.captureResampled = system.captureResampled();

    platform::resetOutputDevice(stream);
    for (auto& header : headers) {
        platform::unprepareBuffer(stream, &header);
    }
    platform::closeOutputDevice(stream);
    platform::closeEvent(event);
    releaseTransport(handle.transport);
    return run;
}

PlayRun playCounter(double driftPpm, sim::Pacing pacing, uint32_t seconds,
                    std::shared_ptr<FrameCounter> source = std::make_shared<FrameCounter>())
{
    CountCheck check;
    check.pauseFrames = source->pauseFrames();
    PlayRun run = play(driftPpm, pacing, seconds, source, check);
    run.soundFramesWritten = source->soundFrames();
    return run;
}

PlayRun playTone(double driftPpm, sim::Pacing pacing, uint32_t seconds)
{
    ToneCheck check;
    return play(driftPpm, pacing, seconds, std::make_shared<Tone>(), check);
}

TEST(ClockDrift, WithoutRateAdaptionTheReaderJumpsOrMeetsTheWriter)
{
    // An hour of play with no pause, so nothing moves the reader in silence.
    // The window keeps lags from 1/8 to 4 buffers around a target of 1.5: at
    // 50 ppm (2.2 frames a second) a faster writer leaves the window after
    // 2.5 buffers, 2000 s; a slower one after 1.375 buffers, 1100 s.
    // A driver that answers the reader's own position lets the two meet: a
    // slower writer is overtaken at once (the reader starts level with it)
    // and a faster one laps the reader once the drift adds up to the ring.
    struct Case {
        const char* name;
        double driftPpm;
        sim::Pacing pacing;
        uint64_t minBreaks;
        uint64_t maxBreaks;
    };
    const Case cases[] = {
        {"one clock: no break", 0, sim::Pacing::placesReader, 0, 0},
        {"writer 50 ppm fast: one skip", 50, sim::Pacing::placesReader, 1, 1},
        {"writer 50 ppm slow: a repeat every 1100 s", -50, sim::Pacing::placesReader, 3, 3},
        {"reported positions, one clock: no break", 0, sim::Pacing::reported, 0, 0},
        {"reported positions, writer 50 ppm slow", -50, sim::Pacing::reported, 1, UINT64_MAX},
        {"reported positions, writer 300 ppm fast", 300, sim::Pacing::reported, 1, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seconds = static_cast<uint32_t>(3600 / kJumpTimeScale);
        PlayRun run = playCounter(c.driftPpm * kJumpTimeScale, c.pacing, seconds);
        EXPECT_GE(run.breaks, c.minBreaks);
        EXPECT_LE(run.breaks, c.maxBreaks);
        if (c.maxBreaks != UINT64_MAX) {
            // Nothing lost but at the breaks counted: all but the start-up second played.
            EXPECT_GT(run.framesCounted, (seconds - 2) * kFramesPerSecond);
        }
    }
}

// The fill level where the rate controller's ratio is applied, by the
// output or by the driver's resampler. The controller holds the lag it
// learned after the start-up placement, 1.5 buffers (2646 frames) behind the
// writer give or take the 10 ms of a step. The bounds, from the worst of the
// four runs with a margin:
// - from the first minute on, within 1200 frames (27 ms) of that: the drift
//   that is there from the start pushes the lag furthest while the
//   controller finds it (about 1000 frames at 300 ppm);
// - from the fifteenth minute on, within a quarter buffer (441 frames), the
//   10 ms by which a read may follow its buffer's return;
// the window that would place the reader again runs from 220 to 7056.
void expectTheLagHeld(const PlayRun& run)
{
    constexpr int64_t kTargetFrames = 2646;
    constexpr int64_t kStartBoundFrames = 1200;
    constexpr int64_t kSettledBoundFrames = 441;
    EXPECT_GE(run.lagFrames.min, kTargetFrames - kStartBoundFrames);
    EXPECT_LE(run.lagFrames.max, kTargetFrames + kStartBoundFrames);
    EXPECT_GE(run.settledLagFrames.min, kTargetFrames - kSettledBoundFrames);
    EXPECT_LE(run.settledLagFrames.max, kTargetFrames + kSettledBoundFrames);
}

TEST(ClockDrift, AdaptedRateFourHoursWithoutALostOrRepeatedFrame)
{
    // The fill level as expectTheLagHeld states.
    // The rate stays within the controller's +-500 ppm (22 Hz) and, once
    // settled, within 4 Hz (90 ppm) of the rate that matches the drift: the
    // whole-hertz steps and the slow beat between buffers and steps keep it
    // moving by a few hertz over minutes, never faster.
    constexpr int64_t kLimitHz = 22;
    constexpr double kSettledHz = 4.0;
    const uint32_t seconds = kAdaptedSeconds;
    const double drifts[] = {-300, -50, 50, 300};
    for (double driftPpm : drifts) {
        SCOPED_TRACE("drift " + std::to_string(driftPpm) + " ppm");
        PlayRun run = playCounter(driftPpm, sim::Pacing::adaptsRate, seconds);
        EXPECT_EQ(run.breaks, 0u);
        EXPECT_EQ(run.placements, 1u) << "only the start-up placement";
        // Every frame the player wrote but the start-up second and the fill level.
        EXPECT_GT(run.framesCounted, static_cast<uint64_t>((seconds * (1.0 + driftPpm * 1e-6) - 2) * kFramesPerSecond));
        expectTheLagHeld(run);
        EXPECT_GE(run.rateHz.min, 44100 - kLimitHz);
        EXPECT_LE(run.rateHz.max, 44100 + kLimitHz);
        const double matchingHz = kFramesPerSecond * (1.0 + driftPpm * 1e-6);
        EXPECT_GE(run.settledRateHz.min, matchingHz - kSettledHz);
        EXPECT_LE(run.settledRateHz.max, matchingHz + kSettledHz);
    }
}

TEST(ClockDrift, AnOutputAtOurOwnRateTakesUpTheDriftInThePauses)
{
    // An output that plays our samples as they are (no rate to adapt) and a
    // player that pauses for half a second every 20 s: the reader is moved
    // only within the pauses, so no frame of sound is lost or played twice
    // in four hours, at the worst drift too. Between two pauses 300 ppm
    // moves the lag by 265 frames; the bounds, from the worst of the runs
    // with a margin, are the quiet lag (882 frames) give or take that and
    // the 10 ms (441 frames) by which a read may follow its buffer's return.
    constexpr int64_t kQuietFrames = 882;
    constexpr int64_t kBoundFrames = 700;
    const uint32_t seconds = kAdaptedSeconds;
    const double drifts[] = {-300, -50, 50, 300};
    for (double driftPpm : drifts) {
        SCOPED_TRACE("drift " + std::to_string(driftPpm) + " ppm");
        auto source = std::make_shared<FrameCounter>(20 * kFramesPerSecond, kFramesPerSecond / 2);
        PlayRun run = playCounter(driftPpm, sim::Pacing::placesReader, seconds, source);
        EXPECT_EQ(run.breaks, 0u);
        EXPECT_EQ(run.placements, 1u) << "only the start-up placement";
        EXPECT_EQ(run.rateHz.min, 44100);
        EXPECT_EQ(run.rateHz.max, 44100);
        // All the sound the player wrote but the start-up second and what
        // the ring holds at the end.
        EXPECT_GT(run.framesCounted, run.soundFramesWritten - 2 * kFramesPerSecond);
        EXPECT_GE(run.settledLagFrames.min, kQuietFrames - kBoundFrames);
        EXPECT_LE(run.settledLagFrames.max, kQuietFrames + kBoundFrames);
    }
}

TEST(ClockDrift, TheToneCheckFindsTheJumpsOfAReaderThatIsOnlyPlaced)
{
    // The instrument first: the placements that the counter finds in an
    // hour with no pause (one skip at 50 ppm fast, a repeat every 1100 s at
    // 50 ppm slow) break the tone too, a repeat twice (the reader placed
    // back reads again the silence it left), and one clock breaks it never.
    struct Case {
        const char* name;
        double driftPpm;
        uint64_t jumps;
        uint64_t breaks;
    };
    const Case cases[] = {
        {"one clock", 0, 0, 0},
        {"writer 50 ppm fast", 50, 1, 1},
        {"writer 50 ppm slow", -50, 3, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seconds = static_cast<uint32_t>(3600 / kJumpTimeScale);
        PlayRun run = playTone(c.driftPpm * kJumpTimeScale, sim::Pacing::placesReader, seconds);
        EXPECT_EQ(run.placements, 1 + c.jumps);
        EXPECT_EQ(run.breaks, c.breaks);
        EXPECT_GT(run.framesCounted, (seconds - 2) * kFramesPerSecond);
    }
}

// One drift per test, so that a machine with cores to spare runs them side
// by side: each is hours of frames through the resampler.
class ResampledCaptureDrift : public ::testing::TestWithParam<double> {};

TEST_P(ResampledCaptureDrift, AnOutputAtOurOwnRateWithNoPauseTakesUpTheDriftInTheResampledCapture)
{
    // No pause to move the reader in, and an output that keeps 44100 Hz: the
    // player's frames go through the driver's resampler once the controller
    // asks for a rate, and the tone then plays for four hours without a
    // break at every drift, the reader never placed again. The same
    // controller as for an output that adapts its rate, so the same fill
    // level (expectTheLagHeld; the resampler's 24 frames of look-ahead are
    // inside its margin); the resampler's ratio, once settled, within 90 ppm
    // of the drift and never beyond its limit.
    constexpr int64_t kSettledPpm = 90;
    const uint32_t seconds = kResampledSeconds;
    const double driftPpm = GetParam();
    PlayRun run = playTone(driftPpm, sim::Pacing::resamplesCapture, seconds);
    EXPECT_EQ(run.breaks, 0u);
    EXPECT_EQ(run.placements, 1u) << "only the start-up placement";
    EXPECT_TRUE(run.captureResampled);
    EXPECT_EQ(run.rateHz.min, 44100);
    EXPECT_EQ(run.rateHz.max, 44100);
    EXPECT_GT(run.framesCounted, static_cast<uint64_t>((seconds - 2) * kFramesPerSecond));
    expectTheLagHeld(run);
    EXPECT_GE(run.settledCapturePpm.min, std::max<int64_t>(-500, std::lround(driftPpm) - kSettledPpm));
    EXPECT_LE(run.settledCapturePpm.max, std::min<int64_t>(500, std::lround(driftPpm) + kSettledPpm));
}

INSTANTIATE_TEST_SUITE_P(Drifts, ResampledCaptureDrift, ::testing::Values(-300.0, -50.0, 50.0, 300.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                             const long ppm = std::lround(info.param);
                             return (ppm < 0 ? "Minus" : "Plus") + std::to_string(ppm < 0 ? -ppm : ppm) + "Ppm";
                         });

TEST(ClockDrift, OnOneClockTheCaptureIsNeverResampled)
{
    // Where the clocks agree the frames reach the output as the player wrote
    // them: the counter, which any resampling would scramble, runs unbroken
    // through four hours.
    const uint32_t seconds = kAdaptedSeconds;
    PlayRun run = playCounter(0, sim::Pacing::resamplesCapture, seconds);
    EXPECT_EQ(run.breaks, 0u);
    EXPECT_FALSE(run.captureResampled);
    EXPECT_EQ(run.placements, 1u);
    EXPECT_GT(run.framesCounted, (seconds - 2) * kFramesPerSecond);
}

}  // namespace
