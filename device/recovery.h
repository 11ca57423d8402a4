#pragma once

// Putting back what an earlier run left on the system: a run that was
// killed, crashed, or lost its sound server before it could restore leaves
// its restore record (platform/restore_record.h), and the next start puts the
// recorded default and levels back before it changes anything itself. Any
// backend that keeps a record gets this; the backend itself removes a
// virtual device that a dead run left.
//
// Threads: host threads only, never while a lifecycle call of a handle runs
// on another thread. Allocates.

#include <string>

#include "platform/restore_record.h"

struct DeviceRecord;

enum class RecoveryOutcome {
    nothingToDo,   // no record (or none kept on this system)
    recovered,     // everything the record named is back, or gone from the system; the record is removed
    incomplete,    // the system refused part of it; the record keeps what is left
    ownerRunning,  // the record is a running engine's: nothing was touched
    unreadable,    // a file that is no record of ours: set aside, nothing touched
};

struct Recovery {
    RecoveryOutcome outcome = RecoveryOutcome::nothingToDo;
    platform::ProcessIdentity owner;
    std::string summary;  // what was put back, or why not, in words (UTF-8)
};

// Looks for a record and puts it back unless its owner still runs. self is
// the handle that asks: a record it holds itself (an earlier Restore that the
// system refused in part) is its own to put back; another engine's record in
// this process counts as running. Null for a tool that runs no engine. Logs
// one line when it put something back. Host thread.
Recovery recoverLeftovers(const DeviceRecord* self);
