#pragma once

// What the pipewire backend's files share besides the connection: the
// output streams and the virtual driver's files. backend.cpp puts them
// behind the platform interface.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/pipewire/graph.h"
#include "platform/platform.h"
#include "platform/posix/manual_event.h"

namespace pipewire {

using posix::EventState;

// One block of the device layer: 1764 frames, 40 ms.
constexpr uint32_t kBlockBytes = 7056;
// The output stream asks for the next block once less than this is queued
// (20 ms): enough to cover the audio thread's turn and a graph cycle or two.
constexpr uint32_t kLowWaterBytes = kBlockBytes / 2;

// ---- Output streams (output.cpp) -------------------------------------------
// Open, reset and close are host calls (GraphLock inside the backend);
// prepare, unprepare and write may run on the audio thread and take no lock.

platform::Status openPlayback(const SinkNode& sink, std::shared_ptr<EventState> doneEvent,
                              platform::OutputStream*& stream);
platform::Status preparePlayback(platform::OutputStream* stream, platform::BufferHeader* header);
platform::Status unpreparePlayback(platform::OutputStream* stream, platform::BufferHeader* header);
platform::Status writePlayback(platform::OutputStream* stream, platform::BufferHeader* header);
platform::Status resetPlayback(platform::OutputStream* stream);
platform::Status closePlayback(platform::OutputStream* stream);

// ---- The virtual driver (driver.cpp) ---------------------------------------

// The device path of the virtual driver: the virtual node's name.
platform::Status driverPath(std::u16string& path);
platform::Status openDriverFile(const std::u16string& path, platform::DeviceFile*& file);
// The two control codes; the position exchange runs on the audio thread and
// takes no lock, the ring mapping is a host call.
platform::Status driverControl(platform::DeviceFile* file, uint32_t code, const void* in, uint32_t inBytes,
                               void* out, uint32_t outBytes);
void closeDriverFile(platform::DeviceFile* file);

}  // namespace pipewire
