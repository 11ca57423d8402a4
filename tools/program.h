#pragma once

// The demo's program material: a short piece made here, so the demo needs no
// file from anywhere. A bass line, chords, a lead and a hi-hat, spread across
// the stereo field, at about -12 dBFS, the same every run.

#include <cstdint>
#include <vector>

// Interleaved 16-bit stereo at 44100 Hz, frames long.
std::vector<int16_t> makeProgramMaterial(uint32_t frames);
