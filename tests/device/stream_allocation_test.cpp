// The audio thread allocates for its first buffer and never again. This test
// binary replaces the global allocation functions with counting ones (and,
// outside sanitizer builds, malloc and its family too), and counts what one
// watched thread allocates.
//
// Allocations inside platform calls are the simulated system's own
// bookkeeping (its device queues grow in chunks, its records keep what was
// played) and are not counted: a wrapper around the sim backend marks the
// calls the audio thread makes into the platform.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "BTEDriverLib.h"
#include "platform/backend.h"
#include "tests/device/stream_support.h"
#include "tests/support/capture_stdout.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BTE_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BTE_TEST_UNDER_SANITIZER 1
#endif
#endif

namespace {

std::atomic<std::thread::id> watchedThread{};
std::atomic<long> watchedAllocations{0};
thread_local int insidePlatformCall = 0;

void noteAllocation()
{
    if (insidePlatformCall == 0 && std::this_thread::get_id() == watchedThread.load(std::memory_order_relaxed)) {
        watchedAllocations.fetch_add(1, std::memory_order_relaxed);
    }
}

void* countedNew(std::size_t bytes)
{
    noteAllocation();
    void* p = std::malloc(bytes != 0 ? bytes : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* countedAlignedNew(std::size_t bytes, std::align_val_t alignment)
{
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

TEST(AudioThread, AllocatesForItsFirstBufferAndNeverAfter)
{
    sim::Config config;
    config.source = sim::sine(1000.0, 0.7);
    SimEngine engine(config);
    static const platform::Backend marking = markedSimBackend();
    platform::overrideBackend(&marking);

    startBusyEngine(engine);
    watchedThread.store(engine.handle->audioThread.get_id());
    watchedAllocations.store(0);

    // The first buffer makes the work blocks: the counter sees the thread.
    ASSERT_TRUE(engine.playBuffer());
    const long afterFirst = watchedAllocations.load();
    EXPECT_GE(afterFirst, 2) << "floatBlock and pcmBlock";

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

}  // namespace
