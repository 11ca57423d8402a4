// The simulated system's device list, endpoints and COM scopes, and how a
// process picks its backend and system.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace {

using platform::Status;

// Sets or (null) clears a variable of the process environment, on every system.
void setEnvironment(const char* name, const char* value)
{
#if defined(_WIN32)
    _putenv_s(name, value != nullptr ? value : "");  // an empty value removes it
#else
    // A null value unsets the variable here, while an empty string stays set but empty. Windows
    // has no such difference, so a test case for "" must expect the same result as one for null.
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

TEST(SimSystem, DefaultHasSpeakersAndTheVirtualDeviceWithSpeakersTheDefault)
{
    sim::System system;
    // Platform calls reach this system only while the installation is in scope. It is declared
    // after the system, so it is destroyed first and never refers to a dead object.
    sim::Installation installed(system);
    ASSERT_EQ(platform::outputDeviceCount(), 2u);
    const char16_t* names[] = {u"Speakers", u"Brisvane Tonal Engine"};
    const std::u16string endpoints[] = {sim::kSpeakersEndpoint, sim::kVirtualEndpoint};
    for (uint32_t id = 0; id < 2; ++id) {
        SCOPED_TRACE(id);
        std::u16string name;
        std::u16string endpoint;
        EXPECT_EQ(platform::outputDeviceName(id, name), Status::ok);
        EXPECT_EQ(name, names[id]);
        EXPECT_EQ(platform::outputDeviceEndpointId(id, endpoint), Status::ok);
        EXPECT_EQ(endpoint, endpoints[id]);
    }
    // The default is held once per role, and a fresh system must have the same endpoint in every
    // one of them.
    for (const std::u16string& byRole : system.state().defaultEndpoint) {
        EXPECT_EQ(byRole, sim::kSpeakersEndpoint);
    }
}

TEST(SimSystem, NamesAreCutAndUnreadableCapabilitiesGiveAnEmptyName)
{
    sim::Config config;
    // Each device is given as its name followed by its endpoint id. The first name has 48
    // characters, well past the 31 that the call hands back, and the second device exists only to
    // have its capabilities fail.
    config.devices = {{u"Headphones (Brisvane Tonal Engine Virtual Audio)", u"a"}, {u"Lost", u"b"}};
    config.devices[1].capsFail = true;
    sim::System system(config);
    sim::Installation installed(system);

    struct Case {
        uint32_t id;
        Status status;
        std::u16string name;
    };
    const Case cases[] = {
        {0, Status::ok, u"Headphones (Brisvane Tonal Engi"},  // 31 characters
        {1, Status::failed, u""},
        {2, Status::badId, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The string starts non-empty so that a failed call or a bad id is shown to clear its
        // output, not merely to leave it untouched.
        std::u16string name = u"stale";
        EXPECT_EQ(platform::outputDeviceName(c.id, name), c.status);
        EXPECT_EQ(name, c.name);
    }
}

TEST(SimSystem, EndpointCallsNeedAnInitialisedComScope)
{
    sim::System system;
    sim::Installation installed(system);
    std::u16string id;
    float level = -1.0f;
    // No scope is open on this thread yet. Both arguments are otherwise acceptable, so the refusal
    // can only come from the missing initialisation.
    EXPECT_EQ(platform::getDefaultRenderEndpoint(id), Status::notInitialised);
    EXPECT_EQ(platform::getEndpointVolume(sim::kSpeakersEndpoint, level), Status::notInitialised);
    {
        platform::ComScope com;
        ASSERT_TRUE(com.initialised());
        {
            // Scopes count per thread: this one raises the depth from 1 to 2, and its end must
            // take back its own step only.
            platform::ComScope nested;
            EXPECT_EQ(sim::comDepthOnThisThread(), 2);
        }
        // The inner scope has already ended, so success here shows that the outer one still keeps
        // the thread initialised.
        EXPECT_EQ(platform::getDefaultRenderEndpoint(id), Status::ok);
        EXPECT_EQ(id, sim::kSpeakersEndpoint);
    }
    EXPECT_EQ(sim::comDepthOnThisThread(), 0);

    // The switch must be set before the next scope is constructed, because it is the attempt to
    // initialise that fails. A scope object then exists without counting as initialised, and
    // endpoint calls are refused as if there were none.
    system.change([](sim::Config& c) { c.comInitFails = true; });
    platform::ComScope otherApartment;
    EXPECT_FALSE(otherApartment.initialised());
    EXPECT_EQ(platform::setEndpointVolume(sim::kSpeakersEndpoint, 0.5f), Status::notInitialised);
}

TEST(SimSystem, DefaultEndpointChangesForTheMultimediaRoleOnly)
{
    sim::System system;
    sim::Installation installed(system);
    platform::ComScope com;
    EXPECT_EQ(platform::setDefaultRenderEndpoint(sim::kVirtualEndpoint), Status::ok);
    // The refused call comes before the state is read, so the checks below also show that an
    // unknown id leaves the earlier choice standing.
    EXPECT_EQ(platform::setDefaultRenderEndpoint(u"{no such endpoint}"), Status::notFound);
    sim::Config state = system.state();
    EXPECT_EQ(state.defaultEndpoint[sim::multimedia], sim::kVirtualEndpoint);
    EXPECT_EQ(state.defaultEndpoint[sim::console], sim::kSpeakersEndpoint);
    EXPECT_EQ(state.defaultEndpoint[sim::communications], sim::kSpeakersEndpoint);

    system.change([](sim::Config& c) { c.setDefaultFails = true; });
    // The speakers endpoint exists, so this failure comes from the switch and is told apart from
    // the notFound of an unknown id.
    EXPECT_EQ(platform::setDefaultRenderEndpoint(sim::kSpeakersEndpoint), Status::failed);
    system.change([](sim::Config& c) { c.defaultEndpointFails = true; });
    std::u16string id;
    EXPECT_EQ(platform::getDefaultRenderEndpoint(id), Status::failed);
}

TEST(SimSystem, EndpointVolumesAreKeptPerEndpoint)
{
    sim::System system;
    sim::Installation installed(system);
    platform::ComScope com;

    struct Case {
        const char* name;
        std::u16string endpoint;
        float level;
        Status status;
    };
    // The cases run in order on one system. The two refused speaker levels come after 0.4 has been
    // stored, so reading 0.4 back later proves that a refused value neither replaces nor clamps
    // the stored one.
    const Case cases[] = {
        {"speakers", sim::kSpeakersEndpoint, 0.4f, Status::ok},
        {"virtual", sim::kVirtualEndpoint, 0.6f, Status::ok},
        {"above full scale", sim::kSpeakersEndpoint, 1.5f, Status::badArgument},
        {"not a number", sim::kSpeakersEndpoint, std::nanf(""), Status::badArgument},
        {"unknown endpoint", u"{x}", 0.5f, Status::notFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::setEndpointVolume(c.endpoint, c.level), c.status);
    }
    float speakers = 0.0f;
    float virtualDevice = 0.0f;
    EXPECT_EQ(platform::getEndpointVolume(sim::kSpeakersEndpoint, speakers), Status::ok);
    EXPECT_EQ(platform::getEndpointVolume(sim::kVirtualEndpoint, virtualDevice), Status::ok);
    // Exact comparison is intended: the level must come back as the same float, with no detour
    // through decibels or integer steps.
    EXPECT_EQ(speakers, 0.4f);
    EXPECT_EQ(virtualDevice, 0.6f);

    // Device 0 is the speakers. A valid level is stored for it by now, so the failure is the
    // device's own and not a missing value.
    system.change([](sim::Config& c) { c.devices[0].volumeFails = true; });
    EXPECT_EQ(platform::getEndpointVolume(sim::kSpeakersEndpoint, speakers), Status::failed);
}

TEST(SimSystem, DriverVolumeIsTwentyLogTenInSixteenSixteenDecibels)
{
    struct Case {
        float scalar;
        int32_t expected;
    };
    // The result is the nearest integer: 0.1f lies slightly above 0.1, which gives about
    // -1310719.99 and so -1310720. Zero has no finite logarithm and 1e-9 would be -180 dB; both
    // end at -96 * 65536 = -6291456.
    const Case cases[] = {
        {1.0f, 0},
        {0.5f, -394566},  // 20 log10(0.5) = -6.0206 dB; * 65536 = -394566.04
        {0.1f, -1310720},
        {0.0f, -6291456},  // the -96 dB floor
        {1e-9f, -6291456},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scalar);
        EXPECT_EQ(sim::driverVolumeOf(c.scalar), c.expected);
    }
}

TEST(PlatformSelection, BtePlatformValuesPickABackendOrNone)
{
    struct Case {
        const char* value;
        const platform::Backend* expected;
    };
    // A real backend comes first when it runs here: win32 in a Windows build,
    // pulse where a sound server answers.
#if defined(_WIN32)
    const platform::Backend* const win32Here = &win32::backend;
#else
    const platform::Backend* const win32Here = nullptr;
#endif
#ifdef BTE_HAS_PULSE
    // Availability is asked at run time, so the expectation follows the machine: without a sound
    // server, naming pulse must give null and not some other backend.
    const platform::Backend* pulseHere = pulse::backend.isAvailable() ? &pulse::backend : nullptr;
#else
    const platform::Backend* pulseHere = nullptr;
#endif
#if defined(_WIN32)
    const platform::Backend* const firstAvailable = win32Here;
#else
    // The simulation is the last resort, so an automatic choice always finds a backend.
    const platform::Backend* const firstAvailable = pulseHere != nullptr ? pulseHere : &sim::backend;
#endif
    // Unset and empty both mean an automatic choice. A given name must match exactly, including
    // case, and falls back to nothing when it is unknown or cannot run here.
    const Case cases[] = {
        {nullptr, firstAvailable}, {"", firstAvailable}, {"sim", &sim::backend},
        {"SIM", nullptr},          {"pulse", pulseHere}, {"win32", win32Here},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(platform::backendNamed(c.value), c.expected);
    }
}

TEST(PlatformSelection, InstallationsNestAndRestore)
{
    sim::Config one;
    // Only the number of devices matters in this test, so the added entries keep their default
    // contents.
    one.devices.resize(1);
    sim::Config three;
    three.devices.resize(3);
    sim::System outer(one);
    sim::System inner(three);
    sim::Installation outerInstalled(outer);
    EXPECT_EQ(platform::outputDeviceCount(), 1u);
    {
        // The inner installation hides the outer one without ending it. Its destructor must bring
        // back the outer system, which the count of 1 after the block shows.
        sim::Installation innerInstalled(inner);
        EXPECT_EQ(platform::outputDeviceCount(), 3u);
    }
    EXPECT_EQ(platform::outputDeviceCount(), 1u);
}

TEST(PlatformSelection, BuiltInConfigRunsInRealTimeAndPlaysTheNamedSource)
{
    struct Case {
        const char* value;
        bool hasSource;
    };
    // A source that cannot be parsed or opened leaves a null source and is no error. The unusable
    // values follow a usable one, so a source kept from an earlier call would show up.
    const Case cases[] = {
        {nullptr, false}, {"sine:440", true}, {"sine:loud", false}, {"/no/such/file.wav", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        setEnvironment("BTE_SIM_SOURCE", c.value);
        sim::Config config = sim::builtInConfig();
        EXPECT_EQ(config.clock, sim::Clock::realTime);
        EXPECT_FALSE(config.record);
        EXPECT_EQ(config.devices.size(), 2u);
        EXPECT_EQ(config.source != nullptr, c.hasSource);
    }
    // The environment belongs to the whole process, so the last value must not linger for later
    // tests that may build the built-in system.
    setEnvironment("BTE_SIM_SOURCE", nullptr);
}

TEST(PlatformSelection, BuiltInConfigTakesTheDriftItIsGivenAndRefusesAnythingElse)
{
    struct Case {
        const char* value;
        double driftPpm;
    };
    // The value is taken whole or not at all: 10000 is accepted, while 10001 gives 0 and is not
    // clamped to 10000. Trailing text also discards the number before it, so "50ppm" is 0 and not
    // 50.
    const Case cases[] = {
        {nullptr, 0.0}, {"50", 50.0},     {"-300.5", -300.5}, {"10000", 10000.0},
        {"10001", 0.0}, {"50ppm", 0.0},   {"nan", 0.0},       {"", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        setEnvironment("BTE_SIM_DRIFT_PPM", c.value);
        EXPECT_EQ(sim::builtInConfig().driftPpm, c.driftPpm);
    }
    setEnvironment("BTE_SIM_DRIFT_PPM", nullptr);
}

TEST(PlatformSelection, WithNothingInstalledABufferComesBackOnTheRealTimeClock)
{
    // No installation: the process's own system. Its clock runs by itself, so
    // the wait ends once 40 ms have played (nothing here measures how long).
    platform::Event* event = platform::createEvent();
    platform::OutputStream* stream = nullptr;
    ASSERT_EQ(platform::openOutputDevice(0, event, stream), Status::ok);
    // 3528 samples are 1764 stereo frames, which is 40 ms at 44100 Hz and 7056 bytes. The header
    // points into this vector, so it must neither be resized nor destroyed before the buffer is
    // done.
    std::vector<int16_t> samples(3528, 7);
    platform::BufferHeader header{};
    header.data = reinterpret_cast<uint8_t*>(samples.data());
    header.bytes = 7056;
    ASSERT_EQ(platform::prepareBuffer(stream, &header), Status::ok);
    ASSERT_EQ(platform::writeBuffer(stream, &header), Status::ok);
    // The done flag is read only after this wait. Reading it straight after the write would race
    // with the clock.
    EXPECT_EQ(platform::waitEvent(event), Status::ok);
    EXPECT_TRUE(platform::loadBufferFlags(header) & platform::kBufferDone);
    EXPECT_TRUE(sim::builtIn().played().empty()) << "the built-in system records nothing";
    // The order is fixed: unprepare once the buffer is done, then close the stream, and close the
    // event last because the stream was opened with it.
    EXPECT_EQ(platform::unprepareBuffer(stream, &header), Status::ok);
    EXPECT_EQ(platform::closeOutputDevice(stream), Status::ok);
    platform::closeEvent(event);
}

}  // namespace
