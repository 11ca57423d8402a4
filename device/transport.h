#pragma once

// The connection to the virtual driver: it finds the driver's device
// interface, has the driver map its shared ring into the process, and pulls
// one output buffer at a time out of the ring, exchanging the read position
// and the virtual device's volume with the driver after each read.
//
// The ring holds signed 16-bit stereo PCM at 44100 frames a second, left
// first, with no header. The driver writes into it; we read from the handle's
// readPosition on, wrap at ringBytes, and write zeros over what we have read.
// Everything the driver answers (ring address and size, positions) is outside
// input and is checked before it indexes memory.
//
// Threads: findVirtualDriver, Open and releaseTransport run on a host thread
// while no audio thread runs; readRing and AudioDataNotify run only on the
// audio thread. The ring itself is shared with the driver without a lock: we
// touch it one whole sample at a time (sharedLoad/sharedStore).

#include <cstdint>
#include <string>

#include "platform/platform.h"

struct DeviceRecord;

// Device I/O control codes: device type 0x1D (sound), method buffered, any
// access, function numbers 0x800 and 0x803: (0x1D << 16) | (function << 2).
constexpr uint32_t IOCTL_VT_OPEN_TRANSPORT = 0x001D2000;
constexpr uint32_t IOCTL_VT_AUDIO_DATA_NOTIFY = 0x001D200C;

// The interface class the driver registers: {0C029D15-61A6-4140-999E-B7D25DC95D14}.
inline const platform::Guid kVirtualDriverInterfaceClass = {
    0x0C029D15, 0x61A6, 0x4140, {0x99, 0x9E, 0xB7, 0xD2, 0x5D, 0xC9, 0x5D, 0x14}};

struct VtDevice {
    // Copies the path; not open yet. Allocates.
    explicit VtDevice(std::u16string path);
    // Closes the file when it is open: the ring is no longer ours after this.
    ~VtDevice();
    VtDevice(const VtDevice&) = delete;
    VtDevice& operator=(const VtDevice&) = delete;

    // Opens the device and has the driver map the ring. False when the device
    // cannot be opened or the driver refuses the transport or answers a ring
    // we cannot use (null or misaligned address, size 0 or odd). Host thread.
    bool Open();

    // Tells the driver where reading stopped (readPositionBytes) and takes its
    // answer: the next read position and the volume. A refused call or an
    // answer outside the ring keeps both as they were. Audio thread; no allocation.
    void AudioDataNotify(uint32_t& readPositionBytes);

    std::u16string devicePath;
    platform::DeviceFile* fileHandle = nullptr;  // null: not open
    uint32_t ringBytes = 0;                      // even and positive once open
    int16_t* ringBase = nullptr;                 // sample-aligned once open
    int32_t driverVolume = 0;                    // 1/65536 dB (16.16 fixed point) as last reported
};

// Finds the first present interface of the driver's class: a new VtDevice for
// its path, or null (with a debug line saying why). Host thread; allocates.
VtDevice* findVirtualDriver();

// Fills byteCount bytes (even; 7056 for one output buffer) of destination from
// the ring at handle.readPosition, scaled by the driver's volume, clears what
// was read, advances readPosition with wrap-around and then runs the exchange.
// A transport that is not open yields silence. Audio thread; no allocation.
void readRing(DeviceRecord& handle, void* destination, uint32_t byteCount);

// Closes and frees the transport and sets the pointer to null. Null is fine.
void releaseTransport(VtDevice*& transport);
