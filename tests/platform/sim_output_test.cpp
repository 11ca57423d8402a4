// The simulated output devices: header rules, the stepped clock, reset.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace {

using platform::Status;

constexpr uint32_t kBufferBytes = 7056;  // 1764 frames: 40 ms
// A frame is two 16-bit samples, left and right, hence 4 bytes.
constexpr uint32_t kBufferFrames = kBufferBytes / 4;

// A stream on device 0 of a stepped system, with three buffers holding ramps
// that start at different values, so that each played buffer names itself.
struct OpenStream {
    sim::System system;
    // Members are built in this order and destroyed in reverse. The system has to be installed
    // before createEvent runs in the next initializer, and stays installed until the destructor's
    // platform calls are done.
    sim::Installation installed{system};
    platform::Event* event = platform::createEvent();
    platform::OutputStream* stream = nullptr;
    // The headers point into these vectors, so a test may change samples in place but must not
    // resize a vector once its header is set up.
    std::array<std::vector<int16_t>, 3> samples;
    std::array<platform::BufferHeader, 3> headers{};

    OpenStream()
    {
        EXPECT_EQ(platform::openOutputDevice(0, event, stream), Status::ok);
        for (size_t b = 0; b < headers.size(); ++b) {
            samples[b].resize(kBufferBytes / 2);
            for (size_t i = 0; i < samples[b].size(); ++i) {
                // Each buffer has 3528 samples, so the ramps cover 0 to 3527, 10000 to 13527 and
                // 20000 to 23527: they never overlap, and the highest value still fits int16_t.
                samples[b][i] = static_cast<int16_t>(b * 10000 + i);
            }
            headers[b].data = reinterpret_cast<uint8_t*>(samples[b].data());
            headers[b].bytes = kBufferBytes;
        }
    }

    ~OpenStream()
    {
        // The reset comes first because a buffer still queued would make both unprepareBuffer and
        // closeOutputDevice answer stillPlaying. A test that closes the stream itself sets it to
        // null to skip this.
        if (stream != nullptr) {
            platform::resetOutputDevice(stream);
            for (auto& header : headers) {
                platform::unprepareBuffer(stream, &header);
            }
            EXPECT_EQ(platform::closeOutputDevice(stream), Status::ok);
        }
        platform::closeEvent(event);
    }

    // A failed ASSERT leaves only this function, not the test that called it.
    void queue(size_t b)
    {
        ASSERT_EQ(platform::prepareBuffer(stream, &headers[b]), Status::ok);
        ASSERT_EQ(platform::writeBuffer(stream, &headers[b]), Status::ok);
    }

    bool done(size_t b) const { return platform::loadBufferFlags(headers[b]) & platform::kBufferDone; }
};

TEST(SimOutput, HeadersFollowTheDeviceRules)
{
    OpenStream s;
    platform::BufferHeader& header = s.headers[0];

    // Each answer depends on the calls before it, so the order matters: the header goes from
    // unprepared to prepared to queued, and the last three calls are refused because it is queued.
    // The refused close leaves the stream open for the destructor to reset and close.
    EXPECT_EQ(platform::writeBuffer(s.stream, &header), Status::notPrepared);
    EXPECT_EQ(platform::unprepareBuffer(s.stream, &header), Status::ok) << "never prepared";
    EXPECT_EQ(platform::prepareBuffer(s.stream, &header), Status::ok);
    EXPECT_EQ(platform::prepareBuffer(s.stream, &header), Status::ok) << "already prepared";
    EXPECT_EQ(platform::loadBufferFlags(header) & platform::kBufferPrepared, platform::kBufferPrepared);
    EXPECT_EQ(platform::writeBuffer(s.stream, &header), Status::ok);
    EXPECT_EQ(platform::writeBuffer(s.stream, &header), Status::stillPlaying);
    EXPECT_EQ(platform::unprepareBuffer(s.stream, &header), Status::stillPlaying);
    EXPECT_EQ(platform::closeOutputDevice(s.stream), Status::stillPlaying);

    platform::BufferHeader empty{};
    EXPECT_EQ(platform::prepareBuffer(s.stream, &empty), Status::badArgument);
    EXPECT_EQ(platform::writeBuffer(nullptr, &header), Status::badArgument);
}

