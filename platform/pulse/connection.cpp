#include "platform/pulse/connection.h"

#include "platform/pulse/streams.h"
#include "platform/restore_record.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pulse {

namespace {

// The connection record. The main loop and the context are made on first
// use and live until disconnect(); the record itself is never freed, so that
// a host still playing while the process ends finds nothing freed under it.
struct Server {
    std::mutex hostCalls;  // one host call at a time (see ServerLock)
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // Marks the virtual sink as ours (the process id and the time of the
    // first connection), so that we know it again after a reconnection and
    // never remove one that another process made.
    std::string ownerToken;
    bool exitHookRegistered = false;
    bool virtualSinkChecked = false;  // on this connection
    bool processEnding = false;  // the main loop thread has stopped for good
    // What the driver file's ring and the output stream tell each other
    // (streams.h): written and read with atomics, by the audio thread, the
    // main loop thread and host threads, so it needs no lock.
    RateRequest rate;
};

Server& server()
{
    static Server* const instance = new Server;
    return *instance;
}

void onContextState(pa_context*, void*)
{
    wakeWaiters();
}

void onOperationState(pa_operation*, void*)
{
    wakeWaiters();
}

void dropContext()
{
    Server& s = server();
    if (s.context == nullptr) {
        return;
    }
    pa_context_set_state_callback(s.context, nullptr, nullptr);
    pa_context_disconnect(s.context);
    pa_context_unref(s.context);
    s.context = nullptr;
    s.virtualSinkChecked = false;
}

std::string makeOwnerToken()
{
    return platform::formatIdentity(platform::thisProcess());
}

// Whether text can stand inside the quoted sink properties of a module
// argument as it is: what the server or the environment hands us must not
// be able to end the quotes and add arguments of its own.
bool isPlainPropertyValue(const std::string& text)
{
    if (text.size() > 1024) {
        return false;
    }
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\') {
            return false;
        }
    }
    return true;
}

// Collects the sinks a sink-info operation reports.
struct SinkReply {
    std::vector<Sink> sinks;
    bool failed = false;

    static void callback(pa_context*, const pa_sink_info* info, int eol, void* userdata)
    {
        auto* reply = static_cast<SinkReply*>(userdata);
        if (eol < 0) {
            reply->failed = true;  // an error, or no sink of that name
        }
        if (eol != 0 || info == nullptr) {
            return;
        }
        Sink sink;
        sink.index = info->index;
        sink.name = info->name != nullptr ? info->name : "";
        sink.description = info->description != nullptr ? info->description : "";
        sink.monitorSource = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
        sink.volume = info->volume;
        sink.ownerModule = info->owner_module;
        sink.sampleRateHz = info->sample_spec.rate;
        const char* owner = pa_proplist_gets(info->proplist, kOwnerProperty);
        sink.owner = owner != nullptr ? owner : "";
        const char* previousDefault = pa_proplist_gets(info->proplist, kPreviousDefaultProperty);
        sink.previousDefault = previousDefault != nullptr ? previousDefault : "";
        reply->sinks.push_back(std::move(sink));
    }
};

bool querySinks(pa_context* context, std::vector<Sink>& sinks)
{
    SinkReply reply;
    sinks.clear();
    if (!awaitOperation(pa_context_get_sink_info_list(context, SinkReply::callback, &reply)) || reply.failed) {
        return false;
    }
    sinks = std::move(reply.sinks);
    std::stable_sort(sinks.begin(), sinks.end(), [](const Sink& a, const Sink& b) { return a.index < b.index; });
    return true;
}

// The first sink in index order with the virtual device's description: the
// one the device list finds by that name.
const Sink* virtualAmong(const std::vector<Sink>& sinks)
{
    auto found = std::find_if(sinks.begin(), sinks.end(),
                              [](const Sink& sink) { return sink.description == kVirtualSinkDescription; });
    return found != sinks.end() ? &*found : nullptr;
}

