// The win32 backend against the system it runs on. Nothing here assumes the
// virtual driver or a particular sound device: the tests that need an output
// device skip when there is none, and what a machine may lack (Wine has no
// policy-configuration object and a stub endpoint volume) is accepted as such.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/win32/native.h"

namespace {

using platform::Status;

// A thread of its own, joined before the test goes on: COM state and thread
// priority are per thread, so each case starts from a thread that has none.
template <typename Body>
void onFreshThread(Body body)
{
    std::thread thread(body);
    thread.join();
}

TEST(Win32Backend, IsTheDefaultAndSimStaysSelectable)
{
    EXPECT_EQ(platform::backendNamed(nullptr), &win32::backend);
    EXPECT_EQ(platform::backendNamed(""), &win32::backend);
    EXPECT_EQ(platform::backendNamed("win32"), &win32::backend);
    EXPECT_EQ(platform::backendNamed("sim"), &sim::backend);
}

TEST(Win32Events, ManualResetEventStaysSignalledUntilReset)
{
    platform::Event* event = platform::createEvent();
    ASSERT_NE(event, nullptr);
    HANDLE native = win32::asHandle(event);
    EXPECT_EQ(WaitForSingleObject(native, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "created signalled";

    platform::setEvent(event);
    EXPECT_EQ(platform::waitEvent(event), Status::ok);
    EXPECT_EQ(platform::waitEvent(event), Status::ok) << "a wait must not reset it";
    platform::resetEvent(event);
    EXPECT_EQ(WaitForSingleObject(native, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // A waiter on another thread wakes when this one signals.
    Status waited = Status::failed;
    std::thread waiter([&] { waited = platform::waitEvent(event); });
    platform::setEvent(event);
    waiter.join();
    EXPECT_EQ(waited, Status::ok);
    platform::closeEvent(event);
}

TEST(Win32Threads, TimeCriticalPriorityIsRaisedOnTheCallingThreadOnly)
{
    int callerPriority = GetThreadPriority(GetCurrentThread());
    Status raised = Status::failed;
    int priority = THREAD_PRIORITY_ERROR_RETURN;
    onFreshThread([&] {
        raised = platform::raiseThreadToTimeCritical();
        priority = GetThreadPriority(GetCurrentThread());
    });
    EXPECT_EQ(raised, Status::ok);
    EXPECT_EQ(priority, THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), callerPriority);
}

TEST(Win32Com, ScopeUninitialisesOnlyWhatItInitialised)
{
    // What the thread had before the scope, and how COM answers a second
    // initialisation in that apartment afterwards: S_OK means the scope left
    // the thread uninitialised, S_FALSE that it is still initialised.
    struct Case {
        const char* name;
        bool initialiseBefore;
        DWORD apartmentBefore;
        bool expectInitialised;
        HRESULT expectAfter;
    };
    const Case cases[] = {
        {"no COM before: initialised, and gone again after", false, COINIT_MULTITHREADED, true, S_OK},
        {"already multithreaded: initialised, still there after", true, COINIT_MULTITHREADED, true, S_FALSE},
        {"single-threaded apartment: not initialised, kept as it was", true, COINIT_APARTMENTTHREADED, false,
         S_FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool initialised = !c.expectInitialised;
        HRESULT after = E_FAIL;
        onFreshThread([&] {
            if (c.initialiseBefore) {
                CoInitializeEx(nullptr, c.apartmentBefore);
            }
            {
                platform::ComScope scope;
                initialised = scope.initialised();
            }
            after = CoInitializeEx(nullptr, c.apartmentBefore);
            if (SUCCEEDED(after)) {
                CoUninitialize();
            }
            if (c.initialiseBefore) {
                CoUninitialize();
            }
        });
        EXPECT_EQ(initialised, c.expectInitialised);
        EXPECT_EQ(after, c.expectAfter);
    }
}

TEST(Win32Endpoints, CallsOutsideAComScopeAreRefused)
{
    Status status = Status::ok;
    onFreshThread([&] {
        std::u16string id;
        status = platform::getDefaultRenderEndpoint(id);
    });
    EXPECT_EQ(status, Status::notInitialised);
}

TEST(Win32Endpoints, AnEmptyEndpointIdNamesNoEndpoint)
{
    platform::ComScope scope;
    ASSERT_TRUE(scope.initialised());
    float level = -1.0f;
    EXPECT_EQ(platform::getEndpointVolume(u"", level), Status::notFound);
    EXPECT_EQ(level, -1.0f);
    EXPECT_EQ(platform::setEndpointVolume(u"", 0.5f), Status::notFound);
    EXPECT_EQ(platform::setDefaultRenderEndpoint(u""), Status::notFound);
}

TEST(Win32Endpoints, TheDefaultEndpointIsAListedDevicesAndHasAVolume)
{
    uint32_t count = platform::outputDeviceCount();
    if (count == 0) {
        GTEST_SKIP() << "this machine has no output device";
    }
    platform::ComScope scope;
    ASSERT_TRUE(scope.initialised());
    std::u16string defaultId;
    ASSERT_EQ(platform::getDefaultRenderEndpoint(defaultId), Status::ok);
    bool listed = false;
    for (uint32_t id = 0; id < count; ++id) {
        std::u16string endpointId;
        EXPECT_EQ(platform::outputDeviceEndpointId(id, endpointId), Status::ok);
        listed = listed || endpointId == defaultId;
    }
    EXPECT_TRUE(listed) << "no output device leads to the default endpoint";

    float level = -1.0f;
    ASSERT_EQ(platform::getEndpointVolume(defaultId, level), Status::ok);
    EXPECT_GE(level, 0.0f);
    EXPECT_LE(level, 1.0f);
    // Setting what is already there changes nothing for the machine's user.
    // Wine's endpoint volume refuses to be set, and it has no
    // policy-configuration object at all; Windows has both.
    Status setVolume = platform::setEndpointVolume(defaultId, level);
    EXPECT_TRUE(setVolume == Status::ok || setVolume == Status::failed);
    if (setVolume == Status::ok) {
        float readBack = -1.0f;
        EXPECT_EQ(platform::getEndpointVolume(defaultId, readBack), Status::ok);
        EXPECT_EQ(readBack, level);
    }
    Status setDefault = platform::setDefaultRenderEndpoint(defaultId);
    EXPECT_TRUE(setDefault == Status::ok || setDefault == Status::notAvailable);
}

TEST(Win32Output, EveryListedIdHasANameAndAnEndpointAndNoOtherIdDoes)
{
    uint32_t count = platform::outputDeviceCount();
    for (uint32_t id = 0; id < count; ++id) {
        SCOPED_TRACE(id);
        std::u16string name;
        std::u16string endpointId;
        EXPECT_EQ(platform::outputDeviceName(id, name), Status::ok);
        EXPECT_FALSE(name.empty());
        EXPECT_LE(name.size(), static_cast<size_t>(platform::kMaxDeviceNameChars));
        EXPECT_EQ(platform::outputDeviceEndpointId(id, endpointId), Status::ok);
        EXPECT_FALSE(endpointId.empty());
    }
    // One past the list, and the wave mapper's id, which is not one of ours.
    for (uint32_t id : {count, static_cast<uint32_t>(WAVE_MAPPER)}) {
        SCOPED_TRACE(id);
        std::u16string text;
        EXPECT_EQ(platform::outputDeviceName(id, text), Status::badId);
        EXPECT_EQ(platform::outputDeviceEndpointId(id, text), Status::badId);
        platform::Event* event = platform::createEvent();
        platform::OutputStream* stream = nullptr;
        EXPECT_EQ(platform::openOutputDevice(id, event, stream), Status::badId);
        EXPECT_EQ(stream, nullptr);
        platform::closeEvent(event);
    }
}

// One open stream on device 0 with its event and a pool of silent buffers.
class Win32Stream : public testing::Test {
protected:
    void SetUp() override
    {
        if (platform::outputDeviceCount() == 0) {
            GTEST_SKIP() << "this machine has no output device";
        }
        event_ = platform::createEvent();
        ASSERT_NE(event_, nullptr);
        ASSERT_EQ(platform::openOutputDevice(0, event_, stream_), Status::ok);
    }

    void TearDown() override
    {
        if (stream_ != nullptr) {
            platform::resetOutputDevice(stream_);
            for (platform::BufferHeader& header : headers_) {
                platform::unprepareBuffer(stream_, &header);
            }
            EXPECT_EQ(platform::closeOutputDevice(stream_), Status::ok);
        }
        platform::closeEvent(event_);
    }

    void makeBuffers(size_t count, uint32_t bytes)
    {
        samples_.assign(count * bytes, 0);
        headers_.assign(count, platform::BufferHeader{});
        for (size_t i = 0; i < count; ++i) {
            headers_[i].data = samples_.data() + i * bytes;
            headers_[i].bytes = bytes;
        }
    }

    // Waits on the event, as the audio thread does, until every buffer is back.
    void waitUntilAllDone()
    {
        for (;;) {
            bool allDone = true;
            for (const platform::BufferHeader& header : headers_) {
                allDone = allDone && (platform::loadBufferFlags(header) & platform::kBufferDone) != 0;
            }
            if (allDone) {
                return;
            }
            ASSERT_EQ(platform::waitEvent(event_), Status::ok);
            platform::resetEvent(event_);
        }
    }

    platform::Event* event_ = nullptr;
    platform::OutputStream* stream_ = nullptr;
    std::vector<uint8_t> samples_;
    std::vector<platform::BufferHeader> headers_;
};

TEST_F(Win32Stream, QueuedBuffersComeBackDoneAndSignalTheEvent)
{
    makeBuffers(4, 7056);  // the stream's own pool: four buffers of 40 ms
    for (platform::BufferHeader& header : headers_) {
        ASSERT_EQ(platform::prepareBuffer(stream_, &header), Status::ok);
        EXPECT_EQ(platform::loadBufferFlags(header) & platform::kBufferPrepared, platform::kBufferPrepared);
        EXPECT_EQ(platform::prepareBuffer(stream_, &header), Status::ok) << "preparing twice is harmless";
    }
    for (platform::BufferHeader& header : headers_) {
        ASSERT_EQ(platform::writeBuffer(stream_, &header), Status::ok);
    }
    waitUntilAllDone();
    for (platform::BufferHeader& header : headers_) {
        EXPECT_EQ(platform::unprepareBuffer(stream_, &header), Status::ok);
        EXPECT_EQ(platform::loadBufferFlags(header) & platform::kBufferPrepared, 0u);
        EXPECT_EQ(platform::unprepareBuffer(stream_, &header), Status::ok) << "unpreparing twice is harmless";
        EXPECT_EQ(platform::writeBuffer(stream_, &header), Status::notPrepared);
    }
}

TEST_F(Win32Stream, ResetHandsBackABufferThatIsStillPlaying)
{
    // Ten seconds of silence: still playing when the next calls come.
    makeBuffers(1, 10 * 176400);
    platform::BufferHeader& header = headers_[0];
    ASSERT_EQ(platform::prepareBuffer(stream_, &header), Status::ok);
    ASSERT_EQ(platform::writeBuffer(stream_, &header), Status::ok);
    EXPECT_EQ(platform::unprepareBuffer(stream_, &header), Status::stillPlaying);
    EXPECT_EQ(platform::resetOutputDevice(stream_), Status::ok);
    waitUntilAllDone();
    EXPECT_EQ(platform::unprepareBuffer(stream_, &header), Status::ok);
}

TEST(Win32Driver, AClassNobodyRegistersHasNoInterfaceAndNoPathOpens)
{
    // A class made up for this test, so that a machine with the virtual
    // driver answers the same.
    const platform::Guid unregistered = {0x6D1E0C4B, 0x2F57, 0x4E38, {0x9B, 0x41, 0x07, 0xC2, 0x5A, 0x88, 0x3D, 0x19}};
    std::u16string path = u"left as it was";
    Status found = platform::findDeviceInterface(unregistered, path);
    EXPECT_TRUE(found == Status::notFound || found == Status::notAvailable);
    EXPECT_TRUE(path.empty());

    platform::DeviceFile* file = nullptr;
    EXPECT_EQ(platform::openDeviceFile(u"\\\\.\\BTEDriverLibNoSuchDevice", file), Status::notFound);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(platform::openDeviceFile(u"", file), Status::notFound);
}

}  // namespace
