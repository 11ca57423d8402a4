#include "engine/lifecycle.h"

#include "device/stream.h"
#include "engine/handle.h"
#include "spectrum/capture.h"

void prepareNewHandle(EngineHandle&)
{
    zeroFftInputImag();
}

void releaseDeviceSide(EngineHandle& handle)
{
    // Not only an open device: a failed start can leave a waiting audio
    // thread, an event, a pool or a transport, and the thread would outlive
    // the handle it reads.
    stopStream(handle);
}
