// Output streams: a playback stream on a sink, fed from the device layer's
// buffer headers, paced by the server: the sink's clock.
//
// How much sound waits between the virtual sink and the output sink is ours
// to choose, and it is the larger part of the latency the engine adds, so it
// is kept short. A header's samples go to the server as soon as it takes
// them (the server's library copies them), and the header is then held back
// (not yet done) until what the server still holds of ours runs low. Only
// then is one header handed back, and the audio thread refills it with the
// newest sound of the ring. The device layer's four buffers thus stay in
// circulation, but only about one block waits for the sink once the four it
// primes the stream with have played. Every header is played, silence too:
// each stands for a block the audio thread took out of the ring, and the
// ring's fill level, which steers the rate, must see the output consume
// exactly what was read.
//
// The sink's clock is not the virtual sink's. On a sink that plays at another
// rate than ours, the server resamples our stream anyway, so it may as well
// consume it at the rate the ring's controller asks for (a variable-rate
// stream): the ring's fill level holds and its reader never has to jump. On a
// sink at our own rate the server plays our samples as they are, bit for bit;
// a variable-rate stream would send them through its resampler even at the
// nominal rate (PulseAudio does; PipeWire's pulse layer passes them through),
// so there the stream keeps its rate, and once the clocks are seen to drift
// the capture resamples the virtual sink's sound into the ring instead
// (CaptureRing::followRate): until then every sample is the engine's own.

// Threads: writeBuffer hands headers over from the audio thread (or a host
// thread priming the stream) through a lock-free stack and wakes the main
// loop through an eventfd; the main loop thread alone talks to the server and
// hands the headers back. Open, reset and close are host calls.

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/adaptive_rate.h"
#include "platform/posix/header_queue.h"
#include "platform/pulse/pulse.h"
#include "platform/pulse/streams.h"

namespace pulse {

namespace {

// The backend's own header bits: the header is ours (queued or held), and
// its samples have all gone to the server.
constexpr uint32_t kQueued = 0x10;
constexpr uint32_t kWritten = 0x20;
constexpr uint32_t kFrameBytes = 4;
constexpr uint32_t kBlockBytes = 7056;  // one buffer of the device layer, 40 ms
// What the server may keep of ours: one block, asked for in 10 ms pieces.
// It starts playing (and after running dry, starts again) once 10 ms are
// there: with our short queue it would otherwise wait for more than we give
// it before the next header comes back.
constexpr uint32_t kServerBufferBytes = kBlockBytes;
constexpr uint32_t kRequestBytes = 1764;
constexpr uint32_t kStartBytes = kRequestBytes;
// A header goes back to the audio thread when the server holds less than
// half a block of ours: enough for the refill (a ring read and one block of
// the chain, a few milliseconds, and the hops between the main loop and the
// audio thread), 20 ms less of latency than a whole block. Each time the
// sink runs short of our stream all the same (a machine so busy that the
// refill came late), the mark rises by a quarter block, up to a block: a
// machine that cannot keep the short queue filled gets a longer one.
constexpr uint32_t kLowWaterBytes = kBlockBytes / 2;
constexpr uint32_t kLowWaterStepBytes = kBlockBytes / 4;
constexpr uint32_t kMaxLowWaterBytes = kBlockBytes;

struct Playback {
    pa_stream* stream = nullptr;
    std::shared_ptr<EventState> done;
    int wakeFd = -1;
    pa_io_event* wake = nullptr;

    // The headers in play order (taken by the main loop, under its lock):
    // first those held after the server took them, then those waiting, of
    // the first of which the server has taken headTakenBytes.
    posix::HeaderQueue headers;
    uint32_t headTakenBytes = 0;
    uint64_t takenBytes = 0;
    // Main loop side: the times the sink found our stream empty while it
    // played, told when the stream closes (the queue is short on purpose),
    // and the mark below which a header goes back.
    uint64_t underflows = 0;
    uint32_t lowWaterBytes = kLowWaterBytes;

    // Set by the main loop when the server connection or the stream fails;
    // writeBuffer reads it to refuse new buffers.
    std::atomic<bool> failed{false};

