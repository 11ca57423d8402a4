// The handle's life through the exports: Created, Running, Half-configured,
// Restored, Configured again, Destroyed, on the simulated system.

#include <gtest/gtest.h>

#include "BTEDriverLib.h"
#include "tests/device/stream_support.h"

namespace {

// The stream plays sound on the device: a full round of the pool has come
// back and the last buffer carries sound.
void expectPlayingOn(SimEngine& engine, uint32_t deviceId)
{
    // Dropping what was played so far means the last buffer read below comes from this stretch of
    // play, not from the device used before.
    engine.system.clearPlayed();
    // A fresh stream hands back its primed, silent buffers first, kStreamBufferCount of them, so
    // one more is needed to reach a buffer that can carry sound.
    ASSERT_TRUE(engine.playBuffers(kStreamBufferCount + 1));
    const sim::PlayedBuffer last = engine.system.played().back();
    EXPECT_EQ(last.deviceId, deviceId);
    EXPECT_FALSE(isSilent(last.samples));
}

// Checks the simulated system's own counts, not the handle's fields, so it still works once the
// handle has been destroyed.
void expectNothingOpen(const SimEngine& engine)
{
    EXPECT_EQ(engine.system.openStreams(), 0u);
    EXPECT_EQ(engine.system.openDeviceFiles(), 0u);
    EXPECT_EQ(engine.system.queuedBuffers(), 0u);
}

TEST(HandleLifecycle, GoesFromCreatedToRunningToRestoredAndRunsAgain)
{
    SimEngine engine(threeDevices());
    EngineHandle* handle = engine.handle;
    expectNothingOpen(engine);

    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(handle, 0), ResultOk);
    EXPECT_EQ(defaultEndpoint(engine.system), sim::kVirtualEndpoint);
    // Id 0 is the speakers, the default output before Configure switched it to the virtual device.
    expectPlayingOn(engine, 0);
    // Changing the output moves the running stream from id 0 to id 2, with no Restore or second
    // Configure in between.
    ASSERT_EQ(BTEDriverLib_SetOutputDevice(handle, u"Headphones"), ResultOk);
    expectPlayingOn(engine, 2);

    BTEDriverLib_RestoreDrivers(handle);
    EXPECT_EQ(defaultEndpoint(engine.system), sim::kSpeakersEndpoint);
    expectNothingOpen(engine);
    EXPECT_EQ(handle->previousDefaultEndpointId, sim::kSpeakersEndpoint) << "Restore keeps it";
    EXPECT_EQ(handle->outputDeviceName, u"Headphones");

    // Configured again, the automatic choice comes back: the host's device is forgotten.
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(handle, 0), ResultOk);
    EXPECT_EQ(handle->outputDeviceName, u"Speakers");
    expectPlayingOn(engine, 0);
    BTEDriverLib_RestoreDrivers(handle);
    expectNothingOpen(engine);
}

// Unlike Restore, Destroy puts back neither the default output nor the levels: a run that is still
// configured leaves the virtual device as the default.
TEST(HandleLifecycle, DestroyEndsTheStreamInEveryStateAndLeavesTheDefaultAlone)
{
    struct Case {
        const char* name;
        // An ASSERT that fails inside one of these functions returns from that function only; the
        // failure is recorded, but the loop below still goes on to Destroy.
        void (*reach)(SimEngine&);
        const std::u16string& defaultAfter;
    };
    const Case cases[] = {
        {"created", [](SimEngine&) {}, sim::kSpeakersEndpoint},
        {"running",
         [](SimEngine& e) {
             ASSERT_EQ(BTEDriverLib_ConfigureDrivers(e.handle, 1), ResultOk);
             ASSERT_TRUE(e.playBuffers(kStreamBufferCount + 2));
         },
         sim::kVirtualEndpoint},
        {"half-configured: the output device failed",
         [](SimEngine& e) {
             // Device 0 is the one the automatic choice picks here, so the start fails at its
             // stream, after the default has already been switched.
             e.system.change([](sim::Config& c) { c.devices[0].openFails = true; });
             ASSERT_EQ(BTEDriverLib_ConfigureDrivers(e.handle, 0), ResultOutputFailed);
         },
         sim::kVirtualEndpoint},
        {"half-configured: the transport failed",
         [](SimEngine& e) {
             e.system.change([](sim::Config& c) { c.driver.refuseOpenTransport = true; });
             ASSERT_EQ(BTEDriverLib_ConfigureDrivers(e.handle, 0), ResultTransportFailed);
         },
         sim::kVirtualEndpoint},
        {"half-configured: a restart failed",
         [](SimEngine& e) {
             ASSERT_EQ(BTEDriverLib_ConfigureDrivers(e.handle, 0), ResultOk);
             // The failure is set only after a good start, so it hits the change to device 2 and
             // not Configure itself.
             e.system.change([](sim::Config& c) { c.devices[2].openFails = true; });
             ASSERT_EQ(BTEDriverLib_SetOutputDevice(e.handle, u"Headphones"), ResultOutputFailed);
         },
         sim::kVirtualEndpoint},
        {"a stream started before Configure",
         [](SimEngine& e) { ASSERT_EQ(BTEDriverLib_SetOutputDevice(e.handle, u"Headphones"), ResultOk); },
         sim::kSpeakersEndpoint},
        {"restored",
         [](SimEngine& e) {
             ASSERT_EQ(BTEDriverLib_ConfigureDrivers(e.handle, 1), ResultOk);
             BTEDriverLib_RestoreDrivers(e.handle);
         },
         sim::kSpeakersEndpoint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimEngine engine(threeDevices());
        c.reach(engine);
        // Taken after reach, because Configure with 1 moves levels itself; the comparison below
        // then shows only what Destroy changes.
        const std::vector<sim::OutputDevice> devicesBefore = engine.system.state().devices;

        BTEDriverLib_Destroy(engine.handle);
        // The handle has ended with Destroy, so the fixture must not keep pointing to it.
        engine.handle = nullptr;
        expectNothingOpen(engine);
        EXPECT_EQ(defaultEndpoint(engine.system), c.defaultAfter);
        const std::vector<sim::OutputDevice> devicesAfter = engine.system.state().devices;
        // Matching by position works because no case adds, removes or reorders devices.
        for (size_t id = 0; id < devicesAfter.size(); ++id) {
            EXPECT_EQ(devicesAfter[id].volume, devicesBefore[id].volume) << "device " << id;
        }
    }
}

}  // namespace
