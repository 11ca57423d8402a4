// Output streams: a playback stream on a sink node, paced by the graph, fed
// from the device layer's buffer headers.
//
// How much is queued is ours to choose, and it is the larger part of the
// latency the engine adds, so it is kept small: a header's samples are
// copied into the stream's own queue as soon as the stream sees it, and the
// header is then held back (not yet done) until the queue runs low. Only
// then is one header handed back, and the audio thread refills it with the
// newest sound. The device layer's four buffers thus stay in circulation,
// but only about one block of sound waits between the virtual node and the
// sink. Silence written while the queue already holds enough (the stream's
// priming, or a system that plays nothing) is not queued at all, so that the
// queue never starts long and comes back to its short length after every
// pause.
//
// Threads: writeBuffer hands headers over from the audio thread (or a host
// thread priming the stream) through a lock-free stack; the stream's process
// callback, on the data thread, takes them, feeds the graph and hands the
// headers back. Open, reset and close are host calls under the loop lock;
// what they do to the headers and the queue runs on the data thread
// (onDataThread), between two cycles, and what they read of the counts is
// published through atomics. What the callback has to tell goes to the loop
// thread (a LoopSignal), which tells it.

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/pipewire/pipewire.h"
#include "platform/pipewire/streams.h"
#include "platform/posix/header_queue.h"

namespace pipewire {

namespace {

// The backend's own header bits: the header is ours (queued or held), and
// its samples have gone into the stream's queue.
constexpr uint32_t kQueued = 0x10;
constexpr uint32_t kCopied = 0x20;
constexpr uint32_t kFrameBytes = 4;
// The stream's queue: room for every buffer the device layer has (it
// primes four) and a spare.
constexpr uint32_t kQueueBytes = 5 * kBlockBytes;
// Cycles in a row under another driver than the virtual node's before that
// is told (a second or so at the graph's usual quanta).
constexpr uint32_t kApartCyclesToTell = 128;

void tellNews(void* data);

struct Playback {
    pw_stream* stream = nullptr;
    spa_hook listener{};
    std::shared_ptr<EventState> done;
    LoopSignal news{tellNews, this};
    bool closing = false;  // loop lock: the stream is being taken off the graph

    // Data thread from here on, up to the published counts.
    // The headers we hold; the first ones' samples may not be copied yet.
    posix::HeaderQueue headers;
    // The queue of samples, a ring of kQueueBytes bytes.
    std::unique_ptr<uint8_t[]> queue{new uint8_t[kQueueBytes]};
    uint32_t queueRead = 0;
    uint32_t queued = 0;
    bool started = false;  // some sound has been queued since the start
    uint32_t apartInARow = 0;
    uint64_t jumpsSeen = 0;  // the ring's jumps already passed on

    // Published by the data thread.
    std::atomic<uint64_t> playedBytes{0};
    std::atomic<uint32_t> queuedBytes{0};
    std::atomic<uint64_t> underruns{0};  // cycles that found the queue short of sound
    std::atomic<uint64_t> cyclesApart{0};  // cycles under another driver than the virtual node's
    DriverWatch clock;
    // What the loop thread is to tell: the two drivers of a split that
    // lasted (0 when none is to be told), and the ring's jumps.
    std::atomic<uint64_t> splitToTell{0};
    std::atomic<uint64_t> jumps{0};
    uint64_t jumpsTold = 0;  // loop thread

