// The virtual driver on PipeWire: its device path is the virtual node's
// name; mapping the ring makes a CaptureRing and routes the node's input
// into it, and the position exchange answers from the ring's write position.
// The node's input arrives on the data thread; the exchange runs on the audio
// thread, without a lock.

#include <memory>

#include "base/utf8.h"
#include "platform/pipewire/streams.h"
#include "platform/posix/driver_control.h"
#include "platform/pulse/ring.h"

namespace pipewire {

namespace {

struct DriverFile {
    // Made by the ring mapping, kept until the file is closed: the transport
    // reads it until then. Written on a host thread before the audio thread
    // starts, read by it afterwards.
    std::unique_ptr<pulse::CaptureRing> ring;
    // The virtual node's missed frames when the ring was mapped.
    uint64_t missedAtMapping = 0;
};

// With the lock held: the ring, and the node's input routed into it.
platform::Status makeRing(DriverFile& file)
{
    if (!ready()) {
        return platform::Status::notAvailable;
    }
    file.ring = std::make_unique<pulse::CaptureRing>(pulse::CaptureRing::kLowLatency);
    file.missedAtMapping = virtualNodeClock().missedFrames();
    attachCaptureRing(file.ring.get());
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
    // The node and our output run in the same graph cycles: there is no
    // rate to ask of the output.
    return posix::answerDriverControl<GraphLock, DriverFile, makeRing>(file, code, in, inBytes, out, outBytes);
}

void closeDriverFile(platform::DeviceFile* file)
{
    auto* closing = reinterpret_cast<DriverFile*>(file);
    if (closing->ring != nullptr) {
        attachCaptureRing(nullptr);  // the data thread writes into it no more
        if (uint64_t missed = virtualNodeClock().missedCycles(closing->missedAtMapping); missed > 0) {
            debugPrintf("virtual node: %llu graph cycles missed", static_cast<unsigned long long>(missed));
        }
    }
    releaseConnection();
    delete closing;
}

}  // namespace pipewire
