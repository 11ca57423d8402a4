// The backend a process chooses when BTE_PLATFORM is unset, and the one line
// that says which. The choice is made once per process, so each case runs
// this test binary again as a child whose first platform call chooses.

#include <cstdlib>

#include "platform/pulse/connection.h"
#include "tests/pulse/server_support.h"

namespace {

using namespace pulsetest;

constexpr char kChildVariable[] = "BTE_PULSE_SELECTION_CHILD";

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
         "<INFO>    [bteDriverLib] Platform: pulse\ndevices: 3\n"},
        {"no server answers", "-u BTE_PLATFORM PULSE_SERVER=unix:/nonexistent/native",
         "<INFO>    [bteDriverLib] Platform: sim; not available: pulse\ndevices: 2\n"},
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
