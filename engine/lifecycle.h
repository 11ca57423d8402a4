#pragma once

// The seams between the lifecycle exports and the subsystems behind them.

struct EngineHandle;

// Work of BTEDriverLib_Create beyond the zeroed record (the spectrum input's
// imaginary half is set to 0.0 here). Host thread; allocates nothing.
void prepareNewHandle(EngineHandle& handle);

// The device steps of BTEDriverLib_Destroy: when the output device is open,
// end the audio thread, reset the device and close the stream. Routing is not
// restored and the engine record is not touched. Host thread.
void releaseDeviceSide(EngineHandle& handle);
