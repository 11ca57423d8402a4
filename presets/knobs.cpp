#include "presets/knobs.h"

#include "base/decibels.h"
#include "dsp/filters.h"
#include "dsp/state.h"

namespace {

bool inTable(int32_t position, int size)
{
    return position >= 0 && position < size;
}

// Every table frequency is a whole number of hertz, so this changes no value.
int32_t wholeHertz(int32_t fcPosition)
{
    return static_cast<int32_t>(fcKnobTable[fcPosition]);
}

}  // namespace

void buildGKnobTable()
{
    float dB = -12.0f;
    for (int i = 0; i < kGKnobPositions; ++i) {
        sharedStore(gKnobTable[i], decibelsToLinear(dB));
        dB = static_cast<float>(static_cast<double>(dB) + 0.5);
    }
}

void ensureGKnobTable()
{
    // The unity entry is exactly 1 once the table is built and 0 before.
    if (sharedLoad(gKnobTable[kGKnobUnityPosition]) != 1.0f) {
        buildGKnobTable();
    }
}

int knobBand(int32_t knob)
{
    switch (knob) {
    case 0:
    case 10: return 0;
    case 1:
    case 11: return 1;
    default: return -1;
    }
}

void moveFcKnob(EngineState& record, int32_t knob, int32_t position)
{
    const int band = knobBand(knob);
    if (band < 0 || !inTable(position, kFcKnobPositions)) {
        return;
    }
    // Without a Q position there is no Q to design the band with.
    const int32_t q = sharedLoad(qKnobIndex[band]);
    if (!inTable(q, kQKnobPositions)) {
        return;
    }
    setUserEqBand(record, band, wholeHertz(position), qKnobTable[q]);
    // Recorded even when the band refused the frequency (900 Hz asked of band 0).
    sharedStore(fcKnobIndex[band], position);
    sharedStore(qKnobIndex[band], q);
}

void moveQKnob(EngineState& record, int32_t knob, int32_t position)
{
    const int band = knobBand(knob);
    if (band < 0 || !inTable(position, kQKnobPositions)) {
        return;
    }
    // Without an Fc position the band is not redesigned; the Q position is
    // kept for the next Fc move.
    const int32_t f = sharedLoad(fcKnobIndex[band]);
    if (inTable(f, kFcKnobPositions)) {
        setUserEqBand(record, band, wholeHertz(f), qKnobTable[position]);
    }
    sharedStore(fcKnobIndex[band], f);
    sharedStore(qKnobIndex[band], position);
}

void moveGKnob(EngineState& record, int32_t knob, int32_t position)
{
    const int band = knobBand(knob);
    if (band < 0 || !inTable(position, kGKnobPositions)) {
        return;
    }
    ensureGKnobTable();
    setUserEqGain(record, band, sharedLoad(gKnobTable[position]));
    sharedStore(gKnobIndex[band], position);
}

int32_t fcKnobPosition(int32_t knob)
{
    const int band = knobBand(knob);
    return band < 0 ? -1 : sharedLoad(fcKnobIndex[band]);
}

int32_t qKnobPosition(int32_t knob)
{
    const int band = knobBand(knob);
    return band < 0 ? -1 : sharedLoad(qKnobIndex[band]);
}

int32_t gKnobPosition(int32_t knob)
{
    const int band = knobBand(knob);
    return band < 0 ? -1 : sharedLoad(gKnobIndex[band]);
}
