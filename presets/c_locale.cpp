#include "presets/c_locale.h"

#include <clocale>
#include <cstdio>
#include <locale.h>

#if defined(_WIN32)
// The run-time library's per-thread locale switch: the thread takes a locale
// of its own, with "C" numbers, and gets its previous one back afterwards.
ScopedCLocale::ScopedCLocale()
{
    previousMode_ = _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
    if (const char* numeric = std::setlocale(LC_NUMERIC, nullptr)) {
        std::snprintf(previousNumeric_, sizeof previousNumeric_, "%s", numeric);
    }
    std::setlocale(LC_NUMERIC, "C");
}

ScopedCLocale::~ScopedCLocale()
{
    if (previousNumeric_[0] != 0) {
        std::setlocale(LC_NUMERIC, previousNumeric_);
    }
    if (previousMode_ != _ENABLE_PER_THREAD_LOCALE) {
        _configthreadlocale(_DISABLE_PER_THREAD_LOCALE);
    }
}
#else
namespace {
locale_t cLocale()
{
    // Made once and kept for the life of the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}
}  // namespace

ScopedCLocale::ScopedCLocale()
{
    const locale_t c = cLocale();
    if (c != static_cast<locale_t>(0)) {
        previous_ = static_cast<void*>(uselocale(c));
    }
}

ScopedCLocale::~ScopedCLocale()
{
    if (previous_ != nullptr) {
        uselocale(static_cast<locale_t>(previous_));
    }
}
#endif
