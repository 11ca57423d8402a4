#pragma once

// Value lines that carry computed coefficients straight into a section, as the
// coefficient form of presets and the widener profiles write them. Nothing is
// range-checked: the file is trusted to hold a working design. Host threads;
// fields are written whole with sharedStore.

#include <cstdint>

#include "dsp/state.h"
#include "presets/read_observer.h"

// The ratio a ratio code stands for: 0 to 5 give 1, 2, 3, 4, 6 and 800; any
// other code gives 1.
int32_t ratioForCode(int32_t code);

using RatioSetter = void (*)(EngineState& record, int32_t index, int32_t ratio);

// A compressor's lines: 1 attack and 2 release smoothing coefficients (kept in
// double), 3 makeup gain, 4 inverse threshold (the kid-safe one follows it),
// 5 ratio code, handed to setRatio(record, index, ratio) (the curve follows
// as the edit closes). compressor is the record's compressor at index.
void applyCompressorCoefficientLine(EngineState& record, CompressorParams& compressor, RatioSetter setRatio,
                                    int32_t index, int lineNumber, const ValueLine& line);

// A shelf's ten lines: 1 gp, 2 gm, 4 gs, 9 boost, 10 isLowShelf; the others
// are read and ignored.
void applyShelfCoefficientLine(ShelfSection& shelf, int lineNumber, const ValueLine& line);

// A fourth-order section's lines: 1 to 5 b0, b1, b2, a1, a2, then 6 bypass.
void applyBiquadCoefficientLine(BiquadSection& section, int lineNumber, const ValueLine& line);
