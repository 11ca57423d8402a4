#pragma once

// Loading a preset or a widener profile while telling the user where the file
// does not do what it says. The library's reader does the reading (the very
// load BTEDriverLib_BTELoadPreset and BTEDriverLib_BTELoadStereoWidenProfile
// make), watched by an observer; so a check never disagrees with a load, and
// a load with findings is exactly the load without them. Host threads only;
// the engine must have been initialised, as for any load.

#include <string>
#include <vector>

enum class SettingsFileKind {
    Preset,
    WidenerProfile,
};

struct SettingsFinding {
    int line;             // physical line in the file, from 1; 0 for the file as a whole
    std::string message;  // one sentence, no line end
};

struct SettingsLoad {
    int result = 1;  // as the loader returns it: 0 read and applied, 1 cannot be opened or read
    std::vector<SettingsFinding> findings;  // in line order
};

// Loads the file at path into the engine as the library does, and lists what
// in it is not what will happen. Allocates (the findings).
SettingsLoad loadSettingsFile(const std::string& path, SettingsFileKind kind);

// "path:line: message" (or "path: message" for the whole file), without a line end.
std::string formatFinding(const std::string& path, const SettingsFinding& finding);
// The same for each finding, one a line.
std::string formatFindings(const std::string& path, const std::vector<SettingsFinding>& findings);

// loadSettingsFile, with each finding on standard error as "bte: warning: "
// and formatFinding; the loader's result (0 loaded, 1 cannot be read).
int loadWithWarnings(const std::string& path, SettingsFileKind kind);
