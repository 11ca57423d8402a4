// The virtual driver on a sound server: its device path is the virtual
// sink's monitor source; mapping the ring starts a capture of that monitor
// into a CaptureRing, and the position exchange answers from the ring's
// write position. The capture runs on the main loop thread; the exchange on
// the audio thread, without a lock.

#include <cstring>
#include <memory>

#include "platform/posix/driver_control.h"
#include "platform/pulse/ring.h"
#include "platform/pulse/streams.h"

namespace pulse {

namespace {

// The capture arrives in 5 ms fragments: the lag right after a read wanders
// by a fragment, so the smaller they are, the closer the reader can follow
// the writer (and each is 5 ms less that waits before we see it).
constexpr uint32_t kCaptureFragmentBytes = 882;

struct DriverFile {
    std::string monitorSource;
    // Made by the ring mapping, kept until the file is closed: the transport
    // reads it until then.
    std::unique_ptr<CaptureRing> ring;
    pa_stream* capture = nullptr;
    bool captureFailed = false;  // main loop side: the failure is told once
};

void onCaptureRead(pa_stream* stream, size_t, void* userdata)
{
    auto& file = *static_cast<DriverFile*>(userdata);
    if (file.ring->followRate(rateRequest().outputKeepsRate.load(std::memory_order_relaxed))) {
        debugPrintf("the capture of %s is resampled from now on: the clocks drift apart (%.0f ppm) and the output "
                    "keeps its rate",
                    file.monitorSource.c_str(), (file.ring->rateRatio() - 1.0) * 1e6);
    }
    const void* data;
    size_t bytes;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        if (data != nullptr) {
            file.ring->write(static_cast<const uint8_t*>(data), bytes);
        } else {
            file.ring->writeSilence(bytes);  // a hole: keep the time
        }
        pa_stream_drop(stream);
    }
}

void onCaptureState(pa_stream* stream, void* userdata)
{
    auto& file = *static_cast<DriverFile*>(userdata);
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (!PA_STREAM_IS_GOOD(state) && !file.captureFailed) {
        // The ring stays mapped and the exchange goes on answering: the
        // engine hears silence until its stream is restarted.
        file.captureFailed = true;
        debugPrintf("capture of %s ended: %s", file.monitorSource.c_str(),
                    pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
    }
    wakeWaiters();
}

void stopCapture(DriverFile& file)
{
    if (file.capture == nullptr) {
        return;
    }
    pa_stream_set_state_callback(file.capture, nullptr, nullptr);
    pa_stream_set_read_callback(file.capture, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(file.capture))) {
        pa_stream_disconnect(file.capture);
    }
    pa_stream_unref(file.capture);
    file.capture = nullptr;
}

platform::Status startCapture(DriverFile& file)
{
    pa_context* context = readyContext();
    if (context == nullptr) {
        return platform::Status::notAvailable;
    }
    pa_sample_spec spec = streamSampleSpec();
    pa_channel_map map = streamChannelMap();
    file.ring = std::make_unique<CaptureRing>();
    file.captureFailed = false;
    file.capture = pa_stream_new(context, "BTEDriverLib capture", &spec, &map);
    if (file.capture == nullptr) {
        file.ring.reset();
        return platform::Status::failed;
    }
    pa_stream_set_state_callback(file.capture, onCaptureState, &file);
    pa_stream_set_read_callback(file.capture, onCaptureRead, &file);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = kCaptureFragmentBytes;
    // Small fragments also make the virtual sink mix in small steps.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    bool started = pa_stream_connect_record(file.capture, file.monitorSource.c_str(), &attributes, flags) == 0 &&
                   awaitCondition([&file] { return pa_stream_get_state(file.capture) != PA_STREAM_CREATING; }) &&
                   pa_stream_get_state(file.capture) == PA_STREAM_READY;
    if (!started) {
        debugPrintf("capture of %s did not start: %s", file.monitorSource.c_str(),
                    pa_strerror(pa_context_errno(context)));
        stopCapture(file);
        file.ring.reset();
        return platform::Status::failed;
    }
    return platform::Status::ok;
}

// Relaxed stores: the streams want the newest value, nothing it orders.
void publishRate(DriverFile& file)
{
    RateRequest& request = rateRequest();
    request.ratio.store(file.ring->rateRatio(), std::memory_order_relaxed);
    request.jumps.store(file.ring->jumps(), std::memory_order_relaxed);
    request.silentMoves.store(file.ring->silentMoves(), std::memory_order_relaxed);
    request.captureResampled.store(file.ring->resampled(), std::memory_order_relaxed);
    request.captureRatio.store(file.ring->resampleRatio(), std::memory_order_relaxed);
}

}  // namespace

platform::Status driverPath(std::u16string& path)
{
    Sink sink;
    platform::Status status = virtualSink(sink);
    if (status == platform::Status::ok) {
        path = toUtf16(sink.monitorSource);
    }
    return status;
}

platform::Status openDriverFile(const std::u16string& path, platform::DeviceFile*& file)
{
    pa_context* context = readyContext();
    if (context == nullptr) {
        return platform::Status::notAvailable;
    }
    std::string source = toUtf8(path);
    struct Reply {
        bool found = false;
    } reply;
    pa_operation* op = pa_context_get_source_info_by_name(
        context, source.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            if (eol == 0 && info != nullptr) {
                static_cast<Reply*>(userdata)->found = true;
            }
        },
        &reply);
    if (!awaitOperation(op)) {
        return detail::connectionLost() ? platform::Status::notAvailable : platform::Status::failed;
    }
    if (!reply.found) {
        return platform::Status::notFound;
    }
    file = reinterpret_cast<platform::DeviceFile*>(new DriverFile{source, nullptr, nullptr, false});
    return platform::Status::ok;
}

platform::Status driverControl(platform::DeviceFile* file, uint32_t code, const void* in, uint32_t inBytes,
                               void* out, uint32_t outBytes)
{
    return posix::answerDriverControl<ServerLock, DriverFile, startCapture, publishRate>(file, code, in, inBytes, out,
                                                                                         outBytes);
}

void closeDriverFile(platform::DeviceFile* file)
{
    auto* closing = reinterpret_cast<DriverFile*>(file);
    if (closing->ring != nullptr) {
        // The next ring starts from the nominal rate and its own count.
        rateRequest().ratio.store(1.0, std::memory_order_relaxed);
        rateRequest().jumps.store(0, std::memory_order_relaxed);
        rateRequest().silentMoves.store(0, std::memory_order_relaxed);
        rateRequest().captureResampled.store(false, std::memory_order_relaxed);
        rateRequest().captureRatio.store(1.0, std::memory_order_relaxed);
    }
    stopCapture(*closing);
    delete closing;
}

}  // namespace pulse
