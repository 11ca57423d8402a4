#pragma once

// The one interface between the device layer and the system it runs on.
//
// What callers have already checked (and a backend may assume):
// - pointers to objects of this interface (streams, headers, files, events)
//   are ones this interface handed out and has not yet closed; the front end
//   refuses null ones with Status::badArgument before any backend sees them;
// - a header passed to prepare/write has a data pointer and a non-zero length;
// - a volume level is within 0.0 ... 1.0 (the front end refuses others);
// - a header is not touched by the caller while it is queued on a device,
//   except for reading its flags through loadBufferFlags.
//
// What every backend must do:
// - turn its native result codes into Status at its edge; device/ never sees
//   a native handle or code. The native code of a failure goes to the debug
//   line sink (never to standard output, which carries the library's log);
// - list output devices by a dense id 0 ... count - 1, in the system's order
//   (the front end cuts names to kMaxDeviceNameChars characters, as Windows
//   does, so that every backend's names match the same patterns);
// - open output devices in the one stream format below, and whenever a queued
//   buffer comes back (played, or returned by a reset) set kBufferDone in its
//   flags with a release store and then signal the stream's done event;
// - hand strings back as our own (std::u16string): a native allocation, such
//   as an endpoint ID from the COM task allocator, is freed at the edge;
// - when an open output device goes away (its system stopped, the device was
//   removed), hand its queued buffers back marked done and make every later
//   waitEvent on its done event fail, so that the audio thread ends rather
//   than wait for buffers that will never come back;
// - keep the virtual driver's ring mapping valid until its file is closed;
// - report itself absent (not an error) when it cannot run on this machine.
//
// Calls that may run on the audio thread: waitEvent, resetEvent, setEvent,
// raiseThreadToTimeCritical, prepareBuffer, unprepareBuffer, writeBuffer,
// loadBufferFlags, storeBufferFlags, deviceControl, debugLine. A backend
// returns from them promptly, holds no lock for long and never waits on a
// host thread (waitEvent waits for its event only). Every other call runs on
// a host thread, and may allocate.
//
// The backend is chosen once per process, at the first call, from this
// build's list, where real backends come first and the simulated system
// last: the one the environment variable BTE_PLATFORM names, or the first
// available one when it is unset. A Windows build lists "win32" and then
// "sim", so win32 is its default. A Linux build lists "pipewire"
// (platform/pipewire/pipewire.h), available when a PipeWire daemon answers
// natively, then "pulse" (platform/pulse/pulse.h), available when a server
// answers the PulseAudio protocol, then "sim" (each sound-server backend
// where its client headers were found); an automatic choice says which it
// took in one log line. A value that names no backend available here leaves the process
// without a system: no devices, and every call fails. Tests install a
// simulated system of their own (platform/sim/sim.h).

#include <atomic>
#include <cstdint>
#include <string>

namespace platform {

enum class Status : int32_t {
    ok = 0,
    failed,          // the system refused, for no reason a caller acts on
    notFound,        // no such device, interface, endpoint or path
    notAvailable,    // the system has nothing to list here, or no backend runs
    noMemory,
    badId,           // an output device id outside 0 ... count - 1
    stillPlaying,    // the header or device still has buffers queued
    notPrepared,     // a header was written without being prepared
    notInitialised,  // an endpoint call outside an initialised ComScope
    badArgument,     // refused by the front end: null pointer, empty buffer, level out of range
};

// Opaque objects; each backend defines what stands behind them.
struct Backend;
struct OutputStream;
struct DeviceFile;
struct Event;

// ---- Output devices --------------------------------------------------------
// (Windows: waveOut and its device messages; a sound server: its sinks.)

// Every stream plays signed 16-bit little-endian PCM, 2 channels interleaved
// left first, 44100 frames per second (4-byte frames, 176400 bytes a second).
constexpr uint32_t kStreamSampleRate = 44100;
constexpr uint32_t kStreamChannels = 2;
constexpr uint32_t kStreamBitsPerSample = 16;

constexpr int kMaxDeviceNameChars = 31;

constexpr uint32_t kBufferDone = 1;      // set by the device when it hands the buffer back
constexpr uint32_t kBufferPrepared = 2;  // set by prepareBuffer, cleared by unprepareBuffer

// One buffer as it travels between the caller and the device. The caller sets
// data and bytes and zeroes the rest once; the backend* fields are the
// backend's own. The shape (48 bytes on 64-bit targets) lets a backend whose
// system uses a header of this layout hand it over as it is.
struct BufferHeader {
    uint8_t* data;
    uint32_t bytes;
    uint32_t backendCount;
    uintptr_t backendUser;
    uint32_t flags;          // kBufferDone, kBufferPrepared; other bits are the backend's
    uint32_t backendLoops;
    BufferHeader* backendNext;
    uintptr_t backendReserved;
};
static_assert(sizeof(void*) != 8 || sizeof(BufferHeader) == 48);

// The device sets flags from its own context while the header is queued, so
// both sides go through these: an acquire load sees the samples the device is
// done with, a release store publishes the caller's before a re-queue.
inline uint32_t loadBufferFlags(const BufferHeader& header)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(header.flags)).load(std::memory_order_acquire);
}
inline void storeBufferFlags(BufferHeader& header, uint32_t flags)
{
    std::atomic_ref<uint32_t>(header.flags).store(flags, std::memory_order_release);
}

