#pragma once

// Sound-server client libraries are opened when their backend is first
// considered, not linked: the library and `bte` then load and run on the
// simulated system on a machine that has no sound server installed. Each
// backend that needs one keeps a table of the functions it calls, resolved
// here all at once, so that a library too old or a stand-in missing any of
// them counts as missing rather than failing at its first call.
//
// POSIX only (dlopen); a Windows build links its system libraries.

#include <string>

namespace loader {

// Opens the library by its soname for the rest of the process (it is never
// closed: its threads and callbacks may outlive any one use). Null on
// failure, with the loader's reason in why. Host thread.
void* openLibrary(const char* soname, std::string& why);

// The address of name in library, or null with the reason in why.
void* findSymbol(void* library, const char* name, std::string& why);

// Gives the library back after a failed resolution, so that nothing of a
// library we do not use stays mapped.
void closeLibrary(void* library);

// Stores name's address in slot, typed as the header declares it; false
// (slot untouched) when the library lacks it.
template <typename Function>
bool resolve(void* library, const char* name, Function*& slot, std::string& why)
{
    void* address = findSymbol(library, name, why);
    if (address == nullptr) {
        return false;
    }
    slot = reinterpret_cast<Function*>(address);
    return true;
}

}  // namespace loader
