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

// The one log line of a library that cannot stand in for its backend.
void reportUnavailable(const char* backend, const char* soname, const std::string& why);

// Stops the process: a forward was called although its library did not load.
[[noreturn]] void calledWithoutLibrary(const char* name, const char* soname);

// The table of one library, a Table holding BTE_LOADER_TABLE of its list:
// every slot filled and loaded set when soname opens and has every function.
// Otherwise the library is given back, one line says why, and the table comes
// back empty, so that the backend counts as absent. Meant for the
// function-local static that holds the table for the rest of the process.
template <typename Table>
Table openTable(const char* soname, const char* backend)
{
    Table table;
    std::string why;
    void* library = openLibrary(soname, why);
    if (library == nullptr || !table.resolveAll(library, why)) {
        closeLibrary(library);
        reportUnavailable(backend, soname, why);
        return Table{};
    }
    table.loaded = true;
    return table;
}

}  // namespace loader

// A backend lists every function it calls in an X-macro, one
// F(returns, name, parameters, arguments) a function: its return type, its
// C name, its parameter list and the argument list that passes them on. A
// call the backend adds without a line there fails the link, because nothing
// else defines it.
//
// BTE_LOADER_TABLE(LIST), inside a struct: a slot per function, typed as the
// library's header declares it, and what openTable needs to fill them. The
// first function the library lacks ends the resolution and names the reason.
#define BTE_LOADER_SLOT(returns, name, parameters, arguments) decltype(&::name) name = nullptr;
#define BTE_LOADER_RESOLVE(returns, name, parameters, arguments) &&loader::resolve(library, #name, name, why)
#define BTE_LOADER_TABLE(LIST)                            \
    bool loaded = false;                                  \
    LIST(BTE_LOADER_SLOT)                                 \
    bool resolveAll(void* library, std::string& why)      \
    {                                                     \
        return true LIST(BTE_LOADER_RESOLVE);             \
    }

// BTE_LOADER_FORWARD(table, soname, F's four arguments), at global scope: the
// function under the library's own C name and signature (the compiler checks
// each against its declaration in the library's headers), calling through
// the slot of table, an expression that yields the opened table. Hidden
// visibility and the shared library's version script keep these out of its
// export table, so a host that links the client library itself still gets
// its own.
#define BTE_LOADER_FORWARD(table, soname, returns, name, parameters, arguments) \
    extern "C" returns name parameters                                         \
    {                                                                          \
        const auto function = (table).name;                                    \
        if (function == nullptr) {                                             \
            loader::calledWithoutLibrary(#name, soname);                       \
        }                                                                      \
        return function arguments;                                             \
    }
