#pragma once

// The engine handle the host holds the pointer to. It is the engine's device
// record; the device layer sees it as that and nothing more, so that it needs
// nothing of the engine above it.

#include "device/record.h"

struct EngineHandle : DeviceRecord {};
