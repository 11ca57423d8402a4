// The sim backend: platform.h's calls, answered by the installed simulated
// system (or the built-in one). Objects it hands out are bound to the system
// they were opened on.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/backend.h"
#include "platform/sim/core.h"

namespace sim {

namespace {

// The answer to the open request fills exactly this much: an 8-byte address, a 4-byte ring size
// and a 4-byte zero.
constexpr uint32_t kOpenTransportBytes = 16;
// Three 4-byte values in the answer: read position, volume and zero. The input must be as long,
// though only its first 4 bytes are read.
constexpr uint32_t kNotifyBytes = 12;

// Which system platform calls land on. Written by Installation on a test's
// thread, read by every call; the lock is held only to copy the pointer.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<Core> installed;
};

// A function-local static is made on first use, under the language's own guard, so a call during
// the start-up of another source file still finds it ready.
Registry& registry()
{
    static Registry instance;
    return instance;
}

// COM keeps its initialisation count per thread; so does the sim.
thread_local int comDepth = 0;

// The handle given to callers holds a share of the state. A stream takes a share of its own on
// opening, so the state outlives closeEvent for as long as the stream needs it.
struct SimEvent {
    std::shared_ptr<EventState> state;
};

// The platform handle types are only labels here: the open calls cast a sim object to them and
// these helpers cast it back. A pointer that did not come from this backend must not reach them.
Stream& asStream(platform::OutputStream* stream)
{
    return *reinterpret_cast<Stream*>(stream);
}

File& asFile(platform::DeviceFile* file)
{
    return *reinterpret_cast<File*>(file);
}

SimEvent& asEvent(platform::Event* event)
{
    return *reinterpret_cast<SimEvent*>(event);
}

// The result points into config.devices, so callers hold the core's mutex for as long as they use
// it. An empty ID is refused first, since it would otherwise match a device that has none.
OutputDevice* deviceWithEndpoint(Config& config, const std::u16string& endpointId)
{
    if (endpointId.empty()) {
        return nullptr;
    }
    auto found = std::find_if(config.devices.begin(), config.devices.end(),
                              [&](const OutputDevice& device) { return device.endpointId == endpointId; });
    return found != config.devices.end() ? &*found : nullptr;
}

void putU32(void* out, size_t offset, uint32_t value)
{
    // Copied bytewise because the caller's buffer need not be aligned for a uint32_t.
    std::memcpy(static_cast<uint8_t*>(out) + offset, &value, sizeof value);
}

// ---- Output devices --------------------------------------------------------

uint32_t outputDeviceCount()
{
    // The local shared_ptr keeps this core alive for the whole call, even if another system is
    // installed meanwhile. The registry's lock is already released when the core's is taken, so
    // the two are not held together here.
    auto core = currentCore();
    std::lock_guard lock(core->mutex);
    return static_cast<uint32_t>(core->config.devices.size());
}

platform::Status outputDeviceName(uint32_t id, std::u16string& name)
{
    auto core = currentCore();
    std::lock_guard lock(core->mutex);
    // An id is a position in the device list, so with 2 devices 0 and 1 are valid and 2 gives
    // badId. The name is written only on success.
    if (id >= core->config.devices.size()) {
        return platform::Status::badId;
    }
    const OutputDevice& device = core->config.devices[id];
    if (device.capsFail) {
        return platform::Status::failed;
    }
    name = device.name;
    return platform::Status::ok;
}

platform::Status outputDeviceEndpointId(uint32_t id, std::u16string& endpointId)
{
    auto core = currentCore();
    std::lock_guard lock(core->mutex);
    if (id >= core->config.devices.size()) {
        return platform::Status::badId;
    }
    // A device without an endpoint ID is a valid device, so this is failed rather than badId.
    if (core->config.devices[id].endpointId.empty()) {
        return platform::Status::failed;
    }
    endpointId = core->config.devices[id].endpointId;
    return platform::Status::ok;
}

platform::Status openOutputDevice(uint32_t id, platform::Event* doneEvent, platform::OutputStream*& stream)
{
    auto core = currentCore();
    std::lock_guard lock(core->mutex);
    if (id >= core->config.devices.size()) {
        return platform::Status::badId;
    }
    if (core->config.devices[id].openFails) {
        return platform::Status::failed;
    }
    // Owned here until the list holds it: a list that cannot grow (memory
    // short) must not lose the stream.
    auto opened = std::make_unique<Stream>(Stream{core, id, asEvent(doneEvent).state, {}, 0, 0});
    core->streams.push_back(opened.get());
    // release comes after push_back has succeeded. From here on the caller owns the stream through
    // its handle, the core's list holds a plain pointer, and closeOutputDevice must end both.
    stream = reinterpret_cast<platform::OutputStream*>(opened.release());
    return platform::Status::ok;
}

platform::Status prepareBuffer(platform::OutputStream* stream, platform::BufferHeader* header)
{
    // The flags are read and stored in two steps; the lock keeps another call of this backend from
    // changing them in between.
    std::lock_guard lock(asStream(stream).core->mutex);
    platform::storeBufferFlags(*header, platform::loadBufferFlags(*header) | platform::kBufferPrepared);
    return platform::Status::ok;
}

platform::Status unprepareBuffer(platform::OutputStream* stream, platform::BufferHeader* header)
{
    std::lock_guard lock(asStream(stream).core->mutex);
    uint32_t flags = platform::loadBufferFlags(*header);
    // A queued header is still pointed to by the stream's queue, so it must be played or reset
    // before the caller may take it back.
    if (flags & kQueued) {
        return platform::Status::stillPlaying;
    }
    platform::storeBufferFlags(*header, flags & ~platform::kBufferPrepared);
    return platform::Status::ok;
}

// Moves a header from prepared to queued. The queue keeps the pointer and not a copy, so the
// caller must leave the header in place until it is handed back. Queuing it twice is refused.
platform::Status writeBuffer(platform::OutputStream* stream, platform::BufferHeader* header)
{
    Stream& target = asStream(stream);
    std::lock_guard lock(target.core->mutex);
    uint32_t flags = platform::loadBufferFlags(*header);
    if (!(flags & platform::kBufferPrepared)) {
        return platform::Status::notPrepared;
    }
    if (flags & kQueued) {
        return platform::Status::stillPlaying;
    }
    // Done is cleared and queued set in one store, so a reader of the flags does not see the
    // header as neither or as both.
    platform::storeBufferFlags(*header, (flags & ~platform::kBufferDone) | kQueued);
    target.queue.push_back(header);
    target.core->queueChanged.notify_all();
    return platform::Status::ok;
}

platform::Status resetOutputDevice(platform::OutputStream* stream)
{
    Stream& target = asStream(stream);
    std::lock_guard lock(target.core->mutex);
    // Noted before the queue is cleared, because the event is set only if something was handed
    // back.
    bool handedBack = !target.queue.empty();
    for (platform::BufferHeader* header : target.queue) {
        uint32_t flags = platform::loadBufferFlags(*header);
        platform::storeBufferFlags(*header, (flags & ~kQueued) | platform::kBufferDone);
    }
    target.queue.clear();
    // The played offset belongs to the buffer at the head. With two buffers queued and the first
    // half played, both come back as done, the offset returns to 0 and the event is set once; the
    // next buffer then starts at its beginning.
    target.headPlayedBytes = 0;
    if (handedBack) {
        target.doneEvent->set();
        target.core->queueChanged.notify_all();
    }
    return platform::Status::ok;
}

platform::Status closeOutputDevice(platform::OutputStream* stream)
{
    Stream* closing = &asStream(stream);
    std::shared_ptr<Core> core = closing->core;  // outlives the stream and the lock
    {
        std::lock_guard lock(core->mutex);
        // Closing does not drop queued buffers: the call fails, the stream stays open, and the
        // caller has to reset it or let it play out first.
        if (!closing->queue.empty()) {
            return platform::Status::stillPlaying;
        }
        // Taken off the list under the lock and before the delete, so code that walks the list
        // under the same lock cannot meet a deleted stream.
        std::erase(core->streams, closing);
    }
    delete closing;
    return platform::Status::ok;
}

// ---- The virtual driver ----------------------------------------------------

platform::Status findDeviceInterface(const platform::Guid& interfaceClass, std::u16string& path)
{
    auto core = currentCore();
    std::lock_guard lock(core->mutex);
    const VirtualDriver& driver = core->config.driver;
    // The configured discovery outcome is decided first and the class compared only when the
    // driver is present. Asking for a foreign class can therefore return noMemory if the
    // configuration says so.
    switch (driver.discovery) {
    case Discovery::noDeviceSet:
        return platform::Status::notAvailable;
    case Discovery::noInterface:
        return platform::Status::notFound;
    case Discovery::detailNoMemory:
        return platform::Status::noMemory;
    case Discovery::detailUnreadable:
        return platform::Status::failed;
    case Discovery::present:
        break;
    }
    if (!(interfaceClass == kVirtualDriverClass)) {
        return platform::Status::notFound;
    }
    path = driver.interfacePath;
    return platform::Status::ok;
}

platform::Status openDeviceFile(const std::u16string& path, platform::DeviceFile*& file)
{
    auto core = currentCore();
    std::lock_guard lock(core->mutex);
    const VirtualDriver& driver = core->config.driver;
    // The empty path is refused separately, or it would match a driver configured without an
    // interface path.
    if (driver.discovery != Discovery::present || path.empty() || path != driver.interfacePath) {
        return platform::Status::notFound;
    }
    if (driver.openFileFails) {
        return platform::Status::failed;
    }
    ++core->openFiles;
    // A new file has no ring yet. It gets one through the open-transport request, and notifyLocked
    // fails until then.
    file = reinterpret_cast<platform::DeviceFile*>(new File{core, nullptr});
    return platform::Status::ok;
}

// Runs with the core's mutex held by deviceControl. Fills out as address at offset 0, ring size at
// 8 and zero at 12.
platform::Status openTransportLocked(Core& core, File& file, uint32_t inBytes, void* out, uint32_t outBytes)
{
    const VirtualDriver& driver = core.config.driver;
    if (driver.refuseOpenTransport || inBytes < kOpenTransportBytes || outBytes < kOpenTransportBytes) {
        return platform::Status::failed;
    }
    const std::shared_ptr<Ring>& ring = core.currentRingLocked();
    // mappingFiles counts files and not requests: a second request on the same file changes its
    // ring but not the count, which matches the single decrement in closeDeviceFile.
    if (file.mappedRing == nullptr) {
        ++core.mappingFiles;
    }
    // The file shares ownership of the ring, so the samples behind the address stay allocated
    // while it is mapped, even if the core moves on to another ring.
    file.mappedRing = ring;
    uint64_t address = reinterpret_cast<uintptr_t>(ring->samples.get());
    // Only the reported address is altered, to 0 or to one byte past the start; the ring and the
    // size reported with it stay real.
    if (driver.ringAddress == RingAddress::null) {
        address = 0;
    } else if (driver.ringAddress == RingAddress::misaligned) {
        address += 1;
    }
    std::memcpy(out, &address, sizeof address);
    putU32(out, 8, ring->bytes);
    putU32(out, 12, 0);
    return platform::Status::ok;
}

platform::Status notifyLocked(Core& core, File& file, const void* in, uint32_t inBytes, void* out,
                              uint32_t outBytes)
{
    Config& config = core.config;
    if (file.mappedRing == nullptr || config.driver.refuseNotify || inBytes < kNotifyBytes ||
        outBytes < kNotifyBytes) {
        return platform::Status::failed;
    }
    uint32_t reported;
    std::memcpy(&reported, in, sizeof reported);
    // Recorded before an answer is worked out, so the list holds what the caller reported and not
    // what it was told.
    if (config.record) {
        core.reportedPositions.push_back(reported);
    }
    const OutputDevice* endpoint = deviceWithEndpoint(config, config.driver.endpointId);
    // A volume fixed in the configuration wins. Otherwise the driver's endpoint supplies it, and
    // full level 1.0 is used when no device has that endpoint ID.
    int32_t volume = config.driver.answerVolume.value_or(driverVolumeOf(endpoint ? endpoint->volume : 1.0f));
    // Without a pacer the caller gets its own position back.
    uint32_t answer = reported;
    platform::ReaderPacer* pacer = core.pacerLocked();
    // The pacer works on the core's write position and the ring's samples together, which fit only
    // if the file still maps the current ring. A file holding an older ring gets the echo.
    if (pacer != nullptr && file.mappedRing == core.ring) {
        answer = pacer->nextReadPosition(core.writePositionBytes, reported, file.mappedRing->samples.get());
        if (config.driver.pacing == Pacing::adaptsRate) {
            core.outputRate.follow(pacer->rateRatio());
        }
        // The resampler is given the same ratio, and the line is logged only when follow returns
        // true, not on each notification.
        if (core.captureResampler != nullptr && core.captureResampler->follow(pacer->rateRatio(), true)) {
            core.addDebugLineLocked(u"the virtual device's frames are resampled from now on: the clocks drift apart "
                                    u"and the output keeps its rate");
        }
    }
    // A configured position replaces the answer only here, after the pacer has run, so forcing the
    // answer does not stop the pacing.
    putU32(out, 0, config.driver.answerPosition.value_or(answer));
    putU32(out, 4, static_cast<uint32_t>(volume));
    putU32(out, 8, 0);
    return platform::Status::ok;
}

platform::Status deviceControl(platform::DeviceFile* file, uint32_t code, const void* in, uint32_t inBytes,
                               void* out, uint32_t outBytes)
{
    File& target = asFile(file);
    // Locks the core the file was opened on, which need not be the one installed now. The
    // functions ending in Locked rely on this lock and do not take it themselves.
    std::lock_guard lock(target.core->mutex);
    switch (code) {
    case kOpenTransportCode:
        return openTransportLocked(*target.core, target, inBytes, out, outBytes);
    case kAudioDataNotifyCode:
        return notifyLocked(*target.core, target, in, inBytes, out, outBytes);
    default:
        return platform::Status::failed;
    }
}

void closeDeviceFile(platform::DeviceFile* file)
{
    File* closing = &asFile(file);
    std::shared_ptr<Core> core = closing->core;
    {
        std::lock_guard lock(core->mutex);
        // There is no separate request to unmap: closing the file ends its mapping too. A file
        // that never opened the transport was not counted and is not subtracted.
        if (closing->mappedRing != nullptr) {
            --core->mappingFiles;
        }
        --core->openFiles;
    }
    delete closing;
}

void debugLine(const char16_t* line)
{
    auto core = currentCore();
    std::lock_guard lock(core->mutex);
    core->addDebugLineLocked(line);
}

// ---- Endpoints -------------------------------------------------------------

bool enterCom()
{
    auto core = currentCore();
    std::lock_guard lock(core->mutex);
    // A failure leaves the thread's count unchanged, so only a call that returned true may be
    // paired with leaveCom.
    if (core->config.comInitFails) {
        return false;
    }
    ++comDepth;
    return true;
}

void leaveCom()
{
    --comDepth;
}

platform::Status getDefaultRenderEndpoint(std::u16string& endpointId)
{
    // The count belongs to the calling thread, so it is read without the lock. Entering COM on one
    // thread does not let another use the endpoint calls.
    if (comDepth == 0) {
        return platform::Status::notInitialised;
    }
    auto core = currentCore();
    std::lock_guard lock(core->mutex);
    if (core->config.defaultEndpointFails) {
        return platform::Status::failed;
    }
    endpointId = core->config.defaultEndpoint[multimedia];
    // The assignment above has already happened, so with notFound the caller's string is empty
    // rather than unchanged.
    return endpointId.empty() ? platform::Status::notFound : platform::Status::ok;
}

platform::Status setDefaultRenderEndpoint(const std::u16string& endpointId)
{
    if (comDepth == 0) {
        return platform::Status::notInitialised;
    }
    auto core = currentCore();
    std::lock_guard lock(core->mutex);
    if (core->config.setDefaultFails) {
        return platform::Status::failed;
    }
    // Checked before the change, so an unknown or empty ID leaves the current default in place.
    if (deviceWithEndpoint(core->config, endpointId) == nullptr) {
        return platform::Status::notFound;
    }
    core->config.defaultEndpoint[multimedia] = endpointId;
    return platform::Status::ok;
}

platform::Status getEndpointVolume(const std::u16string& endpointId, float& level)
{
    if (comDepth == 0) {
        return platform::Status::notInitialised;
    }
    auto core = currentCore();
    std::lock_guard lock(core->mutex);
    const OutputDevice* device = deviceWithEndpoint(core->config, endpointId);
    if (device == nullptr) {
        return platform::Status::notFound;
    }
    if (device->volumeFails) {
        return platform::Status::failed;
    }
    // Written only on success; the caller's level keeps its old value in the cases above.
    level = device->volume;
    return platform::Status::ok;
}

platform::Status setEndpointVolume(const std::u16string& endpointId, float level)
{
    if (comDepth == 0) {
        return platform::Status::notInitialised;
    }
    auto core = currentCore();
    std::lock_guard lock(core->mutex);
    OutputDevice* device = deviceWithEndpoint(core->config, endpointId);
    if (device == nullptr) {
        return platform::Status::notFound;
    }
    if (device->volumeFails) {
        return platform::Status::failed;
    }
    // Also feeds the driver: if this device is the driver's endpoint, the next notification
    // reports the new volume unless the configuration fixes one.
    device->volume = level;
    return platform::Status::ok;
}

// ---- Events and threads ----------------------------------------------------

platform::Event* createEvent()
{
    auto core = currentCore();
    {
        std::lock_guard lock(core->mutex);
        if (core->config.eventCreationFails) {
            return nullptr;
        }
    }
    // Allocated after the lock is released. The caller owns the result and ends it with
    // closeEvent.
    return reinterpret_cast<platform::Event*>(new SimEvent{std::make_shared<EventState>()});
}

void setEvent(platform::Event* event)
{
    asEvent(event).state->set();
}

void resetEvent(platform::Event* event)
{
    asEvent(event).state->reset();
}

platform::Status waitEvent(platform::Event* event)
{
    // Waits on the event's own state without holding the core's mutex, so another thread can still
    // queue or reset buffers and set the event meanwhile. There is no time limit, so returning at
    // all means ok.
    asEvent(event).state->wait();
    return platform::Status::ok;
}

void closeEvent(platform::Event* event)
{
    // Frees the handle and its share of the state. Streams opened with this event keep their own
    // share.
    delete &asEvent(event);
}

platform::Status raiseThreadToTimeCritical()
{
    auto core = currentCore();
    std::lock_guard lock(core->mutex);
    // Only notes the thread's id in the core; its real priority stays as it is. Being a set
    // insert, a repeated call adds nothing.
    core->timeCritical.insert(std::this_thread::get_id());
    return platform::Status::ok;
}

platform::Status restoreRecordPath(std::string& path)
{
    auto core = currentCore();
    std::lock_guard lock(core->mutex);
    path = core->config.recordPath;
    // An empty path means that this system keeps no record, which restoreRecordFile passes on as
    // an empty name.
    return path.empty() ? platform::Status::notAvailable : platform::Status::ok;
}

bool isAvailable()
{
    return true;  // the simulated system runs everywhere
}

}  // namespace