TEST(SimOutput, ClockPlaysQueuedBuffersInOrderAndSignalsEachReturn)
{
    OpenStream s;
    for (size_t b = 0; b < 3; ++b) {
        s.queue(b);
    }
    ASSERT_EQ(s.system.queuedBuffers(), 3u);

    // One frame short of a buffer: nothing has come back yet.
    EXPECT_EQ(s.system.advanceFrames(kBufferFrames - 1), 0u);
    EXPECT_FALSE(s.done(0));

    // The 1764th frame completes the buffer. advanceFrames returns how many buffers came back
    // during that step, not how many are done in all.
    EXPECT_EQ(s.system.advanceFrames(1), 1u);
    EXPECT_TRUE(s.done(0));
    EXPECT_FALSE(s.done(1));
    EXPECT_EQ(platform::waitEvent(s.event), Status::ok);  // signalled: returns at once
    platform::resetEvent(s.event);

    // Two and a half buffers' time: the other two come back, the clock runs on idle.
    EXPECT_EQ(s.system.advanceFrames(kBufferFrames * 5 / 2), 2u);
    EXPECT_TRUE(s.done(1));
    EXPECT_TRUE(s.done(2));
    EXPECT_EQ(s.system.queuedBuffers(), 0u);

    std::vector<sim::PlayedBuffer> played = s.system.played();
    ASSERT_EQ(played.size(), 3u);
    for (size_t b = 0; b < 3; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(played[b].deviceId, 0u);
        // The same header address comes back, not a copy, so the caller can tell which of its
        // buffers was played.
        EXPECT_EQ(played[b].header, &s.headers[b]);
        EXPECT_EQ(played[b].samples, s.samples[b]);
    }
}

TEST(SimOutput, ARequeuedBufferPlaysAgainBehindTheOthers)
{
    OpenStream s;
    s.queue(0);
    s.queue(1);
    s.system.advanceFrames(kBufferFrames);
    ASSERT_TRUE(s.done(0));
    // The ramps hold no negative value, so a -1 in the third played buffer proves that the second
    // pass read the refilled samples.
    s.samples[0][0] = -1;  // refilled while it was ours
    ASSERT_EQ(platform::unprepareBuffer(s.stream, &s.headers[0]), Status::ok);
    s.queue(0);
    EXPECT_FALSE(s.done(0)) << "writing clears the done flag";

    s.system.advanceFrames(2 * kBufferFrames);
    std::vector<sim::PlayedBuffer> played = s.system.played();
    ASSERT_EQ(played.size(), 3u);
    EXPECT_EQ(played[1].header, &s.headers[1]);
    EXPECT_EQ(played[2].header, &s.headers[0]);
    EXPECT_EQ(played[2].samples[0], -1);
}

TEST(SimOutput, ResetHandsEveryQueuedBufferBackUnplayed)
{
    OpenStream s;
    for (size_t b = 0; b < 3; ++b) {
        s.queue(b);
    }
    s.system.advanceFrames(kBufferFrames / 2);  // half of the first has played

    // The caller may close its event before the reset: the device still
    // signals safely.
    platform::Event* closedFirst = s.event;
    // The stream keeps the event it was opened with; this new one only gives the destructor an
    // event to close, so that the old one is not closed twice.
    s.event = platform::createEvent();
    platform::closeEvent(closedFirst);

    EXPECT_EQ(platform::resetOutputDevice(s.stream), Status::ok);
    for (size_t b = 0; b < 3; ++b) {
        EXPECT_TRUE(s.done(b)) << b;
        EXPECT_EQ(platform::unprepareBuffer(s.stream, &s.headers[b]), Status::ok) << b;
    }
    // Reset marks buffers done without playing them, so the done flag alone does not mean that a
    // buffer was heard. Even the half-played first one is missing from the record.
    EXPECT_TRUE(s.system.played().empty());
    EXPECT_EQ(platform::closeOutputDevice(s.stream), Status::ok);
    s.stream = nullptr;
}

