#include "device/stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "BTEDriverLib.h"
#include "base/log.h"
#include "base/shared_access.h"
#include "device/devicelist.h"
#include "device/record.h"
#include "device/transport.h"
#include "dsp/block.h"
#include "spectrum/capture.h"

namespace {

constexpr const char* kLogTag = "bteDriverLib";

// The audio thread's own id for the handle; never 0, which means "none".
uint32_t threadIdOf(const std::thread& thread)
{
    auto id = static_cast<uint32_t>(std::hash<std::thread::id>{}(thread.get_id()));
    return id != 0 ? id : 1;
}

void requeue(DeviceRecord& handle, platform::BufferHeader& header)
{
    // Results are not checked: a device that refuses a buffer has nothing
    // else we could give it, and the thread must go on serving the others.
    platform::storeBufferFlags(header, platform::loadBufferFlags(header) & ~platform::kBufferDone);
    platform::unprepareBuffer(handle.waveOutHandle, &header);
    platform::prepareBuffer(handle.waveOutHandle, &header);
    platform::writeBuffer(handle.waveOutHandle, &header);
}

// The work blocks of the conversion, made on the host thread when a stream
// opens (the audio thread allocates nothing) and kept, across streams, until
// the handle is destroyed. Either may be missing after an earlier failure, so
// each is made on its own; false while one of them is still missing.
bool allocateWorkBlocks(DeviceRecord& handle, uint32_t sampleCount)
{
    if (handle.floatBlock == nullptr) {
        handle.floatBlock = new (std::nothrow) float[sampleCount];
    }
    if (handle.pcmBlock == nullptr) {
        handle.pcmBlock = new (std::nothrow) int16_t[sampleCount];
    }
    return handle.floatBlock != nullptr && handle.pcmBlock != nullptr;
}

}  // namespace

// ---- The per-buffer pipeline ---------------------------------------------------

namespace {

// Four samples to a register: each lane goes through the operations of the
// one-sample form below, in the same order, so a sample's result does not
// depend on whether it went alone or with three others.
typedef float FourFloats __attribute__((vector_size(16)));
typedef int32_t FourInts __attribute__((vector_size(16)));

constexpr uint32_t kLanes = 4;

float pcm16SampleToFloat(int16_t sample)
{
    return static_cast<float>(sample) * 0x1p-15f;  // exact: a power of two
}

// 1.5 * 2^23: a float of magnitude below 2^22 plus this lands in [2^23, 2^24),
// where the float step is exactly 1, so the addition itself rounds to an
// integer (to nearest, ties to even, in the default rounding mode) and the
// subtraction takes the bias off again exactly. The same integer as
// std::nearbyint gives, without a library call in the loop.
constexpr float kRoundingBias = 12582912.0f;
static_assert(kOutputCeiling * 32768.0f < 32767.0f, "the ceiling keeps every product inside 16 bits");

// A sample beyond the ceiling gives the ceiling's own result, 32394: the
// ceiling times 32768 rounded to nearest, worked out as the program is built
// rather than in the rounding mode of the moment (which is what the clamp
// written as one expression always compiled to). Samples within the ceiling
// are rounded as they come, in the current mode, so that each sample gives
// the same result alone and four to a register in every mode.
constexpr int16_t kCeilingPcm = 32394;
static_assert(kCeilingPcm == static_cast<int>((kOutputCeiling * 32768.0f + kRoundingBias) - kRoundingBias));

int16_t floatSampleToPcm16(float x)
{
    // Converting a NaN to an integer is undefined: whatever went wrong
    // upstream plays as silence, and so does an infinity.
    const bool isNumber = std::fabs(x) <= std::numeric_limits<float>::max();
    const float v = isNumber ? x : 0.0f;
    if (v > kOutputCeiling) {
        return kCeilingPcm;
    }
    if (v < -kOutputCeiling) {
        return -kCeilingPcm;
    }
    const float y = v * 32768.0f;  // exact: a power of two
    const float rounded = (y + kRoundingBias) - kRoundingBias;
    return static_cast<int16_t>(rounded);
}

// The lanes' integers, before the conversion to 16 bits: each is a whole
// number within +-kCeilingPcm.
FourInts floatLanesToInts(FourFloats x)
{
    // std::fabs is the sign bit cleared; a NaN compares false and becomes 0.
    const FourInts magnitudeBits = reinterpret_cast<FourInts>(x) & 0x7fffffff;
    const FourInts isNumber = reinterpret_cast<FourFloats>(magnitudeBits) <= std::numeric_limits<float>::max();
    const FourFloats v = isNumber ? x : FourFloats{};
    const FourFloats y = v * 32768.0f;
    const FourFloats rounded = (y + kRoundingBias) - kRoundingBias;
    // A whole number: the conversion is exact, and a lane beyond the ceiling
    // (whatever it converted to) is replaced.
    FourInts pcm = __builtin_convertvector(rounded, FourInts);
    pcm = v > kOutputCeiling ? FourInts{} + kCeilingPcm : pcm;
    pcm = v < -kOutputCeiling ? FourInts{} - kCeilingPcm : pcm;
    return pcm;
}

}  // namespace

