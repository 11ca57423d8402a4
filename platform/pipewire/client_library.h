#pragma once

// libpipewire-0.3, opened when the pipewire backend is first considered.
// Every exported pw_* function the backend calls is defined in
// client_library.cpp as a forward to the opened library, so the backend's
// code calls them as usual and the build links no sound-server library.
// (Most of the client API is inline over the SPA interfaces of the objects
// these functions hand out; that part needs no forward.)

namespace pipewire {

// True when libpipewire-0.3.so.0 was opened, has every function the backend
// calls and has been initialised. The first call opens it and, when it
// cannot, writes one log line saying why; later calls give the same answer.
// Any thread.
bool clientLibraryLoaded();

}  // namespace pipewire
