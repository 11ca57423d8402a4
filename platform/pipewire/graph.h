#pragma once

// The process's one connection to the PipeWire daemon, shared by the
// pipewire backend's files: a thread loop, its context and core, what the
// registry tells us about sinks and the default-node metadata, and the
// virtual node this process owns.
//
// Locking: the thread loop's lock guards everything here; the loop thread
// holds it while it runs our callbacks (the streams' process callbacks
// included: they run on the loop thread, not on the daemon's real-time
// thread). A host call holds a GraphLock for its whole length and waits for
// the daemon's replies inside it. Every wait has a deadline, so a daemon that
// stops answering cannot hold a host thread. The audio thread never takes
// the lock.

#include <pipewire/pipewire.h>
#include <spa/node/io.h>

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

// Where the virtual node's input goes: into ring (null: dropped). The ring
// must stay alive until it is detached again.
void attachCaptureRing(pulse::CaptureRing* ring);

// The graph's clock as one of our streams sees it in its cycles: the driver
// that runs them (its node id) and the driver's position, in frames of the
// graph's rate, and the length of that cycle. The virtual node and our output streams are in one node
// group, which the graph schedules under one driver; the output streams
// compare their driver with the virtual node's in every cycle, so that a
// graph that split them is seen. Loop thread; read with the lock held.
class DriverWatch {
public:
    // From the stream's io_changed event: its position area, or none.
    void setArea(uint32_t id, void* area, uint32_t size);
    // From the stream's process callback: notes this cycle's driver.
    void noteCycle();
    // SPA_ID_INVALID before the first cycle with a position.
    uint32_t driverId() const { return driverId_; }
    uint64_t position() const { return position_; }
    uint64_t durationFrames() const { return duration_; }
    uint64_t cycles() const { return cycles_; }

private:
    // The daemon's memory: read, never trusted beyond comparing its values.
    const spa_io_position* area_ = nullptr;
    uint32_t driverId_ = SPA_ID_INVALID;
    uint64_t position_ = 0;
    uint64_t duration_ = 0;
    uint64_t cycles_ = 0;
};

// What the virtual node has seen of the graph's clock.
const DriverWatch& virtualNodeClock();
// How often the reader of the attached ring jumped out of smooth play
// (pulse::CaptureRing::jumps); 0 with none attached.
uint64_t ringJumps();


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
// False once the deadline has passed (or the connection dropped).
bool waitOnce(timespec& deadline);
timespec deadlineIn(int timeoutMs);
}  // namespace detail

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
