// The virtual driver on PipeWire: its device path is the virtual node's
// name; mapping the ring makes a CaptureRing and routes the node's input
// into it, and the position exchange answers from the ring's write position.
// The node's input arrives on the loop thread; the exchange runs on the audio
// thread, without a lock.

#include <cstring>
#include <memory>

#include "base/utf8.h"
#include "platform/pipewire/streams.h"
#include "platform/pulse/ring.h"

namespace pipewire {

namespace {

// The driver's own copies of the control codes the library sends it, and
// the sizes of their buffers.
constexpr uint32_t kOpenTransportCode = 0x001D2000;
constexpr uint32_t kAudioDataNotifyCode = 0x001D200C;
constexpr uint32_t kOpenTransportBytes = 16;
constexpr uint32_t kNotifyBytes = 12;

struct DriverFile {
    // Made by the ring mapping, kept until the file is closed: the transport
    // reads it until then. Written on a host thread before the audio thread
    // starts, read by it afterwards.
    std::unique_ptr<pulse::CaptureRing> ring;
};

DriverFile& asDriverFile(platform::DeviceFile* file)
{
    return *reinterpret_cast<DriverFile*>(file);
}

void putU32(void* out, size_t offset, uint32_t value)
{
    std::memcpy(static_cast<uint8_t*>(out) + offset, &value, sizeof value);
}

platform::Status openTransport(DriverFile& file, uint32_t inBytes, void* out, uint32_t outBytes)
{
    if (inBytes < kOpenTransportBytes || outBytes < kOpenTransportBytes) {
        return platform::Status::failed;
    }
    if (file.ring == nullptr) {
        GraphLock lock;
        if (!ready()) {
            return platform::Status::notAvailable;
        }
        file.ring = std::make_unique<pulse::CaptureRing>(pulse::CaptureRing::kLowLatency);
        attachCaptureRing(file.ring.get());
    }
    uint64_t address = reinterpret_cast<uintptr_t>(file.ring->base());
    std::memcpy(out, &address, sizeof address);
    putU32(out, 8, pulse::CaptureRing::bytes());
    putU32(out, 12, 0);
    return platform::Status::ok;
}

platform::Status exchangePosition(DriverFile& file, const void* in, uint32_t inBytes, void* out, uint32_t outBytes)
{
    if (file.ring == nullptr || inBytes < kNotifyBytes || outBytes < kNotifyBytes) {
        return platform::Status::failed;
    }
    uint32_t reported;
    std::memcpy(&reported, in, sizeof reported);
    putU32(out, 0, file.ring->nextReadPosition(reported));
    // 0 dB: the node's volumes are already in what it hands us.
    putU32(out, 4, 0);
    putU32(out, 8, 0);
    return platform::Status::ok;
}

}  // namespace

platform::Status driverPath(std::u16string& path)
{
    if (!ready()) {
        return platform::Status::notAvailable;
    }
    path = platform::toUtf16(kVirtualNodeName);
    return platform::Status::ok;
}

platform::Status openDriverFile(const std::u16string& path, platform::DeviceFile*& file)
{
    if (!ready()) {
        return platform::Status::notAvailable;
    }
    if (platform::toUtf8(path) != kVirtualNodeName) {
        return platform::Status::notFound;
    }
    holdConnection();
    file = reinterpret_cast<platform::DeviceFile*>(new DriverFile);
    return platform::Status::ok;
}

platform::Status driverControl(platform::DeviceFile* file, uint32_t code, const void* in, uint32_t inBytes,
                               void* out, uint32_t outBytes)
{
    DriverFile& target = asDriverFile(file);
    switch (code) {
    case kOpenTransportCode:
        return openTransport(target, inBytes, out, outBytes);  // host thread: locks
    case kAudioDataNotifyCode:
        return exchangePosition(target, in, inBytes, out, outBytes);  // audio thread: no lock
    default:
        return platform::Status::failed;
    }
}

void closeDriverFile(platform::DeviceFile* file)
{
    DriverFile* closing = &asDriverFile(file);
    if (closing->ring != nullptr) {
        attachCaptureRing(nullptr);  // the loop thread writes into it no more
    }
    releaseConnection();
    delete closing;
}

}  // namespace pipewire
