#pragma once

// The output stream and its audio thread. Four buffers of 40 ms circulate
// between the real output device and one audio thread: whenever the device
// hands a buffer back, the thread refills it with the next 40 ms of the
// virtual device's sound from the driver's ring, processed, and queues it
// again. The output device's clock thus paces the whole engine.
//
// Threads. startAudio, openStream, primeStream, stopAudioThread, closeStream,
// stopStream, createBufferPool, freeBufferPool and setOutputDevice run on the
// host thread that makes the lifecycle and routing calls, one at a time per
// handle. audioThreadMain and fillBuffer run on the audio thread. The two
// sides meet only through handle.running (sharedStore / sharedLoad) and
// handle.bufferEvent; the host side touches the ring, the buffers, the work
// blocks and the transport only after the thread has ended (stopAudioThread
// waits for it). processPcmBuffer and the two conversions touch no handle and
// no platform call, so they also run offline.

#include <cstdint>
#include <string>

#include "platform/platform.h"

struct DeviceRecord;

constexpr int32_t kStreamBufferCount = 4;
constexpr uint32_t kStreamBufferBytes = 7056;                        // 1764 stereo frames: 40 ms
constexpr uint32_t kStreamBufferSamples = kStreamBufferBytes / 2;    // 3528
constexpr int kStreamBufferFrames = static_cast<int>(kStreamBufferSamples / 2);
constexpr uint32_t kBufferHeaderBytes = sizeof(platform::BufferHeader);  // 48

// The largest magnitude floatToPcm16 writes before scaling (the float nearest
// 0.9886): 32394 after the scale, never 16-bit full scale.
constexpr float kOutputCeiling = 0.9886f;

// ---- The per-buffer pipeline (no handle, no platform) ------------------------

enum class PcmBufferResult {
    Processed,  // converted, processed, captured and written back
    Silent,     // every sample was 0: left as it was, nothing processed or captured; the
                // engine starts its next block from cleared memories
    Refused,    // sampleCount odd or above the block processor's 4096 samples: left as it was
};

// samples[k] * 2^-15 into out, for the byteCount / 2 samples. Any thread.
void pcm16ToFloat(const int16_t* samples, uint32_t byteCount, float* out);
// Each float clamped to +-kOutputCeiling, times 32768 in single precision,
// rounded to nearest (ties to even; in another rounding mode, that mode,
// while a float beyond the ceiling still gives +-32394); a NaN or an infinity
// becomes 0. Any thread; allocates nothing.
void floatToPcm16(const float* samples, uint32_t sampleCount, int16_t* out);

// One buffer of interleaved stereo 16-bit samples, in place, as the audio
// thread does it after the ring read: the silence test, pcm16ToFloat into
// floatBlock, the block processor on sampleCount / 2 frames, the spectrum
// capture, floatToPcm16 into pcmBlock and the copy back into samples. Both
// blocks hold at least sampleCount entries; with pcmBlock null the samples
// keep their input values (the engine still runs). Whichever thread runs the
// engine (the audio thread, or an offline tool while no stream plays);
// allocates nothing.
PcmBufferResult processPcmBuffer(int16_t* samples, uint32_t sampleCount, float* floatBlock, int16_t* pcmBlock);

// ---- The stream ----------------------------------------------------------------

// Chooses the output device, connects to the virtual driver, opens and primes
// the stream: 0, 1003 (no driver or its transport refused) or 1004 (the
// stream did not open, or one is open already). Leftovers of an earlier
// failed start are released first. Host thread; allocates; logs failures.
int startAudio(DeviceRecord& handle);

// Pool, the work blocks floatBlock and pcmBlock (when missing), event and
// audio thread, then the device (id). False when a stream or
// an audio thread exists already or any step fails; what was made stays for
// stopStream. Host thread; allocates.
bool openStream(DeviceRecord& handle, uint32_t deviceId);
// Clears the driver's ring and queues every buffer of the pool (silence). Host thread.
void primeStream(DeviceRecord& handle);
// Clears running, wakes the audio thread and waits until it has ended; the
// thread first serves the buffers that have already come back. Host thread.
void stopAudioThread(DeviceRecord& handle);
// Releases what the stream holds, in this order: event, thread, device (reset,
// headers unprepared, closed), transport, pool. Ends the audio thread first
// if it still runs. Host thread.
void closeStream(DeviceRecord& handle);
// stopAudioThread, then closeStream: everything of the stream that exists is
// gone afterwards, whatever state a failed start left. floatBlock and
// pcmBlock stay. Host thread.
void stopStream(DeviceRecord& handle);

// The zero-filled block of kStreamBufferCount headers followed by their
// buffers; nothing when it exists. freeBufferPool gives it back. Host thread.
void createBufferPool(DeviceRecord& handle);
void freeBufferPool(DeviceRecord& handle);
// Header i of the pool (0 <= i < bufferCount; the pool exists).
platform::BufferHeader& bufferHeader(DeviceRecord& handle, int32_t index);

// The audio thread: time-critical priority, then every buffer that comes back
// in pool order, until running is 0. Allocates nothing: openStream has made
// floatBlock and pcmBlock.
void audioThreadMain(DeviceRecord* handle);
// One returned buffer: the ring read, processPcmBuffer, the re-queue. Audio thread.
void fillBuffer(DeviceRecord& handle, platform::BufferHeader& header);

// The body of BTEDriverLib_SetOutputDevice: 1 when name is the name in use
// (nothing done), else the stream restarted on the device the name finds
// (device 0 when none): the result of startAudio. Host thread.
int setOutputDevice(DeviceRecord& handle, const std::u16string& name);
