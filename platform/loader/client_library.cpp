#include "platform/loader/client_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.h"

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

void reportUnavailable(const char* backend, const char* soname, const std::string& why)
{
    // Not an error: the machine has no client library for this sound server
    // (or one too old for us), so its backend counts as absent.
    logMessage(LogInfo, "bteDriverLib", "Platform: %s not available: cannot use %s (%s)", backend, soname,
               why.c_str());
}

void calledWithoutLibrary(const char* name, const char* soname)
{
    // Only a backend that reported itself available reaches the server, so
    // this is a fault of ours: stop here rather than jump through null.
    std::fprintf(stderr, "BTEDriverLib: %s called, but %s is not loaded\n", name, soname);
    std::abort();
}

}  // namespace loader