// Filled by position, so the order must match the fields of platform::Backend. Entries of the same
// signature, such as setEvent, resetEvent and closeEvent, could be swapped without an error from
// the compiler.
const platform::Backend backend = {
    "sim",
    isAvailable,
    outputDeviceCount,
    outputDeviceName,
    outputDeviceEndpointId,
    openOutputDevice,
    prepareBuffer,
    unprepareBuffer,
    writeBuffer,
    resetOutputDevice,
    closeOutputDevice,
    findDeviceInterface,
    openDeviceFile,
    deviceControl,
    closeDeviceFile,
    debugLine,
    enterCom,
    leaveCom,
    getDefaultRenderEndpoint,
    setDefaultRenderEndpoint,
    getEndpointVolume,
    setEndpointVolume,
    createEvent,
    setEvent,
    resetEvent,
    waitEvent,
    closeEvent,
    raiseThreadToTimeCritical,
    restoreRecordPath,
};

std::shared_ptr<Core> currentCore()
{
    {
        Registry& shared = registry();
        std::lock_guard lock(shared.mutex);
        if (shared.installed != nullptr) {
            return shared.installed;
        }
    }
    // Reached after the inner block has released the registry's lock. The first call may load a
    // sound file, and other threads' calls need not wait for that on the lock.
    return builtIn().core();
}

