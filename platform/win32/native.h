#pragma once

// What the win32 backend's files share: the conversions between our opaque
// objects and native handles, the reporting of native codes, and the calls
// each file provides to the backend's table. Only platform/win32/ includes it.

#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
#include <windows.h>
#include <mmsystem.h>

#include <cstdint>
#include <string>

#include "platform/backend.h"

namespace win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 code units");

inline const wchar_t* asWide(const char16_t* text)
{
    return reinterpret_cast<const wchar_t*>(text);
}

inline const char16_t* asUtf16(const wchar_t* text)
{
    return reinterpret_cast<const char16_t*>(text);
}

// Our opaque objects are the native handles themselves: a successful open or
// create never yields null, and null is what the front end refuses, so no
// wrapper record is needed and nothing is allocated per object.
inline HWAVEOUT asWaveOut(platform::OutputStream* stream)
{
    return reinterpret_cast<HWAVEOUT>(stream);
}

inline HANDLE asHandle(platform::DeviceFile* file)
{
    return reinterpret_cast<HANDLE>(file);
}

inline HANDLE asHandle(platform::Event* event)
{
    return reinterpret_cast<HANDLE>(event);
}

inline GUID asNativeGuid(const platform::Guid& guid)
{
    GUID native;
    native.Data1 = guid.data1;
    native.Data2 = guid.data2;
    native.Data3 = guid.data3;
    for (int i = 0; i < 8; ++i) {
        native.Data4[i] = guid.data4[i];
    }
    return native;
}

// One debug line "BTEDriverLib win32: <call> failed, code 0x<code>\n". It
// formats on the stack and allocates nothing, so the audio thread may use it.
void reportFailure(const char16_t* call, uint32_t nativeCode);

// waveOut results to ours; a failure is reported with its native code.
platform::Status fromMmResult(const char16_t* call, MMRESULT result);
// COM results to ours, reported likewise.
platform::Status fromHresult(const char16_t* call, HRESULT result);
// A failed Win32 call's GetLastError to ours, reported likewise.
platform::Status fromLastError(const char16_t* call);

// ---- Output devices, events and threads (waveout.cpp) ----------------------
uint32_t outputDeviceCount();
platform::Status outputDeviceName(uint32_t id, std::u16string& name);
platform::Status outputDeviceEndpointId(uint32_t id, std::u16string& endpointId);
platform::Status openOutputDevice(uint32_t id, platform::Event* doneEvent, platform::OutputStream*& stream);
platform::Status prepareBuffer(platform::OutputStream* stream, platform::BufferHeader* header);
platform::Status unprepareBuffer(platform::OutputStream* stream, platform::BufferHeader* header);
platform::Status writeBuffer(platform::OutputStream* stream, platform::BufferHeader* header);
platform::Status resetOutputDevice(platform::OutputStream* stream);
platform::Status closeOutputDevice(platform::OutputStream* stream);

platform::Event* createEvent();
void setEvent(platform::Event* event);
void resetEvent(platform::Event* event);
platform::Status waitEvent(platform::Event* event);
void closeEvent(platform::Event* event);
platform::Status raiseThreadToTimeCritical();

// ---- The virtual driver (driver.cpp) ---------------------------------------
platform::Status findDeviceInterface(const platform::Guid& interfaceClass, std::u16string& path);
platform::Status openDeviceFile(const std::u16string& path, platform::DeviceFile*& file);
platform::Status deviceControl(platform::DeviceFile* file, uint32_t code, const void* in, uint32_t inBytes, void* out,
                               uint32_t outBytes);
void closeDeviceFile(platform::DeviceFile* file);
void debugLine(const char16_t* line);

// ---- Endpoints (endpoints.cpp) ---------------------------------------------
bool enterCom();
void leaveCom();
platform::Status getDefaultRenderEndpoint(std::u16string& endpointId);
platform::Status setDefaultRenderEndpoint(const std::u16string& endpointId);
platform::Status getEndpointVolume(const std::u16string& endpointId, float& level);
platform::Status setEndpointVolume(const std::u16string& endpointId, float level);

}  // namespace win32
