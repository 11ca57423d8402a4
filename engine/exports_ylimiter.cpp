/*
 * Changes the Y limiter's settings in the engine record. setYLimiter checks the three gains as a
 * set and derives fgain and outgain from them, so each gain setter fills in the other two from the
 * record; a refused value leaves all five fields as they were.
 */
#include "BTEDriverLib.h"
#include "dsp/settings_exchange.h"
#include "dsp/state.h"
#include "dsp/ylimiter.h"

extern "C" {

BTE_API void BTEDriverLib_YLimSetEnabled(BTEBool enabled)
{
    SettingsEdit edit;
    sharedStore(thisBTE.ylimiter.bypass, enabled == 0 ? 1 : 0);
}

BTE_API void BTEDriverLib_YLimSetInputGain(float inputGain)
{
    SettingsEdit edit;
    const YLimiterParams& y = thisBTE.ylimiter;
    setYLimiter(thisBTE, inputGain, sharedLoad(y.threshold), sharedLoad(y.ceiling));
}

BTE_API void BTEDriverLib_YLimSetThreshold(float threshold)
{
    SettingsEdit edit;
    const YLimiterParams& y = thisBTE.ylimiter;
    // The threshold divides both derived gains: if accepted, 0.5 with input gain 1 and ceiling 0.5
    // gives fgain 2 and outgain 1.
    setYLimiter(thisBTE, sharedLoad(y.inputGain), threshold, sharedLoad(y.ceiling));
}

BTE_API void BTEDriverLib_YLimSetCeiling(float ceiling)
{
    SettingsEdit edit;
    const YLimiterParams& y = thisBTE.ylimiter;
    setYLimiter(thisBTE, sharedLoad(y.inputGain), sharedLoad(y.threshold), ceiling);
}

BTE_API void BTEDriverLib_YLimSetReleaseTime(float releaseMs)
{
    SettingsEdit edit;
    setYLimiterReleaseTime(thisBTE, releaseMs);
}

BTE_API void BTEDriverLib_YLimEnableSoftClip(BTEBool enabled)
{
    SettingsEdit edit;
    sharedStore(thisBTE.ylimiter.softClip, static_cast<int32_t>(enabled));
}

}  // extern "C"
