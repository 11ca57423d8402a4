#pragma once

// The seams between the lifecycle exports and the subsystems behind them.

struct EngineHandle;

// Work of BTEDriverLib_Create beyond the zeroed record (the spectrum input's
// imaginary half is set to 0.0 here). Host thread; allocates nothing.
void prepareNewHandle(EngineHandle& handle);

// The device steps of BTEDriverLib_Destroy: end the audio thread, reset and
// close the device, and release whatever else of the stream and the transport
// exists. Routing is not restored and the engine record is not touched. Host thread.
void releaseDeviceSide(EngineHandle& handle);
