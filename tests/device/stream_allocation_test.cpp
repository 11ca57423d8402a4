// The audio thread allocates nothing, and memory running short never throws
// out of an export. This test binary replaces the global allocation functions
// with counting ones (and, outside sanitizer builds, malloc and its family
// too), counts what one watched thread allocates, and can make the n-th
// operator new of a thread fail.
//
// Allocations inside platform calls are the simulated system's own
// bookkeeping (its device queues grow in chunks, its records keep what was
// played) and are not counted: a wrapper around the sim backend marks the
// calls the audio thread makes into the platform.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>
#include <cstdlib>
#include <new>
#include <thread>

#include "BTEDriverLib.h"
#include "platform/backend.h"
#include "tests/device/stream_support.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/sanitizer_build.h"

namespace {

std::atomic<std::thread::id> watchedThread{};
std::atomic<long> watchedAllocations{0};
thread_local int insidePlatformCall = 0;
// >= 0: operator new fails once this many more allocations of this thread
// have succeeded. -1: never.
thread_local long allocationsBeforeFailure = -1;
thread_local bool hasFailedAnAllocation = false;

thread_local int armedCalls = 0;  // the countdown runs only inside export calls

void failWhenDue()
{
    if (armedCalls == 0) {
        return;
    }
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;
        hasFailedAnAllocation = true;
        throw std::bad_alloc();
    }
    if (allocationsBeforeFailure > 0) {
        --allocationsBeforeFailure;
    }
}

void noteAllocation()
{
    if (insidePlatformCall == 0 && std::this_thread::get_id() == watchedThread.load(std::memory_order_relaxed)) {
        watchedAllocations.fetch_add(1, std::memory_order_relaxed);
    }
}

