#pragma once

// The widener profile reader. A profile holds computed coefficients and gains
// for the stereo widener only; they are stored as they stand, without a range
// check, a reset or a fade, and the state dump is printed. Host threads only;
// nothing is allocated. The engine must have been initialised first.

#include <cstddef>
#include <cstdint>

// Reads at most the first 500 bytes of the file at path and applies them as
// parseWidenerProfile does. 0: read and applied; 1: the file cannot be opened
// or read, and nothing has changed.
int32_t loadWidenerProfile(const char* path);

// Applies count bytes of profile text (any content is safe) to
// thisBTE.stereoWidener; always 0.
int32_t parseWidenerProfile(const char* text, std::size_t count);
