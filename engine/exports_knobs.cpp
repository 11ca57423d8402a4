/*
 * Passes the host's knob moves and queries on to the knob code. A move acts on thisBTE while a
 * SettingsEdit is alive to the end of the call; a position is read back by knob number alone,
 * without one.
 */
#include "BTEDriverLib.h"
#include "dsp/settings_exchange.h"
#include "presets/knobs.h"

extern "C" {

BTE_API void BTEDriverLib_FcKnobMoved(int32_t knob, int32_t position)
{
    SettingsEdit edit;
    moveFcKnob(thisBTE, knob, position);
}

BTE_API void BTEDriverLib_QKnobMoved(int32_t knob, int32_t position)
{
    SettingsEdit edit;
    moveQKnob(thisBTE, knob, position);
}

BTE_API void BTEDriverLib_GKnobMoved(int32_t knob, int32_t position)
{
    SettingsEdit edit;
    moveGKnob(thisBTE, knob, position);
}

BTE_API int32_t BTEDriverLib_GetFcKnob(int32_t knob)
{
    return fcKnobPosition(knob);
}

BTE_API int32_t BTEDriverLib_GetQKnob(int32_t knob)
{
    return qKnobPosition(knob);
}

BTE_API int32_t BTEDriverLib_GetGKnob(int32_t knob)
{
    return gKnobPosition(knob);
}

}  // extern "C"
