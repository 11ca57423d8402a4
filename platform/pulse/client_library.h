#pragma once

// libpulse, opened when the pulse backend is first considered. Every pa_*
// function the backend calls is defined in client_library.cpp as a forward to
// the opened library, so the backend's code calls them as usual and the build
// links no sound-server library.

namespace pulse {

// True when libpulse.so.0 was opened and has every function the backend
// calls. The first call opens it and, when it cannot, writes one log line
// saying why; later calls give the same answer. Any thread.
bool clientLibraryLoaded();

}  // namespace pulse
