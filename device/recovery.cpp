/*
 * Reads the restore record, decides from its owner whether it may be acted on, then puts back each
 * recorded volume and after them the default output. Entries the system refuses are gathered in a
 * second record, which replaces the file; when none are left the file is removed. The outcome and
 * the summary tell the caller which of these happened, and configureDrivers goes no further when
 * the owner still runs or something was refused.
 */
#include "device/recovery.h"

#include "base/log.h"
#include "base/utf8.h"
#include "device/record.h"
#include "platform/platform.h"

namespace {

constexpr const char* kLogTag = "bteDriverLib";

// The outcome of one entry: back, or no longer on the system (nothing to go
// back to), or refused (it stays in the record for the next try).
enum class PutBack { done, gone, refused };

// Only notFound counts as gone; every other failure counts as refused, so an entry is kept for
// another try rather than dropped on an unclear error.
PutBack outcomeOf(platform::Status status)
{
    switch (status) {
    case platform::Status::ok:
        return PutBack::done;
    case platform::Status::notFound:
        return PutBack::gone;
    default:
        return PutBack::refused;
    }
}

void add(std::string& summary, const std::string& part)
{
    summary += (summary.empty() ? "" : "; ") + part;
}

}  // namespace

Recovery recoverLeftovers(const DeviceRecord* self)
{
    Recovery result;
    const std::string path = platform::restoreRecordFile();
    if (path.empty()) {
        return result;
    }
    platform::RestoreRecord record;
    std::string error;
    const platform::RecordFile read = platform::readRecordFile(path, record, error);
    if (read == platform::RecordFile::none) {
        return result;
    }
    if (read != platform::RecordFile::ok) {
        // We cannot know what it would change: nothing is touched, and it is
        // moved out of the way so that it does not stop every start.
        result.outcome = RecoveryOutcome::unreadable;
        result.summary = path + ": " + error;
        // Other read failures leave the file where it is, and the summary mentions the move only
        // when it succeeded.
        if (read == platform::RecordFile::unreadable && platform::setAsideRecordFile(path) == platform::RecordFile::ok) {
            result.summary += " (moved to " + path + ".unreadable)";
        }
        logMessage(LogWarn, kLogTag, "Restore record not used: %s", result.summary.c_str());
        return result;
    }
    result.owner = record.owner;
    const bool isThisProcess = record.owner == platform::thisProcess();
    const bool isOwn = isThisProcess && self != nullptr && self->holdsRestoreRecord != 0;
    // A record of this process that self does not hold is turned away without asking isRunning;
    // one that self holds passes although its owner is alive.
    if (!isOwn && (isThisProcess || platform::isRunning(record.owner))) {
        result.outcome = RecoveryOutcome::ownerRunning;
        result.summary = "process " + std::to_string(record.owner.pid) + " has the sound routed through the engine";
        return result;
    }

    // The copy keeps the owner and starts with no changes, so that it ends up holding just the
    // refused entries.
    platform::RestoreRecord left = record;
    left.volumes.clear();
    left.previousDefault.clear();
    {
        platform::ComScope com;
        // Levels go back before the default, so that applications do not return to a device before
        // its recorded level has been tried.
        for (const platform::RestoreRecord::Volume& volume : record.volumes) {
            const std::string device = platform::toUtf8(volume.endpointId);
            switch (outcomeOf(platform::setEndpointVolume(volume.endpointId, volume.level))) {
            case PutBack::done:
                // Adding 0.5 before the cut rounds to the nearest percent: 0.256 gives 26.1, shown
                // as 26.
                add(result.summary, "volume " + std::to_string(static_cast<int>(volume.level * 100.0f + 0.5f)) +
                                        "% on " + device);
                break;
            case PutBack::gone:
                add(result.summary, device + " is gone (its volume was not put back)");
                break;
            case PutBack::refused:
                left.volumes.push_back(volume);
                break;
            }
        }
        if (!record.previousDefault.empty()) {
            const std::string device = platform::toUtf8(record.previousDefault);
            switch (outcomeOf(platform::setDefaultRenderEndpoint(record.previousDefault))) {
            case PutBack::done:
                add(result.summary, "default output " + device);
                break;
            case PutBack::gone:
                add(result.summary, device + " is gone (it was the default output)");
                break;
            case PutBack::refused:
                left.previousDefault = record.previousDefault;
                break;
            }
        }
    }

    if (left.hasChanges()) {
        result.outcome = RecoveryOutcome::incomplete;
        platform::replaceRecordFile(path, left, error);
        add(result.summary, "the system refused the rest; it stays in " + path);
    } else {
        result.outcome = RecoveryOutcome::recovered;
        platform::removeRecordFile(path);
    }
    // Reached only when the record named no volume and no default, since every other path has
    // added a part.
    if (result.summary.empty()) {
        result.summary = "nothing had changed";
    }
    logMessage(LogInfo, kLogTag, "Put back what process %lld left: %s", static_cast<long long>(record.owner.pid),
               result.summary.c_str());
    return result;
}
