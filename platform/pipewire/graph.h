#pragma once

// The process's one connection to the PipeWire daemon, shared by the
// pipewire backend's files: a thread loop, its context and core, what the
// registry tells us about sinks and the default-node metadata, and the
// virtual node this process owns.
//
// Threads: the thread loop's lock guards everything here; the loop thread
// holds it while it runs our callbacks. A host call holds a GraphLock for its
// whole length and waits for the daemon's replies inside it. Every wait has a
// deadline, so a daemon that stops answering cannot hold a host thread. The
// streams' process callbacks run apart from all that, on the library's data
// thread (real-time where the system grants it), once in every cycle of the
// graph, which waits for them: they take no lock, allocate nothing and log
// nothing, and what they share with the loop thread is either theirs alone
// (changed only by a call run on the data thread, see onDataThread), or
// published through atomics. The audio thread never takes the lock.

#include <pipewire/pipewire.h>
#include <spa/node/io.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace pulse {
class CaptureRing;
}

namespace pipewire {

// A live daemon answers in milliseconds; these only bound a stuck one.
constexpr int kReplyTimeoutMs = 3000;

inline constexpr char kVirtualNodeName[] = "brisvane_tonal_engine";
inline constexpr char kVirtualNodeDescription[] = "Brisvane Tonal Engine";
// The virtual node and our playback streams are scheduled together, by the
// driver of the sink we play on: no drift between what comes in and what
// goes out, and the capture and the playback of one moment run in one cycle.
inline constexpr char kNodeGroup[] = "brisvane-tonal-engine";

// What the engine adds between the virtual node and the sink it plays on:
// the ring's lag behind the node's input, one block, and what the output
// stream keeps queued when it asks for the next block (20 + 40 + 20 ms;
// bench/RESULTS.md has what the chirp measures). Reported as the virtual
// node's own processing latency.
constexpr uint64_t kAddedLatencyNs = 80'000'000;

// Host calls, one at a time, with the thread loop locked. Starts the loop
// thread when none runs.
class GraphLock {
public:
    GraphLock();
    ~GraphLock();
    GraphLock(const GraphLock&) = delete;
    GraphLock& operator=(const GraphLock&) = delete;

private:
    std::unique_lock<std::mutex> hostCalls_;
};

// The calls below need a GraphLock on the calling thread.

// Connected, with the registry read and the virtual node up: connects (again,
// after the daemon went away and nothing of the old connection is open)
// within timeoutMs. False when no daemon answers.
bool ready(int timeoutMs = kReplyTimeoutMs);
// Whether a daemon answers within timeoutMs; connects, but makes no node.
bool daemonAnswers(int timeoutMs);
pw_core* core();
// Ends one of our streams: off the graph first, so that no process callback
// runs any more when its listener is removed, then destroyed.
void closeStream(pw_stream* stream, spa_hook& listener);
// Waits until done() is true, the deadline passes or the connection drops;
// returns done(). The loop runs meanwhile.
template <class Done>
bool awaitCondition(Done done, int timeoutMs = kReplyTimeoutMs);
// One round trip to the daemon: every request sent before it has been
// handled and every event it caused has arrived. False when it did not answer.
bool roundTrip(int timeoutMs = kReplyTimeoutMs);
// Loop thread: wakes every host call waiting in awaitCondition.
void wakeWaiters();
// True once the daemon has gone away from this connection.
bool connectionLost();

struct SinkNode {
    uint32_t id = 0;
    uint64_t serial = 0;
    std::string name;
    std::string description;
    bool isVirtual = false;  // the node this process owns
};

// The Audio/Sink nodes in the order they were made (their serial), the
// virtual node among them. False when the daemon did not answer.
bool listSinks(std::vector<SinkNode>& sinks);
// The sink node of that name; notFound when there is none.
platform::Status findSink(const std::string& name, SinkNode& sink);

// The default sink as the session manager has resolved it
// ("default.audio.sink"); notFound when there is none.
platform::Status defaultSinkName(std::string& name);
// Asks the session manager to make the node the default
// ("default.configured.audio.sink") and waits a moment for it to follow.
platform::Status setDefaultSinkName(const std::string& name);

// A node's channel volumes as the daemon reports them: linear amplitude
// factors, one per channel (the cube of what a volume slider shows).
platform::Status nodeChannelVolumes(uint32_t id, std::vector<float>& volumes);
platform::Status setNodeChannelVolumes(uint32_t id, const std::vector<float>& volumes);

// Calls gone(data) on the loop thread when the node leaves the graph, until
// unwatchNode(data).
void watchNode(uint32_t id, void (*gone)(void*), void* data);
void unwatchNode(void* data);

// Runs run() on the data thread, between two of its callbacks, and returns
// when it has run: what it changes is seen by every later callback, and no
// callback still uses what it replaced. The way to change what the process
// callbacks own. The loop lock must be held (the library takes such calls
// from one thread at a time); the data thread itself may call it too.
template <class Run>
void onDataThread(Run run);

// Where the virtual node's input goes: into ring (null: dropped). The ring
// must stay alive until it is detached again.
void attachCaptureRing(pulse::CaptureRing* ring);

// The graph's clock as one of our streams sees it in its cycles: the driver
// that runs them (its node id) and the driver's position, in frames of the
// graph's rate, and the length of that cycle; and the frames of the graph's
// clock that went by between two cycles of the stream (the cycles it
// missed, as the graph went on without it). The virtual node and our output streams are in one node group,
// which the graph schedules under one driver; the output streams compare
// their driver with the virtual node's in every cycle, so that a graph that
// split them is seen. Written on the data thread (setArea too, through
// onDataThread), read on any.
class DriverWatch {
public:
    // From the stream's io_changed event: its position area, or none.
    void setArea(uint32_t id, void* area, uint32_t size);
    // From the stream's process callback: notes this cycle's driver.
    void noteCycle();
    // Back to nothing seen; the stream's callbacks must have ended.
    void reset();
    // SPA_ID_INVALID before the first cycle with a position.
    uint32_t driverId() const { return driverId_.load(std::memory_order_relaxed); }
    uint64_t position() const { return position_.load(std::memory_order_relaxed); }
    uint64_t durationFrames() const { return duration_.load(std::memory_order_relaxed); }
    uint64_t cycles() const { return cycles_.load(std::memory_order_relaxed); }
    uint64_t missedFrames() const { return missedFrames_.load(std::memory_order_relaxed); }
    // The frames missed since missedFrames() was sinceFrames, in cycles of
    // the last cycle's length, rounded.
    uint64_t missedCycles(uint64_t sinceFrames = 0) const;

private:
    // Longer gaps between two cycles are pauses, not misses (a fraction of
    // a second at the graph's usual quanta).
    static constexpr uint64_t kLongestMiss = 32;
    // The daemon's memory: read, never trusted beyond comparing its values.
    const spa_io_position* area_ = nullptr;
    // Data thread: where the last cycle ended, on its driver.
    uint64_t endOfLast_ = 0;

