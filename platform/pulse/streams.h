#pragma once

// What the pulse backend's files share besides the connection: the event,
// the output streams and the virtual driver's files. backend.cpp puts them
// behind the platform interface.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/pulse/connection.h"

namespace pulse {

// A manual-reset event in one word, waited on through std::atomic::wait (a
// futex), so that the main loop thread signals it without a lock. A stream
// whose server connection failed breaks it: every wait from then on returns
// at once with a failure, which ends the audio thread. Streams keep a
// reference, so that a signal after the caller closed its event touches
// nothing freed.
struct EventState {
    static constexpr uint32_t kSignalled = 1;
    static constexpr uint32_t kBroken = 2;
    std::atomic<uint32_t> word{0};

    void set();
    void reset();
    void breakDown();
    platform::Status wait();
};

// The backend's events as the platform interface hands them out.
struct PulseEvent {
    std::shared_ptr<EventState> state;
};

inline EventState& eventStateOf(platform::Event* event)
{
    return *reinterpret_cast<PulseEvent*>(event)->state;
}

// ---- Output streams (output.cpp) -------------------------------------------
// Open, reset and close are host calls (ServerLock inside); prepare,
// unprepare and write may run on the audio thread and take no lock.

platform::Status openPlayback(const Sink& sink, std::shared_ptr<EventState> doneEvent,
                              platform::OutputStream*& stream);
platform::Status preparePlayback(platform::OutputStream* stream, platform::BufferHeader* header);
platform::Status unpreparePlayback(platform::OutputStream* stream, platform::BufferHeader* header);
platform::Status writePlayback(platform::OutputStream* stream, platform::BufferHeader* header);
platform::Status resetPlayback(platform::OutputStream* stream);
platform::Status closePlayback(platform::OutputStream* stream);

// ---- The virtual driver (driver.cpp) ---------------------------------------

// The device path of the virtual driver: the virtual sink's monitor source.
platform::Status driverPath(std::u16string& path);
platform::Status openDriverFile(const std::u16string& path, platform::DeviceFile*& file);
// The two control codes; the position exchange runs on the audio thread and
// takes no lock, the ring mapping is a host call.
platform::Status driverControl(platform::DeviceFile* file, uint32_t code, const void* in, uint32_t inBytes,
                               void* out, uint32_t outBytes);
void closeDriverFile(platform::DeviceFile* file);

}  // namespace pulse
