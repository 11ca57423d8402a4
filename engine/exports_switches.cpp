/*
 * Reads and sets three switches of the engine record. The engine switch is only requested here,
 * while the other two are stored directly under a SettingsEdit.
 */
#include "BTEDriverLib.h"
#include "dsp/settings_exchange.h"
#include "dsp/block.h"
#include "dsp/state.h"

extern "C" {

BTE_API int32_t BTEDriverLib_BTEGetBTEEnabled(void)
{
    return sharedLoad(thisBTE.engineEnabled);
}

BTE_API void BTEDriverLib_BTESetBTEEnabled(int32_t enabled)
{
    requestEngineSwitch(enabled);
}

BTE_API int32_t BTEDriverLib_BTEGetKidSafeEnabled(void)
{
    return sharedLoad(thisBTE.kidSafe);
}

BTE_API void BTEDriverLib_BTESetKidSafeEnabled(int32_t enabled)
{
    SettingsEdit edit;
    sharedStore(thisBTE.kidSafe, enabled);
}

BTE_API int32_t BTEDriverLib_BTEGetStereoWidenEnabled(void)
{
    return sharedLoad(thisBTE.stereoWidener.bypass) == 0 ? 1 : 0;
}

BTE_API void BTEDriverLib_BTESetStereoWidenEnabled(int32_t enabled)
{
    SettingsEdit edit;
    // The record keeps a bypass flag, the inverse of enabled: any nonzero argument stores 0, and 0
    // stores 1.
    sharedStore(thisBTE.stereoWidener.bypass, enabled == 0 ? 1 : 0);
}

}  // extern "C"