// The 16-bit steps in SSE2's own instructions where there are any (the
// compiler's lowering of the generic conversions between 16 and 32 bits goes
// through scalar registers): a sign extension by unpacking and shifting, and
// a saturating pack, which changes nothing within 16 bits.
void pcm16ToFloat(const int16_t* samples, uint32_t byteCount, float* out)
{
    const uint32_t sampleCount = byteCount / 2;
    uint32_t k = 0;
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(0x1p-15f);
    for (; k + 2 * kLanes <= sampleCount; k += 2 * kLanes) {
        const __m128i pcm = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + k));
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(pcm, pcm), 16);
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(pcm, pcm), 16);
        _mm_storeu_ps(out + k, _mm_mul_ps(_mm_cvtepi32_ps(low), scale));
        _mm_storeu_ps(out + k + kLanes, _mm_mul_ps(_mm_cvtepi32_ps(high), scale));
    }
#endif
    for (; k < sampleCount; ++k) {
        out[k] = pcm16SampleToFloat(samples[k]);
    }
}

void floatToPcm16(const float* samples, uint32_t sampleCount, int16_t* out)
{
    uint32_t k = 0;
    for (; k + 2 * kLanes <= sampleCount; k += 2 * kLanes) {
        FourFloats low;
        FourFloats high;
        std::memcpy(&low, samples + k, sizeof low);
        std::memcpy(&high, samples + k + kLanes, sizeof high);
        const FourInts lowInts = floatLanesToInts(low);
        const FourInts highInts = floatLanesToInts(high);
#if defined(__SSE2__)
        const __m128i pcm = _mm_packs_epi32(reinterpret_cast<__m128i>(lowInts), reinterpret_cast<__m128i>(highInts));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), pcm);
#else
        for (uint32_t i = 0; i < kLanes; ++i) {
            out[k + i] = static_cast<int16_t>(lowInts[i]);
            out[k + kLanes + i] = static_cast<int16_t>(highInts[i]);
        }
#endif
    }
    for (; k < sampleCount; ++k) {
        out[k] = floatSampleToPcm16(samples[k]);
    }
}

PcmBufferResult processPcmBuffer(int16_t* samples, uint32_t sampleCount, float* floatBlock, int16_t* pcmBlock)
{
    if (sampleCount % 2 != 0 || sampleCount > static_cast<uint32_t>(kScratchFloats)) {
        return PcmBufferResult::Refused;
    }
    std::fill_n(floatBlock, sampleCount, 0.0f);
    const bool isSilent = std::all_of(samples, samples + sampleCount, [](int16_t s) { return s == 0; });
    if (isSilent) {
        // Silence passes untouched: the engine's fades do not advance and the
        // spectrum keeps the last one while the system plays nothing. The
        // first sound after it starts the chain afresh.
        noteSilentBlock();
        return PcmBufferResult::Silent;
    }
    const int frames = static_cast<int>(sampleCount / 2);
    pcm16ToFloat(samples, sampleCount * 2, floatBlock);
    processBlock(floatBlock, frames);
    captureSpectrum(floatBlock, frames);
    if (pcmBlock != nullptr) {
        floatToPcm16(floatBlock, sampleCount, pcmBlock);
        std::memcpy(samples, pcmBlock, sampleCount * sizeof(int16_t));
    }
    return PcmBufferResult::Processed;
}

