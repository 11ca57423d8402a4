#pragma once

// Writes the parameter groups of thisBTE to the log, one field per line (level
// Debug, tag "quenfold"), so the result of a load can be read back. Changes
// nothing. Host thread; numbers print with a decimal point whatever locale the
// host process has set.
void dumpEngineState();