    // Main loop side: the rate asked of the server, the request in flight
    // (one at a time), whether the server takes new rates at all, and the
    // ring's jumps already logged.
    platform::StreamRate rate;
    pa_operation* rateUpdate = nullptr;
    bool variableRate = false;
    bool rateRefused = false;
    uint64_t jumpsLogged = 0;
};

Playback& asPlayback(platform::OutputStream* stream)
{
    return *reinterpret_cast<Playback*>(stream);
}

// Main loop thread (or a host call holding the lock) from here on.

void handBack(platform::BufferHeader* header)
{
    posix::handBack(header, kQueued | kWritten);
}

// Every queued header back, marked done; true when there was one.
bool handBackAll(Playback& p)
{
    p.headers.takeIncoming();
    bool any = p.headers.head() != nullptr;
    while (p.headers.head() != nullptr) {
        handBack(p.headers.pop());
    }
    p.headTakenBytes = 0;
    return any;
}

void fail(Playback& p, const char* why)
{
    if (!p.failed.exchange(true)) {
        debugPrintf("output stream failed: %s", why);
    }
    handBackAll(p);
    // The audio thread's wait returns with a failure from now on, so it ends
    // instead of waiting for buffers that will never come back.
    p.done->breakDown();
}

void onRateUpdated(pa_stream*, int success, void* userdata)
{
    auto& p = *static_cast<Playback*>(userdata);
    pa_operation_unref(p.rateUpdate);
    p.rateUpdate = nullptr;
    if (!success && !p.rateRefused) {
        p.rateRefused = true;
        rateRequest().outputKeepsRate.store(true, std::memory_order_relaxed);
        debugPrintf("output stream: the server keeps its rate (%s); the capture takes up the drift instead",
                    pa_strerror(pa_context_errno(pa_stream_get_context(p.stream))));
    }
}

// Follows the rate the ring asks for, and tells of each jump of its reader:
// the last resort, when a stall has moved the fill level further than the
// rate could make up, and the one moment the listener hears.
void followRingRate(Playback& p)
{
    RateRequest& request = rateRequest();
    uint64_t jumps = request.jumps.load(std::memory_order_relaxed);
    if (jumps > p.jumpsLogged) {
        debugPrintf("the ring's reader jumped back to its lag (%llu times so far): a stall the rate could not absorb",
                    static_cast<unsigned long long>(jumps));
        p.jumpsLogged = jumps;
    } else if (jumps < p.jumpsLogged) {
        p.jumpsLogged = jumps;  // a new ring
    }
    if (!p.variableRate || p.rateRefused || p.rateUpdate != nullptr) {
        return;
    }
    if (!p.rate.follow(request.ratio.load(std::memory_order_relaxed))) {
        return;
    }
    p.rateUpdate = pa_stream_update_sample_rate(p.stream, p.rate.hz(), onRateUpdated, &p);
    if (p.rateUpdate == nullptr) {
        p.rateRefused = true;
        rateRequest().outputKeepsRate.store(true, std::memory_order_relaxed);
        debugPrintf("output stream: no new rate: %s", pa_strerror(pa_context_errno(pa_stream_get_context(p.stream))));
    }
}

// What the server holds of ours, played or not yet asked for: what it may
// keep less what it asks for (both the server's figures).
uint32_t serverHeldBytes(Playback& p)
{
    size_t wanted = pa_stream_writable_size(p.stream);
    const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(p.stream);
    if (wanted == static_cast<size_t>(-1) || attributes == nullptr || attributes->tlength <= wanted) {
        return 0;
    }
    return static_cast<uint32_t>(attributes->tlength - wanted);
}

// Gives the server what it asks for, in play order; returns the bytes of the
// headers still waiting, or -1 when the stream failed.
int64_t writeWaiting(Playback& p)
{
    size_t wanted = pa_stream_writable_size(p.stream);
    if (wanted == static_cast<size_t>(-1)) {
        wanted = 0;
    }
    int64_t waiting = 0;
    for (platform::BufferHeader* header = p.headers.head(); header != nullptr; header = header->backendNext) {
        uint32_t flags = platform::loadBufferFlags(*header);
        if (flags & kWritten) {
            continue;
        }
        if (waiting > 0) {
            waiting += header->bytes;  // behind one the server has not taken whole
            continue;
        }
        // The first header not yet written whole: the server has taken
        // headTakenBytes of it.
        size_t piece = std::min<size_t>(wanted, header->bytes - p.headTakenBytes) / kFrameBytes * kFrameBytes;
        if (piece > 0) {
            // No free function: the server's library copies the samples.
            if (pa_stream_write(p.stream, header->data + p.headTakenBytes, piece, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                fail(p, pa_strerror(pa_context_errno(pa_stream_get_context(p.stream))));
                return -1;
            }
            wanted -= piece;
            p.headTakenBytes += static_cast<uint32_t>(piece);
            p.takenBytes += piece;
        }
        if (p.headTakenBytes == header->bytes) {
            p.headTakenBytes = 0;
            platform::storeBufferFlags(*header, flags | kWritten);
        } else {
            waiting += header->bytes - p.headTakenBytes;
        }
    }
    return waiting;
}

// Hands back written headers while the server runs low, one block per
// header: each comes back to us refilled with the newest sound.
bool handBackWanted(Playback& p, int64_t waiting)
{
    bool any = false;
    int64_t promised = 0;  // blocks on their way back to us
    int64_t held = serverHeldBytes(p);
    while (p.headers.head() != nullptr && (platform::loadBufferFlags(*p.headers.head()) & kWritten) &&
           held + waiting + promised < p.lowWaterBytes) {
        handBack(p.headers.pop());
        promised += kBlockBytes;
        any = true;
    }
    return any;
}

void feed(Playback& p)
{
    p.headers.takeIncoming();
    if (p.failed.load(std::memory_order_relaxed)) {
        if (handBackAll(p)) {
            p.done->set();
        }
        return;
    }
    if (pa_stream_get_state(p.stream) != PA_STREAM_READY) {
        return;  // the first request comes when it is
    }
    followRingRate(p);
    int64_t waiting = writeWaiting(p);
    if (waiting < 0) {
        return;
    }
    if (handBackWanted(p, waiting)) {
        p.done->set();
    }
}

void onStreamState(pa_stream* stream, void* userdata)
{
    auto& p = *static_cast<Playback*>(userdata);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        feed(p);
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        // The server went away, or removed the sink (we never let it move
        // the stream elsewhere).
        fail(p, pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
        break;
    default:
        break;
    }
    wakeWaiters();
}

void onUnderflow(pa_stream*, void* userdata)
{
    auto& p = *static_cast<Playback*>(userdata);
    ++p.underflows;
    p.lowWaterBytes = std::min(p.lowWaterBytes + kLowWaterStepBytes, kMaxLowWaterBytes);
}

void onStreamWrite(pa_stream*, size_t, void* userdata)
{
    feed(*static_cast<Playback*>(userdata));
}

void onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata)
{
    uint64_t count;
    while (::read(fd, &count, sizeof count) > 0) {
    }
    feed(*static_cast<Playback*>(userdata));
}

void destroy(Playback* p)
{
    if (p->rateUpdate != nullptr) {
        // Its callback must not find the record freed.
        pa_operation_set_state_callback(p->rateUpdate, nullptr, nullptr);
        pa_operation_cancel(p->rateUpdate);
        pa_operation_unref(p->rateUpdate);
        p->rateUpdate = nullptr;
    }
    if (p->stream != nullptr) {
        // The next stream says for itself whether it follows the rate.
        rateRequest().outputKeepsRate.store(false, std::memory_order_relaxed);
        pa_stream_set_state_callback(p->stream, nullptr, nullptr);
        pa_stream_set_write_callback(p->stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(p->stream, nullptr, nullptr);
        if (p->underflows > 0) {
            debugPrintf("output stream: the sink ran short of sound %llu times (a header went back below %u ms of sound)",
                        static_cast<unsigned long long>(p->underflows), p->lowWaterBytes / 176);
        }
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(p->stream))) {
            pa_stream_disconnect(p->stream);
        }
        pa_stream_unref(p->stream);
    }
    if (p->wake != nullptr) {
        mainLoopApi()->io_free(p->wake);
    }
    if (p->wakeFd >= 0) {
        ::close(p->wakeFd);
    }
    delete p;
}

}  // namespace

