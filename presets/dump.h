#pragma once

#include "dsp/state.h"

// Writes the parameter groups of a record to the log, one field per line
// (level Debug, tag "quenfold"), named as thisBTE's, so the result of a load
// can be read back. Changes nothing. Host thread; numbers print with a
// decimal point whatever locale the host process has set.
void dumpEngineState(const EngineState& record);
