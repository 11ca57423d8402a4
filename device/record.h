#pragma once

// The device record: everything of the device layer of one engine, its
// stream, transport and what the routing changed on the system. It owns its
// strings, buffers and transport.
//
// Lifecycle and routing calls on one record come from one host thread at a
// time. The audio thread reads `running` and works on the stream fields while a
// stream is open; the host side touches those fields only after the audio
// thread has ended (the routing calls stop it and wait first).

#include <cstdint>
#include <string>
#include <thread>

struct VtDevice;
namespace platform {
struct OutputStream;
struct Event;
}

struct DeviceRecord {
    int32_t running;                    // 1 while the audio thread is to go on (shared: sharedLoad/sharedStore)
    uint8_t* bufferPool;                // bufferCount wave headers, then bufferCount buffers of bufferBytes
    int32_t nextBuffer;                 // index of the header the audio thread examines next
    platform::OutputStream* waveOutHandle; // the open output device; null while closed
    int32_t bufferCount;                // 4 once a stream has been started
    uint32_t bufferBytes;               // 7056 once a stream has been started
    float* floatBlock;                  // one buffer as floats; made by openStream, kept until Destroy
    int16_t* pcmBlock;                  // one buffer's 16-bit conversion, made and kept beside floatBlock,
                                        // so that the audio thread allocates nothing
    std::u16string previousDefaultEndpointId;
    uint32_t outputDeviceIndex;         // output device id the stream plays on
    std::u16string outputDeviceName;    // empty: chosen automatically
    VtDevice* transport;                // the virtual driver connection; null when none
    uint32_t readPosition;              // byte offset in the driver's ring of the next read
    std::thread audioThread;            // not joinable when none
    uint32_t audioThreadId;             // 0 when none
    platform::Event* bufferEvent;       // signalled whenever the device hands a buffer back
    int32_t transferVolume;             // move the real device's volume to the virtual one and back
    int32_t volumeMoved;                // the real device was turned up to full: Restore hands the level back
                                        // (2: a try was refused, the level from before goes back)
    std::u16string movedVolumeEndpointId; // that device, by identity: the device list may change meanwhile
    float movedVolumeLevel;             // its level before, put back when the virtual device's cannot be read
    int32_t defaultSwitched;            // the virtual device is the default by our doing, not yet put back
    int32_t holdsRestoreRecord;         // the system's restore record is this handle's
    int32_t streamLost;                 // the audio thread ended on its own: the device or its system went
                                        // away (shared: written by the audio thread, read by the host)
};
