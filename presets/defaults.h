#pragma once

// Bringing the engine record into its defined state. Host threads only; none
// of these runs on the audio thread. Each is one edit of thisBTE (nested in
// the caller's, if it has one open), published as it closes.

// Gives every compressor of thisBTE without a gain curve the ratio-1 curve,
// allocating the pool's first curve the first time. Returns false when memory
// is short (then nothing is processed with them).
bool allocateGainTables();

// Every processing field back to its built-in default, every derived
// coefficient recomputed; the blocks clear their memories before they run on
// the result.
void resetEngineState();

// resetEngineState, then the user EQ, the user gain and the widener's side
// gain to neutral.
void flattenAll();

// Gain curves, knob gain table, flattenAll, and the engine switched on with a
// pending crossfade.
void initEngine();
