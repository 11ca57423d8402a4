#pragma once

// An engine setting in which most of the chain works on every block: three
// compressed bands, the full-band compressor, boosted bells and shelves, the
// user EQ off flat, and the look-ahead limiter. The engine is switched on.
// Needs the gain curves (an initialised engine). Host thread.

#include "BTEDriverLib.h"
#include "dsp/compressor.h"
#include "dsp/filters.h"
#include "dsp/state.h"

inline void useBusyEngine()
{
    sharedStore(thisBTE.global_bypass_multiband, 0);
    sharedStore(thisBTE.global_bypass_highband, 0);
    sharedStore(thisBTE.global_bypass_midband, 0);
    setLRFrequency(thisBTE, 0, 200);
    setLRFrequency(thisBTE, 1, 3000);
    setLRFrequency(thisBTE, 2, 3000);
    setLRFrequency(thisBTE, 3, 200);
    for (int32_t band = 0; band < 3; ++band) {
        setCompressorRatio(thisBTE, band, 4);
        setCompressorThreshold(thisBTE, band, 0.25f);
        setCompressorMakeupGain(thisBTE, band, 1.5f);
    }
    setBellGain(thisBTE, 3, 2.0f);
    setShelfGain(thisBTE, 0, 1.5f);
    setUserEqGain(thisBTE, 1, 2.0f);
    BTE_W1Limiter_SetBypass(0);
    BTE_W1Limiter_SetThreshold(0.5f);
    BTE_W1Limiter_SetCeiling(0.8f);
    BTEDriverLib_BTESetBTEEnabled(1);
}
