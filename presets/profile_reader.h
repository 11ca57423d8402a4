#pragma once

// The widener profile reader. A profile holds computed coefficients and gains
// for the stereo widener only; they are stored as they stand, without a range
// check, a reset or a fade, and the state dump is printed. Host threads only;
// nothing is allocated. The engine must have been initialised first.

#include <cstddef>
#include <cstdint>

#include "presets/read_observer.h"

// Reads at most the first 500 bytes of the file at path and applies them as
// parseWidenerProfile does. 0: read and applied; 1: the file cannot be opened
// or read, and nothing has changed. An observer, when given, watches the
// reading (and hears of text past the 500 bytes); what is loaded is the same.
int32_t loadWidenerProfile(const char* path, ReadObserver* observer = nullptr);

// Applies count bytes of profile text (any content is safe) to
// thisBTE.stereoWidener; always 0.
int32_t parseWidenerProfile(const char* text, std::size_t count, ReadObserver* observer = nullptr);

// The keys, in the order a line is tested against them: the i-th key's name,
// null past the last. None takes an index.
const char* profileKeyName(std::size_t i);

// The key (or the end marker "Fixed-point Stereo Widening Coefficients:")
// that a line outside a block would open, as the reader matches it; null
// when it matches none. No allocation; any thread.
const char* profileKeyOfLine(const char* line);
