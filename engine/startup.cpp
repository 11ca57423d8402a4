#include "engine/startup.h"

#include <cstdint>

#include "base/shared_access.h"
#include "dsp/block.h"
#include "dsp/settings_exchange.h"
#include "dsp/state.h"
#include "presets/defaults.h"
#include "presets/knobs.h"

namespace {

// Start-up user EQ, as knob positions: both bands flat (gain position 24,
// 0 dB) at Q position 3 (0.7); band 0 at 160 Hz (position 15), band 1 at
// 8000 Hz (position 49).
constexpr int32_t kStartGainPosition = 24;
constexpr int32_t kStartQPosition = 3;
constexpr int32_t kStartFcPosition[2] = {15, 49};

}  // namespace

// The engine as the host finds it after ConfigureDrivers: defaults, the
// start-up user EQ, and switched off with a crossfade pending, so that the
// host's own settings and presets come in before it switches the engine on.
void initEngineForStart()
{
    SettingsEdit edit;
    initEngine();
    sharedStore(thisBTE.userEq[0].bypass, 0);
    sharedStore(thisBTE.userEq[1].bypass, 0);
    for (int32_t band = 0; band < 2; ++band) {
        moveGKnob(thisBTE, band, kStartGainPosition);
        moveQKnob(thisBTE, band, kStartQPosition);
        moveFcKnob(thisBTE, band, kStartFcPosition[band]);
    }
    requestEngineSwitch(0);
}