TEST(SimOutput, SwitchedFailuresReachTheCaller)
{
    struct Case {
        const char* name;
        void (*edit)(sim::Config&);
        uint32_t deviceId;
        Status open;
        bool eventMade;
    };
    const Case cases[] = {
        {"device opens", [](sim::Config&) {}, 0, Status::ok, true},
        {"device refuses to open", [](sim::Config& c) { c.devices[0].openFails = true; }, 0, Status::failed, true},
        {"id past the list", [](sim::Config&) {}, 2, Status::badId, true},
        {"no event can be made", [](sim::Config& c) { c.eventCreationFails = true; }, 0, Status::badArgument,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::System system;
        // Has to come before createEvent, which is where eventCreationFails takes effect. The null
        // event then makes the opening answer badArgument.
        system.change(c.edit);
        sim::Installation installed(system);
        platform::Event* event = platform::createEvent();
        EXPECT_EQ(event != nullptr, c.eventMade);
        platform::OutputStream* stream = nullptr;
        EXPECT_EQ(platform::openOutputDevice(c.deviceId, event, stream), c.open);
        EXPECT_EQ(stream != nullptr, c.open == Status::ok);
        EXPECT_EQ(system.openStreams(), c.open == Status::ok ? 1u : 0u);
        if (stream != nullptr) {
            EXPECT_EQ(platform::closeOutputDevice(stream), Status::ok);
        }
        platform::closeEvent(event);
    }
}

TEST(SimOutput, AThreadServingReturnedBuffersKeepsTheQueueFullAsTheClockSteps)
{
    // The shape of an audio thread: wake on the event, refill every buffer
    // that came back, in pool order, and queue it again.
    sim::System system;
    sim::Installation installed(system);
    platform::Event* event = platform::createEvent();
    platform::OutputStream* stream = nullptr;
    ASSERT_EQ(platform::openOutputDevice(0, event, stream), Status::ok);
    constexpr size_t kBuffers = 4;
    std::array<std::vector<int16_t>, kBuffers> samples;
    std::array<platform::BufferHeader, kBuffers> headers{};
    for (size_t b = 0; b < kBuffers; ++b) {
        samples[b].assign(kBufferBytes / 2, 0);
        headers[b].data = reinterpret_cast<uint8_t*>(samples[b].data());
        headers[b].bytes = kBufferBytes;
        platform::prepareBuffer(stream, &headers[b]);
        platform::writeBuffer(stream, &headers[b]);
    }

    std::atomic<bool> running{true};
    std::thread server([&] {
        // Buffers come back in the order they were queued, so one index going round the pool is
        // enough: the first buffer not yet done ends the scan.
        size_t next = 0;
        int16_t refill = 1;
        while (platform::waitEvent(event) == Status::ok) {
            // Reset before looking at the flags. A buffer that returns during the scan then
            // signals again; resetting afterwards could wipe out that signal and leave the thread
            // asleep with a buffer waiting.
            platform::resetEvent(event);
            while (platform::loadBufferFlags(headers[next]) & platform::kBufferDone) {
                platform::BufferHeader& header = headers[next];
                // The nth refill is filled with the value n, which lets the check below name the
                // refill that each played buffer came from.
                std::fill(samples[next].begin(), samples[next].end(), refill++);
                platform::storeBufferFlags(header, platform::loadBufferFlags(header) & ~platform::kBufferDone);
                platform::unprepareBuffer(stream, &header);
                platform::prepareBuffer(stream, &header);
                platform::writeBuffer(stream, &header);
                next = (next + 1) % kBuffers;
            }
            if (!running.load()) {
                break;
            }
        }
    });

    for (int step = 0; step < 8; ++step) {
        EXPECT_EQ(system.advanceFrames(kBufferFrames), 1u);
        // Holds the clock until the thread has queued the returned buffer again. Without this wait
        // the next steps could outrun the thread, and the order and the count of one per step
        // would depend on timing.
        ASSERT_TRUE(system.waitForQueued(kBuffers)) << step;
    }
    // The flag must be cleared before the event is set. The other way round, the thread could
    // wake, still see true, reset the event and then wait for a signal that never comes.
    running.store(false);
    platform::setEvent(event);
    server.join();

    std::vector<sim::PlayedBuffer> played = system.played();
    ASSERT_EQ(played.size(), 8u);
    for (size_t i = 0; i < played.size(); ++i) {
        SCOPED_TRACE(i);
        // Eight steps play the pool twice. For i = 5 the header is 5 % 4 = 1 and the expected
        // value 5 - 4 + 1 = 2; refills 5 to 8 are still queued at the end, so the reset below has
        // to hand them back.
        EXPECT_EQ(played[i].header, &headers[i % kBuffers]);
        // The first round is the silence queued at the start; then refill n.
        int16_t expected = i < kBuffers ? 0 : static_cast<int16_t>(i - kBuffers + 1);
        EXPECT_EQ(played[i].samples, std::vector<int16_t>(kBufferBytes / 2, expected));
    }
    platform::resetOutputDevice(stream);
    for (auto& header : headers) {
        platform::unprepareBuffer(stream, &header);
    }
    EXPECT_EQ(platform::closeOutputDevice(stream), Status::ok);
    platform::closeEvent(event);
}

TEST(SimOutput, TimeCriticalThreadsAreRecorded)
{
    sim::System system;
    sim::Installation installed(system);
    std::thread other([] { platform::raiseThreadToTimeCritical(); });
    // Taken before the join, since a joined std::thread no longer reports the id of the thread it
    // ran.
    std::thread::id otherId = other.get_id();
    other.join();
    EXPECT_TRUE(system.raisedToTimeCritical(otherId));
    EXPECT_FALSE(system.raisedToTimeCritical(std::this_thread::get_id()));
}

}  // namespace
