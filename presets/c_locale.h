#pragma once

// Number formatting and reading as in the "C" locale, whatever locale the host
// process has set: a host that calls setlocale with a decimal-comma locale must
// still get "0.5" read as one half and printed with a point.

// While alive, the calling thread formats and parses numbers in the "C" locale.
// Other threads of the host are not affected.
class ScopedCLocale {
public:
    ScopedCLocale();
    ~ScopedCLocale();
    ScopedCLocale(const ScopedCLocale&) = delete;
    ScopedCLocale& operator=(const ScopedCLocale&) = delete;

private:
    void* previous_ = nullptr;  // POSIX: the thread's locale before
#if defined(_WIN32)
    int previousMode_ = 0;      // the thread's locale mode before
    char previousNumeric_[128] = {};
#endif
};
