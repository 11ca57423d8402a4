// The pipewire backend's table: platform.h's calls on the PipeWire graph.
// The mapping is described in pipewire.h; the pieces live in graph.cpp (the
// connection, its sinks, the default and the volumes), output.cpp
// (playback) and driver.cpp (the virtual driver's ring).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/utf8.h"
#include "platform/backend.h"
#include "platform/pipewire/client_library.h"
#include "platform/pipewire/pipewire.h"
#include "platform/pipewire/streams.h"
#include "platform/posix/server_backend.h"

namespace pipewire {

namespace {

const posix::ServerCalls<SinkNode> kCalls = {
    listSinks,       openPlayback,        resetPlayback, closePlayback, driverPath, openDriverFile,
    closeDriverFile, clientLibraryLoaded, daemonAnswers, disconnect,    debugPrintf,
};
using Adaptors = posix::ServerBackend<GraphLock, SinkNode, kCalls>;

// ---- Endpoints -------------------------------------------------------------

platform::Status getDefaultRenderEndpoint(std::u16string& endpointId)
{
    GraphLock lock;
    std::string name;
    platform::Status status = defaultSinkName(name);
    if (status == platform::Status::ok) {
        endpointId = platform::toUtf16(name);
    }
    return status;
}

platform::Status setDefaultRenderEndpoint(const std::u16string& endpointId)
{
    GraphLock lock;
    SinkNode sink;
    platform::Status status = findSink(platform::toUtf8(endpointId), sink);
    if (status != platform::Status::ok) {
        return status;
    }
    return setDefaultSinkName(sink.name);
}

// With the lock held: the node an endpoint ID names and its channel volumes.
platform::Status volumesOf(const std::u16string& endpointId, SinkNode& sink, std::vector<float>& volumes)
{
    platform::Status status = findSink(platform::toUtf8(endpointId), sink);
    if (status != platform::Status::ok) {
        return status;
    }
    status = nodeChannelVolumes(sink.id, volumes);
    if (status == platform::Status::ok &&
        !std::all_of(volumes.begin(), volumes.end(), [](float v) { return std::isfinite(v) && v >= 0.0f; })) {
        return platform::Status::failed;  // nothing we could hand on as a level
    }
    return status;
}

platform::Status getEndpointVolume(const std::u16string& endpointId, float& level)
{
    GraphLock lock;
    SinkNode sink;
    std::vector<float> volumes;
    platform::Status status = volumesOf(endpointId, sink, volumes);
    if (status != platform::Status::ok) {
        return status;
    }
    // The loudest channel, as a slider shows it (the cube root of the
    // linear factor); above unity (a boost) the scalar stays at its top.
    double loudest = *std::max_element(volumes.begin(), volumes.end());
    level = static_cast<float>(std::min(std::cbrt(loudest), 1.0));
    return platform::Status::ok;
}

platform::Status setEndpointVolume(const std::u16string& endpointId, float level)
{
    GraphLock lock;
    SinkNode sink;
    std::vector<float> volumes;
    platform::Status status = volumesOf(endpointId, sink, volumes);
    if (status != platform::Status::ok) {
        return status;
    }
    double wanted = static_cast<double>(level) * level * level;
    double loudest = *std::max_element(volumes.begin(), volumes.end());
    for (float& volume : volumes) {
        // Scaled together, so the balance between channels stays; from
        // silence, every channel alike.
        volume = static_cast<float>(loudest > 0.0 ? volume * (wanted / loudest) : wanted);
    }
    return setNodeChannelVolumes(sink.id, volumes);
}

}  // namespace

const platform::Backend backend =
    Adaptors::table("pipewire", preparePlayback, unpreparePlayback, writePlayback, driverControl, getDefaultRenderEndpoint,
                    setDefaultRenderEndpoint, getEndpointVolume, setEndpointVolume);

}  // namespace pipewire