// ---- The audio thread ------------------------------------------------------------

void fillBuffer(DeviceRecord& handle, platform::BufferHeader& header)
{
    readRing(handle, header.data, handle.bufferBytes);
    const uint32_t sampleCount = handle.bufferBytes / 2;
    if (handle.floatBlock != nullptr) {
        // openStream made both work blocks; without them it would have failed.
        processPcmBuffer(reinterpret_cast<int16_t*>(header.data), sampleCount, handle.floatBlock, handle.pcmBlock);
    }
    requeue(handle, header);
}

namespace {

// The device has gone (its system stopped, it was removed): the thread ends
// without being asked, and says so, so that a host can tell a stream that no
// longer plays from one that plays silence.
void endLostStream(DeviceRecord& handle)
{
    if (sharedLoad(handle.running) != 0) {
        sharedStore(handle.streamLost, 1);
    }
}

}  // namespace

void audioThreadMain(DeviceRecord* handle)
{
    // Before anything else: this thread's log lines must never wait on
    // standard output, which a host may leave unread.
    markAudioThreadForLog();
    platform::raiseThreadToTimeCritical();
    platform::Event* event = handle->bufferEvent;
    if (platform::waitEvent(event) != platform::Status::ok) {
        endLostStream(*handle);
        return;
    }
    platform::resetEvent(event);
    for (;;) {
        // The event is reset before the flags are looked at, so a buffer that
        // comes back from here on signals it again: no wake-up is lost.
        for (;;) {
            platform::BufferHeader& header = bufferHeader(*handle, handle->nextBuffer);
            if ((platform::loadBufferFlags(header) & platform::kBufferDone) == 0) {
                break;
            }
            fillBuffer(*handle, header);
            handle->nextBuffer = (handle->nextBuffer + 1) % handle->bufferCount;
        }
        if (sharedLoad(handle->running) == 0) {
            return;
        }
        if (platform::waitEvent(event) != platform::Status::ok) {
            endLostStream(*handle);
            return;
        }
        platform::resetEvent(event);
    }
}

// ---- The stream ------------------------------------------------------------------

platform::BufferHeader& bufferHeader(DeviceRecord& handle, int32_t index)
{
    return *std::launder(
        reinterpret_cast<platform::BufferHeader*>(handle.bufferPool + static_cast<size_t>(index) * kBufferHeaderBytes));
}

void createBufferPool(DeviceRecord& handle)
{
    if (handle.bufferPool != nullptr) {
        return;
    }
    const size_t count = static_cast<size_t>(handle.bufferCount);
    const size_t headerBytes = count * kBufferHeaderBytes;
    handle.bufferPool = new (std::nothrow) uint8_t[headerBytes + count * handle.bufferBytes]();
    if (handle.bufferPool == nullptr) {
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        auto* header = new (handle.bufferPool + i * kBufferHeaderBytes) platform::BufferHeader{};
        header->data = handle.bufferPool + headerBytes + i * handle.bufferBytes;
        header->bytes = handle.bufferBytes;
    }
    handle.nextBuffer = 0;
}

void freeBufferPool(DeviceRecord& handle)
{
    delete[] handle.bufferPool;
    handle.bufferPool = nullptr;
}

bool openStream(DeviceRecord& handle, uint32_t deviceId)
{
    if (handle.waveOutHandle != nullptr || handle.audioThread.joinable()) {
        return false;  // a stream, or the thread of a failed one, is still there
    }
    sharedStore(handle.streamLost, 0);
    sharedStore(handle.running, 1);
    createBufferPool(handle);
    if (handle.bufferPool == nullptr || !allocateWorkBlocks(handle, handle.bufferBytes / 2)) {
        return false;
    }
    // The capabilities are read only to learn that the device is there; the
    // stream format is the platform's one format (16-bit stereo at 44100).
    std::u16string name;
    if (platform::outputDeviceName(deviceId, name) != platform::Status::ok) {
        return false;
    }
    if (handle.bufferEvent == nullptr) {
        handle.bufferEvent = platform::createEvent();
    }
    if (handle.bufferEvent == nullptr) {
        return false;
    }
    // The thread starts before the device opens; until a buffer comes back
    // it finds nothing to do.
    // The log writer runs exactly as long as the thread whose lines it takes.
    startLogWriter();
    try {
        handle.audioThread = std::thread(audioThreadMain, &handle);
    } catch (const std::system_error&) {
        stopLogWriter();
        return false;
    }
    handle.audioThreadId = threadIdOf(handle.audioThread);
    return platform::openOutputDevice(deviceId, handle.bufferEvent, handle.waveOutHandle) == platform::Status::ok;
}

