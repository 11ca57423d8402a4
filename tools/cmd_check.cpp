/*
 * Checks settings files by loading them and printing what the load found. The arguments first
 * become an ordered list of path and kind; then each file is loaded from a freshly initialised
 * engine, so the reset has to stay inside the loop. Findings go to the data output, complaints go
 * through complain, and one exit status sums up the run.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "engine/startup.h"
#include "tools/commands.h"
#include "tools/data_output.h"
#include "tools/preset_check.h"

const char* const kCheckHelp =
    "usage: bte check [--widener-profile FILE | FILE] ...\n"
    "\n"
    "Reads each preset (or widener profile, after --widener-profile) exactly as the\n"
    "library loads it, and prints, as FILE:LINE: message, every place where what the\n"
    "file says is not what will happen: a line that looks like a key but is none, a\n"
    "value that is dropped (with the accepted range and the value that stays), a\n"
    "block cut short, a line or a file longer than is read, a number that does not\n"
    "read whole, a profile given as a preset or the other way round, and raw\n"
    "coefficients that are not finite or not stable.\n"
    "\n"
    "Exit status: 0 every file does exactly what it says, 1 problems were found,\n"
    "2 a file cannot be read.\n";

// Parses every argument before reading any file, so a bad option at the end means no file is
// checked. Usage errors and a failed write return 1 as well, the same status as problems found.
int runCheck(const Arguments& args)
{
    struct Item {
        std::string path;
        SettingsFileKind kind;
    };
    std::vector<Item> items;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--widener-profile" || a == "--profile" || a == "--preset") {
            if (i + 1 >= args.size()) {
                complain("check: option " + a + " needs a file");
                return 1;
            }
            // The next argument is taken as it stands, even with a leading dash: "--preset -a.txt"
            // checks -a.txt, while a bare "-a.txt" is refused as an unknown option.
            items.push_back({args[++i], a == "--preset" ? SettingsFileKind::Preset : SettingsFileKind::WidenerProfile});
        } else if (!a.empty() && a[0] == '-') {
            complain("check: unknown option " + a + "; see bte check --help");
            return 1;
        } else {
            items.push_back({a, SettingsFileKind::Preset});
        }
    }
    if (items.empty()) {
        complain("check: needs at least one file; see bte check --help");
        return 1;
    }

    DataOutput findings;
    int status = 0;
    for (const Item& item : items) {
        // Each file from the start-up state, as a host would first load it.
        initEngineForStart();
        const SettingsLoad load = loadSettingsFile(item.path, item.kind);
        if (load.result != 0) {
            complain("check: cannot read " + item.path);
            // An unreadable file doesn't end the run; the files after it are still checked.
            status = 2;
            continue;
        }
        if (!findings.write(formatFindings(item.path, load.findings))) {
            complain("check: cannot write the findings");
            return 1;
        }
        // Only a 0 becomes 1, so 2 outranks 1 in either order: findings then an unreadable file,
        // or the reverse, both end in 2.
        if (!load.findings.empty() && status == 0) {
            status = 1;
        }
    }
    return status;
}
