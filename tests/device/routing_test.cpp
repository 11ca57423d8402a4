// Switching the default endpoint to the virtual device and back, the volume
// transfer, the engine's start-up settings and the output device switch.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BTEDriverLib.h"
#include "device/routing.h"
#include "dsp/state.h"
#include "tests/device/stream_support.h"
#include "tests/support/capture_stdout.h"

namespace {

// The id is the position in the simulated device list, the same number that outputDeviceIndex and
// a played buffer's deviceId hold. With threeDevices() 0 is the speakers (0.4), 1 the virtual
// device (0.9) and 2 the headphones (1.0).
float volumeOf(const sim::System& system, size_t id)
{
    return system.state().devices[id].volume;
}

// Each row runs a whole Configure, play and Restore on a fresh engine, with the virtual device at
// a different place in the list. What Configure remembers must be a real device, or Restore would
// leave the applications playing into the virtual one.
TEST(ConfigureDrivers, RemembersTheDefaultOrTheVirtualDevicesNeighbourAndRestoreGoesBack)
{
    const std::u16string a = u"{a}", b = u"{b}", v = u"{virtual}";
    struct Case {
        const char* name;
        std::vector<sim::OutputDevice> devices;
        std::u16string defaultBefore;
        std::u16string remembered;
    };
    // If the virtual device is already the default, a neighbour in the list stands in for it: the
    // one before (index 2 gives index 1, {b}), or at index 0, where there is none before, the one
    // after (index 1, {a}).
    const Case cases[] = {
        {"another device is the default", {{u"A", a}, {u"Brisvane Tonal Engine", v}, {u"B", b}}, b, b},
        {"virtual device 2 is the default", {{u"A", a}, {u"B", b}, {u"Brisvane Tonal Engine", v}}, v, b},
        {"virtual device 0 is the default", {{u"Brisvane Tonal Engine", v}, {u"A", a}, {u"B", b}}, v, a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Config config;
        config.devices = c.devices;
        config.driver.endpointId = v;
        config.defaultEndpoint = {a, c.defaultBefore, a};  // console, multimedia, communications
        SimEngine engine(config);

        ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 0), ResultOk);
        EXPECT_EQ(engine.handle->previousDefaultEndpointId, c.remembered);
        EXPECT_EQ(defaultEndpoint(engine.system), v);
        // The stream must really run here, so that the zero counts of open streams and device
        // files below show that Restore closed something.
        ASSERT_TRUE(engine.playBuffers(2));

        BTEDriverLib_RestoreDrivers(engine.handle);
        const sim::Config after = engine.system.state();
        // Compared with what was remembered, not with the default before: in the last two rows
        // that was the virtual device, and Restore must not go back to it.
        EXPECT_EQ(after.defaultEndpoint[sim::multimedia], c.remembered);
        EXPECT_EQ(after.defaultEndpoint[sim::console], a) << "other roles are left alone";
        EXPECT_EQ(after.defaultEndpoint[sim::communications], a);
        EXPECT_EQ(engine.system.openStreams(), 0u);
        EXPECT_EQ(engine.system.openDeviceFiles(), 0u);
    }
}

TEST(ConfigureDrivers, TheVirtualDeviceTakesTheRealVolumeAndTheFlagMovesItBack)
{
    struct Case {
        const char* name;
        BTEBool transferVolume;
        float realAfterConfigure;
        float realAfterRestore;  // the user set the system volume (the virtual device) to 0.6 meanwhile
    };
    // The last row shows that any nonzero byte switches the transfer on, and that the handle keeps
    // the 2 instead of turning it into 1.
    const Case cases[] = {
        {"without the flag", 0, 0.4f, 0.4f},
        {"with the flag", 1, 1.0f, 0.6f},
        {"with a flag byte of 2, stored as given", 2, 1.0f, 0.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimEngine engine(threeDevices());

        ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, c.transferVolume), ResultOk);
        EXPECT_EQ(engine.handle->transferVolume, c.transferVolume);
        EXPECT_EQ(volumeOf(engine.system, 1), 0.4f);
        EXPECT_EQ(volumeOf(engine.system, 0), c.realAfterConfigure);

        // A level that differs from the 0.4 taken at Configure tells the two possible restores
        // apart: 0.6 on the speakers means the virtual device's present level was read, 0.4 would
        // mean an old one was put back.
        engine.system.change([](sim::Config& s) { s.devices[1].volume = 0.6f; });
        BTEDriverLib_RestoreDrivers(engine.handle);
        EXPECT_EQ(volumeOf(engine.system, 0), c.realAfterRestore);
        EXPECT_EQ(volumeOf(engine.system, 1), 0.6f) << "the virtual device keeps its own volume";
        EXPECT_EQ(volumeOf(engine.system, 2), 1.0f);

        // A second Restore has no volume of ours left to hand back.
        engine.system.change([](sim::Config& s) { s.devices[1].volume = 0.2f; });
        BTEDriverLib_RestoreDrivers(engine.handle);
        // Had the second call moved a level again, the speakers would stand at 0.2 now.
        EXPECT_EQ(volumeOf(engine.system, 0), c.realAfterRestore);
    }
}

