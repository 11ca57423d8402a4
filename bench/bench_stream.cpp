// Speed of the audio thread's work for one output buffer: fillBuffer on the
// simulated system, that is the ring read with the driver's volume and the
// position exchange, both conversions, a block of the busy engine (three
// compressed bands and the look-ahead limiter), the spectrum capture and the
// re-queue. The clock step that plays the previous buffer (and has the
// system player write the ring) is outside the timing.
//
// "budget_percent" is the time of one buffer as a share of its 40 ms of
// sound; the target is at most 2.

#include <benchmark/benchmark.h>

#include <random>

#include "BTEDriverLib.h"
#include "device/stream.h"
#include "device/transport.h"
#include "engine/handle.h"
#include "platform/sim/sim.h"
#include "presets/defaults.h"
#include "tests/support/busy_engine.h"

namespace {

constexpr double kBufferSeconds = 0.040;

std::shared_ptr<sim::Source> loudNoise()
{
    return sim::generator([generator = std::mt19937(5)](uint64_t) mutable {
        return static_cast<int16_t>(std::uniform_int_distribution<int>(-30000, 30000)(generator));
    });
}

// A primed stream whose buffers this thread serves itself, as the audio
// thread would: no audio thread runs.
struct BenchStream {
    sim::System system;
    sim::Installation installed{system};
    EngineHandle handle{};

    BenchStream()
    {
        system.change([](sim::Config& c) {
            c.source = loudNoise();
            c.record = false;
        });
        handle.bufferCount = kStreamBufferCount;
        handle.bufferBytes = kStreamBufferBytes;
        handle.transport = findVirtualDriver();
        handle.transport->Open();
        createBufferPool(handle);
        handle.bufferEvent = platform::createEvent();
        platform::openOutputDevice(0, handle.bufferEvent, handle.waveOutHandle);
        primeStream(handle);
    }

    ~BenchStream()
    {
        closeStream(handle);
        delete[] handle.floatBlock;
        delete[] handle.pcmBlock;
    }
};

void BM_fillBufferBusyEngineCaptureOn(benchmark::State& state)
{
    initEngine();
    useBusyEngine();
    BTEDriverLib_SetFftEnabled(1);
    BenchStream stream;
    EngineHandle& handle = stream.handle;
    for (auto _ : state) {
        state.PauseTiming();
        stream.system.advanceFrames(kStreamBufferFrames);
        state.ResumeTiming();
        fillBuffer(handle, bufferHeader(handle, handle.nextBuffer));
        handle.nextBuffer = (handle.nextBuffer + 1) % handle.bufferCount;
    }
    // seconds / (iterations * 40 ms) * 100
    state.counters["budget_percent"] =
        benchmark::Counter(kBufferSeconds / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_fillBufferBusyEngineCaptureOn)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
