// Whatever happens to a run, the user's default output and levels come back:
// the restore record is written before each change and removed after a good
// Restore; a dead run's record is put back before the next start; a running
// engine's record (or a second start of the same handle) changes nothing;
// levels go back to the device they were taken from, wherever the list has
// moved it; and the engine plays on the device the user listened on.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "BTEDriverLib.h"
#include "dsp/state.h"
#include "platform/restore_record.h"
#include "tests/device/stream_support.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/waiting_child.h"

namespace {

using platform::RecordFile;
using platform::RestoreRecord;

// threeDevices() with its record in a folder of the test's own.
struct RecordedSystem {
    std::string folder;
    std::string path;
    sim::Config config = threeDevices();

    RecordedSystem()
    {
        char pattern[] = "/tmp/bte-routing-test.XXXXXX";
        folder = ::mkdtemp(pattern);
        path = folder + "/brisvane-tonal-engine/restore-record";
        config.recordPath = path;
    }
    ~RecordedSystem() { std::system(("rm -rf '" + folder + "'").c_str()); }

    bool hasRecord() const
    {
        RestoreRecord record;
        std::string error;
        return platform::readRecordFile(path, record, error) != RecordFile::none;
    }
    RestoreRecord record() const
    {
        RestoreRecord record;
        std::string error;
        EXPECT_EQ(platform::readRecordFile(path, record, error), RecordFile::ok) << error;
        return record;
    }
};

float volumeOf(const sim::System& system, const std::u16string& endpointId)
{
    for (const sim::OutputDevice& device : system.state().devices) {
        if (device.endpointId == endpointId) {
            return device.volume;
        }
    }
    return -1.0f;
}

// A process that had our id before us: it has ended.
platform::ProcessIdentity deadProcess()
{
    platform::ProcessIdentity process = platform::thisProcess();
    process.startTime -= 1;
    return process;
}

TEST(CrashSafeRouting, TheRecordHoldsWhatTheRunChangedAndGoesAfterAGoodRestore)
{
    RecordedSystem recorded;
    SimEngine engine(recorded.config);
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 1), ResultOk);
    ASSERT_TRUE(recorded.hasRecord());
    const RestoreRecord record = recorded.record();
    EXPECT_EQ(record.owner, platform::thisProcess());
    EXPECT_EQ(record.previousDefault, sim::kSpeakersEndpoint);
    ASSERT_EQ(record.volumes.size(), 1u);
    EXPECT_EQ(record.volumes[0], (RestoreRecord::Volume{sim::kSpeakersEndpoint, 0.4f}));

    BTEDriverLib_RestoreDrivers(engine.handle);
    EXPECT_FALSE(recorded.hasRecord());
    EXPECT_EQ(defaultEndpoint(engine.system), sim::kSpeakersEndpoint);
}