// With the flag, the transfer follows the stream: the device left behind gets
// the user's level back at once, the new one hands its level over, and
// Restore gives each device its own level again.
TEST(SetOutputDevice, TheMovedVolumeMovesWithTheStream)
{
    SimEngine engine(threeDevices());
    // The headphones get a level of their own, different from the speakers' 0.4 and from full, so
    // that each number below can have come from one device only.
    engine.system.change([](sim::Config& s) { s.devices[2].volume = 0.7f; });
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 1), ResultOk);
    ASSERT_EQ(engine.handle->outputDeviceIndex, 0u);
    EXPECT_EQ(volumeOf(engine.system, 0), 1.0f);
    EXPECT_EQ(volumeOf(engine.system, 1), 0.4f);

    engine.system.change([](sim::Config& s) { s.devices[1].volume = 0.5f; });  // the user turns it down
    // The order inside the switch matters: the virtual device's 0.5 has to reach the speakers
    // before the headphones' 0.7 overwrites it, or the speakers would end up with the headphones'
    // level.
    ASSERT_EQ(BTEDriverLib_SetOutputDevice(engine.handle, u"Headphones"), ResultOk);
    ASSERT_EQ(engine.handle->outputDeviceIndex, 2u);
    EXPECT_EQ(volumeOf(engine.system, 0), 0.5f) << "the speakers keep the level the user last set";
    EXPECT_EQ(volumeOf(engine.system, 1), 0.7f) << "the virtual device takes the headphones' level";
    EXPECT_EQ(volumeOf(engine.system, 2), 1.0f);

    BTEDriverLib_RestoreDrivers(engine.handle);
    // The speakers got their level back at the switch, so Restore moves the virtual device's 0.7
    // to the headphones alone.
    EXPECT_EQ(volumeOf(engine.system, 0), 0.5f);
    EXPECT_EQ(volumeOf(engine.system, 2), 0.7f);
}

// Without the flag nothing is ever turned up, so a switch moves no volume.
TEST(SetOutputDevice, WithoutTheFlagMovesNoVolume)
{
    SimEngine engine(threeDevices());
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 0), ResultOk);
    ASSERT_EQ(BTEDriverLib_SetOutputDevice(engine.handle, u"Headphones"), ResultOk);
    EXPECT_EQ(volumeOf(engine.system, 0), 0.4f);
    // Still the level taken from the speakers at Configure; the headphones' 1.0 is not copied over
    // it.
    EXPECT_EQ(volumeOf(engine.system, 1), 0.4f);
    EXPECT_EQ(volumeOf(engine.system, 2), 1.0f);
    BTEDriverLib_RestoreDrivers(engine.handle);
    EXPECT_EQ(volumeOf(engine.system, 2), 1.0f);
}

