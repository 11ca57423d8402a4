#include <new>

#include "BTEDriverLib.h"
#include "device/routing.h"
#include "engine/export_guard.h"
#include "engine/handle.h"
#include "engine/lifecycle.h"
#include "engine/startup.h"

extern "C" {

BTE_API EngineHandle* BTEDriverLib_Create(void)
{
    // Value-initialised: every field zero, null or empty. No device, no COM
    // object and no field of the engine record is touched here.
    return guardedExport("BTEDriverLib_Create", static_cast<EngineHandle*>(nullptr), []() -> EngineHandle* {
        auto* handle = new (std::nothrow) EngineHandle{};
        if (handle == nullptr) {
            return nullptr;
        }
        prepareNewHandle(*handle);
        return handle;
    });
}

BTE_API void BTEDriverLib_Destroy(EngineHandle* handle)
{
    if (handle == nullptr) {
        return;
    }
    guardedExport("BTEDriverLib_Destroy", [handle] { releaseDeviceSide(*handle); });
    // The audio thread has ended and the stream is closed: the work blocks
    // are ours.
    delete[] handle->floatBlock;
    handle->floatBlock = nullptr;
    delete[] handle->pcmBlock;
    handle->pcmBlock = nullptr;
    delete handle;
}

BTE_API int32_t BTEDriverLib_ConfigureDrivers(EngineHandle* handle, BTEBool transferVolume)
{
    if (handle == nullptr) {
        return ResultOutputFailed;
    }
    return guardedExport("BTEDriverLib_ConfigureDrivers", int32_t{ResultOutputFailed}, [&] {
        return configureDrivers(*handle, transferVolume, initEngineForStart);  // the byte, widened
    });
}

BTE_API void BTEDriverLib_RestoreDrivers(EngineHandle* handle)
{
    if (handle == nullptr) {
        return;
    }
    guardedExport("BTEDriverLib_RestoreDrivers", [handle] { restoreDrivers(*handle); });
}

}  // extern "C"
