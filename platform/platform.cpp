// The front end of the platform interface: it picks the backend once, checks
// arguments once, and hands each call to the backend.

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "base/log.h"
#include "platform/backend.h"

namespace platform {
namespace {

// This build's backends, real ones first: the simulated system comes last so
// that it is the default only where no real backend exists.
const Backend* const kBackends[] = {
#if defined(_WIN32)
    &win32::backend,
#endif
#ifdef BTE_HAS_PIPEWIRE
    &pipewire::backend,
#endif
#ifdef BTE_HAS_PULSE
    &pulse::backend,
#endif
    &sim::backend,
};

// Whether the first backend of the list answers on every machine of this
// build's system: then taking it when nobody asked for one is no choice
// (Windows is always there for its own backend), and nothing is said.
#if defined(_WIN32)
constexpr bool kFirstBackendIsAlwaysThere = true;
#else
// Here the first listed backend may not answer, so a default choice made from a list of two or
// more is logged by chooseForProcess.
constexpr bool kFirstBackendIsAlwaysThere = false;
#endif

// Runs once, from the static in active(), so its result is final for the process. A null result is
// kept too: calls then report notAvailable, 0 or null, and a backend that becomes available later
// is not picked up.
const Backend* chooseForProcess()
{
    const char* value = std::getenv("BTE_PLATFORM");
    // An unset and an empty variable both ask for the default. The value goes through unchecked
    // because backendNamed handles null itself.
    const Backend* chosen = backendNamed(value);
    if (chosen == nullptr) {
        // Once per process, on the error stream: standard output is the log.
        std::fprintf(stderr, "BTEDriverLib: BTE_PLATFORM=\"%s\" names no backend available here; no devices\n",
                     value != nullptr ? value : "");
    } else if ((value == nullptr || value[0] == '\0') && std::size(kBackends) > 1 &&
               !(kFirstBackendIsAlwaysThere && chosen == kBackends[0])) {
        // Which system the sound goes through depends on the machine when
        // nobody chose: say which, once. The ones before it in the list did
        // not answer (a sound server that is not running).
        std::string passedOver;
        // Names the backends ahead of the chosen one. With pipewire, pulse and sim listed and sim
        // chosen, the line ends "sim; not available: pipewire, pulse". If the first one is chosen,
        // the loop stops at once and nothing follows its name.
        for (const Backend* backend : kBackends) {
            if (backend == chosen) {
                break;
            }
            passedOver += passedOver.empty() ? "; not available: " : ", ";
            passedOver += backend->name;
        }
        logMessage(LogInfo, "bteDriverLib", "Platform: %s%s", chosen->name, passedOver.c_str());
    }
    return chosen;
}

// The override is written by test set-up on a host thread and read by every
// call, the audio thread's included; the process choice is made once.
std::atomic<const Backend*> overridden{nullptr};

// The override wins over the process choice. While one is installed the static below is not
// reached, so the environment is not read and no backend is probed on its account.
const Backend* active()
{
    // Pairs with the release store in overrideBackend: a thread that sees the pointer also sees
    // everything written to that backend before it was installed.
    const Backend* backend = overridden.load(std::memory_order_acquire);
    if (backend != nullptr) {
        return backend;
    }
    // The language lets one thread run this initialiser while others arriving at the same time
    // wait for it. The first call therefore bears the cost of probing the backends, and later ones
    // only read the pointer.
    static const Backend* const chosen = chooseForProcess();
    return chosen;
}

}  // namespace

// Takes the first match in list order that is also available. Names must match exactly, case
// included. A named backend that is listed but not available gives null; the search does not fall
// back to another one.
const Backend* backendNamed(const char* value)
{
    bool wantsDefault = value == nullptr || value[0] == '\0';
    for (const Backend* backend : kBackends) {
        // The default test comes first so that strcmp does not see a null value. Availability is
        // asked last, so a backend with another name is not probed.
        if ((wantsDefault || std::strcmp(value, backend->name) == 0) && backend->isAvailable()) {
            return backend;
        }
    }
    return nullptr;
}

// Keeps only the pointer, so the backend must outlive its use. Null brings back the process
// choice. Each call asks active() afresh, so streams, files and events opened before a switch
// would be handed to the new backend: close them first.
void overrideBackend(const Backend* backend)
{
    overridden.store(backend, std::memory_order_release);
}

// ---- Output devices --------------------------------------------------------

uint32_t outputDeviceCount()
{
    const Backend* backend = active();
    return backend != nullptr ? backend->outputDeviceCount() : 0;
}

Status outputDeviceName(uint32_t id, std::u16string& name)
{
    // Emptied before the backend is looked up, so that the caller does not read an old name after
    // a failure.
    name.clear();
    const Backend* backend = active();
    if (backend == nullptr) {
        return Status::notAvailable;
    }
    Status status = backend->outputDeviceName(id, name);
    if (status != Status::ok) {
        // Drops whatever a failing backend may have written, so a name is present only together
        // with ok.
        name.clear();
    } else if (name.size() > kMaxDeviceNameChars) {
        // The limit counts UTF-16 units: a name of 40 keeps its first 31, and one of exactly 31 is
        // left alone.
        name.resize(kMaxDeviceNameChars);
    }
    return status;
}

Status outputDeviceEndpointId(uint32_t id, std::u16string& endpointId)
{
    endpointId.clear();
    const Backend* backend = active();
    return backend != nullptr ? backend->outputDeviceEndpointId(id, endpointId) : Status::notAvailable;
}

Status openOutputDevice(uint32_t id, Event* doneEvent, OutputStream*& stream)
{
    // Set before the argument check, so that even badArgument leaves the caller with null and not
    // an old pointer.
    stream = nullptr;
    if (doneEvent == nullptr) {
        return Status::badArgument;
    }
    const Backend* backend = active();
    return backend != nullptr ? backend->openOutputDevice(id, doneEvent, stream) : Status::notAvailable;
}

namespace {
// Shared by prepareBuffer and writeBuffer, which is what lets a backend rely on a data pointer and
// a non-zero length.
bool hasSamples(const BufferHeader* header)
{
    return header != nullptr && header->data != nullptr && header->bytes > 0;
}
}  // namespace

Status prepareBuffer(OutputStream* stream, BufferHeader* header)
{
    if (stream == nullptr || !hasSamples(header)) {
        return Status::badArgument;
    }
    const Backend* backend = active();
    return backend != nullptr ? backend->prepareBuffer(stream, header) : Status::notAvailable;
}

Status unprepareBuffer(OutputStream* stream, BufferHeader* header)
{
    // Asks less than prepareBuffer does: a header whose data or length has since been cleared can
    // still be unprepared.
    if (stream == nullptr || header == nullptr) {
        return Status::badArgument;
    }
    const Backend* backend = active();
    return backend != nullptr ? backend->unprepareBuffer(stream, header) : Status::notAvailable;
}

// Whether the header was prepared is not checked here; that is left to the backend.
Status writeBuffer(OutputStream* stream, BufferHeader* header)
{
    if (stream == nullptr || !hasSamples(header)) {
        return Status::badArgument;
    }
    const Backend* backend = active();
    return backend != nullptr ? backend->writeBuffer(stream, header) : Status::notAvailable;
}

Status resetOutputDevice(OutputStream* stream)
{
    if (stream == nullptr) {
        return Status::badArgument;
    }
    const Backend* backend = active();
    return backend != nullptr ? backend->resetOutputDevice(stream) : Status::notAvailable;
}

// The pointer comes by value, so the caller's own copy still holds the old address after ok and
// must not be used again.
Status closeOutputDevice(OutputStream* stream)
{
    if (stream == nullptr) {
        return Status::badArgument;
    }
    const Backend* backend = active();
    return backend != nullptr ? backend->closeOutputDevice(stream) : Status::notAvailable;
}

// ---- The virtual driver ----------------------------------------------------

Status findDeviceInterface(const Guid& interfaceClass, std::u16string& path)
{
    path.clear();
    const Backend* backend = active();
    return backend != nullptr ? backend->findDeviceInterface(interfaceClass, path) : Status::notAvailable;
}

Status openDeviceFile(const std::u16string& path, DeviceFile*& file)
{
    file = nullptr;
    const Backend* backend = active();
    return backend != nullptr ? backend->openDeviceFile(path, file) : Status::notAvailable;
}

Status deviceControl(DeviceFile* file, uint32_t code, const void* in, uint32_t inBytes, void* out,
                     uint32_t outBytes)
{
    // A null buffer is accepted only with a length of zero: null with 0 bytes passes, null with 16
    // is refused, for input and output alike.
    if (file == nullptr || (in == nullptr && inBytes > 0) || (out == nullptr && outBytes > 0)) {
        return Status::badArgument;
    }
    const Backend* backend = active();
    return backend != nullptr ? backend->deviceControl(file, code, in, inBytes, out, outBytes) : Status::notAvailable;
}

void closeDeviceFile(DeviceFile* file)
{
    const Backend* backend = active();
    // With no result to return, a null file or an absent backend simply means nothing is done.
    if (file != nullptr && backend != nullptr) {
        backend->closeDeviceFile(file);
    }
}

void debugLine(const char16_t* line)
{
    const Backend* backend = active();
    if (line != nullptr && backend != nullptr) {
        backend->debugLine(line);
    }
}

// ---- Endpoints -------------------------------------------------------------

ComScope::ComScope() : backend_(active()), initialised_(backend_ != nullptr && backend_->enterCom())
{
}

// Uses the backend stored by the constructor instead of asking active() again, so enterCom and
// leaveCom reach the same one even if an override came in between.
ComScope::~ComScope()
{
    // True only if a backend was there and its enterCom succeeded, so backend_ needs no null
    // check.
    if (initialised_) {
        backend_->leaveCom();
    }
}

Status getDefaultRenderEndpoint(std::u16string& endpointId)
{
    endpointId.clear();
    const Backend* backend = active();
    return backend != nullptr ? backend->getDefaultRenderEndpoint(endpointId) : Status::notAvailable;
}

Status setDefaultRenderEndpoint(const std::u16string& endpointId)
{
    const Backend* backend = active();
    return backend != nullptr ? backend->setDefaultRenderEndpoint(endpointId) : Status::notAvailable;
}

// Without a backend the level is left as the caller had it, so the status must be checked before
// the value is used.
Status getEndpointVolume(const std::u16string& endpointId, float& level)
{
    const Backend* backend = active();
    return backend != nullptr ? backend->getEndpointVolume(endpointId, level) : Status::notAvailable;
}

Status setEndpointVolume(const std::u16string& endpointId, float level)
{
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. 0.0
    // and 1.0 pass, 1.5 does not.
    if (!(level >= 0.0f && level <= 1.0f)) {
        return Status::badArgument;
    }
    const Backend* backend = active();
    return backend != nullptr ? backend->setEndpointVolume(endpointId, level) : Status::notAvailable;
}

// ---- Events and threads ----------------------------------------------------

Event* createEvent()
{
    const Backend* backend = active();
    // Null stands both for no backend and for a backend that could make no event.
    return backend != nullptr ? backend->createEvent() : nullptr;
}

void setEvent(Event* event)
{
    const Backend* backend = active();
    if (event != nullptr && backend != nullptr) {
        backend->setEvent(event);
    }
}

void resetEvent(Event* event)
{
    const Backend* backend = active();
    if (event != nullptr && backend != nullptr) {
        backend->resetEvent(event);
    }
}

Status waitEvent(Event* event)
{
    if (event == nullptr) {
        return Status::badArgument;
    }
    const Backend* backend = active();
    // Without a backend this returns at once instead of blocking, so a waiting loop must end on
    // any status but ok.
    return backend != nullptr ? backend->waitEvent(event) : Status::notAvailable;
}

void closeEvent(Event* event)
{
    const Backend* backend = active();
    if (event != nullptr && backend != nullptr) {
        backend->closeEvent(event);
    }
}

Status raiseThreadToTimeCritical()
{
    const Backend* backend = active();
    return backend != nullptr ? backend->raiseThreadToTimeCritical() : Status::notAvailable;
}

// ---- What outlives the process ---------------------------------------------

Status restoreRecordPath(std::string& path)
{
    path.clear();
    const Backend* backend = active();
    // A backend may leave this entry null to say it keeps no record. The other entries are called
    // without such a check, so a new backend has to fill them in.
    if (backend == nullptr || backend->restoreRecordPath == nullptr) {
        return Status::notAvailable;
    }
    return backend->restoreRecordPath(path);
}

}  // namespace platform
