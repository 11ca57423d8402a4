#pragma once

// The output devices, addressed by their id (their position in the system's
// list), and the choice of the device the stream plays on. The list is read
// afresh by every call that needs it; nothing is cached. Names are compared
// as UTF-16 strings, case-sensitively, character by character.
//
// Threads: host threads only. Every call allocates (the list and its names).

#include <string>
#include <vector>

struct DeviceRecord;

// The virtual device's name as the output device list shows it.
inline const std::u16string kVirtualDeviceName = u"Brisvane Tonal Engine";

// One name per device id, in id order; a device whose capabilities cannot be
// read keeps its place with an empty name. Names hold at most 31 characters.
using OutputDeviceList = std::vector<std::u16string>;

// Fills the list; false (and an empty list) when the system has no output device.
bool enumerateOutputDevices(OutputDeviceList& list);

// The first device whose name contains name, or else contains "(" followed by
// name's first 13 characters (the device name in parentheses after another
// word, as the system cuts a long name); -1 when none does.
int findOutputDeviceByName(const std::u16string& name);

// The device the stream is to play on: the one handle.outputDeviceName names
// when it is set; otherwise the device behind handle.previousDefaultEndpointId
// (the user's default before the switch) when it is listed and is not the
// virtual device, or else the lowest id that is not the virtual device; the
// chosen device's name then becomes handle.outputDeviceName. -1 when there is
// no device or none qualifies.
int chooseOutputDevice(DeviceRecord& handle);
