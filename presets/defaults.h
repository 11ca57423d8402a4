#pragma once

// Bringing the engine record into its defined state. Host threads only; none
// of these runs on the audio thread.

// Allocates the eight compressor gain curves (four for thisBTE, four for
// fadeOutSnapshot) the first time; later calls keep the curves they find.
// Returns false when memory is short (then nothing is processed with them).
bool allocateGainTables();

// Every processing field back to its built-in default, every derived
// coefficient recomputed, every processing memory cleared.
void resetEngineState();

// resetEngineState, then the user EQ, the user gain and the widener's side
// gain to neutral.
void flattenAll();

// Gain curves, knob gain table, flattenAll, and the engine switched on with a
// pending crossfade.
void initEngine();
