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
    // Odd sizes are read watched, so that the observer's paths are fuzzed too.
    fuzz::ObserverChecks checks;
    parseWidenerProfile(reinterpret_cast<const char*>(data), size, size % 2 != 0 ? &checks : nullptr);
    fuzz::checkCurveReferences();
    return 0;
}
