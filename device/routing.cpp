#include "device/routing.h"

#include "BTEDriverLib.h"

#include "device/devicelist.h"
#include "device/stream.h"
#include "dsp/block.h"
#include "dsp/state.h"
#include "engine/handle.h"
#include "engine/log.h"
#include "platform/platform.h"
#include "presets/defaults.h"
#include "presets/knobs.h"

namespace {

constexpr const char* kLogTag = "bteDriverLib";

constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 1;
constexpr int kVersionPatch = 2;

// Start-up user EQ, as knob positions: both bands flat (gain position 24,
// 0 dB) at Q position 3 (0.7); band 0 at 160 Hz (position 15), band 1 at
// 8000 Hz (position 49).
constexpr int32_t kStartGainPosition = 24;
constexpr int32_t kStartQPosition = 3;
constexpr int32_t kStartFcPosition[2] = {15, 49};

bool readEndpointVolume(uint32_t deviceId, float& level)
{
    platform::ComScope com;
    const std::u16string endpointId = endpointIdOfWaveOut(deviceId);
    return !endpointId.empty() && platform::getEndpointVolume(endpointId, level) == platform::Status::ok;
}

bool writeEndpointVolume(uint32_t deviceId, float level)
{
    platform::ComScope com;
    const std::u16string endpointId = endpointIdOfWaveOut(deviceId);
    return !endpointId.empty() && platform::setEndpointVolume(endpointId, level) == platform::Status::ok;
}

// Makes the virtual device (output device virtualId) the default render
// endpoint and remembers the one to come back to. When the virtual device is
// the default already, the device next to it in the list is remembered. If
// the default cannot be read or the virtual device cannot be made the
// default, nothing is remembered and nothing changes.
void switchDefaultToVirtual(EngineHandle& handle, int virtualId)
{
    platform::ComScope com;
    std::u16string defaultId;
    if (platform::getDefaultRenderEndpoint(defaultId) != platform::Status::ok) {
        defaultId.clear();
    }
    const std::u16string virtualEndpoint = endpointIdOfWaveOut(static_cast<uint32_t>(virtualId));
    if (defaultId.empty() || virtualEndpoint.empty()) {
        return;
    }
    if (defaultId == virtualEndpoint) {
        const uint32_t neighbour = virtualId == 0 ? 1 : static_cast<uint32_t>(virtualId) - 1;
        defaultId = endpointIdOfWaveOut(neighbour);
        if (defaultId.empty()) {
            return;  // the virtual device is the only device: it stays the default
        }
    }
    if (platform::setDefaultRenderEndpoint(virtualEndpoint) == platform::Status::ok) {
        handle.previousDefaultEndpointId = defaultId;
    }
}


// The virtual device takes the real device's volume; with the flag the real
// device then goes to full. A volume that cannot be read is not moved at all:
// turning the real device up without having handed its level over would
// leave the user at full volume.
void moveVolumeToVirtual(EngineHandle& handle)
{
    float level = 1.0f;
    if (!readEndpointVolume(handle.outputDeviceIndex, level)) {
        return;
    }
    const int virtualId = findOutputDeviceByName(kVirtualDeviceName);
    if (virtualId < 0 || !writeEndpointVolume(static_cast<uint32_t>(virtualId), level)) {
        return;
    }
    if (handle.transferVolume != 0 && writeEndpointVolume(handle.outputDeviceIndex, 1.0f)) {
        handle.volumeMoved = 1;
    }
}

// The real device takes the volume the user last set on the virtual device,
// once per transfer; a level that cannot be read leaves the real device as it is.
void moveVolumeBack(EngineHandle& handle)
{
    if (handle.volumeMoved == 0) {
        return;
    }
    handle.volumeMoved = 0;
    const int virtualId = findOutputDeviceByName(kVirtualDeviceName);
    float level = 1.0f;
    if (virtualId >= 0 && readEndpointVolume(static_cast<uint32_t>(virtualId), level)) {
        writeEndpointVolume(handle.outputDeviceIndex, level);
    }
}

}  // namespace

// The engine as the host finds it after ConfigureDrivers: defaults, the
// start-up user EQ, and switched off with a crossfade pending, so that the
// host's own settings and presets come in before it switches the engine on.
void initEngineForStart()
{
    initEngine();
    sharedStore(thisBTE.userEq[0].bypass, 0);
    sharedStore(thisBTE.userEq[1].bypass, 0);
    for (int32_t band = 0; band < 2; ++band) {
        moveGKnob(band, kStartGainPosition);
        moveQKnob(band, kStartQPosition);
        moveFcKnob(band, kStartFcPosition[band]);
    }
    requestEngineSwitch(0);
}

std::u16string endpointIdOfWaveOut(uint32_t deviceId)
{
    std::u16string endpointId;
    if (platform::outputDeviceEndpointId(deviceId, endpointId) != platform::Status::ok) {
        endpointId.clear();
    }
    return endpointId;
}

float getEndpointVolume(uint32_t deviceId)
{
    float level = 1.0f;
    return readEndpointVolume(deviceId, level) ? level : 1.0f;
}

void setEndpointVolume(uint32_t deviceId, float level)
{
    writeEndpointVolume(deviceId, level);
}

int configureDrivers(EngineHandle& handle, int32_t transferVolume)
{
    handle.previousDefaultEndpointId.clear();
    handle.outputDeviceName.clear();
    handle.transferVolume = transferVolume;

    const int virtualId = findOutputDeviceByName(kVirtualDeviceName);
    if (virtualId == -1) {
        logMessage(LogDebug, kLogTag, "BTE driver not found!");
        return ResultDriverNotFound;
    }
    switchDefaultToVirtual(handle, virtualId);
    logMessage(LogInfo, "quenfold", "--  BTE Win use - version %d.%d.%d --", kVersionMajor, kVersionMinor,
               kVersionPatch);
    initEngineForStart();

    const int result = startAudio(handle);
    if (result != ResultOk) {
        logMessage(LogDebug, kLogTag, "Error initializing audio!");
        return result;
    }
    moveVolumeToVirtual(handle);
    return ResultOk;
}

int switchOutputDevice(EngineHandle& handle, const std::u16string& name)
{
    if (name == handle.outputDeviceName) {
        return ResultUnchanged;
    }
    // A moved volume follows the stream: the device that was turned up to
    // full gets the user's level back before the stream leaves it, and the
    // new device hands its level over as ConfigureDrivers' device did.
    // Otherwise the first device would stay at full volume after the end, and
    // the new one would get the first one's level at Restore.
    const bool volumeWasMoved = handle.volumeMoved != 0;
    moveVolumeBack(handle);
    const int result = setOutputDevice(handle, name);
    if (volumeWasMoved && result == ResultOk) {
        moveVolumeToVirtual(handle);
    }
    return result;
}

void restoreDrivers(EngineHandle& handle)
{
    moveVolumeBack(handle);
    // The thread has ended once this returns; the stream and the transport are gone.
    stopStream(handle);
    if (handle.previousDefaultEndpointId.empty()) {
        return;  // the default was never switched
    }
    platform::ComScope com;
    platform::setDefaultRenderEndpoint(handle.previousDefaultEndpointId);
}
