#pragma once

// The engine as BTEDriverLib_ConfigureDrivers leaves it, without touching any
// device: defaults, the start-up user EQ, switched off with a crossfade
// pending. Host thread; also used by offline processing.
void initEngineForStart();
