#include <new>

#include "BTEDriverLib.h"
#include "engine/handle.h"
#include "engine/lifecycle.h"

extern "C" {

BTE_API EngineHandle* BTEDriverLib_Create(void)
{
    // Value-initialised: every field zero, null or empty. No device, no COM
    // object and no field of the engine record is touched here.
    auto* handle = new (std::nothrow) EngineHandle{};
    if (handle == nullptr) {
        return nullptr;
    }
    prepareNewHandle(*handle);
    return handle;
}

BTE_API void BTEDriverLib_Destroy(EngineHandle* handle)
{
    if (handle == nullptr) {
        return;
    }
    releaseDeviceSide(*handle);
    delete[] handle->floatBlock;
    handle->floatBlock = nullptr;
    delete handle;
}

}  // extern "C"
