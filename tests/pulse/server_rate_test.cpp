// The rate at which the server consumes our output stream, on the private
// server: on a sink that resamples us anyway (48 kHz), what the ring's
// controller asks for is what the server applies (its own listing of the
// stream and the pace at which it takes our bytes), and a ring on the same
// clock as the output asks for nothing; on a sink at our own rate the stream
// keeps 44100 Hz whatever is asked, so that its samples play unresampled,
// and a drift is taken up in the capture instead, only once it shows.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "platform/pulse/pulse.h"
#include "platform/pulse/streams.h"
#include "tests/pulse/server_support.h"

namespace {

using namespace pulsetest;
using platform::Status;
using Clock = std::chrono::steady_clock;

// The sample rate the server lists for its one playback stream; 0 if none.
uint32_t serverStreamRateHz()
{
    std::smatch match;
    std::string listing = run("pactl list sink-inputs");
    static const std::regex rate("Sample Specification: \\S+ \\d+ch (\\d+)Hz");
    return std::regex_search(listing, match, rate) ? static_cast<uint32_t>(std::stoul(match[1])) : 0;
}

// Until the server lists the stream at hz, for a bounded time.
bool waitForServerRate(uint32_t hz)
{
    for (int i = 0; i < 50; ++i) {
        if (serverStreamRateHz() == hz) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Bytes of our stream the server has played, and when we asked.
struct Reading {
    Clock::time_point at;
    uint64_t playedBytes;
};

bool readProgress(Player& player, Reading& reading)
{
    pulse::PlaybackProgress progress;
    if (pulse::playbackProgress(player.stream(), progress) != Status::ok) {
        return false;
    }
    reading = {Clock::now(), progress.playedBytes};
    return true;
}

// A null sink at 48 kHz for the test's length: a real card's usual rate.
class PulseRate : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        if (IsSkipped()) {
            return;  // no private server
        }
        module_ = std::atoi(run("pactl load-module module-null-sink sink_name=studio format=s16le rate=48000 "
                                "channels=2 norewinds=1 sink_properties=device.description=Studio")
                                .c_str());
        ASSERT_GT(module_, 0);
    }
    void TearDown() override
    {
        if (module_ > 0) {
            unloadModule(module_);
        }
        pulse::rateRequest().ratio.store(1.0);
        ServerTest::TearDown();
    }
    int module_ = -1;
};

TEST_F(PulseRate, TheServerConsumesTheStreamAtTheRateTheRingAsksFor)
{
    // The test stands in for the ring's controller: no transport is open, so
    // nothing else writes the request. 5 % is far more than the controller
    // ever asks (it stops at 0.05 %), so that the server's pace can be told
    // from the scheduling noise of a few seconds' measurement: 2 s at 5 %
    // is 100 ms more sound, against 10 ms of jitter.
    struct Case {
        const char* name;
        double ratio;
        uint32_t hz;
    };
    const Case cases[] = {
        {"nominal", 1.0, 44100},
        {"5 % faster", 1.05, 46305},
        {"5 % slower", 0.95, 41895},
    };
    int studio = deviceIdNamed(u"Studio");
    ASSERT_GE(studio, 0);
    Player player(static_cast<uint32_t>(studio), [](int16_t* samples, uint64_t) {
        std::fill(samples, samples + kBufferSamples, int16_t{1000});
    });
    ASSERT_TRUE(player.opened());
    ASSERT_TRUE(player.waitForServed(10));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pulse::rateRequest().ratio.store(c.ratio);
        EXPECT_TRUE(waitForServerRate(c.hz)) << "the server lists " << serverStreamRateHz() << " Hz";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the change
        Reading first{}, last{};
        ASSERT_TRUE(readProgress(player, first));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ASSERT_TRUE(readProgress(player, last));
        double seconds = std::chrono::duration<double>(last.at - first.at).count();
        double framesPerSecond = (last.playedBytes - first.playedBytes) / 4.0 / seconds;
        // 2.5 % either way: half the step between the cases, ten times the
        // jitter of the two readings.
        EXPECT_NEAR(framesPerSecond / c.hz, 1.0, 0.025) << framesPerSecond << " frames a second";
    }
    ASSERT_TRUE(player.stop());
    EXPECT_EQ(player.close(), Status::ok);
}

TEST_F(PulseRate, ASinkAtOurOwnRateKeepsTheStreamAtItWhateverIsAsked)
{
    // The speakers play at 44100 Hz: a variable-rate stream would pass our
    // samples through the server's resampler even at the nominal rate, so the
    // stream keeps its rate (the bit-exact tests of the speakers rely on it).
    int speakers = deviceIdNamed(u"Speakers");
    ASSERT_GE(speakers, 0);
    Player player(static_cast<uint32_t>(speakers), [](int16_t* samples, uint64_t) {
        std::fill(samples, samples + kBufferSamples, int16_t{1000});
    });
    ASSERT_TRUE(player.opened());
    ASSERT_TRUE(player.waitForServed(10));
    pulse::rateRequest().ratio.store(1.05);
    ASSERT_TRUE(player.waitForServed(30));  // 0.8 s of requests, each a chance to follow
    EXPECT_EQ(serverStreamRateHz(), 44100u);
    pulse::PlaybackProgress progress;
    ASSERT_EQ(pulse::playbackProgress(player.stream(), progress), Status::ok);
    EXPECT_EQ(progress.rateHz, 44100u);
    ASSERT_TRUE(player.stop());
    EXPECT_EQ(player.close(), Status::ok);
}