platform::Status openPlayback(const Sink& sink, std::shared_ptr<EventState> doneEvent,
                              platform::OutputStream*& stream)
{
    pa_context* context = readyContext();
    if (context == nullptr) {
        return platform::Status::notAvailable;
    }
    auto* p = new Playback;
    p->done = std::move(doneEvent);
    p->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (p->wakeFd < 0) {
        debugPrintf("output stream: no eventfd");
        destroy(p);
        return platform::Status::failed;
    }
    p->wake = mainLoopApi()->io_new(mainLoopApi(), p->wakeFd, PA_IO_EVENT_INPUT, onWake, p);

    pa_sample_spec spec = streamSampleSpec();
    pa_channel_map map = streamChannelMap();
    p->stream = pa_stream_new(context, "BTEDriverLib output", &spec, &map);
    if (p->stream == nullptr || p->wake == nullptr) {
        debugPrintf("output stream: %s", pa_strerror(pa_context_errno(context)));
        destroy(p);
        return platform::Status::failed;
    }
    pa_stream_set_state_callback(p->stream, onStreamState, p);
    pa_stream_set_write_callback(p->stream, onStreamWrite, p);
    pa_stream_set_underflow_callback(p->stream, onUnderflow, p);

    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = kServerBufferBytes;
    attributes.prebuf = kStartBytes;
    attributes.minreq = kRequestBytes;
    attributes.fragsize = static_cast<uint32_t>(-1);
    // Adjusting the latency makes the sink render in small steps for us, so
    // the small buffer does not run dry. The stream stays on this sink: were
    // the server to move it to the default (the virtual sink, once it is the
    // default), the engine would play into its own input. A variable rate
    // lets the ring's controller set the rate it is consumed at, where the
    // sink resamples us anyway.
    p->variableRate = sink.sampleRateHz != spec.rate;
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                (p->variableRate ? PA_STREAM_VARIABLE_RATE : 0));
    if (pa_stream_connect_playback(p->stream, sink.name.c_str(), &attributes, flags, nullptr, nullptr) < 0) {
        debugPrintf("output stream on %s: %s", sink.name.c_str(), pa_strerror(pa_context_errno(context)));
        destroy(p);
        return platform::Status::failed;
    }
    bool settled = awaitCondition([p] { return pa_stream_get_state(p->stream) != PA_STREAM_CREATING; });
    if (!settled || pa_stream_get_state(p->stream) != PA_STREAM_READY) {
        debugPrintf("output stream on %s did not start: %s", sink.name.c_str(),
                    pa_strerror(pa_context_errno(context)));
        destroy(p);
        return platform::Status::failed;
    }
    // On a sink at our own rate the capture takes up the drift instead.
    rateRequest().outputKeepsRate.store(!p->variableRate, std::memory_order_relaxed);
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
    if (header->bytes % kFrameBytes != 0) {
        return platform::Status::badArgument;  // the server takes whole frames only
    }
    if (p.failed.load(std::memory_order_relaxed)) {
        return platform::Status::failed;
    }
    platform::storeBufferFlags(*header, (flags & ~(platform::kBufferDone | kWritten)) | kQueued);
    p.headers.push(header);
    uint64_t one = 1;
    // Only fails when the counter is full, and then the main loop is woken anyway.
    ssize_t ignored = ::write(p.wakeFd, &one, sizeof one);
    (void)ignored;
    return platform::Status::ok;
}

