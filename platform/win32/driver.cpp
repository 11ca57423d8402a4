// The virtual driver's side: its device interface through SetupAPI, the device
// file, control calls on it, and the debugger output.

#include "platform/win32/native.h"

#include <setupapi.h>

#include <algorithm>
#include <cstddef>

namespace win32 {

namespace {

// The records whose size fields the caller sets, as 64-bit Windows has them:
// 32 bytes for the interface record, 8 for the detail record before its path.
// SetupAPI refuses any other value there.
static_assert(sizeof(void*) != 8 || sizeof(SP_DEVICE_INTERFACE_DATA) == 32);
static_assert(sizeof(void*) != 8 || sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);

// Present devices, listed by device interface.
constexpr DWORD kPresentInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
static_assert(kPresentInterfaces == 0x12);

// A device path is at most some hundreds of characters; a detail size past
// this is not one and is refused rather than allocated.
constexpr DWORD kMaxDetailBytes = 65536;

// The detail record lives in the process heap for the length of one search.
struct HeapBlock {
    explicit HeapBlock(DWORD bytes) : data(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes)) {}
    ~HeapBlock()
    {
        if (data != nullptr) {
            HeapFree(GetProcessHeap(), 0, data);
        }
    }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    void* data;
};

// The device information set, destroyed on every way out of the search.
struct DeviceInfoSet {
    explicit DeviceInfoSet(HDEVINFO set) : handle(set) {}
    ~DeviceInfoSet()
    {
        if (handle != INVALID_HANDLE_VALUE) {
            SetupDiDestroyDeviceInfoList(handle);
        }
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    HDEVINFO handle;
};

}  // namespace

platform::Status findDeviceInterface(const platform::Guid& interfaceClass, std::u16string& path)
{
    GUID classGuid = asNativeGuid(interfaceClass);
    DeviceInfoSet set(SetupDiGetClassDevsW(&classGuid, nullptr, nullptr, kPresentInterfaces));
    if (set.handle == INVALID_HANDLE_VALUE) {
        fromLastError(u"SetupDiGetClassDevsW");
        return platform::Status::notAvailable;
    }

    SP_DEVICE_INTERFACE_DATA interfaceData = {};
    interfaceData.cbSize = sizeof interfaceData;
    if (!SetupDiEnumDeviceInterfaces(set.handle, nullptr, &classGuid, 0, &interfaceData)) {
        fromLastError(u"SetupDiEnumDeviceInterfaces");
        return platform::Status::notFound;
    }

    // The size query is meant to fail with ERROR_INSUFFICIENT_BUFFER; what
    // counts is the size it reports, which is SetupAPI's word and so checked.
    DWORD detailBytes = 0;
    SetupDiGetDeviceInterfaceDetailW(set.handle, &interfaceData, nullptr, 0, &detailBytes, nullptr);
    constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    if (detailBytes < kPathOffset + sizeof(wchar_t) || detailBytes > kMaxDetailBytes) {
        reportFailure(u"SetupDiGetDeviceInterfaceDetailW size", detailBytes);
        return platform::Status::failed;
    }
    HeapBlock block(detailBytes);
    if (block.data == nullptr) {
        reportFailure(u"HeapAlloc", detailBytes);
        return platform::Status::noMemory;
    }
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.data);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set.handle, &interfaceData, detail, detailBytes, nullptr, nullptr)) {
        return fromLastError(u"SetupDiGetDeviceInterfaceDetailW");
    }
    // The path runs to its NUL, and never past the block we allocated.
    const wchar_t* first = detail->DevicePath;
    const wchar_t* last = std::find(first, first + (detailBytes - kPathOffset) / sizeof(wchar_t), L'\0');
    path.assign(asUtf16(first), static_cast<size_t>(last - first));
    return platform::Status::ok;  // an empty path is the caller's to judge
}

platform::Status openDeviceFile(const std::u16string& path, platform::DeviceFile*& file)
{
    if (path.empty()) {
        return platform::Status::notFound;
    }
    HANDLE opened = CreateFileW(asWide(path.c_str()), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        return fromLastError(u"CreateFileW");
    }
    file = reinterpret_cast<platform::DeviceFile*>(opened);
    return platform::Status::ok;
}

platform::Status deviceControl(platform::DeviceFile* file, uint32_t code, const void* in, uint32_t inBytes, void* out,
                               uint32_t outBytes)
{
    // Synchronous: the file was opened without FILE_FLAG_OVERLAPPED, so the
    // call returns when the driver has answered.
    DWORD returnedBytes = 0;
    if (!DeviceIoControl(asHandle(file), code, const_cast<void*>(in), inBytes, out, outBytes, &returnedBytes,
                         nullptr)) {
        return fromLastError(u"DeviceIoControl");
    }
    return platform::Status::ok;
}

void closeDeviceFile(platform::DeviceFile* file)
{
    if (!CloseHandle(asHandle(file))) {
        fromLastError(u"CloseHandle(device file)");
    }
}

void debugLine(const char16_t* line)
{
    OutputDebugStringW(asWide(line));
}

}  // namespace win32
