#include "BTEDriverLib.h"
#include "presets/defaults.h"

extern "C" {

BTE_API void BTEDriverLib_BTEFlattenAll(void)
{
    flattenAll();
}

}  // extern "C"
