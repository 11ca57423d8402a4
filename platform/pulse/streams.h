#pragma once

// What the pulse backend's files share besides the connection: the event,
// the output streams and the virtual driver's files. backend.cpp puts them
// behind the platform interface.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/posix/manual_event.h"
#include "platform/pulse/connection.h"

namespace pulse {

// The event and its state are the POSIX backends' shared one.
using posix::EventState;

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

// ---- The rate the ring asks of the output -----------------------------------
// The virtual sink and the output sink run on different clocks. The ring's
// controller (the position exchange, audio thread) publishes here the ratio at
// which the output should consume our stream, how often the reader had to
// jump out of smooth play all the same and how often it was moved within
// silence instead (which nobody hears), and whether the capture is resampled
// instead (then at what ratio); every playback stream of the process (main
// loop thread) applies the ratio as its sample rate and logs the jumps, or,
// on a sink at our own rate, says that it keeps its rate, and the capture
// (main loop thread) then takes up the drift itself. One engine per process
// means one ring and one output stream, both on the process's one server
// connection, whose record (connection.cpp) holds the request; with no ring
// open the ratio is 1.
struct RateRequest {
    std::atomic<double> ratio{1.0};
    std::atomic<uint64_t> jumps{0};
    std::atomic<uint64_t> silentMoves{0};
    std::atomic<bool> outputKeepsRate{false};
    std::atomic<bool> captureResampled{false};
    std::atomic<double> captureRatio{1.0};
};
// The connection record's request (the record lives as long as the process).
RateRequest& rateRequest();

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
