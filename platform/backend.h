#pragma once

// What a backend provides behind platform.h. Only platform/ includes this.
// Each entry is called with arguments the front end has checked (see the
// contract at the top of platform.h); a backend checks only what depends on
// its own state (ids against its device count, paths, handles' states).

#include "platform/platform.h"

namespace platform {

struct Backend {
    const char* name;  // the value of BTE_PLATFORM that selects it
    bool (*isAvailable)();

    uint32_t (*outputDeviceCount)();
    Status (*outputDeviceName)(uint32_t id, std::u16string& name);
    Status (*outputDeviceEndpointId)(uint32_t id, std::u16string& endpointId);
    Status (*openOutputDevice)(uint32_t id, Event* doneEvent, OutputStream*& stream);
    Status (*prepareBuffer)(OutputStream* stream, BufferHeader* header);
    Status (*unprepareBuffer)(OutputStream* stream, BufferHeader* header);
    Status (*writeBuffer)(OutputStream* stream, BufferHeader* header);
    Status (*resetOutputDevice)(OutputStream* stream);
    Status (*closeOutputDevice)(OutputStream* stream);

    Status (*findDeviceInterface)(const Guid& interfaceClass, std::u16string& path);
    Status (*openDeviceFile)(const std::u16string& path, DeviceFile*& file);
    Status (*deviceControl)(DeviceFile* file, uint32_t code, const void* in, uint32_t inBytes, void* out,
                            uint32_t outBytes);
    void (*closeDeviceFile)(DeviceFile* file);
    void (*debugLine)(const char16_t* line);

    bool (*enterCom)();  // true: initialised, leaveCom follows
    void (*leaveCom)();
    Status (*getDefaultRenderEndpoint)(std::u16string& endpointId);
    Status (*setDefaultRenderEndpoint)(const std::u16string& endpointId);
    Status (*getEndpointVolume)(const std::u16string& endpointId, float& level);
    Status (*setEndpointVolume)(const std::u16string& endpointId, float level);

    Event* (*createEvent)();
    void (*setEvent)(Event* event);
    void (*resetEvent)(Event* event);
    Status (*waitEvent)(Event* event);
    void (*closeEvent)(Event* event);
    Status (*raiseThreadToTimeCritical)();

    // Null: the system keeps no record.
    Status (*restoreRecordPath)(std::string& path);
};

// The backend a BTE_PLATFORM value selects from this build's list: an empty
// or missing value takes the first available one, a name takes that backend
// when it is available here, anything else gives null (no system).
const Backend* backendNamed(const char* value);

// Makes every later call go to the given backend (null: back to the one
// chosen for the process). Installing a simulated system uses this.
void overrideBackend(const Backend* backend);

}  // namespace platform

namespace sim {
extern const platform::Backend backend;
}

// Built only where the sound server's client library is (BTE_HAS_PULSE).
namespace pulse {
extern const platform::Backend backend;
}

// Built only where PipeWire's client headers are (BTE_HAS_PIPEWIRE).
namespace pipewire {
extern const platform::Backend backend;
}

#if defined(_WIN32)
namespace win32 {
extern const platform::Backend backend;
}
#endif
