#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "presets/profile_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::initialiseEngine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    parseWidenerProfile(reinterpret_cast<const char*>(data), size);
    fuzz::checkCurveReferences();
    return 0;
}
