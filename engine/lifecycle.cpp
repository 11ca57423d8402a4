#include "engine/lifecycle.h"

#include "engine/handle.h"

void prepareNewHandle(EngineHandle&)
{
}

void releaseDeviceSide(EngineHandle& handle)
{
    // Nothing can be open yet: streams are opened only by the routing exports.
    (void)handle;
}