    std::atomic<uint32_t> driverId_{SPA_ID_INVALID};
    std::atomic<uint64_t> position_{0};
    std::atomic<uint64_t> duration_{0};
    std::atomic<uint64_t> cycles_{0};
    std::atomic<uint64_t> missedFrames_{0};
};

// What the virtual node has seen of the graph's clock.
const DriverWatch& virtualNodeClock();
// How often the reader of the attached ring jumped out of smooth play
// (pulse::CaptureRing::jumps); 0 with none attached. Data thread.
uint64_t ringJumps();

// A wake-up of the loop thread that the data thread may give: told(data)
// runs on the loop thread, with the lock held, after one or more tell()s.
// Made and ended on the loop thread (lock held); tell() from any thread.
class LoopSignal {
public:
    LoopSignal(void (*told)(void*), void* data);
    ~LoopSignal();
    LoopSignal(const LoopSignal&) = delete;
    LoopSignal& operator=(const LoopSignal&) = delete;
    void tell();

private:
    static void onSignal(void* self, uint64_t count);
    void (*told_)(void*);
    void* data_;
    pw_loop* loop_ = nullptr;  // the thread loop's
    spa_source* source_ = nullptr;
};

// Counts what holds on to the current connection (output streams, driver
// files): while any is open, a lost connection is not replaced.
void holdConnection();
void releaseConnection();

// Ends this process's use of the daemon: the virtual node goes, the loop
// thread stops. A later call connects again. Host thread; takes the lock
// itself; nothing may be open.
void disconnect();

// A line to the debug sink (standard error), "BTEDriverLib pipewire: "
// first, cut to a fixed buffer. No allocation, no lock: any thread.
void debugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- implementation of the template ----
namespace detail {
// Runs call(data) on the data thread and waits for it (see onDataThread).
void invokeOnDataThread(void (*call)(void*), void* data);
// False once the deadline has passed (or the connection dropped).
bool waitOnce(timespec& deadline);
timespec deadlineIn(int timeoutMs);
}  // namespace detail

template <class Run>
void onDataThread(Run run)
{
    detail::invokeOnDataThread([](void* data) { (*static_cast<Run*>(data))(); }, &run);
}

template <class Done>
bool awaitCondition(Done done, int timeoutMs)
{
    timespec deadline = detail::deadlineIn(timeoutMs);
    while (!done()) {
        if (connectionLost() || !detail::waitOnce(deadline)) {
            return done();
        }
    }
    return true;
}

}  // namespace pipewire
