#pragma once

// The C boundary. A host written in C (or any other language) cannot catch a
// C++ exception: one that reached it would end the host's process. The only
// exception the library's code can meet is memory running short (a string, a
// list of devices, a thread), so every export that may allocate runs its body
// here and turns a failure into the export's own failure value, with a line
// in the log. The exports that only read or store numbers need no guard.

#include <exception>
#include <type_traits>

#include "base/log.h"

template <class Body>
auto guardedExport(const char* exportName, std::invoke_result_t<Body> failure, Body&& body) noexcept
    -> std::invoke_result_t<Body>
{
    try {
        return body();
    } catch (...) {
        logMessage(LogError, "bteDriverLib", "%s failed: out of memory", exportName);
        return failure;
    }
}

template <class Body>
void guardedExport(const char* exportName, Body&& body) noexcept
{
    try {
        body();
    } catch (...) {
        logMessage(LogError, "bteDriverLib", "%s failed: out of memory", exportName);
    }
}
