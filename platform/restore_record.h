#pragma once

// What a run has changed on the user's system and not yet put back, kept
// where it outlives the process: a run that is killed, or whose sound server
// goes away, leaves its record behind, and the next start (or `bte restore`)
// finds it and puts the user's default output and levels back.
//
// Every backend whose system keeps state beyond the process uses this one
// record; the backend only says where it lives (platform::restoreRecordPath).
// A record names devices by their endpoint ID (their identity on the system),
// never by their place in the device list, which changes as devices come and go.
//
// A record file is outside input: another program, an older build or a
// damaged disk may have written it. Reading checks every line and refuses the
// whole file when one is wrong; nothing in it names a file or indexes memory.
//
// Threads: host threads only. Every call allocates.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

// A process, told apart from a later one that got the same id: its id and
// the time it started (clock ticks since boot, as the kernel reports it).
struct ProcessIdentity {
    int64_t pid = 0;
    uint64_t startTime = 0;
    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The calling process.
ProcessIdentity thisProcess();
// The process with that id as it runs now (start time 0 when it cannot be read).
ProcessIdentity processIdentity(int64_t pid);
// Whether that process still runs. True when the system cannot tell, so that
// a live run is never taken for a dead one.
bool isRunning(const ProcessIdentity& process);
// "pid startTime", and back; false for anything else.
std::string formatIdentity(const ProcessIdentity& process);
bool parseIdentity(const std::string& text, ProcessIdentity& process);

struct RestoreRecord {
    ProcessIdentity owner;
    // The default render endpoint to make the default again; empty when the
    // run has not switched it.
    std::u16string previousDefault;
    // Levels to put back, each on the endpoint it was taken from.
    struct Volume {
        std::u16string endpointId;
        float level = 1.0f;  // master volume scalar, 0 ... 1
        friend bool operator==(const Volume&, const Volume&) = default;
    };
    std::vector<Volume> volumes;

    bool hasChanges() const { return !previousDefault.empty() || !volumes.empty(); }
    friend bool operator==(const RestoreRecord&, const RestoreRecord&) = default;
};

// The record as text, a line per entry. False when an endpoint ID cannot be
// kept in a line (empty, too long, or holding a control character).
bool formatRecord(const RestoreRecord& record, std::string& text);
// Reads what formatRecord wrote; false, with the reason in error, for
// anything else (then record is left as it was).
bool parseRecord(const std::string& text, RestoreRecord& record, std::string& error);

// Where this system keeps the record; empty when it keeps none (the
// simulated system unless a test gives it a path, Windows for now).
std::string restoreRecordFile();

enum class RecordFile {
    ok,
    none,        // there is no record
    unreadable,  // a file is there but is no record we wrote (error says why)
    taken,       // claim: a record exists already
    failed,      // the file system refused (error says why)
};

// Reads the record at path.
RecordFile readRecordFile(const std::string& path, RestoreRecord& record, std::string& error);
// Writes the first record of a run: atomically, only when no record exists
// (two runs starting at once cannot both succeed). The folder is made
// private to the user (0700) and the file is 0600.
RecordFile claimRecordFile(const std::string& path, const RestoreRecord& record, std::string& error);
// Replaces the record atomically: a reader sees the old one or the new one.
RecordFile replaceRecordFile(const std::string& path, const RestoreRecord& record, std::string& error);
// Removes it; none when there was none.
RecordFile removeRecordFile(const std::string& path);
// Moves an unreadable record aside (path + ".unreadable"), so that it stops
// every start from now on but stays for a person to look at.
RecordFile setAsideRecordFile(const std::string& path);

}  // namespace platform