void primeStream(DeviceRecord& handle)
{
    VtDevice* device = handle.transport;
    if (device != nullptr && device->ringBase != nullptr) {
        sharedFill(device->ringBase, device->ringBytes / 2, int16_t{0});
    }
    for (int32_t i = 0; i < handle.bufferCount; ++i) {
        platform::BufferHeader& header = bufferHeader(handle, i);
        platform::unprepareBuffer(handle.waveOutHandle, &header);
        platform::prepareBuffer(handle.waveOutHandle, &header);
        platform::writeBuffer(handle.waveOutHandle, &header);
    }
}

void stopAudioThread(DeviceRecord& handle)
{
    sharedStore(handle.running, 0);
    if (handle.bufferEvent != nullptr) {
        platform::setEvent(handle.bufferEvent);
    }
    if (handle.audioThread.joinable()) {
        handle.audioThread.join();
        stopLogWriter();  // writes what the thread logged last
    }
}

void closeStream(DeviceRecord& handle)
{
    if (handle.audioThread.joinable()) {
        stopAudioThread(handle);
    }
    // The thread has ended: the ring, the buffers and the transport are ours.
    if (handle.bufferEvent != nullptr) {
        platform::closeEvent(handle.bufferEvent);
        handle.bufferEvent = nullptr;
    }
    if (handle.audioThreadId != 0) {
        handle.audioThread = std::thread();
        handle.audioThreadId = 0;
    }
    if (handle.waveOutHandle != nullptr) {
        // Every queued buffer comes back; a header is given back to the pool
        // only unprepared.
        platform::resetOutputDevice(handle.waveOutHandle);
        for (int32_t i = 0; handle.bufferPool != nullptr && i < handle.bufferCount; ++i) {
            platform::BufferHeader& header = bufferHeader(handle, i);
            if (platform::loadBufferFlags(header) & platform::kBufferPrepared) {
                platform::unprepareBuffer(handle.waveOutHandle, &header);
            }
        }
        platform::closeOutputDevice(handle.waveOutHandle);
        handle.waveOutHandle = nullptr;
    }
    if (handle.transport != nullptr) {
        releaseTransport(handle.transport);
    }
    freeBufferPool(handle);
}

void stopStream(DeviceRecord& handle)
{
    stopAudioThread(handle);
    closeStream(handle);
}

int startAudio(DeviceRecord& handle)
{
    if (handle.waveOutHandle != nullptr) {
        // A stream plays already; it is left exactly as it is.
        logMessage(LogDebug, kLogTag, "Output driver failed to open!");
        return ResultOutputFailed;
    }
    // What a failed start left (a waiting thread, an event, a pool, a
    // transport whose Open failed) would otherwise be overwritten and lost.
    stopStream(handle);

    int index = chooseOutputDevice(handle);
    handle.bufferCount = kStreamBufferCount;
    handle.bufferBytes = kStreamBufferBytes;
    handle.outputDeviceIndex = index >= 0 ? static_cast<uint32_t>(index) : 0;

    handle.transport = findVirtualDriver();
    if (handle.transport == nullptr || !handle.transport->Open()) {
        logMessage(LogDebug, kLogTag, "BTE driver failed to open!");
        return ResultTransportFailed;
    }
    if (!openStream(handle, handle.outputDeviceIndex)) {
        logMessage(LogDebug, kLogTag, "Output driver failed to open!");
        return ResultOutputFailed;
    }
    primeStream(handle);
    return ResultOk;
}

int setOutputDevice(DeviceRecord& handle, const std::u16string& name)
{
    if (name == handle.outputDeviceName) {
        return ResultUnchanged;
    }
    handle.outputDeviceName = name;
    stopStream(handle);
    return startAudio(handle);
}
