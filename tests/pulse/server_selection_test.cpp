// The backend a process chooses when BTE_PLATFORM is unset, and the one line
// that says which. The choice is made once per process, so each case runs
// this test binary again as a child whose first platform call chooses.

#include <cstdlib>

#include "platform/pulse/connection.h"
#include "tests/pulse/server_support.h"

namespace {

using namespace pulsetest;

constexpr char kChildVariable[] = "BTE_PULSE_SELECTION_CHILD";
// The native PipeWire backend comes first where it is built; the private
// PulseAudio server has no PipeWire daemon beside it.
#ifdef BTE_HAS_PIPEWIRE
#define BTE_NOT_AVAILABLE "; not available: pipewire"
#define BTE_ALSO_PASSED_OVER "pipewire, "
#else
#define BTE_NOT_AVAILABLE ""
#define BTE_ALSO_PASSED_OVER ""
#endif

TEST(PulseSelection, ChildMakesTheFirstPlatformCall)
{
    if (std::getenv(kChildVariable) == nullptr) {
        GTEST_SKIP() << "the child of PulseSelectionByChild.AnUnsetVariableTakesPulseWhenAServerAnswers";
    }
    std::printf("devices: %u\n", platform::outputDeviceCount());
}

using PulseSelectionByChild = ServerTest;

TEST_F(PulseSelectionByChild, AnUnsetVariableTakesPulseWhenAServerAnswers)
{
    struct Case {
        const char* name;
        const char* environment;  // for env(1), before the command
        const char* expectedLines;
    };
    const Case cases[] = {
        {"a server answers", "-u BTE_PLATFORM",
         "<INFO>    [bteDriverLib] Platform: pulse" BTE_NOT_AVAILABLE "\ndevices: 3\n"},
        {"no server answers", "-u BTE_PLATFORM PULSE_SERVER=unix:/nonexistent/native",
         "<INFO>    [bteDriverLib] Platform: sim; not available: " BTE_ALSO_PASSED_OVER "pulse\ndevices: 2\n"},
        {"chosen by name: no line", "BTE_PLATFORM=pulse", "devices: 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output = run(std::string("env ") + c.environment + " " + kChildVariable +
                                 "=1 /proc/" + std::to_string(getpid()) +
                                 "/exe --gtest_filter=PulseSelection.ChildMakesTheFirstPlatformCall" +
                                 " | grep -E '^(<|devices)'");
        EXPECT_EQ(output, c.expectedLines);
        // The child made the virtual sink, and removed it as it ended.
        for (const ServerSink& sink : serverSinks()) {
            EXPECT_NE(sink.name, pulse::kVirtualSinkName);
        }
    }
}

}  // namespace
