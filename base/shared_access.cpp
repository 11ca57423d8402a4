/*
 * Copies a record as relaxed atomic 8-byte loads and stores, in ascending order.
 */
#include "base/shared_access.h"

#include <cassert>

void sharedCopyWords(void* dst, const void* src, std::size_t bytes)
{
    using Word = std::uint64_t __attribute__((may_alias));
    // The loop counts whole words, so a remainder would stay uncopied.
    assert(bytes % sizeof(Word) == 0);
    auto* d = static_cast<Word*>(dst);
    const auto* s = static_cast<const Word*>(src);
    for (std::size_t i = 0; i < bytes / sizeof(Word); ++i) {
        __atomic_store_n(&d[i], __atomic_load_n(&s[i], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    }
}
