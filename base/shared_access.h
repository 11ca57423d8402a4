#pragma once

// Access to fields that more than one thread reaches.
//
// The engine record's transition flags are written by host threads and the
// audio thread without a lock, and host threads read fields of the record
// that another host thread's edit may be writing (a getter during a load).
// Every such access goes through these helpers, which are relaxed atomic
// loads and stores of whole naturally aligned fields. On the targets we build
// for they compile to the plain moves a lock-free design would use anyway,
// but they make each field read or written whole (never torn) and keep the
// accesses well defined for the compiler and for the thread sanitizer. They
// do not make a group of fields consistent: the blocks get whole sets of
// settings through the triple buffer of dsp/settings_exchange.h instead.
//
// Ordering between fields is not implied by these helpers. Where one field
// publishes others (the transition flags), the code that uses it says so.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

template <class T>
inline T sharedLoad(const T& field)
{
    static_assert(std::is_trivially_copyable_v<T>);
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <class T, class U>
inline void sharedStore(T& field, U value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_relaxed);
}

template <class T>
inline void sharedFill(T* dst, std::size_t count, T value)
{
    for (std::size_t i = 0; i < count; ++i) {
        sharedStore(dst[i], value);
    }
}

template <class T>
inline void sharedCopy(T* dst, const T* src, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        sharedStore(dst[i], sharedLoad(src[i]));
    }
}

// Whole-record copy in 8-byte words. Every field of the records copied this
// way is 4 or 8 bytes and naturally aligned, and the records are 8-aligned,
// so each 8-byte word holds whole fields: no field is ever torn.
void sharedCopyWords(void* dst, const void* src, std::size_t bytes);
