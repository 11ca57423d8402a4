// With nothing set up, the process's own simulated system carries everything
// the routing calls need: the virtual device by name, a real device to play
// on, the driver's transport and the endpoints.

#include <gtest/gtest.h>

#include "device/devicelist.h"
#include "device/transport.h"
#include "engine/handle.h"
#include "platform/platform.h"

namespace {

using platform::Status;

TEST(BuiltInSystem, CarriesEverythingTheRoutingNeeds)
{
    EngineHandle handle{};
    EXPECT_EQ(findOutputDeviceByName(kVirtualDeviceName), 1);
    EXPECT_EQ(chooseOutputDevice(handle), 0);
    EXPECT_EQ(handle.outputDeviceName, u"Speakers");

    handle.transport = findVirtualDriver();
    ASSERT_NE(handle.transport, nullptr);
    EXPECT_TRUE(handle.transport->Open());
    releaseTransport(handle.transport);

    platform::ComScope com;
    ASSERT_TRUE(com.initialised());
    std::u16string defaultId;
    std::u16string virtualId;
    EXPECT_EQ(platform::getDefaultRenderEndpoint(defaultId), Status::ok);
    EXPECT_EQ(platform::outputDeviceEndpointId(1, virtualId), Status::ok);
    EXPECT_NE(defaultId, virtualId);
    float level = 0.0f;
    EXPECT_EQ(platform::getEndpointVolume(defaultId, level), Status::ok);
    EXPECT_EQ(platform::setEndpointVolume(virtualId, level), Status::ok);
    EXPECT_EQ(platform::setDefaultRenderEndpoint(virtualId), Status::ok);
    EXPECT_EQ(platform::setDefaultRenderEndpoint(defaultId), Status::ok);
}

}  // namespace
