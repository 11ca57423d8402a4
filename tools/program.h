#pragma once

// The demo's program material: a short piece made here, so the demo needs no
// file from anywhere. A bass line, chords, a lead and a hi-hat, spread across
// the stereo field, about -10 dBFS at its peaks, the same every run, repeating
// every kProgramCycleFrames.

#include <cstdint>
#include <vector>

constexpr uint32_t kProgramCycleFrames = 2 * 44100;  // one bar: two seconds

// Interleaved 16-bit stereo at 44100 Hz, frames long.
std::vector<int16_t> makeProgramMaterial(uint32_t frames);
