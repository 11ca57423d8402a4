#include "device/routing.h"

#include "BTEDriverLib.h"

#include "base/log.h"
#include "base/utf8.h"
#include "base/version.h"
#include "device/devicelist.h"
#include "device/record.h"
#include "device/recovery.h"
#include "device/stream.h"
#include "platform/platform.h"
#include "platform/restore_record.h"

namespace {

constexpr const char* kLogTag = "bteDriverLib";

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

// What the handle has changed on the system and not put back, as the
// restore record keeps it.
platform::RestoreRecord recordOf(const DeviceRecord& handle)
{
    platform::RestoreRecord record;
    record.owner = platform::thisProcess();
    if (handle.defaultSwitched != 0) {
        record.previousDefault = handle.previousDefaultEndpointId;
    }
    if (handle.volumeMoved != 0) {
        record.volumes.push_back({handle.movedVolumeEndpointId, handle.movedVolumeLevel});
    }
    return record;
}

void debugLineUtf8(const std::string& text)
{
    std::u16string line = platform::toUtf16("BTEDriverLib: " + text + "\n");
    platform::debugLine(line.c_str());
}

// Makes the system's record say what record says, before the change it
// describes is made (or after a change was put back). False only when
// another engine has claimed the record since we looked: the change must not
// be made. A system that keeps no record, or a file system that refuses,
// lets the change go ahead unrecorded, as it always could.
bool storeRecord(DeviceRecord& handle, const platform::RestoreRecord& record)
{
    const std::string path = platform::restoreRecordFile();
    if (path.empty()) {
        return true;
    }
    std::string error;
    if (!record.hasChanges()) {
        if (handle.holdsRestoreRecord != 0) {
            platform::removeRecordFile(path);
            handle.holdsRestoreRecord = 0;
        }
        return true;
    }
    if (handle.holdsRestoreRecord != 0) {
        if (platform::replaceRecordFile(path, record, error) != platform::RecordFile::ok) {
            debugLineUtf8("restore record not updated: " + error);
        }
        return true;
    }
    switch (platform::claimRecordFile(path, record, error)) {
    case platform::RecordFile::ok:
        handle.holdsRestoreRecord = 1;
        return true;
    case platform::RecordFile::taken:
        debugLineUtf8("another engine has just claimed the restore record " + path);
        return false;
    default:
        debugLineUtf8("no restore record: " + error);
        return true;
    }
}

// Makes the virtual device (output device virtualId) the default render
// endpoint and remembers the one to come back to. When the virtual device is
// the default already, the device next to it in the list is remembered. If
// the default cannot be read or the virtual device cannot be made the
// default, nothing is remembered and nothing changes. False when the record
// could not be claimed (nothing changed either).
bool switchDefaultToVirtual(DeviceRecord& handle, int virtualId)
{
    platform::ComScope com;
    std::u16string defaultId;
    if (platform::getDefaultRenderEndpoint(defaultId) != platform::Status::ok) {
        defaultId.clear();
    }
    const std::u16string virtualEndpoint = endpointIdOfWaveOut(static_cast<uint32_t>(virtualId));
    if (defaultId.empty() || virtualEndpoint.empty()) {
        return true;
    }
    if (defaultId == virtualEndpoint) {
        const uint32_t neighbour = virtualId == 0 ? 1 : static_cast<uint32_t>(virtualId) - 1;
        defaultId = endpointIdOfWaveOut(neighbour);
        if (defaultId.empty()) {
            return true;  // the virtual device is the only device: it stays the default
        }
    }
    platform::RestoreRecord record = recordOf(handle);
    record.previousDefault = defaultId;
    if (!storeRecord(handle, record)) {
        return false;
    }
    if (platform::setDefaultRenderEndpoint(virtualEndpoint) == platform::Status::ok) {
        handle.previousDefaultEndpointId = defaultId;
        handle.defaultSwitched = 1;
    } else {
        storeRecord(handle, recordOf(handle));
    }
    return true;
}

// The virtual device takes the real device's volume; with the flag the real
// device then goes to full. Only once the default is the virtual device: while
// the applications still play to the real device, turning it up would play
// them at full volume. A volume that cannot be read is not moved at all:
// turning the real device up without having handed its level over would
// leave the user at full volume.
void moveVolumeToVirtual(DeviceRecord& handle)
{
    if (handle.defaultSwitched == 0) {
        return;
    }
    float level = 1.0f;
    const std::u16string realEndpoint = endpointIdOfWaveOut(handle.outputDeviceIndex);
    if (realEndpoint.empty() || !readEndpointVolume(handle.outputDeviceIndex, level)) {
        return;
    }
    const int virtualId = findOutputDeviceByName(kVirtualDeviceName);
    if (virtualId < 0 || !writeEndpointVolume(static_cast<uint32_t>(virtualId), level)) {
        return;
    }
    if (handle.transferVolume == 0) {
        return;
    }
    platform::RestoreRecord record = recordOf(handle);
    record.volumes.push_back({realEndpoint, level});
    if (!storeRecord(handle, record)) {
        return;
    }
    platform::ComScope com;
    if (platform::setEndpointVolume(realEndpoint, 1.0f) == platform::Status::ok) {
        handle.volumeMoved = 1;
        handle.movedVolumeEndpointId = realEndpoint;
        handle.movedVolumeLevel = level;
    } else {
        storeRecord(handle, recordOf(handle));
    }
}

// The real device takes the volume the user last set on the virtual device,
// once per transfer. The device is the one that was turned up, found by its
// identity wherever the list has moved it; when it has gone there is nothing
// to hand back. When the virtual device's level cannot be read, the real one
// gets its own level from before, rather than staying at full volume. A
// refused write keeps the transfer (and its record) for a later try.
//
// After a refusal the system may come back as new (a restarted sound server
// makes the virtual device afresh, at full volume): its level then says
// nothing of the user's, so the later try puts back the level from before.
constexpr int32_t kVolumeMovedLevelUnknown = 2;

void moveVolumeBack(DeviceRecord& handle)
{
    if (handle.volumeMoved == 0) {
        return;
    }
    float level = handle.movedVolumeLevel;
    if (handle.volumeMoved != kVolumeMovedLevelUnknown) {
        const int virtualId = findOutputDeviceByName(kVirtualDeviceName);
        if (virtualId < 0 || !readEndpointVolume(static_cast<uint32_t>(virtualId), level)) {
            level = handle.movedVolumeLevel;
        }
    }
    platform::ComScope com;
    const platform::Status status = platform::setEndpointVolume(handle.movedVolumeEndpointId, level);
    if (status == platform::Status::ok || status == platform::Status::notFound) {
        handle.volumeMoved = 0;
        handle.movedVolumeEndpointId.clear();
    } else {
        handle.volumeMoved = kVolumeMovedLevelUnknown;
    }
}

// The remembered endpoint becomes the default again; one that has gone from
// the system leaves nothing to go back to. A refusal keeps it for a later try.
void switchDefaultBack(DeviceRecord& handle)
{
    if (handle.defaultSwitched == 0) {
        return;
    }
    platform::ComScope com;
    const platform::Status status = platform::setDefaultRenderEndpoint(handle.previousDefaultEndpointId);
    if (status == platform::Status::ok || status == platform::Status::notFound) {
        handle.defaultSwitched = 0;
    }
}

}  // namespace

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

