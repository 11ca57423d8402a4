#pragma once

// The calls of the platform interface that the sound-server backends (pulse,
// pipewire) answer alike: output devices are the server's sinks in the order
// it lists them, an output stream is one opened on such a sink, the virtual
// driver is found by its interface class and opened by its path, and every
// host call holds the backend's lock for its whole length. A backend gives
// its lock, its sink record and a table of its own calls; ServerBackend then
// makes its platform::Backend table from these and the calls it answers its
// own way (the buffers' path to the server, the control codes, endpoints).
//
// Sink records have a name (the endpoint ID) and a description (the device's
// name, the sink's name standing in when it has none).

#include <memory>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "platform/backend.h"
#include "platform/posix/manual_event.h"
#include "platform/posix/session.h"

namespace posix {

// The driver's own copy of the interface class the library looks for.
inline constexpr platform::Guid kVirtualDriverClass = {
    0x0C029D15, 0x61A6, 0x4140, {0x99, 0x9E, 0xB7, 0xD2, 0x5D, 0xC9, 0x5D, 0x14}};

// What a backend does its own way. The calls marked "lock held" run inside
// the backend's lock; the others take what they need themselves.
template <class Sink>
struct ServerCalls {
    // Lock held: the sinks, a device id indexing them; false when the server
    // did not answer.
    bool (*listSinks)(std::vector<Sink>& sinks);
    // Lock held: the output streams' host calls.
    platform::Status (*openPlayback)(const Sink& sink, std::shared_ptr<EventState> doneEvent,
                                     platform::OutputStream*& stream);
    platform::Status (*resetPlayback)(platform::OutputStream* stream);
    platform::Status (*closePlayback)(platform::OutputStream* stream);
    // Lock held: the virtual driver's path, and its files.
    platform::Status (*driverPath)(std::u16string& path);
    platform::Status (*openDriverFile)(const std::u16string& path, platform::DeviceFile*& file);
    void (*closeDriverFile)(platform::DeviceFile* file);
    // Whether the server's client library could be opened.
    bool (*clientLibraryLoaded)();
    // Lock held: whether a server answers within timeoutMs (connecting).
    bool (*serverAnswers)(int timeoutMs);
    // Ends the connection; takes the lock itself.
    void (*disconnect)();
    // A line to the debug sink; any thread, no allocation.
    void (*debugPrintf)(const char* format, ...);
};

// Nothing to initialise per thread on a sound server.
inline bool enterCom()
{
    return true;
}

inline void leaveCom()
{
}

template <class Lock, class Sink, const ServerCalls<Sink>& calls>
struct ServerBackend {
    // How long the automatic backend choice waits for a server to answer.
    static constexpr int kAvailabilityTimeoutMs = 1000;

    // Lock held: the sink behind an output device id, from a fresh list.
    static platform::Status sinkOfDevice(uint32_t id, Sink& sink)
    {
        std::vector<Sink> sinks;
        if (!calls.listSinks(sinks)) {
            return platform::Status::notAvailable;
        }
        if (id >= sinks.size()) {
            return platform::Status::badId;
        }
        sink = std::move(sinks[id]);
        return platform::Status::ok;
    }

    static uint32_t outputDeviceCount()
    {
        Lock lock;
        std::vector<Sink> sinks;
        return calls.listSinks(sinks) ? static_cast<uint32_t>(sinks.size()) : 0;
    }

    static platform::Status outputDeviceName(uint32_t id, std::u16string& name)
    {
        Lock lock;
        Sink sink;
        platform::Status status = sinkOfDevice(id, sink);
        if (status == platform::Status::ok) {
            // The front end cuts it to the platform's name length.
            name = platform::toUtf16(sink.description.empty() ? sink.name : sink.description);
        }
        return status;
    }