// The search for the virtual device comes before any change to the system, so a failure there
// leaves default, volumes, stream and thread untouched. The handle's strings and flag are written
// even so.
TEST(ConfigureDrivers, WithoutTheVirtualDeviceChangesNothingButTheStrings)
{
    sim::Config config;
    config.devices = {{u"Speakers", sim::kSpeakersEndpoint, 0.4f}, {u"Headphones", kHeadphonesEndpoint, 0.7f}};
    SimEngine engine(config);
    EngineHandle& handle = *engine.handle;
    // Leftovers of an earlier use: both strings must come out empty, or a later Restore could
    // switch to an endpoint that this Configure never saw as the default.
    handle.previousDefaultEndpointId = u"stale";
    handle.outputDeviceName = u"Headphones";

    StdoutCapture capture;
    EXPECT_EQ(BTEDriverLib_ConfigureDrivers(&handle, 1), ResultDriverNotFound);
    EXPECT_EQ(capture.take(), "<DEBUG>   [bteDriverLib] BTE driver not found!\n");
    EXPECT_TRUE(handle.previousDefaultEndpointId.empty());
    EXPECT_TRUE(handle.outputDeviceName.empty());
    EXPECT_EQ(handle.transferVolume, 1);
    const sim::Config after = engine.system.state();
    EXPECT_EQ(after.defaultEndpoint, config.defaultEndpoint);
    EXPECT_EQ(after.devices[0].volume, 0.4f);
    EXPECT_EQ(after.devices[1].volume, 0.7f);
    EXPECT_EQ(engine.system.openStreams(), 0u);
    EXPECT_EQ(engine.system.openDeviceFiles(), 0u);
    EXPECT_FALSE(handle.audioThread.joinable());

    // Restore from here is harmless too: nothing to move back, no default to restore.
    BTEDriverLib_RestoreDrivers(&handle);
    EXPECT_EQ(engine.system.state().defaultEndpoint, config.defaultEndpoint);
    // The flag is set in the handle, yet no volume moves: Restore goes by whether a level was
    // really moved, not by the flag alone.
    EXPECT_EQ(engine.system.state().devices[0].volume, 0.4f);
}

// The default endpoint is switched and the engine initialised before the stream is opened, and the
// volumes move only after it has opened. A failed stream therefore leaves the first two done and
// the third not, and Restore has to cope with that state.
TEST(ConfigureDrivers, WhenTheStreamFailsLeavesItHalfConfiguredAndRestoreUndoesTheSwitch)
{
    // A failure logs its own line and then the common one. The pair is searched for within the
    // captured text, since the initialisation logs its version line too.
    const std::string transportLines =
        "<DEBUG>   [bteDriverLib] BTE driver failed to open!\n<DEBUG>   [bteDriverLib] Error initializing audio!\n";
    const std::string outputLines =
        "<DEBUG>   [bteDriverLib] Output driver failed to open!\n<DEBUG>   [bteDriverLib] Error initializing audio!\n";
    struct Case {
        const char* name;
        void (*edit)(sim::Config&);
        int result;
        const std::string& lines;
    };
    const Case cases[] = {
        {"no driver interface", [](sim::Config& c) { c.driver.discovery = sim::Discovery::noDeviceSet; },
         ResultTransportFailed, transportLines},
        {"driver refuses the transport", [](sim::Config& c) { c.driver.refuseOpenTransport = true; },
         ResultTransportFailed, transportLines},
        {"output device does not open", [](sim::Config& c) { c.devices[0].openFails = true; }, ResultOutputFailed,
         outputLines},
        {"no event", [](sim::Config& c) { c.eventCreationFails = true; }, ResultOutputFailed, outputLines},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimEngine engine(threeDevices());
        engine.system.change(c.edit);
        // Switched on beforehand, so that reading 0 after the failed Configure proves the
        // initialisation ran.
        BTEDriverLib_BTESetBTEEnabled(1);

        std::string log;
        {
            StdoutCapture capture;
            EXPECT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 1), c.result);
            log = capture.take();
        }
        EXPECT_NE(log.find(c.lines), std::string::npos) << log;
        // Half-configured: switched and initialised (engine off), no volume moved.
        EXPECT_EQ(defaultEndpoint(engine.system), sim::kVirtualEndpoint);
        EXPECT_EQ(BTEDriverLib_BTEGetBTEEnabled(), 0);
        EXPECT_EQ(BTEDriverLib_GetFcKnob(1), 49);
        EXPECT_EQ(volumeOf(engine.system, 0), 0.4f);
        // Not even the virtual device's own level has changed: it would be 0.4 had the transfer
        // begun.
        EXPECT_EQ(volumeOf(engine.system, 1), 0.9f);

        BTEDriverLib_RestoreDrivers(engine.handle);
        EXPECT_EQ(defaultEndpoint(engine.system), sim::kSpeakersEndpoint);
        EXPECT_EQ(volumeOf(engine.system, 0), 0.4f) << "a volume never moved is not moved back";
        EXPECT_EQ(volumeOf(engine.system, 1), 0.9f);
        EXPECT_FALSE(engine.handle->audioThread.joinable());
        EXPECT_EQ(engine.system.openDeviceFiles(), 0u);
        EXPECT_EQ(engine.handle->transport, nullptr);
    }
}

