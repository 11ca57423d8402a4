/*
 * Runs flattenAll on thisBTE; an exception is logged and ends here, with nothing returned.
 */
#include "BTEDriverLib.h"
#include "dsp/state.h"
#include "engine/export_guard.h"
#include "presets/defaults.h"

extern "C" {

BTE_API void BTEDriverLib_BTEFlattenAll(void)
{
    guardedExport("BTEDriverLib_BTEFlattenAll", [] { flattenAll(thisBTE); });
}

}  // extern "C"