TEST(CrashSafeRouting, ADeadRunsRecordIsPutBackBeforeTheStart)
{
    const std::u16string gone = u"{0.0.0.00000000}.{unplugged}";
    struct Case {
        const char* name;
        RestoreRecord left;           // by a run that has ended
        std::u16string defaultAfter;  // once put back (and again after the new run's Restore)
        float speakersAfter;
        float headphonesAfter;
        const char* logged;
    };
    const Case cases[] = {
        {"the default and the level", {deadProcess(), sim::kSpeakersEndpoint, {{sim::kSpeakersEndpoint, 0.4f}}},
         sim::kSpeakersEndpoint, 0.4f, 1.0f, "volume 40% on {0.0.0.00000000}.{sim-speakers}; default output"},
        {"another default, two levels",
         {deadProcess(), kHeadphonesEndpoint, {{sim::kSpeakersEndpoint, 0.4f}, {kHeadphonesEndpoint, 0.25f}}},
         kHeadphonesEndpoint, 0.4f, 0.25f, "volume 25% on {0.0.0.00000000}.{sim-headphones}"},
        {"a device that has gone", {deadProcess(), gone, {{gone, 0.5f}, {sim::kSpeakersEndpoint, 0.4f}}},
         sim::kVirtualEndpoint, 0.4f, 1.0f, "{0.0.0.00000000}.{unplugged} is gone (it was the default output)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedSystem recorded;
        // As the dead run left the system: the virtual device the default,
        // the levels moved.
        recorded.config.defaultEndpoint[sim::multimedia] = sim::kVirtualEndpoint;
        recorded.config.devices[0].volume = 1.0f;
        recorded.config.devices[2].volume = 1.0f;
        std::string error;
        ASSERT_EQ(platform::claimRecordFile(recorded.path, c.left, error), RecordFile::ok) << error;
        SimEngine engine(recorded.config);

        StdoutCapture log;
        const int32_t result = BTEDriverLib_ConfigureDrivers(engine.handle, 1);
        const std::string lines = log.take();
        ASSERT_EQ(result, ResultOk) << lines;
        EXPECT_NE(lines.find("[bteDriverLib] Put back what process " + std::to_string(::getpid()) + " left: "),
                  std::string::npos)
            << lines;
        EXPECT_NE(lines.find(c.logged), std::string::npos) << lines;
        // The new run remembers the user's default, not the virtual device's
        // neighbour, and records it as its own.
        const std::u16string expectedDefault = c.defaultAfter == sim::kVirtualEndpoint ? sim::kSpeakersEndpoint
                                                                                        : c.defaultAfter;
        EXPECT_EQ(engine.handle->previousDefaultEndpointId, expectedDefault);
        EXPECT_EQ(recorded.record().owner, platform::thisProcess());

        BTEDriverLib_RestoreDrivers(engine.handle);
        EXPECT_FALSE(recorded.hasRecord());
        EXPECT_EQ(defaultEndpoint(engine.system), expectedDefault);
        EXPECT_EQ(volumeOf(engine.system, sim::kSpeakersEndpoint), c.speakersAfter);
        EXPECT_EQ(volumeOf(engine.system, kHeadphonesEndpoint), c.headphonesAfter);
    }
}

TEST(CrashSafeRouting, ARunningEnginesRecordStopsTheStartAndChangesNothing)
{
    const WaitingChild child;
    ASSERT_GT(child.pid(), 0);
    const RestoreRecord running{platform::processIdentity(child.pid()), sim::kSpeakersEndpoint,
                                {{sim::kSpeakersEndpoint, 0.4f}}};
    struct Case {
        const char* name;
        RestoreRecord held;
    };
    const Case cases[] = {
        {"another process's", running},
        // One engine per process: another handle's record here is a running engine's.
        {"another handle's in this process", {platform::thisProcess(), sim::kSpeakersEndpoint, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedSystem recorded;
        std::string error;
        ASSERT_EQ(platform::claimRecordFile(recorded.path, c.held, error), RecordFile::ok) << error;
        SimEngine engine(recorded.config);
        BTEDriverLib_BTESetBTEEnabled(7);

        StdoutCapture log;
        EXPECT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 1), ResultOutputFailed);
        EXPECT_NE(log.take().find("Output driver failed to open!"), std::string::npos);
        EXPECT_EQ(BTEDriverLib_BTEGetBTEEnabled(), 7) << "the engine was reset";
        EXPECT_EQ(defaultEndpoint(engine.system), sim::kSpeakersEndpoint);
        EXPECT_EQ(volumeOf(engine.system, sim::kSpeakersEndpoint), 0.4f);
        EXPECT_EQ(volumeOf(engine.system, sim::kVirtualEndpoint), 0.9f);
        EXPECT_EQ(engine.system.openStreams(), 0u);
        EXPECT_EQ(recorded.record(), c.held);

        // Restore after the refusal leaves the other engine's record alone.
        BTEDriverLib_RestoreDrivers(engine.handle);
        EXPECT_EQ(recorded.record(), c.held);
    }
}

TEST(CrashSafeRouting, ASecondConfigureWhileRunningChangesNothingAndRestoreStillGoesBack)
{
    RecordedSystem recorded;
    SimEngine engine(recorded.config);
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 1), ResultOk);
    const RestoreRecord first = recorded.record();
    BTEDriverLib_BTESetBTEEnabled(1);
    BTEDriverLib_GKnobMoved(0, 30);
    ASSERT_TRUE(engine.playBuffers(2));

    StdoutCapture log;
    EXPECT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 0), ResultOutputFailed);
    EXPECT_NE(log.take().find("Output driver failed to open!"), std::string::npos);
    EXPECT_EQ(BTEDriverLib_BTEGetBTEEnabled(), 1);
    EXPECT_EQ(BTEDriverLib_GetGKnob(0), 30);
    EXPECT_EQ(engine.handle->transferVolume, 1);
    EXPECT_EQ(engine.handle->previousDefaultEndpointId, sim::kSpeakersEndpoint);
    EXPECT_EQ(recorded.record(), first);
    ASSERT_TRUE(engine.playBuffers(2)) << "the stream stopped";

    engine.system.change([](sim::Config& c) { c.devices[1].volume = 0.6f; });  // the user's volume control
    BTEDriverLib_RestoreDrivers(engine.handle);
    EXPECT_EQ(defaultEndpoint(engine.system), sim::kSpeakersEndpoint);
    EXPECT_EQ(volumeOf(engine.system, sim::kSpeakersEndpoint), 0.6f);
    EXPECT_FALSE(recorded.hasRecord());
}

