#pragma once

// What the sound-server backends of a POSIX session share beyond the event.

#include <string>

#include "platform/platform.h"

namespace posix {

// Where a run keeps its restore record (platform/restore_record.h): the
// user's runtime folder, private to the user, on the machine the sound server
// runs for, gone at the end of the session with the server itself. One place
// for every backend of the session, so that a run on one finds what a run on
// another left behind. notAvailable without a runtime folder (a bare
// environment): then no record is kept.
platform::Status restoreRecordPath(std::string& path);

}  // namespace posix