TEST_F(PulseRate, ARingOnTheOutputsClockLeavesTheRateAlone)
{
    // The virtual sink and the studio sink are null sinks of one server: one
    // clock. Fifteen seconds through the transport, as the audio thread
    // reads: the controller learns the fill level in its first five and then
    // holds it with no correction, so the stream stays at 44100 Hz and the
    // reader never jumps.
    OpenTransport transport;
    int studio = deviceIdNamed(u"Studio");
    ASSERT_GE(studio, 0);
    Player player(static_cast<uint32_t>(studio), [&transport](int16_t* samples, uint64_t) {
        readRing(transport.handle, samples, kBufferBytes);
    });
    ASSERT_TRUE(player.opened());
    uint32_t lowest = 44100;
    uint32_t highest = 44100;
    double largestCorrection = 0.0;
    auto end = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        uint32_t hz = serverStreamRateHz();
        lowest = std::min(lowest, hz);
        highest = std::max(highest, hz);
        largestCorrection = std::max(largestCorrection, std::fabs(pulse::rateRequest().ratio.load() - 1.0));
    }
    EXPECT_TRUE(player.waitForServed(15 * 25 - 25));
    EXPECT_EQ(lowest, 44100u);
    EXPECT_EQ(highest, 44100u);
    // Half a hertz: below what would reach the server.
    EXPECT_LT(largestCorrection, 0.5 / 44100);
    EXPECT_EQ(pulse::rateRequest().jumps.load(), 0u) << "the start-up's placements are no jumps";
    ASSERT_TRUE(player.stop());
    EXPECT_EQ(player.close(), Status::ok);
}

TEST_F(PulseRate, OnASinkAtOurOwnRateADriftIsTakenUpInTheCaptureWithoutAJump)
{
    // The speakers play at 44100 Hz, so our stream keeps its rate. The
    // player reads one frame more from the ring than it plays, every buffer,
    // as the audio thread of an output whose clock ran 567 ppm fast would
    // (a little less where the sink runs short of our stream on a busy
    // machine and so takes less than its clock's worth), while noise plays
    // into the virtual sink, so that no silence moves the reader. After the
    // controller's five seconds of learning the lag leaves its dead band
    // within ten more, and a few seconds later the controller asks for a
    // server's step: the capture is resampled from then on. Ten seconds
    // later its ratio has moved on toward the drift, the stream still plays
    // at 44100 Hz, and the reader never jumped.
    std::mt19937 random(25);
    std::uniform_int_distribution<int> sample(-16384, 16383);
    std::vector<int16_t> noise(2 * 60 * 44100);
    for (int16_t& x : noise) {
        x = static_cast<int16_t>(sample(random));
    }
    const std::string wav = writeWav("noise.wav", noise);

    OpenTransport transport;
    int speakers = deviceIdNamed(u"Speakers");
    ASSERT_GE(speakers, 0);
    std::vector<int16_t> scratch(kBufferSamples + 2);
    Player player(static_cast<uint32_t>(speakers), [&transport, &scratch](int16_t* samples, uint64_t) {
        readRing(transport.handle, scratch.data(), kBufferBytes + 4);
        std::copy(scratch.begin(), scratch.begin() + kBufferSamples, samples);
    });
    ASSERT_TRUE(player.opened());
    int playing = startInBackground("paplay -d brisvane_tonal_engine " + wav);
    bool resampled = false;
    uint32_t lowest = 44100;
    uint32_t highest = 44100;
    auto deadline = Clock::now() + std::chrono::seconds(45);
    while (!resampled && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        resampled = pulse::rateRequest().captureResampled.load();
    }
    EXPECT_TRUE(resampled) << "the controller asks for " << (pulse::rateRequest().ratio.load() - 1.0) * 1e6 << " ppm";
    double ratioAtSwitch = pulse::rateRequest().captureRatio.load();
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        uint32_t hz = serverStreamRateHz();
        lowest = std::min(lowest, hz);
        highest = std::max(highest, hz);
    }
    double ratio = pulse::rateRequest().captureRatio.load();
    uint64_t jumps = pulse::rateRequest().jumps.load();
    ASSERT_TRUE(player.stop());
    EXPECT_EQ(player.close(), Status::ok);
    stopBackground(playing);

    // A server's step is 0.6 Hz, 13.6 ppm; the ring wants more frames than
    // come, so the ratio (input frames per frame written) falls below 1, by
    // at most the controller's 500 ppm.
    EXPECT_LE(ratioAtSwitch, 1.0 - 13e-6);
    EXPECT_LT(ratio, ratioAtSwitch) << "moving on toward the drift";
    EXPECT_GE(ratio, 1.0 - 500e-6);
    EXPECT_EQ(lowest, 44100u);
    EXPECT_EQ(highest, 44100u);
    EXPECT_EQ(jumps, 0u);
}

}  // namespace
