/*
 * Changes the W1 limiter's settings in the engine record. setW1Limiter takes input gain, threshold
 * and ceiling together, so a setter for one of them reads the other two back from the record and
 * hands them over with the new value. The _dB forms convert to a linear factor and call their
 * linear counterpart.
 */
#include "BTEDriverLib.h"
#include "dsp/settings_exchange.h"
#include "base/decibels.h"
#include "dsp/state.h"
#include "dsp/w1limiter.h"

extern "C" {

BTE_API void BTEDriverLib_W1FastLimSetEnabled(BTEBool enabled)
{
    SettingsEdit edit;
    sharedStore(thisBTE.w1limiter.bypass, enabled == 0 ? 1 : 0);
}

// Three updates, each accepted or refused on its own; the ceiling is checked
// against the threshold as the first update left it.
BTE_API void BTEDriverLib_W1FastLimSetInputs(float threshold, float ceiling, float releaseMs)
{
    // One edit spans all three updates, since it lives until the function returns.
    SettingsEdit edit;
    const W1LimiterParams& w = thisBTE.w1limiter;
    setW1Limiter(thisBTE, sharedLoad(w.inputGain), threshold, sharedLoad(w.ceiling));
    setW1Limiter(thisBTE, sharedLoad(w.inputGain), sharedLoad(w.threshold), ceiling);
    setW1LimiterReleaseTime(thisBTE, releaseMs);
}

BTE_API void BTE_W1Limiter_SetBypass(int32_t bypass)
{
    // The flag has the opposite sense to BTEDriverLib_W1FastLimSetEnabled, and the value is stored
    // as given, not reduced to 0 or 1.
    SettingsEdit edit;
    sharedStore(thisBTE.w1limiter.bypass, bypass);
}

BTE_API void BTE_W1Limiter_SetInputGain(float inputGain)
{
    SettingsEdit edit;
    const W1LimiterParams& w = thisBTE.w1limiter;
    setW1Limiter(thisBTE, inputGain, sharedLoad(w.threshold), sharedLoad(w.ceiling));
}

BTE_API void BTE_W1Limiter_SetInputGain_dB(float inputGainDb)
{
    // No SettingsEdit is opened here because the linear setter opens its own; 0 dB arrives there
    // as 1.0.
    BTE_W1Limiter_SetInputGain(decibelsToLinear(inputGainDb));
}

BTE_API void BTE_W1Limiter_SetThreshold(float threshold)
{
    SettingsEdit edit;
    const W1LimiterParams& w = thisBTE.w1limiter;
    setW1Limiter(thisBTE, sharedLoad(w.inputGain), threshold, sharedLoad(w.ceiling));
}

BTE_API void BTE_W1Limiter_SetThreshold_dB(float thresholdDb)
{
    BTE_W1Limiter_SetThreshold(decibelsToLinear(thresholdDb));
}

BTE_API void BTE_W1Limiter_SetCeiling(float ceiling)
{
    SettingsEdit edit;
    const W1LimiterParams& w = thisBTE.w1limiter;
    setW1Limiter(thisBTE, sharedLoad(w.inputGain), sharedLoad(w.threshold), ceiling);
}

BTE_API void BTE_W1Limiter_SetCeiling_dB(float ceilingDb)
{
    BTE_W1Limiter_SetCeiling(decibelsToLinear(ceilingDb));
}

BTE_API void BTE_W1Limiter_SetReleaseTime(float releaseMs)
{
    SettingsEdit edit;
    setW1LimiterReleaseTime(thisBTE, releaseMs);
}

}  // extern "C"
