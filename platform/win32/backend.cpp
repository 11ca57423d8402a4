// The win32 backend: platform.h's calls on the Windows multimedia, SetupAPI,
// device I/O and COM Core Audio interfaces. This file holds its table and the
// translation of native result codes; the calls live by concern in
// waveout.cpp, driver.cpp and endpoints.cpp.

#include "platform/win32/native.h"

#include <iterator>

namespace win32 {

namespace {

// COM and SetupAPI codes that callers act on differently from a plain refusal.
constexpr HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154);  // REGDB_E_CLASSNOTREG
constexpr HRESULT kComNotInitialised = static_cast<HRESULT>(0x800401F0);   // CO_E_NOTINITIALIZED
constexpr HRESULT kElementNotFound = static_cast<HRESULT>(0x80070490);     // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)

void append(char16_t*& cursor, char16_t* end, const char16_t* text)
{
    while (*text != u'\0' && cursor < end) {
        *cursor++ = *text++;
    }
}

bool isAvailable()
{
    return true;  // every call it makes is part of every Windows it runs on
}

}  // namespace

void reportFailure(const char16_t* call, uint32_t nativeCode)
{
    // A call name too long for the line is cut; the code always fits.
    constexpr size_t kCodeChars = 16 + 8 + 1;  // " failed, code 0x", eight digits, line feed
    char16_t line[128];
    char16_t* cursor = line;
    char16_t* const end = line + std::size(line) - 1;  // room for the NUL
    append(cursor, end - kCodeChars, u"BTEDriverLib win32: ");
    append(cursor, end - kCodeChars, call);
    append(cursor, end, u" failed, code 0x");
    for (int shift = 28; shift >= 0; shift -= 4) {
        *cursor++ = u"0123456789ABCDEF"[(nativeCode >> shift) & 0xF];
    }
    append(cursor, end, u"\n");
    *cursor = u'\0';
    debugLine(line);
}

platform::Status fromMmResult(const char16_t* call, MMRESULT result)
{
    if (result == MMSYSERR_NOERROR) {
        return platform::Status::ok;
    }
    reportFailure(call, result);
    switch (result) {
    case MMSYSERR_BADDEVICEID:
        return platform::Status::badId;
    case MMSYSERR_NODRIVER:
        return platform::Status::notAvailable;
    case MMSYSERR_NOMEM:
        return platform::Status::noMemory;
    case WAVERR_STILLPLAYING:
        return platform::Status::stillPlaying;
    case WAVERR_UNPREPARED:
        return platform::Status::notPrepared;
    default:
        return platform::Status::failed;
    }
}

platform::Status fromHresult(const char16_t* call, HRESULT result)
{
    if (SUCCEEDED(result)) {
        return platform::Status::ok;
    }
    reportFailure(call, static_cast<uint32_t>(result));
    switch (result) {
    case E_OUTOFMEMORY:
        return platform::Status::noMemory;
    case kComNotInitialised:
        return platform::Status::notInitialised;
    case kElementNotFound:
        return platform::Status::notFound;
    case kClassNotRegistered:
        return platform::Status::notAvailable;
    default:
        return platform::Status::failed;
    }
}

platform::Status fromLastError(const char16_t* call)
{
    DWORD error = GetLastError();
    reportFailure(call, error);
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NO_MORE_ITEMS:
        return platform::Status::notFound;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return platform::Status::noMemory;
    default:
        return platform::Status::failed;
    }
}

const platform::Backend backend = {
    "win32",
    isAvailable,
    outputDeviceCount,
    outputDeviceName,
    outputDeviceEndpointId,
    openOutputDevice,
    prepareBuffer,
    unprepareBuffer,
    writeBuffer,
    resetOutputDevice,
    closeOutputDevice,
    findDeviceInterface,
    openDeviceFile,
    deviceControl,
    closeDeviceFile,
    debugLine,
    enterCom,
    leaveCom,
    getDefaultRenderEndpoint,
    setDefaultRenderEndpoint,
    getEndpointVolume,
    setEndpointVolume,
    createEvent,
    setEvent,
    resetEvent,
    waitEvent,
    closeEvent,
    raiseThreadToTimeCritical,
};

}  // namespace win32
