// The pulse backend's table: platform.h's calls on the sound server. The
// mapping is described in pulse.h; the pieces live in connection.cpp (the
// server and its sinks), output.cpp (playback) and driver.cpp (the virtual
// driver's capture).

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/backend.h"
#include "platform/posix/server_backend.h"
#include "platform/pulse/client_library.h"
#include "platform/pulse/pulse.h"
#include "platform/pulse/streams.h"

namespace pulse {

namespace {

const posix::ServerCalls<Sink> kCalls = {
    listSinks,       openPlayback,        resetPlayback, closePlayback, driverPath, openDriverFile,
    closeDriverFile, clientLibraryLoaded, serverAnswers, disconnect,    debugPrintf,
};
using Adaptors = posix::ServerBackend<ServerLock, Sink, kCalls>;

// ---- Endpoints -------------------------------------------------------------

platform::Status getDefaultRenderEndpoint(std::u16string& endpointId)
{
    ServerLock lock;
    pa_context* context = readyContext();
    if (context == nullptr) {
        return platform::Status::notAvailable;
    }
    std::string sinkName;
    if (!defaultSinkName(context, sinkName)) {
        return platform::Status::failed;
    }
    if (sinkName.empty()) {
        return platform::Status::notFound;
    }
    endpointId = toUtf16(sinkName);
    return platform::Status::ok;
}

platform::Status setDefaultRenderEndpoint(const std::u16string& endpointId)
{
    ServerLock lock;
    Sink sink;
    platform::Status status = findSink(toUtf8(endpointId), sink);
    if (status != platform::Status::ok) {
        return status;
    }
    // The server moves every stream that was not placed on a sink of its
    // own choosing to the new default, as the system's default switch does.
    SuccessReply reply;
    pa_operation* op = pa_context_set_default_sink(readyContext(), sink.name.c_str(), SuccessReply::callback, &reply);
    return awaitOperation(op) && reply.succeeded ? platform::Status::ok : platform::Status::failed;
}

// With the lock held: the sink an endpoint ID names, with a volume we can use.
platform::Status sinkWithVolume(const std::u16string& endpointId, Sink& sink)
{
    platform::Status status = findSink(toUtf8(endpointId), sink);
    if (status == platform::Status::ok && !pa_cvolume_valid(&sink.volume)) {
        return platform::Status::failed;
    }
    return status;
}

platform::Status getEndpointVolume(const std::u16string& endpointId, float& level)
{
    ServerLock lock;
    Sink sink;
    platform::Status status = sinkWithVolume(endpointId, sink);
    if (status != platform::Status::ok) {
        return status;
    }
    // The loudest channel, as the server's own overall volume; above the
    // normal volume (a boost) the scalar stays at its top.
    double fraction = static_cast<double>(pa_cvolume_max(&sink.volume)) / PA_VOLUME_NORM;
    level = static_cast<float>(std::min(fraction, 1.0));
    return platform::Status::ok;
}

platform::Status setEndpointVolume(const std::u16string& endpointId, float level)
{
    ServerLock lock;
    Sink sink;
    platform::Status status = sinkWithVolume(endpointId, sink);
    if (status != platform::Status::ok) {
        return status;
    }
    auto volume = static_cast<pa_volume_t>(std::lround(static_cast<double>(level) * PA_VOLUME_NORM));
    pa_cvolume channels = sink.volume;
    if (pa_cvolume_max(&channels) > PA_VOLUME_MUTED) {
        pa_cvolume_scale(&channels, volume);  // keeps the balance between channels
    } else {
        pa_cvolume_set(&channels, channels.channels, volume);
    }
    SuccessReply reply;
    pa_operation* op = pa_context_set_sink_volume_by_name(readyContext(), sink.name.c_str(), &channels,
                                                          SuccessReply::callback, &reply);
    return awaitOperation(op) && reply.succeeded ? platform::Status::ok : platform::Status::failed;
}

}  // namespace

const platform::Backend backend =
    Adaptors::table("pulse", preparePlayback, unpreparePlayback, writePlayback, driverControl, getDefaultRenderEndpoint,
                    setDefaultRenderEndpoint, getEndpointVolume, setEndpointVolume);

}  // namespace pulse
