#pragma once

// The preset text reader. A preset sets the whole sound: the loader resets the
// engine to its defaults, applies the file's blocks through the setters,
// prints the state dump and publishes the result, which the blocks fade in
// after one block that fades out the running sound. Host threads only, never
// the audio thread; nothing is allocated but, rarely, a gain curve. The engine
// must have been initialised (initEngine) first.

#include <cstddef>
#include <cstdint>

#include "presets/read_observer.h"

// Reads at most the first 4000 bytes of the file at path and applies them as
// parsePreset does. 0: read and applied; 1: the file cannot be opened or read,
// and nothing has changed. An observer, when given, watches the reading
// (and hears of text past the 4000 bytes); what is loaded is the same.
int32_t loadPreset(const char* path, ReadObserver* observer = nullptr);

// Applies count bytes of preset text (any content is safe); always 0. One
// edit of thisBTE, published whole as it ends; with the engine on, the set
// comes in with a profile fade.
int32_t parsePreset(const char* text, std::size_t count, ReadObserver* observer = nullptr);

// The keys, in the order a line is tested against them: the i-th key's name
// (null past the last) and the number of elements an indexed key addresses
// (0 for a key without an index). No allocation; any thread.
const char* presetKeyName(std::size_t i);
int32_t presetKeyElementCount(std::size_t i);

// The key (or the end marker "Fixed-Point Preset") that a line outside a
// block would open, as the reader matches it; null when it matches none.
const char* presetKeyOfLine(const char* line);
