#pragma once

// The virtual driver's ring on a sound server: the capture of the virtual
// sink's monitor, kept in process memory in the layout the device layer's
// transport reads (signed 16-bit stereo PCM at 44100 frames a second, left
// first, no header), and the driver's side of the position exchange.
//
// Threads: one producer, the server connection's main loop thread (write,
// writeSilence), and one consumer, the audio thread (the transport's reads and
// zeroing of the samples, and nextReadPosition). Neither waits for the other:
// every sample is read and written whole with relaxed atomics, and the count
// of bytes written is published with a release store after the samples it
// covers. The memory lives as long as the driver file that mapped it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/adaptive_rate.h"
#include "platform/drift_resampler.h"

namespace pulse {

class CaptureRing {
public:
    // Bytes of one output buffer of the device layer (1764 frames, 40 ms).
    static constexpr uint32_t kBufferBytes = 7056;
    // 16 buffers, 640 ms: room for the lag we keep plus the server's bursts.
    static constexpr uint32_t kRingBytes = 16 * kBufferBytes;
    // How far the reader is kept behind the writer. After a read, a reader
    // that ended closer to the writer than minBytes has had too little slack
    // (the next jitter would make it read past the writer); one further
    // behind than maxBytes (or ahead of the writer, which shows as a lag of
    // nearly a whole ring) has strayed. Both are placed targetBytes behind;
    // within silence a reader may also be moved to quietBytes behind
    // (platform::ReaderPacer). Where the output runs on a clock of its own, the lag inside that window
    // also steers the rate asked of the output (adaptsRate), so that only a
    // stall ever moves the reader (platform/adaptive_rate.h).
    struct Lag {
        uint32_t minBytes;
        uint32_t targetBytes;
        uint32_t maxBytes;
        uint32_t quietBytes;  // 0: never moved in silence
        bool adaptsRate;
    };
    // Slack for the jitter between a sound server's capture fragments and
    // the output's requests, so that the next read, a buffer later, still
    // finds only captured sound: a buffer and a half (60 ms) while a stream
    // starts, half a buffer (20 ms) from its first silence on. The virtual
    // sink and the output sink each run on their own clock.
    static constexpr Lag kServerFragments = {kBufferBytes / 8, kBufferBytes + kBufferBytes / 2, 4 * kBufferBytes,
                                             kBufferBytes / 2, true};
    // Half a buffer (20 ms) where capture and output run in the same graph
    // cycles, so that the jitter is a cycle at most; one graph, one clock.
    static constexpr Lag kLowLatency = {kBufferBytes / 8, kBufferBytes / 2, 3 * kBufferBytes, 0, false};

    explicit CaptureRing(Lag lag = kServerFragments);

    // Where the transport reads; kRingBytes bytes, zeroed at first.
    int16_t* base() { return samples_.get(); }
    static constexpr uint32_t bytes() { return kRingBytes; }

    // Appends captured bytes at the write position, wrapping at the end:
    // the frames as they are, or through the drift resampler once it has
    // engaged. Main loop thread; no allocation.
    void write(const uint8_t* data, size_t byteCount);
    // Appends byteCount bytes of silence (a hole in the capture keeps its time).
    void writeSilence(size_t byteCount);
    // Before a write, where the output cannot follow the rate the lag asks
    // for (outputKeepsRate: a sink at our own rate): engages the drift
    // resampler once the asked rate is a server's step from nominal, and has
    // it follow the rate from then on (platform/drift_resampler.h). True when
    // this call engaged it. Main loop thread.
    bool followRate(bool outputKeepsRate);
    // Whether the captured frames now go through the resampler, and at what
    // ratio (input frames per frame written; 1 while they do not). Any thread.
    bool resampled() const { return resampled_.load(std::memory_order_relaxed); }
    double resampleRatio() const { return resampleRatio_.load(std::memory_order_relaxed); }

    // The driver's answer to a reader that stopped at reportedBytes: the
    // position to read from next. A reader that keeps pace keeps its own
    // position (and, when the lag adapts the rate, its lag steers the rate);
    // one less than the lag's minimum or more than its maximum behind, ahead
    // of the writer or not on a frame boundary is put the lag's target behind
    // the writer (a new reader, or a stall the rate could not absorb). Always
    // a frame boundary inside the ring. Audio thread only.
    uint32_t nextReadPosition(uint32_t reportedBytes);

    // The ratio at which the output should consume our stream (1 unless the
    // lag adapts the rate), how often the reader was placed (the first
    // placement starts it), how often that was a jump out of smooth play
    // (platform::ReaderPacer::jumps) and how often it was moved within
    // silence. Any thread.
    double rateRatio() const { return pacer_.rateRatio(); }
    uint64_t placements() const { return pacer_.placements(); }
    uint64_t jumps() const { return pacer_.jumps(); }
    uint64_t silentMoves() const { return pacer_.silentMoves(); }

    // Bytes written since the ring was made (whole samples only). Any thread.
    uint64_t writtenBytes() const { return writtenBytes_.load(std::memory_order_acquire); }

private:
    void appendSample(int16_t sample);
    // One captured sample: into the ring as it is, or, once the resampler
    // has engaged, with its frame through the resampler.
    void takeSample(int16_t sample);
    void publishWritten();

    std::unique_ptr<int16_t[]> samples_;
    // Main loop thread only: the sample index written next, the low byte of
    // a sample split between two captured fragments, the left sample of a
    // frame split between them, the resampler, and the count of samples
    // written.
    uint32_t writeSample_ = 0;
    bool hasPendingByte_ = false;
    uint8_t pendingByte_ = 0;
    bool hasPendingLeft_ = false;
    int16_t pendingLeft_ = 0;
    platform::DriftResampler resampler_;
    uint64_t samplesWritten_ = 0;
    // Written by the main loop thread, read anywhere.
    std::atomic<bool> resampled_{false};
    std::atomic<double> resampleRatio_{1.0};
    // Written by the main loop thread after the samples it counts, read by
    // the audio thread in the exchange.
    std::atomic<uint64_t> writtenBytes_{0};
    platform::ReaderPacer pacer_;
};

}  // namespace pulse