// The environment is read when the first caller gets here; changing the variables later has no
// effect on this system.
System& builtIn()
{
    // Made once and never destroyed: a host may still be playing on it while
    // the process ends.
    static System* const system = new System(builtInConfig());
    return *system;
}

Config builtInConfig()
{
    Config config;
    config.clock = Clock::realTime;
    // Recording keeps one entry per notification, which would grow for as long as a host plays.
    config.record = false;
    if (const char* drift = std::getenv("BTE_SIM_DRIFT_PPM"); drift != nullptr && drift[0] != '\0') {
        char* end = nullptr;
        double ppm = std::strtod(drift, &end);
        // The whole text must be a number: "50" passes, while "50x" stops at the x and is refused.
        // strtod also accepts "inf" and "nan", which isfinite turns away. A refused value leaves
        // the drift at its default and prints a message.
        if (end != drift && *end == '\0' && std::isfinite(ppm) && std::fabs(ppm) <= kMaxDriftPpm) {
            config.driftPpm = ppm;
        } else {
            std::fprintf(stderr, "BTEDriverLib sim: BTE_SIM_DRIFT_PPM=\"%s\": drift must be a number of ppm between %g and %g; no drift\n",
                         drift, -kMaxDriftPpm, kMaxDriftPpm);
        }
    }
    const char* named = std::getenv("BTE_SIM_SOURCE");
    // An empty variable counts as unset and brings no message.
    if (named == nullptr || named[0] == '\0') {
        return config;
    }
    std::string_view value(named);
    std::string error;
    if (value.starts_with("sine:")) {
        char* end = nullptr;
        double hz = std::strtod(named + 5, &end);
        // named + 5 skips "sine:". For "sine:440" hz is 440; for "sine:" nothing is read, end
        // stays at named + 5 and the value is refused, as are 0 and 22050 themselves.
        if (end != named + 5 && *end == '\0' && hz > 0.0 && hz < 22050.0) {
            config.source = sine(hz, 0.25);
        } else {
            error = "sine frequency must be a number of hertz between 0 and 22050";
        }
    } else {
        config.source = loadWav(named, true, error);
    }
    // A bad source is not fatal: the reason goes to stderr and the system is still built, without
    // a source.
    if (config.source == nullptr) {
        std::fprintf(stderr, "BTEDriverLib sim: BTE_SIM_SOURCE=\"%s\": %s; playing silence\n", named,
                     error.c_str());
    }
    return config;
}

// Saves the system installed before, so installations can nest: installing B while A is active
// stores A's core in B. They must end in reverse order, or a destructor puts back a system that
// should be gone.
Installation::Installation(System& system)
{
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    previous_ = std::exchange(shared.installed, system.core());
    // Called with the registry's lock still held, so two installations cannot mix up their changes
    // of system and backend.
    platform::overrideBackend(&backend);
}

Installation::~Installation()
{
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    shared.installed = previous_;
    // The override is lifted only by the outermost installation. When an inner one ends, the outer
    // system is active again and still needs the sim's calls.
    if (previous_ == nullptr) {
        platform::overrideBackend(nullptr);
    }
}

// Must be asked on the thread whose enterCom and leaveCom calls are in question; other threads see
// their own count.
int comDepthOnThisThread()
{
    return comDepth;
}

}  // namespace sim
