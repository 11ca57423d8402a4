#pragma once

// The subcommands of `bte`. Each takes the arguments after its name and
// returns the process exit status: 0 done, 1 failed, 2 unusable input.
// Library log lines go to standard output; the tool's own messages to
// standard error.

#include <string>
#include <vector>

struct EngineHandle;

using Arguments = std::vector<std::string>;

int runProcess(const Arguments& args);
int runDemo(const Arguments& args);
int runDevices(const Arguments& args);
int runDump(const Arguments& args);
int runRun(const Arguments& args);
int runCheck(const Arguments& args);
int runRestore(const Arguments& args);
int runImportEq(const Arguments& args);

// Help texts, printed for `bte CMD --help`.
extern const char* const kProcessHelp;
extern const char* const kDemoHelp;
extern const char* const kDevicesHelp;
extern const char* const kDumpHelp;
extern const char* const kRunHelp;
extern const char* const kCheckHelp;
extern const char* const kRestoreHelp;
extern const char* const kImportEqHelp;

// The preset of that name ("music.txt") from the listener's or the shipped
// presets (tools/preset_folders.h).
std::string shippedPreset(const std::string& fileName);

// The output devices' names as BTEDriverLib_GetDeviceNameAtIndex reports
// them, in index order, as UTF-8.
std::vector<std::string> outputDeviceNames(EngineHandle* handle);
// UTF-16 to UTF-8 (a surrogate half passes through as its own code unit).
std::string narrow(const char16_t* text);
// UTF-8 to UTF-16 (a byte that starts no valid sequence stands for itself).
std::u16string widen(const std::string& text);

// One message on standard error, prefixed with "bte: ".
void complain(const std::string& message);