bool loadVirtualSink(pa_context* context)
{
    Server& s = server();
    std::string properties = std::string("device.description=\"") + kVirtualSinkDescription + "\" " +
                             kOwnerProperty + "=\"" + s.ownerToken + "\"";
    std::string recordPath;
    if (platform::restoreRecordPath(recordPath) == platform::Status::ok && isPlainPropertyValue(recordPath)) {
        properties += std::string(" ") + kRecordProperty + "=\"" + recordPath + "\"";
    }
    std::string defaultSink;
    if (defaultSinkName(context, defaultSink) && !defaultSink.empty() && defaultSink != kVirtualSinkName &&
        isPlainPropertyValue(defaultSink)) {
        properties += std::string(" ") + kPreviousDefaultProperty + "=\"" + defaultSink + "\"";
    }
    // The format is the stream format, so that nothing is resampled or
    // converted between the applications' mix and the capture.
    std::string arguments = std::string("sink_name=") + kVirtualSinkName +
                            " format=s16le rate=44100 channels=2 channel_map=front-left,front-right"
                            " sink_properties='" + properties + "'";
    // Without rewinds the sink never mixes a stretch again that its monitor
    // has already delivered, so the capture holds each moment once, as a
    // driver's ring would (a new stream starts a few milliseconds later
    // instead). Servers that do not know the argument get the sink without.
    for (const char* rewinds : {" norewinds=1", ""}) {
        struct Reply {
            uint32_t index = PA_INVALID_INDEX;
        } reply;
        pa_operation* op = pa_context_load_module(
            context, "module-null-sink", (arguments + rewinds).c_str(),
            [](pa_context*, uint32_t index, void* userdata) { static_cast<Reply*>(userdata)->index = index; },
            &reply);
        if (awaitOperation(op) && reply.index != PA_INVALID_INDEX) {
            return true;
        }
    }
    debugPrintf("could not create the virtual sink: %s", pa_strerror(pa_context_errno(context)));
    return false;
}

// Unloads the module of the virtual sink when the sink carries our mark.
void removeOwnVirtualSink()
{
    Server& s = server();
    if (s.context == nullptr || pa_context_get_state(s.context) != PA_CONTEXT_READY) {
        return;
    }
    std::vector<Sink> sinks;
    const Sink* found = querySinks(s.context, sinks) ? virtualAmong(sinks) : nullptr;
    if (found == nullptr || found->owner != s.ownerToken) {
        return;
    }
    SuccessReply reply;
    pa_operation* op = pa_context_unload_module(s.context, found->ownerModule, SuccessReply::callback, &reply);
    if (!awaitOperation(op) || !reply.succeeded) {
        debugPrintf("could not remove the virtual sink (module %u): %s", found->ownerModule,
                    pa_strerror(pa_context_errno(s.context)));
    }
}

enum class Ending { disconnect, processEnd };

// Removes the virtual sink we made and stops the main loop thread. A
// disconnection frees everything, and the next call starts afresh. At the end
// of the process (or when the library is unloaded) nothing is freed, since a
// host thread may still be in a call; such a call then finds no server
// rather than waiting for a main loop that no longer runs. Either way the
// server moves the applications' streams from the removed sink to a real one.
void endConnection(Ending ending)
{
    Server& s = server();
    std::lock_guard hostCalls(s.hostCalls);
    if (s.loop == nullptr) {
        return;
    }
    pa_threaded_mainloop_lock(s.loop);
    removeOwnVirtualSink();
    if (ending == Ending::disconnect) {
        dropContext();
    }
    pa_threaded_mainloop_unlock(s.loop);
    pa_threaded_mainloop_stop(s.loop);
    if (ending == Ending::disconnect) {
        pa_threaded_mainloop_free(s.loop);
        s.loop = nullptr;
    } else {
        s.processEnding = true;
    }
}

void atProcessEnd()
{
    endConnection(Ending::processEnd);
}

}  // namespace

pa_sample_spec streamSampleSpec()
{
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = platform::kStreamSampleRate;
    spec.channels = platform::kStreamChannels;
    return spec;
}

pa_channel_map streamChannelMap()
{
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    return map;
}

ServerLock::ServerLock() : hostCalls_(server().hostCalls)
{
    Server& s = server();
    if (s.loop == nullptr) {
        s.loop = pa_threaded_mainloop_new();
        if (s.loop == nullptr || pa_threaded_mainloop_start(s.loop) < 0) {
            // Without a main loop thread nothing can be done; the calls
            // below find no context and fail.
            if (s.loop != nullptr) {
                pa_threaded_mainloop_free(s.loop);
                s.loop = nullptr;
            }
            return;
        }
    }
    pa_threaded_mainloop_lock(s.loop);
}

ServerLock::~ServerLock()
{
    Server& s = server();
    if (s.loop != nullptr) {
        pa_threaded_mainloop_unlock(s.loop);
    }
}