    // Set when the stream or the connection fails; writeBuffer reads it.
    std::atomic<bool> failed{false};
};

Playback& asPlayback(platform::OutputStream* stream)
{
    return *reinterpret_cast<Playback*>(stream);
}

void handBack(platform::BufferHeader* header)
{
    posix::handBack(header, kQueued | kCopied);
}

// Data thread.
bool handBackAll(Playback& p)
{
    p.headers.takeIncoming();
    bool any = p.headers.head() != nullptr;
    while (p.headers.head() != nullptr) {
        handBack(p.headers.pop());
    }
    p.queued = 0;
    p.queueRead = 0;
    p.queuedBytes.store(0, std::memory_order_relaxed);
    return any;
}

// Loop lock held.
void fail(Playback& p, const char* why)
{
    if (!p.failed.exchange(true)) {
        debugPrintf("output stream failed: %s", why);
    }
    onDataThread([&p] { handBackAll(p); });
    // The audio thread's wait fails from now on, so it ends instead of
    // waiting for buffers that will never come back.
    p.done->breakDown();
}

bool isSilent(const platform::BufferHeader& header)
{
    return std::all_of(header.data, header.data + header.bytes, [](uint8_t byte) { return byte == 0; });
}

void enqueue(Playback& p, const uint8_t* data, uint32_t bytes)
{
    uint32_t writeAt = (p.queueRead + p.queued) % kQueueBytes;
    uint32_t first = std::min(bytes, kQueueBytes - writeAt);
    std::memcpy(p.queue.get() + writeAt, data, first);
    std::memcpy(p.queue.get(), data + first, bytes - first);
    p.queued += bytes;
}

void dequeue(Playback& p, uint8_t* out, uint32_t bytes)
{
    uint32_t first = std::min(bytes, kQueueBytes - p.queueRead);
    std::memcpy(out, p.queue.get() + p.queueRead, first);
    std::memcpy(out + first, p.queue.get(), bytes - first);
    p.queueRead = (p.queueRead + bytes) % kQueueBytes;
    p.queued -= bytes;
}

// Copies the samples of every held header not yet copied, in order, while
// they fit; silence is dropped once the queue holds enough.
void copyHeld(Playback& p)
{
    for (platform::BufferHeader* header = p.headers.head(); header != nullptr; header = header->backendNext) {
        uint32_t flags = platform::loadBufferFlags(*header);
        if (flags & kCopied) {
            continue;
        }
        uint32_t bytes = header->bytes / kFrameBytes * kFrameBytes;
        if (p.queued >= kLowWaterBytes && isSilent(*header)) {
            // Nothing lost but time: the queue stays short.
        } else if (p.queued + bytes <= kQueueBytes) {
            enqueue(p, header->data, bytes);
            p.started = true;
        } else {
            break;  // the rest waits for room
        }
        platform::storeBufferFlags(*header, flags | kCopied);
    }
}

// Hands back copied headers while the queue is low, one block per header:
// each comes back to us refilled with the newest sound.
bool handBackWanted(Playback& p)
{
    bool any = false;
    uint32_t promised = 0;  // blocks on their way back to us
    while (p.headers.head() != nullptr && (platform::loadBufferFlags(*p.headers.head()) & kCopied) &&
           p.queued + promised < kLowWaterBytes) {
        handBack(p.headers.pop());
        promised += kBlockBytes;
        any = true;
    }
    return any;
}

// One driver runs our node group, so the virtual node's input and our
// output advance together and the ring's fill level cannot walk: its reader
// jumps only when a cycle of the graph stalls. Both are told: a graph that
// ran the two apart, and each jump. Data thread, after the cycle's sound.
void watchClocks(Playback& p)
{
    p.clock.noteCycle();
    uint32_t ours = p.clock.driverId();
    uint32_t theirs = virtualNodeClock().driverId();
    bool news = false;
    if (ours == SPA_ID_INVALID || theirs == SPA_ID_INVALID || ours == theirs) {
        p.apartInARow = 0;
    } else {
        // While the graph moves our group to another driver, the virtual
        // node's last cycle may still be the old driver's: only a split that
        // lasts is one.
        p.cyclesApart.fetch_add(1, std::memory_order_relaxed);
        if (++p.apartInARow == kApartCyclesToTell) {
            p.splitToTell.store(static_cast<uint64_t>(ours) << 32 | theirs, std::memory_order_relaxed);
            news = true;
        }
    }
    uint64_t jumps = ringJumps();
    if (jumps > p.jumpsSeen) {
        p.jumps.store(jumps, std::memory_order_relaxed);
        p.jumpsSeen = jumps;
        news = true;
    }
    if (news) {
        p.news.tell();
    }
}

// Loop thread: what watchClocks saw.
void tellNews(void* data)
{
    auto& p = *static_cast<Playback*>(data);
    uint64_t split = p.splitToTell.exchange(0, std::memory_order_relaxed);
    if (split != 0) {
        debugPrintf("the output runs on driver %u, the virtual node on driver %u: their clocks may drift apart",
                    static_cast<uint32_t>(split >> 32), static_cast<uint32_t>(split));
    }
    uint64_t jumps = p.jumps.load(std::memory_order_relaxed);
    if (jumps > p.jumpsTold) {
        debugPrintf("the ring's reader jumped back to its lag (%llu times so far): a stall of the graph",
                    static_cast<unsigned long long>(jumps));
        p.jumpsTold = jumps;
    }
}

// Data thread, once in every cycle of the graph.
void onProcess(void* data)
{
    auto& p = *static_cast<Playback*>(data);
    p.headers.takeIncoming();
    if (p.failed.load(std::memory_order_relaxed)) {
        if (handBackAll(p)) {
            p.done->set();
        }
        watchClocks(p);
        return;
    }
    copyHeld(p);
    pw_buffer* buffer = pw_stream_dequeue_buffer(p.stream);
    if (buffer != nullptr) {
        spa_buffer* samples = buffer->buffer;
        spa_data& out = samples->datas[0];
        if (samples->n_datas > 0 && out.data != nullptr && out.chunk != nullptr) {
            uint32_t capacity = out.maxsize / kFrameBytes * kFrameBytes;
            uint32_t wanted = buffer->requested > 0
                                  ? static_cast<uint32_t>(std::min<uint64_t>(buffer->requested * kFrameBytes, capacity))
                                  : std::min(capacity, kBlockBytes / 4);
            uint32_t fromQueue = std::min(wanted, p.queued);
            dequeue(p, static_cast<uint8_t*>(out.data), fromQueue);
            if (fromQueue < wanted) {
                std::memset(static_cast<uint8_t*>(out.data) + fromQueue, 0, wanted - fromQueue);
                if (p.started) {
                    p.underruns.fetch_add(1, std::memory_order_relaxed);
                }
            }
            p.playedBytes.fetch_add(wanted, std::memory_order_relaxed);
            out.chunk->offset = 0;
            out.chunk->stride = kFrameBytes;
            out.chunk->size = wanted;
        }
        pw_stream_queue_buffer(p.stream, buffer);
        copyHeld(p);  // room again for a header that waited
    }
    p.queuedBytes.store(p.queued, std::memory_order_relaxed);
    if (handBackWanted(p)) {
        p.done->set();  // a futex wake: no lock
    }
    watchClocks(p);
}

void onState(void* data, pw_stream_state, pw_stream_state state, const char* error)
{
    auto& p = *static_cast<Playback*>(data);
    if (p.closing) {
        return;  // our own close
    }
    if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && connectionLost())) {
        // The daemon went away, or the session manager removed the stream
        // because its sink went (it never moves it elsewhere).
        fail(p, error != nullptr ? error : "disconnected");
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
        fail(p, "the sink went away");
    }
    wakeWaiters();
}

