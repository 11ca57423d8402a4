#include <algorithm>

#include "BTEDriverLib.h"
#include "device/routing.h"
#include "device/devicelist.h"
#include "device/stream.h"
#include "engine/export_guard.h"
#include "engine/handle.h"

namespace {
// The name field of a device's capabilities: 31 characters and the NUL.
constexpr size_t kNameFieldChars = 32;
}  // namespace

extern "C" {

BTE_API void BTEDriverLib_GetDeviceNameAtIndex(EngineHandle*, int32_t index, BTEWideChar* name)
{
    guardedExport("BTEDriverLib_GetDeviceNameAtIndex", [index, name] {
        OutputDeviceList list;
        if (name == nullptr || !enumerateOutputDevices(list) || index < 0 ||
            static_cast<size_t>(index) >= list.size()) {
            return;  // the host finds the end of the list by an untouched buffer
        }
        const std::u16string& deviceName = list[static_cast<size_t>(index)];
        size_t chars = std::min(deviceName.size(), kNameFieldChars - 1);
        std::copy_n(deviceName.begin(), chars, name);
        name[chars] = u'\0';
    });
}

BTE_API int32_t BTEDriverLib_SetOutputDevice(EngineHandle* handle, const BTEWideChar* name)
{
    if (handle == nullptr) {
        return ResultOutputFailed;
    }
    // A null name asks for the automatic choice, as the empty name does.
    return guardedExport("BTEDriverLib_SetOutputDevice", int32_t{ResultOutputFailed}, [handle, name] {
        return switchOutputDevice(*handle, name != nullptr ? std::u16string(name) : std::u16string());
    });
}

}  // extern "C"
