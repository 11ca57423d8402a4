/*
 * Derives the restore record's path from the session's runtime folder.
 */
#include "platform/posix/session.h"

#include <cstdlib>

namespace posix {

platform::Status restoreRecordPath(std::string& path)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty or relative value counts as unset; path stays untouched.
    if (runtime == nullptr || runtime[0] != '/') {
        return platform::Status::notAvailable;
    }
    path = std::string(runtime) + "/brisvane-tonal-engine/restore-record";
    return platform::Status::ok;
}

}  // namespace posix