    static platform::Status outputDeviceEndpointId(uint32_t id, std::u16string& endpointId)
    {
        Lock lock;
        Sink sink;
        platform::Status status = sinkOfDevice(id, sink);
        if (status == platform::Status::ok) {
            endpointId = platform::toUtf16(sink.name);
        }
        return status;
    }

    static platform::Status openOutputDevice(uint32_t id, platform::Event* doneEvent,
                                             platform::OutputStream*& stream)
    {
        Lock lock;
        Sink sink;
        platform::Status status = sinkOfDevice(id, sink);
        if (status != platform::Status::ok) {
            return status;
        }
        return calls.openPlayback(sink, reinterpret_cast<ManualEvent*>(doneEvent)->state, stream);
    }

    static platform::Status resetOutputDevice(platform::OutputStream* stream)
    {
        Lock lock;
        return calls.resetPlayback(stream);
    }

    static platform::Status closeOutputDevice(platform::OutputStream* stream)
    {
        Lock lock;
        return calls.closePlayback(stream);
    }

    static platform::Status findDeviceInterface(const platform::Guid& interfaceClass, std::u16string& path)
    {
        if (!(interfaceClass == kVirtualDriverClass)) {
            return platform::Status::notFound;
        }
        Lock lock;
        return calls.driverPath(path);
    }

    static platform::Status openDeviceFile(const std::u16string& path, platform::DeviceFile*& file)
    {
        if (path.empty()) {
            return platform::Status::notFound;
        }
        Lock lock;
        return calls.openDriverFile(path, file);
    }

    static void closeDeviceFile(platform::DeviceFile* file)
    {
        Lock lock;
        calls.closeDriverFile(file);
    }

    static void debugLine(const char16_t* line)
    {
        char text[400];
        size_t length = 0;
        while (line[length] != u'\0') {
            ++length;
        }
        size_t bytes = platform::encodeUtf8(line, length, text, sizeof text - 1);
        text[bytes] = '\0';
        calls.debugPrintf("%s", text);
    }

    static platform::Status raiseThreadToTimeCritical()
    {
        return raiseThreadToRealTime(
            [](const char* why) { calls.debugPrintf("no real-time priority for the audio thread: %s", why); });
    }

    static bool isAvailable()
    {
        if (!calls.clientLibraryLoaded()) {
            return false;
        }
        bool answered;
        {
            Lock lock;
            answered = calls.serverAnswers(kAvailabilityTimeoutMs);
        }
        if (!answered) {
            calls.disconnect();  // no loop thread is left behind for nothing
        }
        return answered;
    }

    // The backend's table, its own calls in the table's order.
    static constexpr platform::Backend table(const char* name, decltype(platform::Backend::prepareBuffer) prepareBuffer,
                                             decltype(platform::Backend::unprepareBuffer) unprepareBuffer,
                                             decltype(platform::Backend::writeBuffer) writeBuffer,
                                             decltype(platform::Backend::deviceControl) deviceControl,
                                             decltype(platform::Backend::getDefaultRenderEndpoint) getDefault,
                                             decltype(platform::Backend::setDefaultRenderEndpoint) setDefault,
                                             decltype(platform::Backend::getEndpointVolume) getVolume,
                                             decltype(platform::Backend::setEndpointVolume) setVolume)
    {
        return {
            name,
            isAvailable,
            outputDeviceCount,
            outputDeviceName,
            outputDeviceEndpointId,
            openOutputDevice,
            prepareBuffer,
            unprepareBuffer,
            writeBuffer,
            resetOutputDevice,
            closeOutputDevice,
            findDeviceInterface,
            openDeviceFile,
            deviceControl,
            closeDeviceFile,
            debugLine,
            enterCom,
            leaveCom,
            getDefault,
            setDefault,
            getVolume,
            setVolume,
            createEvent,
            setEvent,
            resetEvent,
            waitEvent,
            closeEvent,
            raiseThreadToTimeCritical,
            restoreRecordPath,
        };
    }
};

}  // namespace posix
