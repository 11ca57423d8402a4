#pragma once

// The library's version where the code needs it as numbers (the start-up log
// line); it is the build's project version, the one `bte --version` prints
// and a host reads from BTEDriverLibVersion.h.

#include "BTEDriverLibVersion.h"

constexpr int kVersionMajor = BTEDRIVERLIB_VERSION_MAJOR;
constexpr int kVersionMinor = BTEDRIVERLIB_VERSION_MINOR;
constexpr int kVersionPatch = BTEDRIVERLIB_VERSION_PATCH;
