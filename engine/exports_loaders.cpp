#include "BTEDriverLib.h"
#include "presets/preset_reader.h"
#include "presets/profile_reader.h"

extern "C" {

BTE_API int32_t BTEDriverLib_BTELoadPreset(const char* path)
{
    return loadPreset(path);
}

BTE_API int32_t BTEDriverLib_BTELoadStereoWidenProfile(const char* path)
{
    return loadWidenerProfile(path);
}

}  // extern "C"
