#include "device/transport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "base/shared_access.h"
#include "device/record.h"

namespace {

constexpr uint32_t kOpenTransportBytes = 16;  // in: zeros; out: ring address (8), ring bytes (4), unused (4)
constexpr uint32_t kNotifyBytes = 12;         // in: read position (4), 0, 0; out: next position, volume, unused

// 1 / (20 * 65536): the exponent of 10 per unit of driver volume.
constexpr float kExponentPerVolumeUnit = 7.6293946e-7f;

// From a gain of 65536 on, every non-zero sample saturates anyway, so the cap
// changes no sample; it keeps 0 times a gain that overflowed to infinity at 0.
constexpr float kGainCap = 65536.0f;

// Truncation toward zero, then the 16-bit range: a gain above 1 (a volume
// above 0 dB) saturates instead of wrapping around.
int16_t scaledSample(int16_t sample, float gain)
{
    float scaled = static_cast<float>(sample) * gain;
    scaled = std::clamp(scaled, -32768.0f, 32767.0f);
    return static_cast<int16_t>(static_cast<int32_t>(scaled));
}

}  // namespace

VtDevice::VtDevice(std::u16string path) : devicePath(std::move(path))
{
}

VtDevice::~VtDevice()
{
    if (fileHandle != nullptr) {
        platform::closeDeviceFile(fileHandle);
        fileHandle = nullptr;
    }
}

VtDevice* findVirtualDriver()
{
    std::u16string path;
    switch (platform::findDeviceInterface(kVirtualDriverInterfaceClass, path)) {
    case platform::Status::ok:
        break;
    case platform::Status::notAvailable:
        platform::debugLine(u"BTE driver not found\n");
        return nullptr;
    case platform::Status::notFound:
        platform::debugLine(u"SetupDiGetClassDevs failed\n");
        return nullptr;
    case platform::Status::noMemory:
        platform::debugLine(u"Failed to allocate interface details failed\n");
        return nullptr;
    default:
        platform::debugLine(u"Failed to read interface details\n");
        path.clear();
        break;
    }
    if (path.empty()) {
        return nullptr;
    }
    return new (std::nothrow) VtDevice(std::move(path));
}

bool VtDevice::Open()
{
    if (fileHandle != nullptr) {
        // Opened before: start over rather than leak the earlier file.
        platform::closeDeviceFile(fileHandle);
        fileHandle = nullptr;
    }
    ringBase = nullptr;
    ringBytes = 0;

    if (platform::openDeviceFile(devicePath, fileHandle) != platform::Status::ok) {
        platform::debugLine(u"CreateFile failed in VtDevice::Open\n");
        return false;
    }
    uint8_t buffer[kOpenTransportBytes] = {};
    platform::Status status =
        platform::deviceControl(fileHandle, IOCTL_VT_OPEN_TRANSPORT, buffer, sizeof buffer, buffer, sizeof buffer);
    uint64_t address;
    uint32_t bytes;
    std::memcpy(&address, buffer, sizeof address);
    std::memcpy(&bytes, buffer + 8, sizeof bytes);
    // We read the ring one 16-bit sample at a time and keep positions on
    // sample boundaries, so a ring we cannot index that way is refused.
    bool usable = status == platform::Status::ok && address != 0 && address % alignof(int16_t) == 0 &&
                  bytes > 0 && bytes % 2 == 0;
    if (!usable) {
        // The file stays open until the release.
        platform::debugLine(u"VtDevice::Open - could not open transport\n");
        return false;
    }
    ringBase = reinterpret_cast<int16_t*>(static_cast<uintptr_t>(address));
    ringBytes = bytes;
    return true;
}

void VtDevice::AudioDataNotify(uint32_t& readPositionBytes)
{
    uint8_t buffer[kNotifyBytes] = {};
    std::memcpy(buffer, &readPositionBytes, sizeof readPositionBytes);
    platform::Status status =
        platform::deviceControl(fileHandle, IOCTL_VT_AUDIO_DATA_NOTIFY, buffer, sizeof buffer, buffer, sizeof buffer);
    uint32_t nextPosition;
    int32_t volume;
    std::memcpy(&nextPosition, buffer, sizeof nextPosition);
    std::memcpy(&volume, buffer + 4, sizeof volume);
    // The driver's position is authoritative, but only one we can read from:
    // an odd one or one outside the ring counts as a failed exchange.
    if (status != platform::Status::ok || nextPosition % 2 != 0 || nextPosition >= ringBytes) {
        platform::debugLine(u"VtDevice::AudioDataNotify - ioctl failed\n");
        return;
    }
    readPositionBytes = nextPosition;
    driverVolume = volume;
}

void readRing(DeviceRecord& handle, void* destination, uint32_t byteCount)
{
    auto* out = static_cast<int16_t*>(destination);
    uint32_t remaining = byteCount & ~1u;  // whole samples only
    VtDevice* device = handle.transport;
    if (device == nullptr || device->ringBase == nullptr) {
        std::fill(out, out + remaining / 2, int16_t{0});
        return;
    }
    const uint32_t ringBytes = device->ringBytes;
    // A position kept from an earlier, larger ring may lie past this one's
    // end; every position the driver gives us has been checked already.
    if (handle.readPosition >= ringBytes || handle.readPosition % 2 != 0) {
        handle.readPosition = 0;
    }

    // The gain for this buffer is the volume reported at the end of the last.
    float gain = std::pow(10.0f, kExponentPerVolumeUnit * static_cast<float>(device->driverVolume));
    gain = std::min(gain, kGainCap);

    while (remaining > 0) {
        uint32_t chunkBytes = std::min(remaining, ringBytes - handle.readPosition);
        int16_t* ring = device->ringBase + handle.readPosition / 2;
        uint32_t chunkSamples = chunkBytes / 2;
        for (uint32_t i = 0; i < chunkSamples; ++i) {
            out[i] = scaledSample(sharedLoad(ring[i]), gain);
        }
        // What we leave behind plays as silence if the driver does not write
        // here again before we come round.
        for (uint32_t i = 0; i < chunkSamples; ++i) {
            sharedStore(ring[i], int16_t{0});
        }
        handle.readPosition = (handle.readPosition + chunkBytes) % ringBytes;
        remaining -= chunkBytes;
        out += chunkSamples;
    }
    device->AudioDataNotify(handle.readPosition);
}

void releaseTransport(VtDevice*& transport)
{
    delete transport;  // closes the file when it is open
    transport = nullptr;
}
