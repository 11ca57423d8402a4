// Render endpoints through COM Core Audio: the default endpoint for the
// multimedia role, the endpoint volume, and making an endpoint the default.

#include "platform/win32/native.h"

#include <objbase.h>
#include <mmdeviceapi.h>
#include <endpointvolume.h>

#include <cstddef>
#include <cwchar>

namespace win32 {

namespace {

// The objects we create, by the identities the system registers them under.
constexpr GUID kDeviceEnumeratorClass = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr GUID kDeviceEnumeratorInterface = {  // IMMDeviceEnumerator
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr GUID kEndpointVolumeInterface = {  // IAudioEndpointVolume
    0x5CDF2C82, 0x841E, 0x4546, {0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78, 0x22, 0x9A}};

// Making an endpoint the default has no documented interface. The system's
// policy-configuration object does it; all we rely on is its identity and
// that the fourteenth slot of its interface (the eleventh after IUnknown's
// three) sets the default endpoint for one role. We declare nothing else and
// never call any other slot.
constexpr GUID kPolicyConfigClass = {
    0x870AF99C, 0x171D, 0x4F9E, {0xAF, 0x0D, 0xE6, 0x3D, 0xF4, 0x0C, 0x2B, 0xC9}};
constexpr GUID kPolicyConfigInterface = {
    0xF8679F50, 0x850A, 0x41CF, {0x9C, 0x72, 0x43, 0x0F, 0x29, 0x02, 0x90, 0xC8}};

struct PolicyConfig;
struct PolicyConfigSlots {
    HRESULT(STDMETHODCALLTYPE* queryInterface)(PolicyConfig* self, REFIID interfaceId, void** object);
    ULONG(STDMETHODCALLTYPE* addRef)(PolicyConfig* self);
    ULONG(STDMETHODCALLTYPE* release)(PolicyConfig* self);
    void* notCalled[10];  // slots 4 to 13
    HRESULT(STDMETHODCALLTYPE* setDefaultEndpoint)(PolicyConfig* self, LPCWSTR endpointId, ERole role);
};
static_assert(offsetof(PolicyConfigSlots, setDefaultEndpoint) == 13 * sizeof(void*));
struct PolicyConfig {
    const PolicyConfigSlots* slots;
};

// The values the calls take, as the system numbers them.
static_assert(eRender == 0 && eMultimedia == 1);
static_assert(CLSCTX_INPROC_SERVER == 1);
constexpr DWORD kAllContexts = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                               CLSCTX_REMOTE_SERVER;
static_assert(kAllContexts == 0x17);

// An endpoint ID is some 60 characters; we never read further than this.
constexpr size_t kMaxEndpointIdChars = 2048;

void releaseObject(IUnknown* object)
{
    object->Release();
}

void releaseObject(PolicyConfig* object)
{
    object->slots->release(object);
}

// One reference, given up when the holder goes: every object obtained is
// released after use, on every way out.
template <typename T>
class Held {
public:
    Held() = default;
    ~Held()
    {
        if (object_ != nullptr) {
            releaseObject(object_);
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T** out() { return &object_; }
    void** outUntyped() { return reinterpret_cast<void**>(&object_); }
    T* operator->() const { return object_; }
    T* get() const { return object_; }

private:
    T* object_ = nullptr;
};

// The device behind an endpoint: the one the ID names or, given no ID, the
// default render endpoint for the multimedia role.
platform::Status openDevice(const std::u16string* endpointId, Held<IMMDevice>& device)
{
    Held<IMMDeviceEnumerator> enumerator;
    platform::Status status = fromHresult(u"CoCreateInstance(device enumerator)",
                                          CoCreateInstance(kDeviceEnumeratorClass, nullptr, CLSCTX_INPROC_SERVER,
                                                           kDeviceEnumeratorInterface, enumerator.outUntyped()));
    if (status != platform::Status::ok) {
        return status;
    }
    if (endpointId == nullptr) {
        return fromHresult(u"IMMDeviceEnumerator::GetDefaultAudioEndpoint",
                           enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, device.out()));
    }
    return fromHresult(u"IMMDeviceEnumerator::GetDevice",
                       enumerator->GetDevice(asWide(endpointId->c_str()), device.out()));
}

platform::Status openEndpointVolume(const std::u16string& endpointId, Held<IAudioEndpointVolume>& volume)
{
    if (endpointId.empty()) {
        return platform::Status::notFound;
    }
    Held<IMMDevice> device;
    platform::Status status = openDevice(&endpointId, device);
    if (status != platform::Status::ok) {
        return status;
    }
    return fromHresult(u"IMMDevice::Activate(endpoint volume)",
                       device->Activate(kEndpointVolumeInterface, CLSCTX_INPROC_SERVER, nullptr, volume.outUntyped()));
}

}  // namespace

bool enterCom()
{
    // S_FALSE (the thread already lives in the multithreaded apartment) is a
    // success too, and is balanced by its own un-initialisation. A thread in
    // another apartment gets RPC_E_CHANGED_MODE and keeps its COM state as it is.
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    return fromHresult(u"CoInitializeEx", result) == platform::Status::ok;
}

void leaveCom()
{
    CoUninitialize();
}

platform::Status getDefaultRenderEndpoint(std::u16string& endpointId)
{
    Held<IMMDevice> device;
    platform::Status status = openDevice(nullptr, device);
    if (status != platform::Status::ok) {
        return status;
    }
    LPWSTR id = nullptr;
    status = fromHresult(u"IMMDevice::GetId", device->GetId(&id));
    if (status != platform::Status::ok) {
        return status;
    }
    if (id == nullptr) {
        return platform::Status::failed;
    }
    endpointId.assign(asUtf16(id), wcsnlen(id, kMaxEndpointIdChars));
    CoTaskMemFree(id);
    return endpointId.empty() ? platform::Status::notFound : platform::Status::ok;
}

platform::Status setDefaultRenderEndpoint(const std::u16string& endpointId)
{
    if (endpointId.empty()) {
        return platform::Status::notFound;
    }
    Held<PolicyConfig> policy;
    platform::Status status =
        fromHresult(u"CoCreateInstance(policy configuration)",
                    CoCreateInstance(kPolicyConfigClass, nullptr, kAllContexts, kPolicyConfigInterface, policy.outUntyped()));
    if (status != platform::Status::ok) {
        return status;
    }
    // Only the multimedia role: console and communications stay as they are.
    return fromHresult(u"PolicyConfig::SetDefaultEndpoint",
                       policy->slots->setDefaultEndpoint(policy.get(), asWide(endpointId.c_str()), eMultimedia));
}

platform::Status getEndpointVolume(const std::u16string& endpointId, float& level)
{
    Held<IAudioEndpointVolume> volume;
    platform::Status status = openEndpointVolume(endpointId, volume);
    if (status != platform::Status::ok) {
        return status;
    }
    float read = 0.0f;
    status = fromHresult(u"IAudioEndpointVolume::GetMasterVolumeLevelScalar", volume->GetMasterVolumeLevelScalar(&read));
    if (status != platform::Status::ok) {
        return status;
    }
    // The scalar is the system's answer; one outside 0 ... 1 is no volume we
    // could hand on (the front end would refuse to set it anywhere).
    if (!(read >= 0.0f && read <= 1.0f)) {
        return platform::Status::failed;
    }
    level = read;
    return platform::Status::ok;
}

platform::Status setEndpointVolume(const std::u16string& endpointId, float level)
{
    Held<IAudioEndpointVolume> volume;
    platform::Status status = openEndpointVolume(endpointId, volume);
    if (status != platform::Status::ok) {
        return status;
    }
    return fromHresult(u"IAudioEndpointVolume::SetMasterVolumeLevelScalar",
                       volume->SetMasterVolumeLevelScalar(level, nullptr));
}

}  // namespace win32