pa_mainloop_api* mainLoopApi()
{
    Server& s = server();
    return s.loop != nullptr ? pa_threaded_mainloop_get_api(s.loop) : nullptr;
}

void wakeWaiters()
{
    Server& s = server();
    if (s.loop != nullptr) {
        pa_threaded_mainloop_signal(s.loop, 0);
    }
}

namespace detail {

Deadline::Deadline(int timeoutMs)
{
    Server& s = server();
    if (s.context == nullptr) {
        expired = true;  // nothing to wait for
        return;
    }
    event = pa_context_rttime_new(
        s.context, pa_rtclock_now() + static_cast<pa_usec_t>(timeoutMs) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
            static_cast<Deadline*>(userdata)->expired = true;
            wakeWaiters();
        },
        this);
    if (event == nullptr) {
        expired = true;
    }
}

Deadline::~Deadline()
{
    if (event != nullptr) {
        mainLoopApi()->time_free(event);
    }
}

bool connectionLost()
{
    // Once the process is ending the main loop no longer runs: nothing that
    // is waited for would come, not even the deadline.
    Server& s = server();
    return s.processEnding || s.context == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(s.context));
}

void waitOnce()
{
    pa_threaded_mainloop_wait(server().loop);
}

}  // namespace detail

void SuccessReply::callback(pa_context*, int success, void* userdata)
{
    static_cast<SuccessReply*>(userdata)->succeeded = success != 0;
}

bool awaitOperation(pa_operation* op, int timeoutMs)
{
    if (op == nullptr) {
        return false;
    }
    pa_operation_set_state_callback(op, onOperationState, nullptr);
    bool finished = awaitCondition([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeoutMs);
    bool done = finished && pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!finished) {
        // Its callback must not run later with our reply record gone.
        pa_operation_cancel(op);
    }
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return done;
}

namespace {

pa_context* connectedContext(int timeoutMs)
{
    Server& s = server();
    if (s.loop == nullptr || s.processEnding) {
        return nullptr;
    }
    if (s.context != nullptr) {
        pa_context_state_t state = pa_context_get_state(s.context);
        if (state == PA_CONTEXT_READY) {
            return s.context;
        }
        if (!PA_CONTEXT_IS_GOOD(state)) {
            dropContext();  // the server went away: start afresh
        }
    }
    if (s.ownerToken.empty()) {
        s.ownerToken = makeOwnerToken();
    }
    if (s.context == nullptr) {
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "BTEDriverLib");
        s.context = pa_context_new_with_proplist(mainLoopApi(), "BTEDriverLib", properties);
        pa_proplist_free(properties);
        if (s.context == nullptr) {
            return nullptr;
        }
        pa_context_set_state_callback(s.context, onContextState, nullptr);
        // No autospawn: a server is used when one runs, never started by us.
        if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            dropContext();
            return nullptr;
        }
    }
    bool ready = awaitCondition(
        [&s] { return pa_context_get_state(s.context) == PA_CONTEXT_READY; }, timeoutMs);
    if (!ready) {
        dropContext();
        return nullptr;
    }
    if (!s.exitHookRegistered) {
        s.exitHookRegistered = std::atexit(atProcessEnd) == 0;
    }
    return s.context;
}

bool sinkExists(const std::vector<Sink>& sinks, const std::string& name)
{
    return std::any_of(sinks.begin(), sinks.end(), [&name](const Sink& sink) { return sink.name == name; });
}

// A virtual sink whose maker no longer runs (killed, crashed) is left over:
// nobody records it and nobody will remove it. It goes, and the default it
// took over goes back to the sink that was the default when it was made, so
// that the user hears the applications again. A sink whose maker runs, or
// whose maker we cannot tell, is left alone.
void removeLeftoverVirtualSink(pa_context* context, std::vector<Sink>& sinks)
{
    const Sink* found = virtualAmong(sinks);
    platform::ProcessIdentity maker;
    if (found == nullptr || found->owner == server().ownerToken || !platform::parseIdentity(found->owner, maker) ||
        platform::isRunning(maker)) {
        return;
    }
    const Sink leftover = *found;
    std::string defaultSink;
    if (defaultSinkName(context, defaultSink) && defaultSink == leftover.name && !leftover.previousDefault.empty() &&
        sinkExists(sinks, leftover.previousDefault)) {
        SuccessReply reply;
        awaitOperation(pa_context_set_default_sink(context, leftover.previousDefault.c_str(), SuccessReply::callback,
                                                   &reply));
    }
    SuccessReply reply;
    pa_operation* op = pa_context_unload_module(context, leftover.ownerModule, SuccessReply::callback, &reply);
    if (awaitOperation(op) && reply.succeeded) {
        debugPrintf("removed the virtual sink that process %lld left behind", static_cast<long long>(maker.pid));
    } else {
        debugPrintf("could not remove the virtual sink that process %lld left behind: %s",
                    static_cast<long long>(maker.pid), pa_strerror(pa_context_errno(context)));
    }
    querySinks(context, sinks);
}

}  // namespace

