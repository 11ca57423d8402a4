#include "BTEDriverLib.h"
#include "dsp/state.h"
#include "dsp/ylimiter.h"

extern "C" {

BTE_API void BTEDriverLib_YLimSetEnabled(BTEBool enabled)
{
    sharedStore(thisBTE.ylimiter.bypass, enabled == 0 ? 1 : 0);
}

BTE_API void BTEDriverLib_YLimSetInputGain(float inputGain)
{
    const YLimiterParams& y = thisBTE.ylimiter;
    setYLimiter(inputGain, sharedLoad(y.threshold), sharedLoad(y.ceiling));
}

BTE_API void BTEDriverLib_YLimSetThreshold(float threshold)
{
    const YLimiterParams& y = thisBTE.ylimiter;
    setYLimiter(sharedLoad(y.inputGain), threshold, sharedLoad(y.ceiling));
}

BTE_API void BTEDriverLib_YLimSetCeiling(float ceiling)
{
    const YLimiterParams& y = thisBTE.ylimiter;
    setYLimiter(sharedLoad(y.inputGain), sharedLoad(y.threshold), ceiling);
}

BTE_API void BTEDriverLib_YLimSetReleaseTime(float releaseMs)
{
    setYLimiterReleaseTime(releaseMs);
}

BTE_API void BTEDriverLib_YLimEnableSoftClip(BTEBool enabled)
{
    sharedStore(thisBTE.ylimiter.softClip, static_cast<int32_t>(enabled));
}

}  // extern "C"
