/*
 * Sets up the global engine record for the chain tests and rebuilds single filter steps outside
 * the chain as references for its output.
 */
#include "tests/dsp/chain_support.h"

#include "dsp/filters.h"
#include "dsp/settings_exchange.h"
#include "presets/defaults.h"

void prepareFlatEngine()
{
    initEngine();
    thisBTE.crossfadePending = 0;
    thisBTE.lowCutFilter.bypass = 1;
    publishSettings();
}

std::unique_ptr<EngineState> copyOf(const EngineState& state)
{
    auto copy = std::make_unique<EngineState>();
    copyEngineState(*copy, state);
    return copy;
}

std::vector<float> throughSection(const BiquadSection& section, const std::vector<float>& frames)
{
    std::vector<float> out(frames.size());
    const int frameCount = static_cast<int>(frames.size() / 2);
    for (int channel : {0, 1}) {
        // Cleared for each channel, so channel 1 does not start from channel 0's filter history.
        float memory[8] = {};
        runBiquad(memory, section, frames.data() + channel, out.data() + channel, frameCount);
    }
    return out;
}
