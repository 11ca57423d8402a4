#pragma once

// The preset text reader. A preset sets the whole sound: the loader keeps the
// running sound for a one-block fade-out, resets the engine to its defaults,
// applies the file's blocks through the setters and prints the state dump.
// Host threads only, never the audio thread; nothing is allocated. The engine
// must have been initialised (initEngine) first.

#include <cstddef>
#include <cstdint>

// Reads at most the first 4000 bytes of the file at path and applies them as
// parsePreset does. 0: read and applied; 1: the file cannot be opened or read,
// and nothing has changed.
int32_t loadPreset(const char* path);

// Applies count bytes of preset text (any content is safe); always 0. With the
// engine on and no fade-out pending, the record is first copied into
// fadeOutSnapshot and the fade-out is requested.
int32_t parsePreset(const char* text, std::size_t count);
