#pragma once

// BTE_TEST_UNDER_SANITIZER is defined in a build with the address or the
// thread sanitizer, for the tests that must do less there: the sanitizers
// replace the allocator, and they cost many times the time per instruction.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BTE_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BTE_TEST_UNDER_SANITIZER 1
#endif
#endif