int configureDrivers(DeviceRecord& handle, int32_t transferVolume, void (*startEngine)())
{
    if (handle.waveOutHandle != nullptr) {
        // A stream plays: starting again would reset the engine the host has
        // set up and forget the default that Restore is to put back.
        logMessage(LogDebug, kLogTag, "Output driver failed to open!");
        return ResultOutputFailed;
    }
    // What this handle changed and could not put back so far (a start that
    // failed half-way, a Restore the system refused in part) goes back
    // first, so that what is remembered now is the user's state, not ours.
    restoreDrivers(handle);

    handle.previousDefaultEndpointId.clear();
    handle.outputDeviceName.clear();
    handle.transferVolume = transferVolume;

    const int virtualId = findOutputDeviceByName(kVirtualDeviceName);
    if (virtualId == -1) {
        logMessage(LogDebug, kLogTag, "BTE driver not found!");
        return ResultDriverNotFound;
    }
    // Before anything changes: what a dead run left goes back, and a record
    // that a running engine holds means the system is in use.
    const Recovery recovery = recoverLeftovers(&handle);
    if (recovery.outcome == RecoveryOutcome::ownerRunning || recovery.outcome == RecoveryOutcome::incomplete) {
        debugLineUtf8("nothing changed: " + recovery.summary);
        logMessage(LogDebug, kLogTag, "Output driver failed to open!");
        return ResultOutputFailed;
    }
    if (!switchDefaultToVirtual(handle, virtualId)) {
        logMessage(LogDebug, kLogTag, "Output driver failed to open!");
        return ResultOutputFailed;
    }
    logMessage(LogInfo, "quenfold", "--  BTE Win use - version %d.%d.%d --", kVersionMajor, kVersionMinor,
               kVersionPatch);
    startEngine();

    const int result = startAudio(handle);
    if (result != ResultOk) {
        logMessage(LogDebug, kLogTag, "Error initializing audio!");
        return result;
    }
    moveVolumeToVirtual(handle);
    return ResultOk;
}

int switchOutputDevice(DeviceRecord& handle, const std::u16string& name)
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
    storeRecord(handle, recordOf(handle));
    const int result = setOutputDevice(handle, name);
    if (volumeWasMoved && handle.volumeMoved == 0 && result == ResultOk) {
        moveVolumeToVirtual(handle);
    }
    return result;
}

void restoreDrivers(DeviceRecord& handle)
{
    moveVolumeBack(handle);
    // The thread has ended once this returns; the stream and the transport are gone.
    stopStream(handle);
    switchDefaultBack(handle);
    // The record keeps only what is still to be put back: nothing after a
    // good Restore, so it is removed.
    storeRecord(handle, recordOf(handle));
}
