#include "engine/lifecycle.h"

#include "engine/handle.h"
#include "spectrum/capture.h"

void prepareNewHandle(EngineHandle&)
{
    zeroFftInputImag();
}

void releaseDeviceSide(EngineHandle& handle)
{
    // Nothing can be open yet: streams are opened only by the routing exports.
    (void)handle;
}