void onIoChanged(void* data, uint32_t id, void* area, uint32_t size)
{
    auto* p = static_cast<Playback*>(data);
    onDataThread([=] { p->clock.setArea(id, area, size); });
}

// Zeroed first: the events we do not handle stay null.
pw_stream_events makePlaybackEvents()
{
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onState;
    events.io_changed = onIoChanged;
    events.process = onProcess;
    return events;
}
const pw_stream_events kPlaybackEvents = makePlaybackEvents();

void onSinkGone(void* data)
{
    // The session manager may leave a stream whose sink went unlinked
    // rather than end it; either way nothing will ask us for sound again.
    fail(*static_cast<Playback*>(data), "the sink went away");
}

void destroy(Playback* p)
{
    unwatchNode(p);
    if (p->stream != nullptr) {
        p->closing = true;
        closeStream(p->stream, p->listener);
    }
    delete p;
}

}  // namespace

platform::Status openPlayback(const SinkNode& sink, std::shared_ptr<EventState> doneEvent,
                              platform::OutputStream*& stream)
{
    if (!ready()) {
        return platform::Status::notAvailable;
    }
    auto* p = new Playback;
    p->done = std::move(doneEvent);
    pw_properties* props = pw_properties_new_string("");
    if (props == nullptr) {
        destroy(p);
        return platform::Status::noMemory;
    }
    pw_properties_set(props, PW_KEY_MEDIA_TYPE, "Audio");
    pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Playback");
    pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Music");
    pw_properties_set(props, PW_KEY_NODE_NAME, "bte_output");
    pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, "BTEDriverLib output");
    // On this sink and no other: were the session manager to move it to the
    // default (the virtual node, once it is the default), the engine would
    // play into its own input. When the sink goes, the stream goes.
    pw_properties_set(props, PW_KEY_TARGET_OBJECT, sink.name.c_str());
    pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
    pw_properties_set(props, PW_KEY_NODE_GROUP, kNodeGroup);
    pw_properties_set(props, PW_KEY_NODE_LATENCY, "441/44100");
    p->stream = pw_stream_new(core(), "BTEDriverLib output", props);
    if (p->stream == nullptr) {
        debugPrintf("output stream: %s", std::strerror(errno));
        destroy(p);
        return platform::Status::failed;
    }
    pw_stream_add_listener(p->stream, &p->listener, &kPlaybackEvents, p);

    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_S16_LE;
    format.rate = platform::kStreamSampleRate;
    format.channels = platform::kStreamChannels;
    format.position[0] = SPA_AUDIO_CHANNEL_FL;
    format.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    // The graph waits for the callback in every cycle, on the data thread,
    // rather than taking what a busy loop thread had ready in time.
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                              PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(p->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
        debugPrintf("output stream on %s could not connect", sink.name.c_str());
        destroy(p);
        return platform::Status::failed;
    }
    auto settled = [p] {
        pw_stream_state state = pw_stream_get_state(p->stream, nullptr);
        return state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING ||
               state == PW_STREAM_STATE_ERROR;
    };
    if (!awaitCondition(settled) || pw_stream_get_state(p->stream, nullptr) == PW_STREAM_STATE_ERROR ||
        p->failed.load()) {
        debugPrintf("output stream on %s did not start", sink.name.c_str());
        destroy(p);
        return platform::Status::failed;
    }
    watchNode(sink.id, onSinkGone, p);
    holdConnection();
    stream = reinterpret_cast<platform::OutputStream*>(p);
    return platform::Status::ok;
}

