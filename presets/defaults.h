#pragma once

// Bringing the engine record into its defined state. Host threads only; none
// of these runs on the audio thread. Each is one edit (nested in the caller's,
// if it has one open), which publishes thisBTE as it closes.

#include "dsp/state.h"

// Gives every compressor of thisBTE without a gain curve the ratio-1 curve,
// allocating the pool's first curve the first time. Returns false when memory
// is short (then nothing is processed with them).
bool allocateGainTables();

// Every processing field of record back to its built-in default, every
// derived coefficient recomputed; the blocks clear their memories before they
// run on the next set published.
void resetEngineState(EngineState& record);

// resetEngineState, then the user EQ, the user gain and the widener's side
// gain of record to neutral (the knob positions beside it too).
void flattenAll(EngineState& record);

// Gain curves, knob gain table, flattenAll, and the engine switched on with a
// pending crossfade.
void initEngine();
