#pragma once

// The preset text reader. A preset sets the whole sound: the loader keeps the
// running sound for a one-block fade-out, resets the engine to its defaults,
// applies the file's blocks through the setters and prints the state dump.
// Host threads only, never the audio thread; nothing is allocated. The engine
// must have been initialised (initEngine) first.

#include <cstddef>
#include <cstdint>

#include "presets/read_observer.h"

// Reads at most the first 4000 bytes of the file at path and applies them as
// parsePreset does. 0: read and applied; 1: the file cannot be opened or read,
// and nothing has changed. An observer, when given, watches the reading
// (and hears of text past the 4000 bytes); what is loaded is the same.
int32_t loadPreset(const char* path, ReadObserver* observer = nullptr);

// Applies count bytes of preset text (any content is safe); always 0. With the
// engine on and no fade-out pending, the record is first copied into
// fadeOutSnapshot and the fade-out is requested.
int32_t parsePreset(const char* text, std::size_t count, ReadObserver* observer = nullptr);

// The keys, in the order a line is tested against them: the i-th key's name
// (null past the last) and the number of elements an indexed key addresses
// (0 for a key without an index). No allocation; any thread.
const char* presetKeyName(std::size_t i);
int32_t presetKeyElementCount(std::size_t i);

// The key (or the end marker "Fixed-Point Preset") that a line outside a
// block would open, as the reader matches it; null when it matches none.
const char* presetKeyOfLine(const char* line);
