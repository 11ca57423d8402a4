#include "device/devicelist.h"

#include "device/record.h"
#include "platform/platform.h"

namespace {

// Characters of the looked-up name that follow the "(" of the second pattern.
constexpr size_t kParenthesisPatternChars = 13;

int findInList(const OutputDeviceList& list, const std::u16string& name)
{
    const std::u16string inParentheses = u"(" + name.substr(0, kParenthesisPatternChars);
    for (size_t id = 0; id < list.size(); ++id) {
        const std::u16string& deviceName = list[id];
        if (deviceName.find(name) != std::u16string::npos ||
            deviceName.find(inParentheses) != std::u16string::npos) {
            return static_cast<int>(id);
        }
    }
    return -1;
}

}  // namespace

bool enumerateOutputDevices(OutputDeviceList& list)
{
    list.clear();
    uint32_t count = platform::outputDeviceCount();
    if (count < 1) {
        return false;
    }
    list.resize(count);
    for (uint32_t id = 0; id < count; ++id) {
        // A device whose capabilities cannot be read keeps the empty name.
        platform::outputDeviceName(id, list[id]);
    }
    return true;
}

int findOutputDeviceByName(const std::u16string& name)
{
    OutputDeviceList list;
    if (!enumerateOutputDevices(list)) {
        return -1;
    }
    return findInList(list, name);
}

int chooseOutputDevice(DeviceRecord& handle)
{
    // One list serves both the virtual device's id and the choice, so the two
    // cannot come from different states of the system.
    OutputDeviceList list;
    if (!enumerateOutputDevices(list)) {
        return -1;
    }
    if (!handle.outputDeviceName.empty()) {
        return findInList(list, handle.outputDeviceName);
    }
    int virtualId = findInList(list, kVirtualDeviceName);
    // The user listens on the device that was the default before the
    // virtual device took its place (headphones, say, rather than whatever
    // the system lists first): that one plays the processed sound.
    int chosen = -1;
    if (!handle.previousDefaultEndpointId.empty()) {
        for (uint32_t id = 0; id < list.size() && chosen < 0; ++id) {
            std::u16string endpointId;
            if (static_cast<int>(id) != virtualId &&
                platform::outputDeviceEndpointId(id, endpointId) == platform::Status::ok &&
                endpointId == handle.previousDefaultEndpointId) {
                chosen = static_cast<int>(id);
            }
        }
    }
    if (chosen < 0) {
        chosen = virtualId != 0 ? 0 : 1;
    }
    if (chosen >= static_cast<int>(list.size())) {
        return -1;  // the virtual device is the only device
    }
    handle.outputDeviceName = list[chosen];
    return chosen;
}
