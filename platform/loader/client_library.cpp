#include "platform/loader/client_library.h"

#include <dlfcn.h>

namespace loader {

void* openLibrary(const char* soname, std::string& why)
{
    // Every symbol now, so that a broken library fails here and not on the
    // audio thread; local, so that its names never satisfy anyone else's.
    void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        why = reason != nullptr ? reason : std::string(soname) + ": cannot be loaded";
    }
    return library;
}

void* findSymbol(void* library, const char* name, std::string& why)
{
    dlerror();
    void* address = dlsym(library, name);
    if (address == nullptr) {
        why = std::string("no function ") + name;
    }
    return address;
}

void closeLibrary(void* library)
{
    if (library != nullptr) {
        dlclose(library);
    }
}

}  // namespace loader
