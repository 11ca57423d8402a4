#pragma once

// Access to the engine record from two sides at once.
//
// Host threads (setters, loaders, the reset, the snapshot copy) and the audio
// thread (the chain) touch the same record without a lock: neither side may
// ever wait for the other. Every such access goes through these helpers, which
// are relaxed atomic loads and stores of whole naturally aligned fields. On
// the targets we build for they compile to the plain moves a lock-free design
// would use anyway, but they make each field read or written whole (never
// torn) and keep the accesses well defined for the compiler and for the
// thread sanitizer. They do not make a group of fields (the five
// coefficients of a section) consistent: a block running at that moment may
// see one half updated, and it is the fades and crossfades that keep such a
// block from being heard as a click.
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
