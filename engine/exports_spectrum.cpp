/*
 * Switches spectrum capture on or off and copies the latest spectrum into the caller's four
 * buffers, returning the copier's result.
 */
#include "BTEDriverLib.h"
#include "spectrum/capture.h"

extern "C" {

BTE_API void BTEDriverLib_SetFftEnabled(BTEBool enabled)
{
    setSpectrumCaptureEnabled(static_cast<int32_t>(enabled));
}

BTE_API int32_t BTEDriverLib_GetFftValues(double* leftRe, double* leftIm, double* rightRe, double* rightIm)
{
    return copyLatestSpectrum(leftRe, leftIm, rightRe, rightIm);
}

}  // extern "C"