TEST(CrashSafeRouting, AStartAfterAHalfFinishedOneRemembersTheUsersDefault)
{
    // The first start switches the default and then cannot open the
    // stream; the host tries again without a Restore in between. What the
    // second start remembers must be the user's default, not the virtual
    // device's neighbour, and the record must still say so.
    RecordedSystem recorded;
    recorded.config.defaultEndpoint[sim::multimedia] = kHeadphonesEndpoint;
    recorded.config.devices[2].openFails = true;
    SimEngine engine(recorded.config);
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 1), ResultOutputFailed);
    EXPECT_EQ(defaultEndpoint(engine.system), sim::kVirtualEndpoint);
    EXPECT_EQ(recorded.record().previousDefault, kHeadphonesEndpoint);

    engine.system.change([](sim::Config& c) { c.devices[2].openFails = false; });
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 1), ResultOk);
    EXPECT_EQ(engine.handle->previousDefaultEndpointId, kHeadphonesEndpoint);
    EXPECT_EQ(engine.handle->outputDeviceIndex, 2u);
    EXPECT_EQ(recorded.record().previousDefault, kHeadphonesEndpoint);
    BTEDriverLib_RestoreDrivers(engine.handle);
    EXPECT_EQ(defaultEndpoint(engine.system), kHeadphonesEndpoint);
    EXPECT_EQ(volumeOf(engine.system, kHeadphonesEndpoint), 1.0f);
    EXPECT_FALSE(recorded.hasRecord());
}

TEST(CrashSafeRouting, TheLevelGoesBackToTheDeviceItCameFromWhenTheListChanges)
{
    const std::u16string usb = u"{0.0.0.00000000}.{usb}";
    struct Case {
        const char* name;
        void (*edit)(sim::Config&);
    };
    const Case cases[] = {
        {"a device before it removed", [](sim::Config& c) { c.devices.erase(c.devices.begin()); }},
        {"a device put in before it",
         [](sim::Config& c) {
             c.devices.insert(c.devices.begin(), sim::OutputDevice{u"USB", u"{0.0.0.00000000}.{usb}", 0.3f});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Config config = threeDevices();
        config.devices[2].volume = 0.7f;
        config.defaultEndpoint[sim::multimedia] = kHeadphonesEndpoint;
        SimEngine engine(config);
        ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 1), ResultOk);
        // It plays on the headphones, the user's default, which went to full.
        EXPECT_EQ(engine.handle->outputDeviceIndex, 2u);
        EXPECT_EQ(volumeOf(engine.system, kHeadphonesEndpoint), 1.0f);
        EXPECT_EQ(volumeOf(engine.system, sim::kVirtualEndpoint), 0.7f);

        engine.system.change(c.edit);
        engine.system.change([](sim::Config& s) {
            for (sim::OutputDevice& device : s.devices) {
                if (device.endpointId == sim::kVirtualEndpoint) {
                    device.volume = 0.5f;  // the user's volume control
                }
            }
        });
        BTEDriverLib_RestoreDrivers(engine.handle);
        EXPECT_EQ(volumeOf(engine.system, kHeadphonesEndpoint), 0.5f);
        EXPECT_EQ(volumeOf(engine.system, sim::kVirtualEndpoint), 0.5f);
        if (volumeOf(engine.system, usb) >= 0.0f) {
            EXPECT_EQ(volumeOf(engine.system, usb), 0.3f) << "another device got the level";
        }
        if (volumeOf(engine.system, sim::kSpeakersEndpoint) >= 0.0f) {
            EXPECT_EQ(volumeOf(engine.system, sim::kSpeakersEndpoint), 0.4f) << "another device got the level";
        }
        EXPECT_EQ(defaultEndpoint(engine.system), kHeadphonesEndpoint);
    }
}

TEST(CrashSafeRouting, TheAutomaticOutputIsTheDeviceThatWasTheDefault)
{
    struct Case {
        const char* name;
        std::u16string defaultBefore;
        uint32_t playsOn;
        const char16_t* outputName;
    };
    const Case cases[] = {
        {"the headphones", kHeadphonesEndpoint, 2, u"Headphones"},
        {"the speakers", sim::kSpeakersEndpoint, 0, u"Speakers"},
        // Nothing says where the user listens: the first real device.
        {"the virtual device itself", sim::kVirtualEndpoint, 0, u"Speakers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Config config = threeDevices();
        config.defaultEndpoint[sim::multimedia] = c.defaultBefore;
        SimEngine engine(config);
        ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 0), ResultOk);
        EXPECT_EQ(engine.handle->outputDeviceIndex, c.playsOn);
        EXPECT_EQ(engine.handle->outputDeviceName, c.outputName);
        ASSERT_TRUE(engine.playBuffers(kStreamBufferCount + 1));
        EXPECT_EQ(engine.system.played().back().deviceId, c.playsOn);
        BTEDriverLib_RestoreDrivers(engine.handle);
    }
}

}  // namespace