platform::Status preparePlayback(platform::OutputStream*, platform::BufferHeader* header)
{
    platform::storeBufferFlags(*header, platform::loadBufferFlags(*header) | platform::kBufferPrepared);
    return platform::Status::ok;
}

platform::Status unpreparePlayback(platform::OutputStream*, platform::BufferHeader* header)
{
    uint32_t flags = platform::loadBufferFlags(*header);
    if (flags & kQueued) {
        return platform::Status::stillPlaying;
    }
    platform::storeBufferFlags(*header, flags & ~platform::kBufferPrepared);
    return platform::Status::ok;
}

platform::Status writePlayback(platform::OutputStream* stream, platform::BufferHeader* header)
{
    Playback& p = asPlayback(stream);
    uint32_t flags = platform::loadBufferFlags(*header);
    if (!(flags & platform::kBufferPrepared)) {
        return platform::Status::notPrepared;
    }
    if (flags & kQueued) {
        return platform::Status::stillPlaying;
    }
    if (header->bytes % kFrameBytes != 0 || header->bytes > kBlockBytes) {
        return platform::Status::badArgument;  // whole frames, at most one block
    }
    if (p.failed.load(std::memory_order_relaxed)) {
        return platform::Status::failed;
    }
    platform::storeBufferFlags(*header, (flags & ~(platform::kBufferDone | kCopied)) | kQueued);
    p.headers.push(header);
    return platform::Status::ok;
}

platform::Status resetPlayback(platform::OutputStream* stream)
{
    Playback& p = asPlayback(stream);
    bool handedBack = false;
    onDataThread([&] { handedBack = handBackAll(p); });
    if (!p.failed.load()) {
        pw_stream_flush(p.stream, false);  // what the graph holds of ours goes too
    }
    if (handedBack) {
        p.done->set();
    }
    return platform::Status::ok;
}

platform::Status closePlayback(platform::OutputStream* stream)
{
    Playback* p = &asPlayback(stream);
    bool holding = false;
    onDataThread([&] { holding = !p->headers.empty(); });
    if (holding) {
        return platform::Status::stillPlaying;
    }
    if (uint64_t underruns = p->underruns.load(std::memory_order_relaxed); underruns > 0) {
        debugPrintf("output stream: %llu cycles short of sound", static_cast<unsigned long long>(underruns));
    }
    if (uint64_t missed = p->clock.missedCycles(); missed > 0) {
        debugPrintf("output stream: %llu graph cycles missed", static_cast<unsigned long long>(missed));
    }
    destroy(p);
    releaseConnection();
    return platform::Status::ok;
}

platform::Status playbackStatistics(platform::OutputStream* stream, PlaybackStatistics& statistics)
{
    GraphLock lock;
    Playback& p = asPlayback(stream);
    statistics.playedBytes = p.playedBytes.load(std::memory_order_relaxed);
    statistics.queuedBytes = p.queuedBytes.load(std::memory_order_relaxed);
    statistics.underruns = p.underruns.load(std::memory_order_relaxed);
    statistics.driverId = p.clock.driverId();
    statistics.clockPosition = p.clock.position();
    statistics.cycleFrames = p.clock.durationFrames();
    statistics.cyclesApart = p.cyclesApart.load(std::memory_order_relaxed);
    statistics.missedFrames = p.clock.missedFrames();
    return p.failed.load() ? platform::Status::failed : platform::Status::ok;
}

}  // namespace pipewire
