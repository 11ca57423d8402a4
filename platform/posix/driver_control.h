#pragma once

// The virtual driver's two control codes as the sound-server backends answer
// them: mapping the ring makes the backend's ring on first use (a host call,
// under the backend's lock) and hands out its address and size; the position
// exchange (the audio thread, no lock) tells the reader where to read next.
// A driver file is the backend's record, with a `ring` member that owns its
// ring (base(), bytes(), nextReadPosition()).

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace posix {

// The driver's own copies of the control codes the library sends it, and
// the sizes of their buffers.
constexpr uint32_t kOpenTransportCode = 0x001D2000;
constexpr uint32_t kAudioDataNotifyCode = 0x001D200C;
constexpr uint32_t kOpenTransportBytes = 16;
constexpr uint32_t kNotifyBytes = 12;

inline void putU32(void* out, size_t offset, uint32_t value)
{
    std::memcpy(static_cast<uint8_t*>(out) + offset, &value, sizeof value);
}

// makeRing(file): with Lock held, makes file.ring and whatever feeds it; a
// status other than ok leaves file.ring empty. exchanged(file), when given:
// the audio thread, after each exchange; no lock, no allocation.
template <class Lock, class File, platform::Status (*makeRing)(File&), void (*exchanged)(File&) = nullptr>
platform::Status answerDriverControl(platform::DeviceFile* handle, uint32_t code, const void* in, uint32_t inBytes,
                                     void* out, uint32_t outBytes)
{
    File& file = *reinterpret_cast<File*>(handle);
    switch (code) {
    case kOpenTransportCode: {  // host thread: locks
        if (inBytes < kOpenTransportBytes || outBytes < kOpenTransportBytes) {
            return platform::Status::failed;
        }
        if (file.ring == nullptr) {
            Lock lock;
            platform::Status status = makeRing(file);
            if (status != platform::Status::ok) {
                return status;
            }
        }
        uint64_t address = reinterpret_cast<uintptr_t>(file.ring->base());
        std::memcpy(out, &address, sizeof address);
        putU32(out, 8, file.ring->bytes());
        putU32(out, 12, 0);
        return platform::Status::ok;
    }
    case kAudioDataNotifyCode: {  // audio thread: no lock
        if (file.ring == nullptr || inBytes < kNotifyBytes || outBytes < kNotifyBytes) {
            return platform::Status::failed;
        }
        uint32_t reported;
        std::memcpy(&reported, in, sizeof reported);
        putU32(out, 0, file.ring->nextReadPosition(reported));
        if constexpr (exchanged != nullptr) {
            exchanged(file);
        }
        // 0 dB: the server has applied the virtual device's volume before its
        // sound reaches the ring, so it must not be applied a second time.
        putU32(out, 4, 0);
        putU32(out, 8, 0);
        return platform::Status::ok;
    }
    default:
        return platform::Status::failed;
    }
}

}  // namespace posix