bool defaultSinkName(pa_context* context, std::string& name)
{
    struct Reply {
        bool answered = false;
        std::string sinkName;
    } reply;
    pa_operation* op = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* r = static_cast<Reply*>(userdata);
            r->answered = info != nullptr;
            if (info != nullptr && info->default_sink_name != nullptr) {
                r->sinkName = info->default_sink_name;
            }
        },
        &reply);
    if (!awaitOperation(op) || !reply.answered) {
        return false;
    }
    name = reply.sinkName;
    return true;
}

namespace {

// The sinks, with the virtual one made first when the server has none (or
// only one that a dead process left).
bool sinksWithVirtual(pa_context* context, std::vector<Sink>& sinks)
{
    if (!querySinks(context, sinks)) {
        return false;
    }
    removeLeftoverVirtualSink(context, sinks);
    if (virtualAmong(sinks) == nullptr && loadVirtualSink(context)) {
        std::vector<Sink> withVirtual;
        if (querySinks(context, withVirtual)) {
            sinks = std::move(withVirtual);
        }
    }
    return true;
}

}  // namespace

bool serverAnswers(int timeoutMs)
{
    return connectedContext(timeoutMs) != nullptr;
}

pa_context* readyContext(int timeoutMs)
{
    Server& s = server();
    pa_context* context = connectedContext(timeoutMs);
    if (context != nullptr && !s.virtualSinkChecked) {
        // On every new connection (a restarted server has lost the sink),
        // before the caller makes use of it.
        std::vector<Sink> sinks;
        s.virtualSinkChecked = sinksWithVirtual(context, sinks);
    }
    return context;
}

bool listSinks(std::vector<Sink>& sinks)
{
    // Made again too when someone removed it while we were connected.
    pa_context* context = readyContext();
    return context != nullptr && sinksWithVirtual(context, sinks);
}

platform::Status findSink(const std::string& name, Sink& sink)
{
    pa_context* context = readyContext();
    if (context == nullptr) {
        return platform::Status::notAvailable;
    }
    SinkReply reply;
    if (!awaitOperation(pa_context_get_sink_info_by_name(context, name.c_str(), SinkReply::callback, &reply))) {
        return detail::connectionLost() ? platform::Status::notAvailable : platform::Status::failed;
    }
    if (reply.sinks.empty()) {
        return platform::Status::notFound;
    }
    sink = std::move(reply.sinks.front());
    return platform::Status::ok;
}

platform::Status virtualSink(Sink& sink)
{
    std::vector<Sink> sinks;
    if (!listSinks(sinks)) {
        return platform::Status::notAvailable;
    }
    const Sink* found = virtualAmong(sinks);
    if (found == nullptr) {
        return platform::Status::notFound;
    }
    sink = *found;
    return platform::Status::ok;
}

bool ownsVirtualSink()
{
    ServerLock lock;
    std::vector<Sink> sinks;
    const Sink* found = listSinks(sinks) ? virtualAmong(sinks) : nullptr;
    return found != nullptr && found->owner == server().ownerToken;
}

void disconnect()
{
    endConnection(Ending::disconnect);
}

RateRequest& rateRequest()
{
    return server().rate;
}

void debugPrintf(const char* format, ...)
{
    static constexpr char kPrefix[] = "BTEDriverLib pulse: ";
    char line[512];
    int used = std::snprintf(line, sizeof line, "%s", kPrefix);
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(line + used, sizeof line - used - 1, format, args);
    va_end(args);
    size_t length = written < 0 ? used : std::min(sizeof line - 2, static_cast<size_t>(used + written));
    if (length == 0 || line[length - 1] != '\n') {
        line[length++] = '\n';
    }
    // One write: lines of two threads do not interleave within a line.
    ssize_t ignored = ::write(STDERR_FILENO, line, length);
    (void)ignored;
}

}  // namespace pulse
