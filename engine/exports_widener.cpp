#include <cmath>

#include "BTEDriverLib.h"
#include "dsp/state.h"
#include "dsp/widener.h"

extern "C" {

BTE_API void BTEDriverLib_BTESetStereoWidenGain(float gain)
{
    setWidenSideGain(gain);
}

BTE_API void BTEDriverLib_BTESetStereoWidenGain_dB(float gainDb)
{
    setWidenSideGain(static_cast<float>(std::pow(10.0, static_cast<double>(gainDb) / 20.0)));
}

BTE_API float BTEDriverLib_BTEGetStereoWidenGain(void)
{
    return sharedLoad(thisBTE.stereoWidener.sGain);
}

BTE_API float BTEDriverLib_BTEGetStereoWidenGain_dB(void)
{
    return 20.0f * std::log10(sharedLoad(thisBTE.stereoWidener.sGain));
}

}  // extern "C"
