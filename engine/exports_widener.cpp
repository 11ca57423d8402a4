/*
 * Sets and reads the widener's side gain, as a linear factor or in decibels; both units share the
 * one linear field sGain.
 */
#include "BTEDriverLib.h"
#include "dsp/settings_exchange.h"
#include "base/decibels.h"
#include "dsp/state.h"
#include "dsp/widener.h"

extern "C" {

BTE_API void BTEDriverLib_BTESetStereoWidenGain(float gain)
{
    SettingsEdit edit;
    setWidenSideGain(thisBTE, gain);
}

BTE_API void BTEDriverLib_BTESetStereoWidenGain_dB(float gainDb)
{
    SettingsEdit edit;
    // The range check sees the linear value: -3 dB becomes about 0.708, below the lowest accepted
    // 1.0, and changes nothing.
    setWidenSideGain(thisBTE, decibelsToLinear(gainDb));
}

BTE_API float BTEDriverLib_BTEGetStereoWidenGain(void)
{
    return sharedLoad(thisBTE.stereoWidener.sGain);
}

BTE_API float BTEDriverLib_BTEGetStereoWidenGain_dB(void)
{
    return linearToDecibels(sharedLoad(thisBTE.stereoWidener.sGain));
}

}  // extern "C"