platform::Status resetPlayback(platform::OutputStream* stream)
{
    Playback& p = asPlayback(stream);
    bool handedBack = handBackAll(p);
    if (pa_stream_get_state(p.stream) == PA_STREAM_READY) {
        // What the server holds of ours is dropped too: the stream stops.
        pa_operation* op = pa_stream_flush(p.stream, nullptr, nullptr);
        if (op != nullptr) {
            pa_operation_unref(op);
        }
    }
    if (handedBack) {
        p.done->set();
    }
    return platform::Status::ok;
}

platform::Status closePlayback(platform::OutputStream* stream)
{
    Playback* p = &asPlayback(stream);
    if (!p->headers.empty()) {
        return platform::Status::stillPlaying;
    }
    destroy(p);
    return platform::Status::ok;
}

platform::Status playbackProgress(platform::OutputStream* stream, PlaybackProgress& progress)
{
    ServerLock lock;
    Playback& p = asPlayback(stream);
    progress = PlaybackProgress{};
    if (p.failed.load() || pa_stream_get_state(p.stream) != PA_STREAM_READY) {
        return platform::Status::failed;
    }
    if (!awaitOperation(pa_stream_update_timing_info(p.stream, nullptr, nullptr))) {
        return platform::Status::failed;
    }
    const pa_timing_info* timing = pa_stream_get_timing_info(p.stream);
    const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(p.stream);
    if (timing == nullptr || attributes == nullptr) {
        return platform::Status::failed;
    }
    progress.takenBytes = p.takenBytes;
    progress.playedBytes = timing->read_index > 0 ? static_cast<uint64_t>(timing->read_index) : 0;
    progress.serverBufferBytes = attributes->tlength;
    progress.rateHz = p.variableRate ? p.rate.hz() : platform::StreamRate::kNominalHz;
    return platform::Status::ok;
}

}  // namespace pulse
