// Output devices on waveOut, the done event, and the audio thread's priority.

#include "platform/win32/native.h"

#include <objbase.h>

#include <algorithm>
#include <cstddef>

namespace win32 {

namespace {

// Our buffer header is handed to waveOut as it is, so it must be a WAVEHDR
// field for field; the flag bits we name are waveOut's own.
static_assert(sizeof(platform::BufferHeader) == sizeof(WAVEHDR));
static_assert(offsetof(platform::BufferHeader, data) == offsetof(WAVEHDR, lpData));
static_assert(offsetof(platform::BufferHeader, bytes) == offsetof(WAVEHDR, dwBufferLength));
static_assert(offsetof(platform::BufferHeader, backendCount) == offsetof(WAVEHDR, dwBytesRecorded));
static_assert(offsetof(platform::BufferHeader, backendUser) == offsetof(WAVEHDR, dwUser));
static_assert(offsetof(platform::BufferHeader, flags) == offsetof(WAVEHDR, dwFlags));
static_assert(offsetof(platform::BufferHeader, backendLoops) == offsetof(WAVEHDR, dwLoops));
static_assert(offsetof(platform::BufferHeader, backendNext) == offsetof(WAVEHDR, lpNext));
static_assert(offsetof(platform::BufferHeader, backendReserved) == offsetof(WAVEHDR, reserved));
static_assert(sizeof(platform::BufferHeader::flags) == sizeof(WAVEHDR::dwFlags));
static_assert(sizeof(platform::BufferHeader::bytes) == sizeof(WAVEHDR::dwBufferLength));
static_assert(platform::kBufferDone == WHDR_DONE);
static_assert(platform::kBufferPrepared == WHDR_PREPARED);

// The capabilities record we read: 84 bytes, of which only the name is used.
static_assert(sizeof(WAVEOUTCAPSW) == 84);
constexpr size_t kCapsNameChars = std::size(WAVEOUTCAPSW{}.szPname);

// Device messages that yield the endpoint ID behind a waveOut device. They
// belong to the driver interface rather than to mmsystem.h, so we name them.
constexpr UINT kQueryFunctionInstanceId = 0x811;      // DRV_QUERYFUNCTIONINSTANCEID
constexpr UINT kQueryFunctionInstanceIdSize = 0x812;  // DRV_QUERYFUNCTIONINSTANCEIDSIZE

// Endpoint IDs run to some 60 characters; a size reported beyond this is not
// one and is refused rather than allocated.
constexpr ULONG kMaxEndpointIdBytes = 4096;

WAVEHDR* asWaveHeader(platform::BufferHeader* header)
{
    return reinterpret_cast<WAVEHDR*>(header);
}

// A device message addresses the device by its id where a handle would stand.
HWAVEOUT deviceIdAsHandle(uint32_t id)
{
    return reinterpret_cast<HWAVEOUT>(static_cast<UINT_PTR>(id));
}

// Ids are dense from 0; anything else (the wave mapper's id among them) is
// not one of our devices.
bool isListedId(uint32_t id)
{
    return id < waveOutGetNumDevs();
}

}  // namespace

// ---- Output devices --------------------------------------------------------

uint32_t outputDeviceCount()
{
    return waveOutGetNumDevs();
}

platform::Status outputDeviceName(uint32_t id, std::u16string& name)
{
    if (!isListedId(id)) {
        return platform::Status::badId;
    }
    WAVEOUTCAPSW caps = {};
    platform::Status status = fromMmResult(u"waveOutGetDevCapsW", waveOutGetDevCapsW(id, &caps, sizeof caps));
    if (status != platform::Status::ok) {
        return status;
    }
    // The name field is the driver's: take it up to its NUL, never past the field.
    const wchar_t* first = caps.szPname;
    const wchar_t* last = std::find(first, first + kCapsNameChars, L'\0');
    name.assign(asUtf16(first), static_cast<size_t>(last - first));
    return platform::Status::ok;
}

platform::Status outputDeviceEndpointId(uint32_t id, std::u16string& endpointId)
{
    if (!isListedId(id)) {
        return platform::Status::badId;
    }
    ULONG bytes = 0;
    platform::Status status =
        fromMmResult(u"waveOutMessage(DRV_QUERYFUNCTIONINSTANCEIDSIZE)",
                     waveOutMessage(deviceIdAsHandle(id), kQueryFunctionInstanceIdSize,
                                    reinterpret_cast<DWORD_PTR>(&bytes), 0));
    if (status != platform::Status::ok) {
        return status;
    }
    if (bytes < sizeof(wchar_t) || bytes > kMaxEndpointIdBytes) {
        reportFailure(u"waveOutMessage(DRV_QUERYFUNCTIONINSTANCEIDSIZE) size", bytes);
        return platform::Status::failed;
    }
    // The ID travels in the COM task allocator's memory and is ours only
    // until the copy below.
    auto* buffer = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    if (buffer == nullptr) {
        return platform::Status::noMemory;
    }
    std::fill_n(reinterpret_cast<BYTE*>(buffer), bytes, BYTE{0});
    status = fromMmResult(u"waveOutMessage(DRV_QUERYFUNCTIONINSTANCEID)",
                          waveOutMessage(deviceIdAsHandle(id), kQueryFunctionInstanceId,
                                         reinterpret_cast<DWORD_PTR>(buffer), bytes));
    if (status == platform::Status::ok) {
        const wchar_t* last = std::find(buffer, buffer + bytes / sizeof(wchar_t), L'\0');
        endpointId.assign(asUtf16(buffer), static_cast<size_t>(last - buffer));
        if (endpointId.empty()) {
            status = platform::Status::failed;
        }
    }
    CoTaskMemFree(buffer);
    return status;
}

platform::Status openOutputDevice(uint32_t id, platform::Event* doneEvent, platform::OutputStream*& stream)
{
    if (!isListedId(id)) {
        return platform::Status::badId;
    }
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = platform::kStreamChannels;
    format.nSamplesPerSec = platform::kStreamSampleRate;
    format.wBitsPerSample = platform::kStreamBitsPerSample;
    format.nBlockAlign = platform::kStreamChannels * platform::kStreamBitsPerSample / 8;
    format.nAvgBytesPerSec = platform::kStreamSampleRate * format.nBlockAlign;
    format.cbSize = 0;

    // With an event callback, waveOut sets WHDR_DONE in a returned header and
    // then signals the event: exactly what our contract asks of a backend. It
    // also signals on open and close, which the audio thread takes as a
    // wake-up with nothing to serve.
    HWAVEOUT wave = nullptr;
    platform::Status status =
        fromMmResult(u"waveOutOpen", waveOutOpen(&wave, id, &format, reinterpret_cast<DWORD_PTR>(asHandle(doneEvent)),
                                                 0, CALLBACK_EVENT));
    if (status != platform::Status::ok) {
        return status;
    }
    stream = reinterpret_cast<platform::OutputStream*>(wave);
    return platform::Status::ok;
}

platform::Status prepareBuffer(platform::OutputStream* stream, platform::BufferHeader* header)
{
    return fromMmResult(u"waveOutPrepareHeader",
                        waveOutPrepareHeader(asWaveOut(stream), asWaveHeader(header), sizeof(WAVEHDR)));
}

platform::Status unprepareBuffer(platform::OutputStream* stream, platform::BufferHeader* header)
{
    // waveOut answers an unprepared header with success and a queued one with
    // WAVERR_STILLPLAYING, as our contract has it.
    return fromMmResult(u"waveOutUnprepareHeader",
                        waveOutUnprepareHeader(asWaveOut(stream), asWaveHeader(header), sizeof(WAVEHDR)));
}

platform::Status writeBuffer(platform::OutputStream* stream, platform::BufferHeader* header)
{
    return fromMmResult(u"waveOutWrite", waveOutWrite(asWaveOut(stream), asWaveHeader(header), sizeof(WAVEHDR)));
}

platform::Status resetOutputDevice(platform::OutputStream* stream)
{
    return fromMmResult(u"waveOutReset", waveOutReset(asWaveOut(stream)));
}

platform::Status closeOutputDevice(platform::OutputStream* stream)
{
    // WAVERR_STILLPLAYING leaves the device open, as our contract has it.
    return fromMmResult(u"waveOutClose", waveOutClose(asWaveOut(stream)));
}

// ---- Events and threads ----------------------------------------------------

platform::Event* createEvent()
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual reset, not signalled, unnamed
    if (event == nullptr) {
        fromLastError(u"CreateEventW");
    }
    return reinterpret_cast<platform::Event*>(event);
}

void setEvent(platform::Event* event)
{
    if (!SetEvent(asHandle(event))) {
        fromLastError(u"SetEvent");
    }
}

void resetEvent(platform::Event* event)
{
    if (!ResetEvent(asHandle(event))) {
        fromLastError(u"ResetEvent");
    }
}

platform::Status waitEvent(platform::Event* event)
{
    DWORD result = WaitForSingleObject(asHandle(event), INFINITE);
    if (result == WAIT_OBJECT_0) {
        return platform::Status::ok;
    }
    if (result == WAIT_FAILED) {
        return fromLastError(u"WaitForSingleObject");
    }
    // An event is never abandoned and an infinite wait never times out.
    reportFailure(u"WaitForSingleObject", result);
    return platform::Status::failed;
}

void closeEvent(platform::Event* event)
{
    if (!CloseHandle(asHandle(event))) {
        fromLastError(u"CloseHandle(event)");
    }
}

platform::Status raiseThreadToTimeCritical()
{
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
        return fromLastError(u"SetThreadPriority");
    }
    return platform::Status::ok;
}

}  // namespace win32
