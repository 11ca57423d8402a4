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
#include "platform/posix/session.h"

namespace pipewire {

namespace {

// The driver's own copy of the interface class the library looks for.
const platform::Guid kVirtualDriverClass = {
    0x0C029D15, 0x61A6, 0x4140, {0x99, 0x9E, 0xB7, 0xD2, 0x5D, 0xC9, 0x5D, 0x14}};

platform::Status sinkOfDevice(uint32_t id, SinkNode& sink)
{
    std::vector<SinkNode> sinks;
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
    GraphLock lock;
    std::vector<SinkNode> sinks;
    return listSinks(sinks) ? static_cast<uint32_t>(sinks.size()) : 0;
}

platform::Status outputDeviceName(uint32_t id, std::u16string& name)
{
    GraphLock lock;
    SinkNode sink;
    platform::Status status = sinkOfDevice(id, sink);
    if (status == platform::Status::ok) {
        // The front end cuts it to the platform's name length.
        name = platform::toUtf16(sink.description);
    }
    return status;
}

platform::Status outputDeviceEndpointId(uint32_t id, std::u16string& endpointId)
{
    GraphLock lock;
    SinkNode sink;
    platform::Status status = sinkOfDevice(id, sink);
    if (status == platform::Status::ok) {
        endpointId = platform::toUtf16(sink.name);
    }
    return status;
}

platform::Status openOutputDevice(uint32_t id, platform::Event* doneEvent, platform::OutputStream*& stream)
{
    GraphLock lock;
    SinkNode sink;
    platform::Status status = sinkOfDevice(id, sink);
    if (status != platform::Status::ok) {
        return status;
    }
    return openPlayback(sink, reinterpret_cast<posix::ManualEvent*>(doneEvent)->state, stream);
}

platform::Status resetOutputDevice(platform::OutputStream* stream)
{
    GraphLock lock;
    return resetPlayback(stream);
}

platform::Status closeOutputDevice(platform::OutputStream* stream)
{
    GraphLock lock;
    return closePlayback(stream);
}

// ---- The virtual driver ----------------------------------------------------

platform::Status findDeviceInterface(const platform::Guid& interfaceClass, std::u16string& path)
{
    if (!(interfaceClass == kVirtualDriverClass)) {
        return platform::Status::notFound;
    }
    GraphLock lock;
    return driverPath(path);
}

platform::Status openDeviceFile(const std::u16string& path, platform::DeviceFile*& file)
{
    if (path.empty()) {
        return platform::Status::notFound;
    }
    GraphLock lock;
    return openDriverFile(path, file);
}

void closeDeviceFile(platform::DeviceFile* file)
{
    GraphLock lock;
    closeDriverFile(file);
}

void debugLine(const char16_t* line)
{
    char text[400];
    size_t length = 0;
    while (line[length] != u'\0') {
        ++length;
    }
    size_t bytes = platform::encodeUtf8(line, length, text, sizeof text - 1);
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
        GraphLock lock;
        answered = daemonAnswers(kAvailabilityTimeoutMs);
    }
    if (!answered) {
        disconnect();  // no loop thread is left behind for nothing
    }
    return answered;
}

}  // namespace

const platform::Backend backend = {
    "pipewire",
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

}  // namespace pipewire