// Settings are spoiled first, through the interface and directly in the shared state, and then
// every start-up value is read back both as a knob position and as the value stored for the audio
// thread.
TEST(ConfigureDrivers, ResetsTheEngineToTheStartUpUserEqSwitchedOffAndLogsTheVersion)
{
    SimEngine engine(threeDevices());
    // Settings made before Configure do not survive it.
    BTEDriverLib_BTESetBTEEnabled(1);
    BTEDriverLib_BTESetKidSafeEnabled(1);
    sharedStore(thisBTE.userEq[0].bypass, 1);

    std::string log;
    {
        StdoutCapture capture;
        ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 0), ResultOk);
        log = capture.take();
    }
    EXPECT_EQ(log, "<INFO>    [quenfold] --  BTE Win use - version 2.1.2 --\n");
    EXPECT_EQ(BTEDriverLib_BTEGetBTEEnabled(), 0);
    // This test plays no buffer, so the pending crossfade is still there to be seen, although the
    // getter already answers 0.
    EXPECT_NE(sharedLoad(thisBTE.crossfadePending), 0) << "the switch-off waits for the first block";
    EXPECT_EQ(BTEDriverLib_BTEGetKidSafeEnabled(), 0);
    struct Band {
        int32_t fcKnob;
        int32_t fc;
    };
    // The bands differ only in fc: knob 15 goes with 160 and knob 49 with 8000. The Q and G knobs,
    // 3 and 24, stand for 0.7 and 1.0 in both.
    const Band bands[] = {{15, 160}, {49, 8000}};
    for (int32_t b = 0; b < 2; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(BTEDriverLib_GetFcKnob(b), bands[b].fcKnob);
        EXPECT_EQ(BTEDriverLib_GetQKnob(b), 3);
        EXPECT_EQ(BTEDriverLib_GetGKnob(b), 24);
        EXPECT_EQ(sharedLoad(thisBTE.userEq[b].fc), bands[b].fc);
        EXPECT_EQ(sharedLoad(thisBTE.userEq[b].q), 0.7f);
        EXPECT_EQ(sharedLoad(thisBTE.userEq[b].g), 1.0f);
        EXPECT_EQ(sharedLoad(thisBTE.userEq[b].bypass), 0);
    }
    BTEDriverLib_RestoreDrivers(engine.handle);
}

// Configure's result speaks for the stream, not for the endpoint calls: each of these failures
// still returns ResultOk and plays. A level moves only when the default was switched and both
// volumes can be handled, so movesVolume is false in every row.
TEST(ConfigureDrivers, AFailingEndpointCallLeavesTheSystemAsItWasAndTheSoundPlays)
{
    struct Case {
        const char* name;
        void (*edit)(sim::Config&);
        bool switchesDefault;
        bool movesVolume;
    };
    const Case cases[] = {
        {"COM cannot be initialised", [](sim::Config& c) { c.comInitFails = true; }, false, false},
        // While the applications still play to the real device, turning it
        // up to full would play them at full volume: no level moves.
        {"the default cannot be read", [](sim::Config& c) { c.defaultEndpointFails = true; }, false, false},
        {"the default cannot be set", [](sim::Config& c) { c.setDefaultFails = true; }, false, false},
        {"the virtual endpoint ID cannot be read", [](sim::Config& c) { c.devices[1].endpointId.clear(); }, false,
         false},
        {"the real device's volume cannot be read", [](sim::Config& c) { c.devices[0].volumeFails = true; }, true,
         false},
        {"the virtual device's volume cannot be set", [](sim::Config& c) { c.devices[1].volumeFails = true; },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimEngine engine(threeDevices());
        engine.system.change(c.edit);

        ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 1), ResultOk);
        EXPECT_EQ(defaultEndpoint(engine.system) == sim::kVirtualEndpoint, c.switchesDefault);
        // In the last row the virtual device cannot take the 0.4, so the speakers must not be
        // raised to 1.0 either; otherwise the user's level would be lost.
        EXPECT_EQ(volumeOf(engine.system, 0), c.movesVolume ? 1.0f : 0.4f);
        EXPECT_EQ(volumeOf(engine.system, 1), c.movesVolume ? 0.4f : 0.9f);
        // The first kStreamBufferCount buffers are the primed silence; the one after them is the
        // first that can carry sound.
        ASSERT_TRUE(engine.playBuffers(kStreamBufferCount + 1));
        EXPECT_FALSE(isSilent(playedSamples(engine.system).back()));

        BTEDriverLib_RestoreDrivers(engine.handle);
        EXPECT_EQ(defaultEndpoint(engine.system), sim::kSpeakersEndpoint);
        EXPECT_EQ(volumeOf(engine.system, 0), 0.4f);
    }
}