// Number of output devices (0 when none or no backend). Host thread.
uint32_t outputDeviceCount();
// The device's product name, at most kMaxDeviceNameChars characters; empty
// (and not ok) when its capabilities cannot be read. Host thread; allocates.
Status outputDeviceName(uint32_t id, std::u16string& name);
// The endpoint ID of the render endpoint behind the device. Host thread; allocates.
Status outputDeviceEndpointId(uint32_t id, std::u16string& endpointId);
// Opens the device in the stream format; doneEvent is signalled whenever a
// buffer comes back. Host thread.
Status openOutputDevice(uint32_t id, Event* doneEvent, OutputStream*& stream);
// Marks a header prepared (already prepared: ok). Any thread that owns the header.
Status prepareBuffer(OutputStream* stream, BufferHeader* header);
// Clears the prepared flag; stillPlaying while queued; ok when not prepared.
Status unprepareBuffer(OutputStream* stream, BufferHeader* header);
// Queues a prepared header behind the others; clears its done flag.
Status writeBuffer(OutputStream* stream, BufferHeader* header);
// Stops playing and hands every queued buffer back marked done (one signal).
Status resetOutputDevice(OutputStream* stream);
// Closes the stream; stillPlaying (and stays open) while buffers are queued.
Status closeOutputDevice(OutputStream* stream);

// ---- The virtual driver ----------------------------------------------------
// (Windows: SetupAPI, CreateFileW, DeviceIoControl, OutputDebugStringW.)

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
    friend bool operator==(const Guid&, const Guid&) = default;
};

// Path of the first present device interface of the class. notAvailable: the
// system gave no list for the class; notFound: the list is empty; noMemory or
// failed: the path could not be read. Host thread; allocates.
Status findDeviceInterface(const Guid& interfaceClass, std::u16string& path);
// Opens an existing device by path for reading and writing. Host thread.
Status openDeviceFile(const std::u16string& path, DeviceFile*& file);
// One synchronous control call: inBytes from in, up to outBytes written to
// out (in and out may be the same buffer). Any thread; audio thread allowed.
Status deviceControl(DeviceFile* file, uint32_t code, const void* in, uint32_t inBytes, void* out,
                     uint32_t outBytes);
// Closes the file; the driver's mappings for it end here. Null is ignored.
void closeDeviceFile(DeviceFile* file);
// One line (NUL-terminated, ending in a line feed) to the debugger output.
// Any thread; audio thread allowed.
void debugLine(const char16_t* line);

// ---- Endpoints -------------------------------------------------------------
// (Windows: COM Core Audio and the policy-configuration interface.)

// COM for the calling thread in the multithreaded apartment, for the scope's
// lifetime. initialised() is true when the system reported success or that the
// thread already was in that apartment; only then is it un-initialised at the
// end. The endpoint calls below need an initialised scope on their thread.
class ComScope {
public:
    ComScope();
    ~ComScope();
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    bool initialised() const { return initialised_; }

private:
    const Backend* backend_;
    bool initialised_;
};

// The default render endpoint for the multimedia role. Host thread; allocates.
Status getDefaultRenderEndpoint(std::u16string& endpointId);
// Makes the endpoint the default for the multimedia role only. Host thread.
Status setDefaultRenderEndpoint(const std::u16string& endpointId);
// The endpoint's master volume scalar, 0.0 ... 1.0. Host thread.
Status getEndpointVolume(const std::u16string& endpointId, float& level);
Status setEndpointVolume(const std::u16string& endpointId, float level);

// ---- Events and threads ----------------------------------------------------

// A new manual-reset event, not signalled; null when none can be made. Host thread.
Event* createEvent();
// Signals the event / clears it. Any thread.
void setEvent(Event* event);
void resetEvent(Event* event);
// Waits without time-out until the event is signalled; it stays signalled.
// Not ok once the device it serves has gone away (see the contract above).
Status waitEvent(Event* event);
// Null is ignored.
void closeEvent(Event* event);
// Raises the calling thread to time-critical priority.
Status raiseThreadToTimeCritical();

// ---- What outlives the process ---------------------------------------------

// The file in which a run keeps what it has changed on this system until it
// has put it back (platform/restore_record.h); notAvailable when this system
// keeps none. Host thread; allocates.
Status restoreRecordPath(std::string& path);

}  // namespace platform
