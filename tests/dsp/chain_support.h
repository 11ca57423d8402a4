#pragma once

// Helpers of the chain and block-processor tests.

#include <memory>
#include <vector>

#include "dsp/state.h"

// thisBTE at its initialised defaults, engine on, no transition pending, and
// the low-cut bypassed: every stage is then either bypassed or flat, so full
// processing multiplies by the chain's gains and nothing else. Published, so
// the next block runs on it.
void prepareFlatEngine();

// A heap copy of a record (the record is too large for the stack).
std::unique_ptr<EngineState> copyOf(const EngineState& state);

// Both channels of an interleaved block through one fourth-order section from
// fresh memory, as the chain's crossovers see the block of their first run.
std::vector<float> throughSection(const BiquadSection& section, const std::vector<float>& frames);
