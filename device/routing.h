#pragma once

// Switching the system over to the engine and back. For the engine to hear
// what the machine plays, the virtual device must be the default render
// endpoint (multimedia role), while the processed sound goes out on a real
// device. Once the virtual device is the default, the system's volume control
// acts on it and the driver reports that volume, which the ring read applies;
// so the virtual device takes the real device's volume, and on request the
// real device goes to full volume and gets the level back at the end.
//
// Failed platform calls (COM, endpoints, volumes) are not reported to the
// host. Where one fails, the step that depends on it is left out, so that the
// system stays as it was rather than half changed: no default is switched
// that could not be remembered, and no volume is moved that could not be read.
//
// Threads: host threads only, one lifecycle or routing call per handle at a
// time. Every call allocates (endpoint IDs, device lists).

#include <cstdint>
#include <string>

struct DeviceRecord;

// The endpoint ID of the render endpoint behind the output device; empty when
// it cannot be read.
std::u16string endpointIdOfWaveOut(uint32_t deviceId);

// The master volume scalar (0 to 1) of the endpoint behind the device, read in
// a COM scope of its own; 1.0 when none can be read.
float getEndpointVolume(uint32_t deviceId);
// Sets that scalar, in a COM scope of its own; a refused call changes nothing.
void setEndpointVolume(uint32_t deviceId, float level);

// The body of BTEDriverLib_ConfigureDrivers: remembers the default render
// endpoint and makes the virtual device the default, runs startEngine (the
// engine's start-up, which this layer knows nothing of) once the default is
// switched, starts the stream and moves the volume. 0, 1001 (no virtual
// device: nothing else done), 1003 or 1004 (the stream did not start: the
// default is switched, no volume moved).
// transferVolume is stored as given; non-zero moves the volume.
int configureDrivers(DeviceRecord& handle, int32_t transferVolume, void (*startEngine)());

// The body of BTEDriverLib_RestoreDrivers: hands the volume back when it was
// moved, stops and releases the stream and the transport, and makes the
// remembered endpoint the default again. Safe in every state of the handle.
void restoreDrivers(DeviceRecord& handle);

// The body of BTEDriverLib_SetOutputDevice: 1 for the name in use, else the
// stream restarts on the named device (0, 1003 or 1004); a volume moved by
// ConfigureDrivers moves with it. Host thread.
int switchOutputDevice(DeviceRecord& handle, const std::u16string& name);
