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
#include "platform/posix/session.h"
#include "platform/pulse/client_library.h"
#include "platform/pulse/streams.h"

namespace pulse {

namespace {

// The driver's own copy of the interface class the library looks for.
const platform::Guid kVirtualDriverClass = {
    0x0C029D15, 0x61A6, 0x4140, {0x99, 0x9E, 0xB7, 0xD2, 0x5D, 0xC9, 0x5D, 0x14}};

// The sink behind an output device id, from a fresh list.
platform::Status sinkOfDevice(uint32_t id, Sink& sink)
{
    std::vector<Sink> sinks;
    if (!listSinks(sinks)) {
        return platform::Status::notAvailable;
    }
    if (id >= sinks.size()) {
        return platform::Status::badId;
    }
    sink = std::move(sinks[id]);
    return platform::Status::ok;
}

// ---- Output devices --------------------------------------------------------

uint32_t outputDeviceCount()
{
    ServerLock lock;
    std::vector<Sink> sinks;
    return listSinks(sinks) ? static_cast<uint32_t>(sinks.size()) : 0;
}

platform::Status outputDeviceName(uint32_t id, std::u16string& name)
{
    ServerLock lock;
    Sink sink;
    platform::Status status = sinkOfDevice(id, sink);
    if (status == platform::Status::ok) {
        // The front end cuts it to the platform's name length.
        name = toUtf16(sink.description.empty() ? sink.name : sink.description);
    }
    return status;
}

platform::Status outputDeviceEndpointId(uint32_t id, std::u16string& endpointId)
{
    ServerLock lock;
    Sink sink;
    platform::Status status = sinkOfDevice(id, sink);
    if (status == platform::Status::ok) {
        endpointId = toUtf16(sink.name);
    }
    return status;
}

platform::Status openOutputDevice(uint32_t id, platform::Event* doneEvent, platform::OutputStream*& stream)
{
    ServerLock lock;
    Sink sink;
    platform::Status status = sinkOfDevice(id, sink);
    if (status != platform::Status::ok) {
        return status;
    }
    return openPlayback(sink, reinterpret_cast<posix::ManualEvent*>(doneEvent)->state, stream);
}

platform::Status resetOutputDevice(platform::OutputStream* stream)
{
    ServerLock lock;
    return resetPlayback(stream);
}

platform::Status closeOutputDevice(platform::OutputStream* stream)
{
    ServerLock lock;
    return closePlayback(stream);
}

// ---- The virtual driver ----------------------------------------------------

platform::Status findDeviceInterface(const platform::Guid& interfaceClass, std::u16string& path)
{
    if (!(interfaceClass == kVirtualDriverClass)) {
        return platform::Status::notFound;
    }
    ServerLock lock;
    return driverPath(path);
}

platform::Status openDeviceFile(const std::u16string& path, platform::DeviceFile*& file)
{
    if (path.empty()) {
        return platform::Status::notFound;
    }
    ServerLock lock;
    return openDriverFile(path, file);
}

void closeDeviceFile(platform::DeviceFile* file)
{
    ServerLock lock;
    closeDriverFile(file);
}

void debugLine(const char16_t* line)
{
    char text[400];
    size_t length = 0;
    while (line[length] != u'\0') {
        ++length;
    }
    size_t bytes = encodeUtf8(line, length, text, sizeof text - 1);
    text[bytes] = '\0';
    debugPrintf("%s", text);
}

// ---- Endpoints -------------------------------------------------------------

bool enterCom()
{
    return true;  // nothing to initialise per thread
}

void leaveCom()
{
}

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

// ---- Events and threads ----------------------------------------------------

platform::Status raiseThreadToTimeCritical()
{
    return posix::raiseThreadToRealTime(
        [](const char* why) { debugPrintf("no real-time priority for the audio thread: %s", why); });
}

bool isAvailable()
{
    if (!clientLibraryLoaded()) {
        return false;
    }
    bool answered;
    {
        ServerLock lock;
        answered = serverAnswers(kAvailabilityTimeoutMs);
    }
    if (!answered) {
        disconnect();  // no main loop thread is left behind for nothing
    }
    return answered;
}

}  // namespace

const platform::Backend backend = {
    "pulse",
    isAvailable,
    outputDeviceCount,
    outputDeviceName,
    outputDeviceEndpointId,
    openOutputDevice,
    preparePlayback,
    unpreparePlayback,
    writePlayback,
    resetOutputDevice,
    closeOutputDevice,
    findDeviceInterface,
    openDeviceFile,
    driverControl,
    closeDeviceFile,
    debugLine,
    enterCom,
    leaveCom,
    getDefaultRenderEndpoint,
    setDefaultRenderEndpoint,
    getEndpointVolume,
    setEndpointVolume,
    posix::createEvent,
    posix::setEvent,
    posix::resetEvent,
    posix::waitEvent,
    posix::closeEvent,
    raiseThreadToTimeCritical,
    posix::restoreRecordPath,
};

}  // namespace pulse
