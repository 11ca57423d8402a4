// The virtual node and the output stream on the graph's clock. On a real
// machine the sound card that plays our output runs on its own crystal; what
// keeps the ring from walking here is that one driver runs every cycle of
// both, so that every frame the graph gives the virtual node is matched by a
// frame it takes from the output. These tests play a counter signal into
// the virtual node for a stretch of the graph's own time and read it back
// through the ring as the engine does, and check what a listener relies on:
// one driver for both, the sink's, however the graph around them is made; a
// ring whose fill level stays where it started; no sample lost, repeated or
// jumped by the ring's reader. A busy machine may stall a stream for a cycle
// or the reader for longer; those stalls are told apart, shown, and are the
// only reason the reader may jump.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "device/transport.h"
#include "platform/pipewire/pipewire.h"
#include "tests/pipewire/graph_support.h"

namespace {

using namespace pulsetest;
using namespace pipewiretest;
using platform::Status;

// The counter signal as the reader sees it. What the client hands the graph
// may come with gaps on a busy machine: a cycle it was too late for plays as
// silence, or is skipped, ahead of anything of ours. A reader of the ring
// that strays shows otherwise: it reads a stretch again (the counter goes
// back) or skips a length that is no whole number of cycles. So the counter
// counts its frames, its restarts after silence and its whole-cycle skips,
// which are the client's, and the steps back and other skips, which would be
// ours.
class CounterCheck {
public:
    void setCycleFrames(uint32_t frames) { cycleFrames_ = frames; }
    void take(const int16_t* samples, size_t frames)
    {
        for (size_t j = 0; j < frames; ++j) {
            int16_t left = samples[2 * j];
            int16_t right = samples[2 * j + 1];
            bool counting = right == static_cast<int16_t>(~left);
            if (counting) {
                auto step = static_cast<int16_t>(static_cast<uint16_t>(left) - static_cast<uint16_t>(lastLeft_));
                if (frames_ > 0 && step <= 0) {
                    ++strays_;  // read again
                } else if (wasCounting_ && step > 1) {
                    bool wholeCycles = cycleFrames_ != 0 && (step - 1) % cycleFrames_ == 0;
                    ++(wholeCycles ? cycleSkips_ : strays_);
                } else if (!wasCounting_ && frames_ > 0) {
                    ++restarts_;
                }
                ++frames_;
                lastLeft_ = left;
            }
            wasCounting_ = counting;
        }
    }
    uint64_t frames() const { return frames_; }
    uint64_t restarts() const { return restarts_; }
    uint64_t cycleSkips() const { return cycleSkips_; }
    uint64_t strays() const { return strays_; }

private:
    uint32_t cycleFrames_ = 0;
    bool wasCounting_ = false;
    int16_t lastLeft_ = 0;
    uint64_t frames_ = 0;
    uint64_t restarts_ = 0;
    uint64_t cycleSkips_ = 0;
    uint64_t strays_ = 0;
};

// The engine's side for these tests: the ring read a block at a time into
// the output stream on a sink, the counter checked on the way.
class Reader {
public:
    explicit Reader(uint32_t deviceId)
        : player_(deviceId, [this](int16_t* samples, uint64_t) {
              readRing(transport_.handle, samples, kBufferBytes);
              auto now = std::chrono::steady_clock::now();
              std::lock_guard lock(mutex_);
              check_.take(samples, kBufferSamples / 2);
              readBytes_ += kBufferBytes;
              if (lastRead_ != std::chrono::steady_clock::time_point()) {
                  longestGap_ = std::max(longestGap_, now - lastRead_);
              }
              lastRead_ = now;
          })
    {
    }
    Player& player() { return player_; }
    CounterCheck check()
    {
        std::lock_guard lock(mutex_);
        return check_;
    }
    void setCycleFrames(uint32_t frames)
    {
        std::lock_guard lock(mutex_);
        check_.setCycleFrames(frames);
    }
    uint64_t readBytes()
    {
        std::lock_guard lock(mutex_);
        return readBytes_;
    }
    // The longest time between two reads since the last call.
    double takeLongestGapMs()
    {
        std::lock_guard lock(mutex_);
        double ms = std::chrono::duration<double, std::milli>(longestGap_).count();
        longestGap_ = {};
        return ms;
    }

private:
    OpenTransport transport_;
    std::mutex mutex_;
    CounterCheck check_;
    uint64_t readBytes_ = 0;
    std::chrono::steady_clock::time_point lastRead_;
    std::chrono::steady_clock::duration longestGap_{};
    Player player_;
};

// One look at both ends, from the test's thread: what each stream has seen
// of the graph's clock and has been given of it, and the ring's fill level
// (what the virtual node has written less what the reader has taken).
struct Look {
    pipewire::CaptureStatistics capture;
    pipewire::PlaybackStatistics playback;
    int64_t fillBytes = 0;
    int64_t positionsApart = 0;  // frames between the two streams' last cycles
};

Look look(Reader& reader)
{
    Look l;
    pipewire::captureStatistics(l.capture);
    EXPECT_EQ(pipewire::playbackStatistics(reader.player().stream(), l.playback), Status::ok);
    l.fillBytes = static_cast<int64_t>(l.capture.writtenBytes) - static_cast<int64_t>(reader.readBytes());
    return l;
}

// The median of a stretch of looks at one quantity: a look may fall between
// the two streams' callbacks of a cycle, or while the data thread catches up
// with a few of them, and the median passes over those.
int64_t medianOf(std::vector<Look>::const_iterator from, std::vector<Look>::const_iterator to,
                 int64_t Look::*quantity)
{
    std::vector<int64_t> values;
    for (auto it = from; it != to; ++it) {
        values.push_back((*it).*quantity);
    }
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

int64_t minimumOf(std::vector<Look>::const_iterator from, std::vector<Look>::const_iterator to,
                  int64_t Look::*quantity)
{
    int64_t least = INT64_MAX;
    for (auto it = from; it != to; ++it) {
        least = std::min(least, (*it).*quantity);
    }
    return least;
}

using PipeWireClock = GraphTest;

TEST_F(PipeWireClock, OverAMinuteOfPlayTheRingOnTheSinksDriverNeitherWalksNorJumps)
{
    // A minute of the graph's own time, in frames of its clock. Two clocks
    // 100 ppm apart would move the ring's fill level by 265 frames (1060
    // bytes) over it, 300 ppm apart by 794 (3176 bytes); one clock, by nothing.
    constexpr uint64_t kStretchFrames = 60 * 44100;
    constexpr size_t kLooksPerSecond = 10;
    const long speakers = nodeIdOf("speakers");
    ASSERT_GE(speakers, 0);
    const int device = deviceIdNamed(u"Speakers");
    ASSERT_GE(device, 0);
    run("pactl set-sink-volume brisvane_tonal_engine 100%");

    Reader reader(static_cast<uint32_t>(device));
    ASSERT_TRUE(reader.player().opened());
    ASSERT_TRUE(reader.player().waitForServed(5));
    // The counter comes from a native client of the graph.
    const std::string wav = writeWav("counter.wav", ramp(kStretchFrames + 10 * 44100));
    Look before = look(reader);
    ASSERT_GT(before.playback.cycleFrames, 0u);
    reader.setCycleFrames(static_cast<uint32_t>(before.playback.cycleFrames));
    const int application = startInBackground("pw-play --target brisvane_tonal_engine " + wav);
    ASSERT_TRUE(waitUntilTrue([&] { return reader.check().frames() > 44100; }));

    reader.takeLongestGapMs();
    const Look first = look(reader);
    std::vector<Look> looks;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kLooksPerSecond));
        looks.push_back(look(reader));
    } while (looks.back().playback.clockPosition - first.playback.clockPosition < kStretchFrames &&
             looks.size() < 4 * 60 * kLooksPerSecond);
    const Look& last = looks.back();
    const CounterCheck check = reader.check();
    stopBackground(application);
    ASSERT_TRUE(reader.player().stop());
    EXPECT_EQ(reader.player().close(), Status::ok);
    ASSERT_GE(last.playback.clockPosition - first.playback.clockPosition, kStretchFrames) << "the graph stalled";

    // One driver, the sink's (as the daemon's own dump names it), runs every
    // cycle of both: in every look both are on it, and the positions of its
    // clock that they last saw are as a rule the same, at the start as at the
    // end (the data thread may run one stream's callback a little after the
    // other's). Two clocks 100 ppm apart would have drawn them 265 frames
    // apart by the end, 300 ppm apart 794.
    const int64_t cycleFrames = static_cast<int64_t>(last.playback.cycleFrames);
    ASSERT_GT(cycleFrames, 0);
    size_t onOtherDrivers = 0;
    for (Look& l : looks) {
        onOtherDrivers += l.capture.driverId != static_cast<uint32_t>(speakers) ||
                          l.playback.driverId != static_cast<uint32_t>(speakers);
        l.positionsApart = static_cast<int64_t>(l.capture.clockPosition - l.playback.clockPosition);
    }
    EXPECT_EQ(onOtherDrivers, 0u);
    EXPECT_EQ(last.playback.cyclesApart, first.playback.cyclesApart);
    const size_t window = 15 * kLooksPerSecond;
    ASSERT_GE(looks.size(), 3 * window);
    EXPECT_EQ(medianOf(looks.begin(), looks.begin() + window, &Look::positionsApart), 0);
    EXPECT_EQ(medianOf(looks.end() - window, looks.end(), &Look::positionsApart), 0);

    // So the ring's fill level cannot walk: it moves only when one of the two
    // misses a cycle (the graph runs on without a stream that is late for
    // it, while a busy machine keeps the data thread from running), which is
    // the clock's advance less the frames the stream was given, counted
    // between the first and the last look in which both had seen the same
    // cycle. Such a stall, or a reader kept from running for longer than the
    // ring's window, may make the reader jump; without one it never does.
    auto aligned = [](const Look& l) { return l.capture.clockPosition == l.playback.clockPosition; };
    const auto start = std::find_if(looks.begin(), looks.end(), aligned);
    const auto end = std::find_if(looks.rbegin(), looks.rend(), aligned);
    ASSERT_TRUE(start != looks.end() && end != looks.rend());
    const Look& from = *start;
    const Look& to = *end;
    const int64_t missedIn = static_cast<int64_t>(to.capture.clockPosition - from.capture.clockPosition) -
                             static_cast<int64_t>(to.capture.writtenBytes - from.capture.writtenBytes) / 4;
    const int64_t missedOut = static_cast<int64_t>(to.playback.clockPosition - from.playback.clockPosition) -
                              static_cast<int64_t>(to.playback.playedBytes - from.playback.playedBytes) / 4;
    const double longestGapMs = reader.takeLongestGapMs();
    // The reader keeps 20 ms behind the writer, at least 5 ms and at most
    // 120 ms. A read more than 15 ms late is followed by one that comes
    // early, as the output hands back the buffers it held, and that one may
    // take the reader under its 5 ms; so may one cycle the virtual node missed.
    const bool stalled = longestGapMs > 40.0 + 15.0 || missedIn != 0 || missedOut != 0;
    std::printf("over %.0f s of the graph's clock (driver %ld, cycles of %lld frames): cycles missed by the virtual "
                "node %.1f, by the output %.1f; longest time between reads %.0f ms; reader jumps %llu; the client's "
                "gaps %llu and skipped cycles %llu\n",
                static_cast<double>(last.playback.clockPosition - first.playback.clockPosition) / 44100.0, speakers,
                static_cast<long long>(cycleFrames), static_cast<double>(missedIn) / cycleFrames,
                static_cast<double>(missedOut) / cycleFrames, longestGapMs,
                static_cast<unsigned long long>(last.capture.jumps - first.capture.jumps),
                static_cast<unsigned long long>(check.restarts()), static_cast<unsigned long long>(check.cycleSkips()));
    if (!stalled) {
        // The fill level, which the reads move up and down by a block, has
        // its low point in the last 7.5 s within a block of the first's.
        const int64_t firstLow = minimumOf(looks.begin(), looks.begin() + window / 2, &Look::fillBytes);
        const int64_t lastLow = minimumOf(looks.end() - window / 2, looks.end(), &Look::fillBytes);
        EXPECT_LT(std::abs(lastLow - firstLow), static_cast<int64_t>(kBufferBytes));
        EXPECT_EQ(last.capture.placements, first.capture.placements);
        EXPECT_EQ(last.capture.jumps, first.capture.jumps);
        EXPECT_EQ(last.playback.underruns, first.playback.underruns);
    }
    // No stretch of the counter read twice or lost by the ring but at a jump.
    EXPECT_LE(check.strays(), last.capture.jumps - first.capture.jumps);
    EXPECT_GE(check.frames(), kStretchFrames / 2);
}

