#pragma once

// The process's one connection to the sound server, shared by the pulse
// backend's files: a threaded main loop, its context, and the virtual sink.
//
// Locking: the main loop's lock guards the context, every stream and the
// connection record; the main loop thread holds it while it runs our
// callbacks. A host call holds a ServerLock for its whole length and waits
// for the server's replies inside it (a wait lets the main loop run). Every
// wait has a deadline, so a server that stops answering cannot hold a host
// thread. The audio thread never takes the lock.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "platform/platform.h"
#include "platform/pulse/pulse.h"

namespace pulse {

// A live server answers in milliseconds; these only bound a stuck one.
constexpr int kReplyTimeoutMs = 3000;

inline constexpr char kVirtualSinkName[] = "brisvane_tonal_engine";
inline constexpr char kVirtualSinkDescription[] = "Brisvane Tonal Engine";
// Properties of the virtual sink, so that a later process can tell a sink
// whose maker has died from one in use and put back what it knows: the
// maker ("pid startTime", platform/restore_record.h), the maker's restore
// record file, and the default sink when the sink was made.
inline constexpr char kOwnerProperty[] = "bte.owner";
inline constexpr char kRecordProperty[] = "bte.restore_record";
inline constexpr char kPreviousDefaultProperty[] = "bte.previous_default";

// The platform's stream format, as the server spells it.
pa_sample_spec streamSampleSpec();
pa_channel_map streamChannelMap();

// Host calls, one at a time, with the main loop locked. Starts the main loop
// thread when none runs.
class ServerLock {
public:
    ServerLock();
    ~ServerLock();
    ServerLock(const ServerLock&) = delete;
    ServerLock& operator=(const ServerLock&) = delete;

private:
    std::unique_lock<std::mutex> hostCalls_;
};

// The calls below need a ServerLock on the calling thread.

// The context, connected and ready: connects (again, after the server went
// away) within timeoutMs, and on a new connection makes the virtual sink
// when it is missing; null when no server answers.
pa_context* readyContext(int timeoutMs = kReplyTimeoutMs);
// Whether a server answers within timeoutMs; connects, changes nothing there.
bool serverAnswers(int timeoutMs);
// Waits until done() is true, the deadline passes or the connection drops;
// returns done(). The main loop runs meanwhile.
template <class Done>
bool awaitCondition(Done done, int timeoutMs = kReplyTimeoutMs);
// Waits for the operation and releases it; false when it did not finish
// (timed out, cancelled, connection lost) or op is null.
bool awaitOperation(pa_operation* op, int timeoutMs = kReplyTimeoutMs);
// The reply of an operation that reports only whether it succeeded.
struct SuccessReply {
    bool succeeded = false;
    static void callback(pa_context*, int success, void* userdata);
};
// Main loop thread: wakes every host call waiting in awaitCondition.
void wakeWaiters();
pa_mainloop_api* mainLoopApi();

struct Sink {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::string monitorSource;
    pa_cvolume volume{};
    uint32_t ownerModule = PA_INVALID_INDEX;
    uint32_t sampleRateHz = 0;  // the rate the sink plays at
    std::string owner;  // kOwnerProperty's value; empty when unset
    std::string previousDefault;  // kPreviousDefaultProperty's value; empty when unset
};

// The server's default sink; false when the server did not answer (an
// empty name: it has none).
bool defaultSinkName(pa_context* context, std::string& name);

// The server's sinks in index order, with the virtual sink among them (made
// first when it is missing). False when the server did not answer.
bool listSinks(std::vector<Sink>& sinks);
// The sink of that name; notFound when there is none.
platform::Status findSink(const std::string& name, Sink& sink);
// The virtual sink, made when it is missing.
platform::Status virtualSink(Sink& sink);
// (disconnect and ownsVirtualSink, in pulse.h, take the lock themselves.)

// Text at the edge: the server speaks UTF-8, the platform interface UTF-16.
using platform::encodeUtf8;
using platform::toUtf16;
using platform::toUtf8;

// A line to the debug sink (standard error), "BTEDriverLib pulse: " first,
// cut to a fixed buffer. No allocation, no lock: any thread.
void debugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- implementation of the template ----
namespace detail {
struct Deadline {
    explicit Deadline(int timeoutMs);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool expired = false;
    pa_time_event* event = nullptr;
};
bool connectionLost();
void waitOnce();
}  // namespace detail

template <class Done>
bool awaitCondition(Done done, int timeoutMs)
{
    detail::Deadline deadline(timeoutMs);
    while (!done() && !deadline.expired && !detail::connectionLost()) {
        detail::waitOnce();
    }
    return done();
}

}  // namespace pulse
