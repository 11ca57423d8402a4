/*
 * Carries out bte restore: it has recoverLeftovers put back what a finished run left and turns the
 * outcome into a message on standard error and an exit status. The device count is queried before
 * the recovery, and its result is kept only to explain an incomplete one. The two outcomes that
 * leave nothing outstanding exit with 0, the others with 1.
 */
#include <cstdio>
#include <string>

#include "device/recovery.h"
#include "platform/platform.h"
#include "tools/commands.h"

const char* const kRestoreHelp =
    "usage: bte restore\n"
    "\n"
    "Puts back what a bte run (or another host of the engine) that ended without\n"
    "restoring left on the system: the default output it had switched, the volumes\n"
    "it had moved, and its virtual device. Starts nothing. A run that is still\n"
    "going is left alone: it puts things back itself when it ends.\n"
    "\n"
    "Says what it did on standard error.\n"
    "\n"
    "Exit status: 0 nothing to do, or everything put back; 1 it could not.\n";

int runRestore(const Arguments& args)
{
    if (!args.empty()) {
        complain("restore: takes no arguments; see bte restore --help");
        return 1;
    }
    // The first contact with the system lets its backend remove a virtual
    // device whose run has died, whether or not a record is left.
    const bool systemAnswers = platform::outputDeviceCount() > 0;
    const Recovery recovery = recoverLeftovers(nullptr);
    switch (recovery.outcome) {
    case RecoveryOutcome::nothingToDo:
        std::fprintf(stderr, "bte restore: nothing to put back\n");
        return 0;
    case RecoveryOutcome::recovered:
        std::fprintf(stderr, "bte restore: put back what process %lld left: %s\n",
                     static_cast<long long>(recovery.owner.pid), recovery.summary.c_str());
        return 0;
    // Exits with 1 although nothing broke: a 0 would tell a script that the system is back as it
    // was while the other process still holds it.
    case RecoveryOutcome::ownerRunning:
        complain("restore: " + recovery.summary + " and puts it back when it ends; nothing was changed");
        return 1;
    case RecoveryOutcome::incomplete:
        complain("restore: could not put back everything" +
                 std::string(systemAnswers ? "" : " (the sound system does not answer)") + ": " +
                 recovery.summary);
        return 1;
    case RecoveryOutcome::unreadable:
        complain("restore: the restore record is not one of ours, so nothing was changed: " + recovery.summary);
        return 1;
    }
    // Reached only by a value outside the listed outcomes. The switch has no default, so a
    // compiler can warn when a new outcome lacks its case.
    return 1;
}
