#include <cstddef>
#include <cstdint>

#include "dsp/state.h"
#include "fuzz/fuzz_support.h"
#include "presets/preset_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::initialiseEngine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // No audio thread runs here to move the fade on; starting every input
    // idle makes every load ask for its fade the same way.
    sharedStore(thisBTE.profileFadeState, 0);
    // Odd sizes are read watched, so that the observer's paths are fuzzed too.
    fuzz::ObserverChecks checks;
    parsePreset(reinterpret_cast<const char*>(data), size, size % 2 != 0 ? &checks : nullptr);
    fuzz::checkCurveReferences();
    return 0;
}