void* countedNew(std::size_t bytes)
{
    failWhenDue();
    noteAllocation();
    void* p = std::malloc(bytes != 0 ? bytes : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* countedAlignedNew(std::size_t bytes, std::align_val_t alignment)
{
    failWhenDue();
    noteAllocation();
    const auto align = static_cast<std::size_t>(alignment);
    void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

void* operator new(std::size_t bytes) { return countedNew(bytes); }
void* operator new[](std::size_t bytes) { return countedNew(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept
{
    try {
        return countedNew(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept
{
    try {
        return countedNew(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new(std::size_t bytes, std::align_val_t alignment) { return countedAlignedNew(bytes, alignment); }
void* operator new[](std::size_t bytes, std::align_val_t alignment) { return countedAlignedNew(bytes, alignment); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#if !defined(BTE_TEST_UNDER_SANITIZER)
// The C allocator as well (formatted output, the run-time library): glibc
// keeps its own entry points under these names.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t bytes)
{
    noteAllocation();
    return __libc_malloc(bytes);
}
void* calloc(std::size_t count, std::size_t bytes)
{
    noteAllocation();
    return __libc_calloc(count, bytes);
}
void* realloc(void* p, std::size_t bytes)
{
    noteAllocation();
    return __libc_realloc(p, bytes);
}
void* aligned_alloc(std::size_t alignment, std::size_t bytes)
{
    noteAllocation();
    return __libc_memalign(alignment, bytes);
}
}
#endif

namespace {

// The sim backend, with the calls the audio thread makes marked.
struct PlatformCall {
    PlatformCall() { ++insidePlatformCall; }
    ~PlatformCall() { --insidePlatformCall; }
};

platform::Backend markedSimBackend()
{
    using platform::BufferHeader;
    using platform::Event;
    using platform::OutputStream;
    platform::Backend b = sim::backend;
    b.prepareBuffer = [](OutputStream* stream, BufferHeader* header) {
        PlatformCall call;
        return sim::backend.prepareBuffer(stream, header);
    };
    b.unprepareBuffer = [](OutputStream* stream, BufferHeader* header) {
        PlatformCall call;
        return sim::backend.unprepareBuffer(stream, header);
    };
    b.writeBuffer = [](OutputStream* stream, BufferHeader* header) {
        PlatformCall call;
        return sim::backend.writeBuffer(stream, header);
    };
    b.deviceControl = [](platform::DeviceFile* file, uint32_t code, const void* in, uint32_t inBytes, void* out,
                         uint32_t outBytes) {
        PlatformCall call;
        return sim::backend.deviceControl(file, code, in, inBytes, out, outBytes);
    };
    b.debugLine = [](const char16_t* line) {
        PlatformCall call;
        sim::backend.debugLine(line);
    };
    b.waitEvent = [](Event* event) {
        PlatformCall call;
        return sim::backend.waitEvent(event);
    };
    b.resetEvent = [](Event* event) {
        PlatformCall call;
        sim::backend.resetEvent(event);
    };
    b.setEvent = [](Event* event) {
        PlatformCall call;
        sim::backend.setEvent(event);
    };
    b.raiseThreadToTimeCritical = [] {
        PlatformCall call;
        return sim::backend.raiseThreadToTimeCritical();
    };
    return b;
}

TEST(AudioThread, AllocatesNothingFromItsFirstBufferOn)
{
    sim::Config config;
    config.source = sim::sine(1000.0, 0.7);
    SimEngine engine(config);
    static const platform::Backend marking = markedSimBackend();
    platform::overrideBackend(&marking);

    startBusyEngine(engine);
    watchedThread.store(engine.handle->audioThread.get_id());
    watchedAllocations.store(0);

    // The work blocks were made when the stream opened, on this thread.
    ASSERT_NE(engine.handle->floatBlock, nullptr);
    ASSERT_NE(engine.handle->pcmBlock, nullptr);
    ASSERT_TRUE(engine.playBuffer());
    const long afterFirst = watchedAllocations.load();
    EXPECT_EQ(afterFirst, 0);

    // Sound, the whole busy chain, crossfades and preset fades with their log
    // lines, a flatten and the spectrum capture, buffer after buffer.
    for (int b = 0; b < 200; ++b) {
        if (b % 10 == 0) {
            BTEDriverLib_BTESetBTEEnabled((b / 10) % 2);
        }
        if (b == 100) {
            BTEDriverLib_BTEFlattenAll();
        }
        if (b % 50 == 25) {
            StdoutCapture quiet;  // the loader's state dump
            BTEDriverLib_BTELoadPreset(kShippedPresets[static_cast<size_t>(b / 50)].c_str());
        }
        ASSERT_TRUE(engine.playBuffer()) << b;
    }
    EXPECT_EQ(watchedAllocations.load(), afterFirst);

    watchedThread.store(std::thread::id{});
    BTEDriverLib_RestoreDrivers(engine.handle);
    platform::overrideBackend(&sim::backend);
}

// Every allocation of an export in turn fails, from the first on, until the
// export runs through without meeting a failure: it returns its failure value
// (or its success), and nothing escapes to the C caller.
// Marks one export call: only its allocations count down to the failure.
template <class Call>
auto armed(Call call)
{
    struct Scope {
        Scope() { ++armedCalls; }
        ~Scope() { --armedCalls; }
    } scope;
    return call();
}

struct ExportCall {
    const char* name;
    std::function<void()> call;
};

void failEachAllocationInTurn(const ExportCall& c)
{
    SCOPED_TRACE(c.name);
    for (long n = 0; n < 2000; ++n) {
        hasFailedAnAllocation = false;
        allocationsBeforeFailure = n;
        EXPECT_NO_THROW(c.call()) << "allocation " << n;
        allocationsBeforeFailure = -1;
        if (!hasFailedAnAllocation) {
            return;
        }
    }
    ADD_FAILURE() << "still allocating after 2000 allocations";
}

TEST(ExportBoundary, MemoryRunningShortNeverThrowsOutOfAnExport)
{
    const std::string preset = kShippedPresets[2];
    const std::string profile = BTE_PRESET_DATA_DIR "/widener.txt";
    const std::vector<ExportCall> calls = {
        {"Create", [] {
             EngineHandle* handle = armed([] { return BTEDriverLib_Create(); });
             armed([handle] { BTEDriverLib_Destroy(handle); });
         }},
        {"LoadPreset", [&] {
             const int32_t result = armed([&] { return BTEDriverLib_BTELoadPreset(preset.c_str()); });
             EXPECT_TRUE(result == 0 || result == 1) << result;
         }},
        {"LoadStereoWidenProfile", [&] {
             const int32_t result = armed([&] { return BTEDriverLib_BTELoadStereoWidenProfile(profile.c_str()); });
             EXPECT_TRUE(result == 0 || result == 1) << result;
         }},
        {"ConfigureDrivers, SetOutputDevice, GetDeviceNameAtIndex and RestoreDrivers", [] {
             sim::System system;
             sim::Installation installed(system);
             EngineHandle* handle = armed([] { return BTEDriverLib_Create(); });
             if (handle == nullptr) {
                 return;
             }
             const int32_t configured = armed([handle] { return BTEDriverLib_ConfigureDrivers(handle, 1); });
             EXPECT_TRUE(configured == ResultOk || configured == ResultOutputFailed ||
                         configured == ResultTransportFailed || configured == ResultDriverNotFound)
                 << configured;
             const int32_t moved = armed([handle] { return BTEDriverLib_SetOutputDevice(handle, u"Speakers"); });
             EXPECT_TRUE(moved == ResultOk || moved == ResultUnchanged || moved == ResultOutputFailed ||
                         moved == ResultTransportFailed)
                 << moved;
             BTEWideChar name[40] = {};
             armed([handle, &name] { BTEDriverLib_GetDeviceNameAtIndex(handle, 0, name); });
             armed([handle] { BTEDriverLib_RestoreDrivers(handle); });
             armed([handle] { BTEDriverLib_Destroy(handle); });
         }},
    };
    for (const ExportCall& c : calls) {
        failEachAllocationInTurn(c);
    }
}

// Memory short when the stream opens: the start fails with its code, and the
// next start (memory back) makes what is missing and plays processed sound.
TEST(ExportBoundary, AStreamThatCouldNotMakeItsBlocksOpensOnTheNextStart)
{
    sim::Config config;
    config.source = sim::sine(1000.0, 0.7);
    for (long n = 0; n < 2000; ++n) {
        SCOPED_TRACE(n);
        SimEngine engine(config);
        hasFailedAnAllocation = false;
        allocationsBeforeFailure = n;
        const int32_t first = armed([&] { return BTEDriverLib_ConfigureDrivers(engine.handle, 0); });
        allocationsBeforeFailure = -1;
        if (!hasFailedAnAllocation) {
            EXPECT_EQ(first, ResultOk);
            return;
        }
        BTEDriverLib_RestoreDrivers(engine.handle);
        ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 0), ResultOk);
        ASSERT_NE(engine.handle->floatBlock, nullptr);
        ASSERT_NE(engine.handle->pcmBlock, nullptr);
        BTEDriverLib_BTESetBTEEnabled(1);
        ASSERT_TRUE(engine.playBuffers(kStreamBufferCount + 2));
        const std::vector<sim::PlayedBuffer> played = engine.system.played();
        EXPECT_FALSE(isSilent(played.back().samples));
        BTEDriverLib_RestoreDrivers(engine.handle);
    }
    ADD_FAILURE() << "still allocating after 2000 allocations";
}

}  // namespace