TEST_F(PipeWireClock, TheVirtualNodeAndTheOutputShareOneDriverHoweverTheGraphAroundThemIsMade)
{
    struct Case {
        const char* name;
        const char16_t* outputDevice;
        const char* beside;                // what else plays meanwhile
        std::vector<std::string> drivers;  // the sinks whose driver may run both
    };
    const Case cases[] = {
        {"on the headphones", u"Headphones", "", {"headphones"}},
        {"on the speakers, an application on the headphones' own driver", u"Speakers",
         "paplay -d headphones --raw /dev/zero", {"speakers"}},
        // Two sinks' drivers in one graph: one of them drives, the other
        // follows it (a sound card that follows resamples to the driver).
        {"the headphones' graph joined to ours by a loopback into the virtual node", u"Speakers",
         "pw-loopback --capture-props='stream.capture.sink=true target.object=headphones' -P brisvane_tonal_engine",
         {"speakers", "headphones"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int device = deviceIdNamed(c.outputDevice);
        ASSERT_GE(device, 0);
        Reader reader(static_cast<uint32_t>(device));
        ASSERT_TRUE(reader.player().opened());
        const int besides = c.beside[0] != '\0' ? startInBackground(c.beside) : -1;
        const int application = startInBackground("paplay -d brisvane_tonal_engine --raw /dev/zero");
        // Settled (the graph may move our group to another driver as the
        // applications come), then a second of play.
        ASSERT_TRUE(reader.player().waitForServed(50));
        const Look settled = look(reader);
        ASSERT_TRUE(reader.player().waitForServed(75));
        const Look after = look(reader);
        stopBackground(application);
        if (besides >= 0) {
            stopBackground(besides);
        }
        ASSERT_TRUE(reader.player().stop());
        EXPECT_EQ(reader.player().close(), Status::ok);

        std::vector<uint32_t> allowed;
        for (const std::string& sink : c.drivers) {
            allowed.push_back(static_cast<uint32_t>(nodeIdOf(sink)));
        }
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), after.playback.driverId), allowed.end())
            << after.playback.driverId;
        EXPECT_EQ(after.capture.driverId, after.playback.driverId);
        EXPECT_EQ(after.playback.cyclesApart, settled.playback.cyclesApart);
        EXPECT_GT(after.capture.cycles, settled.capture.cycles);
    }
}

}  // namespace
