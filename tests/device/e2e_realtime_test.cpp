// A run in real time, disabled by default: 30 s of loud sound through the busy
// engine with the spectrum capture on, on a simulated system whose clock
// follows the wall clock. It times the audio thread's work for every buffer
// (from its wake-up, or from the previous re-queue, to the buffer's
// re-queue) and prints the worst and the mean. It asserts nothing about
// time; it is a measurement, run with
//     test_device --gtest_also_run_disabled_tests --gtest_filter='*RealTime*'

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "BTEDriverLib.h"
#include "platform/backend.h"
#include "tests/device/stream_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Written by the audio thread only (through the backend calls it makes),
// read by the test after the thread has ended.
std::atomic<std::thread::id> timedThread{};
Clock::time_point lastMark;
Clock::duration worstBuffer{};
Clock::duration totalBuffers{};
long timedBuffers = 0;

platform::Backend timingSimBackend()
{
    platform::Backend b = sim::backend;
    b.waitEvent = [](platform::Event* event) {
        platform::Status status = sim::backend.waitEvent(event);
        if (std::this_thread::get_id() == timedThread.load()) {
            lastMark = Clock::now();
        }
        return status;
    };
    b.writeBuffer = [](platform::OutputStream* stream, platform::BufferHeader* header) {
        platform::Status status = sim::backend.writeBuffer(stream, header);
        if (std::this_thread::get_id() == timedThread.load()) {
            const Clock::time_point now = Clock::now();
            const Clock::duration took = now - lastMark;
            worstBuffer = std::max(worstBuffer, took);
            totalBuffers += took;
            ++timedBuffers;
            lastMark = now;
        }
        return status;
    };
    return b;
}

TEST(RealTime, DISABLED_WorstBufferTimeOverThirtySecondsOfPlay)
{
    const std::vector<int16_t> input = noisyTone(100 * kStreamBufferFrames, 30000, 13);
    sim::Config config;
    config.clock = sim::Clock::realTime;
    config.record = false;
    config.source = looped(input);
    SimEngine engine(config);
    static const platform::Backend timing = timingSimBackend();
    platform::overrideBackend(&timing);

    startBusyEngine(engine);
    timedThread.store(engine.handle->audioThread.get_id());
    std::this_thread::sleep_for(std::chrono::seconds(30));
    BTEDriverLib_RestoreDrivers(engine.handle);
    platform::overrideBackend(&sim::backend);

    ASSERT_GT(timedBuffers, 0);
    using Micro = std::chrono::duration<double, std::micro>;
    std::printf("real time: %ld buffers in 30 s, worst %.0f us, mean %.0f us (budget 40000 us)\n", timedBuffers,
                Micro(worstBuffer).count(), Micro(totalBuffers).count() / static_cast<double>(timedBuffers));
}

}  // namespace
