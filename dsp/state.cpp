/*
 * Holds the one host-edited engine record and the user-EQ knob positions and tables, and copies
 * records whole.
 */
#include "dsp/state.h"

EngineState thisBTE;

int32_t fcKnobIndex[2];
int32_t qKnobIndex[2];
int32_t gKnobIndex[2];
// Six steps to the octave: from 1000 Hz, six entries on is 2000.
float fcKnobTable[58] = {
    28, 31, 35, 40, 45, 50, 56, 63, 70, 80, 90, 100, 112, 125, 141, 160, 180, 200, 225, 250,
    280, 315, 350, 400, 450, 500, 560, 630, 700, 800, 900, 1000, 1120, 1250, 1400, 1600, 1800,
    2000, 2250, 2500, 2800, 3150, 3500, 4000, 4500, 5000, 5600, 6300, 7000, 8000, 9000, 10000,
    11200, 12500, 14100, 16000, 18000, 20000};
float qKnobTable[16] = {
    0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 1.2f, 1.4f, 2.0f, 2.5f, 3.0f, 4.0f, 5.0f, 6.5f, 8.0f};
// Filled by buildGKnobTable: -12 dB to +18 dB in 0.5 dB steps.
float gKnobTable[61];

void copyEngineState(EngineState& dst, const EngineState& src)
{
    // Copies gainTable as a pointer, so both records then share the same curves; the transition
    // flags are overwritten too, unlike in copyEngineSettings.
    sharedCopyWords(&dst, &src, sizeof(EngineState));
}
