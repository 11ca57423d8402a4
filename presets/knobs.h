#pragma once

// The stepped user-EQ knobs: two bands, each with a frequency, a Q and a gain
// knob. A knob position is looked up in its table and applied to the band
// through the user-EQ setters; the position is remembered so that the host can
// read it back. The setters forget a band's positions (-1) whenever the band is
// set by other means, and the knobs take that into account.
//
// The tables and positions live beside the engine record (dsp/state.h): host
// threads only, never the audio thread.

#include <cstdint>

#include "dsp/state.h"

constexpr int kFcKnobPositions = 58;
constexpr int kQKnobPositions = 16;
constexpr int kGKnobPositions = 61;
constexpr int kGKnobUnityPosition = 24;  // 0 dB

// Fills gKnobTable: position i is 10^((-12 + 0.5 i) / 20), -12 dB to +18 dB,
// with the dB value stepped in single precision. Host thread; allocates nothing.
void buildGKnobTable();
// buildGKnobTable unless the table is already built.
void ensureGKnobTable();

// The band a knob number addresses (0 and 10: band 0; 1 and 11: band 1), or
// -1 for any other number.
int knobBand(int32_t knob);

// The knob behaviours. Unknown knobs and positions outside the table are
// ignored (nothing changes); a getter given an unknown knob returns -1.
// The band is record's user EQ; the positions are those beside thisBTE.
void moveFcKnob(EngineState& record, int32_t knob, int32_t position);
void moveQKnob(EngineState& record, int32_t knob, int32_t position);
void moveGKnob(EngineState& record, int32_t knob, int32_t position);
int32_t fcKnobPosition(int32_t knob);
int32_t qKnobPosition(int32_t knob);
int32_t gKnobPosition(int32_t knob);
