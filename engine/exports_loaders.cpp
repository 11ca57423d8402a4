/*
 * Loads a preset or a widener profile from a path and passes the loader's result through; an
 * exception on the way is logged and comes back as 1.
 */
#include "BTEDriverLib.h"
#include "engine/export_guard.h"
#include "presets/preset_reader.h"
#include "presets/profile_reader.h"

extern "C" {

BTE_API int32_t BTEDriverLib_BTELoadPreset(const char* path)
{
    return guardedExport("BTEDriverLib_BTELoadPreset", int32_t{1}, [path] { return loadPreset(path); });
}

BTE_API int32_t BTEDriverLib_BTELoadStereoWidenProfile(const char* path)
{
    return guardedExport("BTEDriverLib_BTELoadStereoWidenProfile", int32_t{1},
                         [path] { return loadWidenerProfile(path); });
}

}  // extern "C"
