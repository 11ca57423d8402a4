// What a dead run leaves on the server itself: its virtual sink names its
// maker and the default it took over, so that the first contact of a later
// process removes it and gives the default back, even with no record file;
// a sink whose maker still runs, or that names none, is left alone.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/pulse/connection.h"
#include "platform/restore_record.h"
#include "tests/pulse/server_support.h"
#include "tests/support/waiting_child.h"

namespace {

using namespace pulsetest;

// A virtual sink as another process would have made it; its module.
int loadVirtualSinkOf(const std::string& owner, const std::string& previousDefault)
{
    std::string properties = std::string("device.description=\\\"") + pulse::kVirtualSinkDescription + "\\\"";
    if (!owner.empty()) {
        properties += std::string(" ") + pulse::kOwnerProperty + "=\\\"" + owner + "\\\"";
    }
    properties += std::string(" ") + pulse::kPreviousDefaultProperty + "=\\\"" + previousDefault + "\\\"";
    int status = 0;
    const std::string output = run(std::string("pactl load-module module-null-sink sink_name=") +
                                       pulse::kVirtualSinkName + " format=s16le rate=44100 channels=2 \"sink_properties='" +
                                       properties + "'\"",
                                   &status);
    return status == 0 ? std::atoi(output.c_str()) : -1;
}

std::vector<ServerSink> virtualSinks()
{
    std::vector<ServerSink> found;
    for (const ServerSink& sink : serverSinks()) {
        if (sink.name == pulse::kVirtualSinkName) {
            found.push_back(sink);
        }
    }
    return found;
}

using PulseLeftovers = ServerTest;

TEST_F(PulseLeftovers, AVirtualSinkWhoseMakerHasDiedGoesAndGivesTheDefaultBack)
{
    const WaitingChild child;
    ASSERT_GT(child.pid(), 0);
    // A process with our id that has ended before us.
    platform::ProcessIdentity dead = platform::thisProcess();
    dead.startTime -= 1;

    struct Case {
        const char* name;
        std::string owner;
        bool isLeftOver;
    };
    const Case cases[] = {
        {"its maker has died", platform::formatIdentity(dead), true},
        {"its maker runs", platform::formatIdentity(platform::processIdentity(child.pid())), false},
        {"it names no maker", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(virtualSinks().empty());
        const int module = loadVirtualSinkOf(c.owner, "headphones");
        ASSERT_GE(module, 0);
        run(std::string("pactl set-default-sink ") + pulse::kVirtualSinkName);

        // The first contact of this process.
        EXPECT_EQ(platform::outputDeviceCount(), 3u);
        const std::vector<ServerSink> now = virtualSinks();
        ASSERT_EQ(now.size(), 1u);
        if (c.isLeftOver) {
            EXPECT_NE(static_cast<int>(now[0].module), module) << "the dead run's sink is still there";
            EXPECT_TRUE(pulse::ownsVirtualSink());
            EXPECT_EQ(serverDefaultSink(), "headphones");
            EXPECT_EQ(serverSinkProperty(pulse::kVirtualSinkName, pulse::kPreviousDefaultProperty), "headphones");
        } else {
            EXPECT_EQ(static_cast<int>(now[0].module), module);
            EXPECT_FALSE(pulse::ownsVirtualSink());
            EXPECT_EQ(serverDefaultSink(), pulse::kVirtualSinkName);
        }
        pulse::disconnect();  // removes ours, and only ours
        if (!c.isLeftOver) {
            EXPECT_EQ(virtualSinks().size(), 1u);
            unloadModule(module);
        }
        run("pactl set-default-sink speakers");
    }
}

}  // namespace