TEST(SetOutputDevice, MovesTheStreamByNameAndKeepsItForTheSameName)
{
    SimEngine engine(threeDevices());
    EngineHandle& handle = *engine.handle;
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(&handle, 0), ResultOk);
    ASSERT_TRUE(engine.playBuffers(kStreamBufferCount + 1));
    const float* floatBlock = handle.floatBlock;
    ASSERT_NE(floatBlock, nullptr);

    struct Case {
        const char* name;
        const char16_t* deviceName;
        int result;
        uint32_t playsOn;
    };
    // The rows run on one engine and build on each other, so their order counts. The result
    // follows the device found, not the string: "Speakers" replaces an empty name but still means
    // device 0, so the stream is kept. "Nothing" matches no device and falls back to device 0,
    // which is a move from 2.
    const Case cases[] = {
        {"the automatic choice again", u"Speakers", ResultUnchanged, 0},
        {"part of a name", u"Head", ResultOk, 2},
        {"the same name", u"Head", ResultUnchanged, 2},
        {"a name no device has", u"Nothing", ResultOk, 0},
        {"a name again", u"Headphones", ResultOk, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, so that front() below is the first buffer played after this row's
        // call.
        engine.system.clearPlayed();
        EXPECT_EQ(BTEDriverLib_SetOutputDevice(&handle, c.deviceName), c.result);
        EXPECT_EQ(handle.outputDeviceName, c.deviceName) << "kept as the host gave it";
        EXPECT_EQ(handle.outputDeviceIndex, c.playsOn);
        ASSERT_TRUE(engine.playBuffers(kStreamBufferCount + 1));
        const std::vector<sim::PlayedBuffer> played = engine.system.played();
        // A restarted stream begins on its primed silence; a kept one goes on playing.
        EXPECT_EQ(isSilent(played.front().samples), c.result != ResultUnchanged);
        EXPECT_EQ(played.back().deviceId, c.playsOn);
        EXPECT_FALSE(isSilent(played.back().samples));
        EXPECT_EQ(engine.system.openStreams(), 1u);
        EXPECT_EQ(engine.system.openDeviceFiles(), 1u);
        EXPECT_EQ(handle.floatBlock, floatBlock) << "allocated once, kept across streams";
    }
    BTEDriverLib_RestoreDrivers(&handle);
}

// Only Configure switches the default endpoint; choosing a device opens the driver and the stream
// and leaves the default on the speakers.
TEST(SetOutputDevice, BeforeConfigureStartsAStreamWithoutSwitchingTheDefault)
{
    SimEngine engine(threeDevices());
    configureEngineOffline();
    EXPECT_EQ(BTEDriverLib_SetOutputDevice(engine.handle, u"Headphones"), ResultOk);
    EXPECT_EQ(defaultEndpoint(engine.system), sim::kSpeakersEndpoint);
    ASSERT_TRUE(engine.playBuffers(kStreamBufferCount + 1));
    EXPECT_EQ(engine.system.played().back().deviceId, 2u);
}

// The old stream is closed before the new one is opened, so when the headphones fail there is no
// stream to fall back on.
TEST(SetOutputDevice, AFailedRestartLeavesTheStreamClosedUntilTheNextGoodOne)
{
    SimEngine engine(threeDevices());
    EngineHandle& handle = *engine.handle;
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(&handle, 0), ResultOk);
    engine.system.change([](sim::Config& c) { c.devices[2].openFails = true; });
    EXPECT_EQ(BTEDriverLib_SetOutputDevice(&handle, u"Headphones"), ResultOutputFailed);
    EXPECT_EQ(engine.system.openStreams(), 0u);

    // The speakers were the last device to play, yet this is ResultOk and not ResultUnchanged:
    // with no stream open, the same device still needs a new start.
    EXPECT_EQ(BTEDriverLib_SetOutputDevice(&handle, u"Speakers"), ResultOk);
    // Exactly one file: the failed attempt has left none open beside the new stream's.
    EXPECT_EQ(engine.system.openDeviceFiles(), 1u);
    ASSERT_TRUE(engine.playBuffers(kStreamBufferCount + 1));
    EXPECT_EQ(engine.system.played().back().deviceId, 0u);
    BTEDriverLib_RestoreDrivers(&handle);
}

}  // namespace
