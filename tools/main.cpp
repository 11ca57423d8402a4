/*
 * Turns the command line into one call through a table of commands. main gathers the arguments
 * into words, takes --verbose out wherever it stands, and looks the first word up in kCommands.
 * The matching handler gets the remaining words, and what it returns becomes the exit status. The
 * log level goes into the environment just before that call, so the version and help answers leave
 * the environment untouched.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BTEDriverLib.h"
#include "tools/commands.h"
#include "tools/control/session.h"

namespace {

const char* const kUsage =
    "usage: bte [--verbose] COMMAND [OPTIONS]\n"
    "\n"
    "Drives the BTEDriverLib engine as a host would.\n"
    "\n"
    "commands:\n"
    "  process   process a WAV file offline, exactly as the output device would play it\n"
    "  demo      play program material through the whole host sequence and write the results\n"
    "  devices   list the output devices\n"
    "  dump      load presets or widener profiles and print the engine's state\n"
    "  run       enhance everything the machine plays, until interrupted\n"
    "  check     tell where presets or widener profiles do not do what they say\n"
    "  restore   put back what a run that was killed or crashed left on the system\n"
    "  ctl       change the sound of a running `bte run` while it plays\n"
    "  import-eq turn a parametric-EQ correction into a preset\n"
    "\n"
    "`bte COMMAND --help` describes one command; `bte --version` prints the version.\n"
    "\n"
    "The library's log lines go to standard output from level info up (so a preset\n"
    "load does not print the whole engine state); --verbose, before or after the\n"
    "command, shows every line. A level of BTE_LOG_LEVEL (debug, info, warning,\n"
    "error, off) set in the environment has the last word, but `bte dump` always\n"
    "prints the state.\n";

struct Command {
    const char* name;
    int (*run)(const Arguments&);
    // Points at the help variable rather than holding its text, so the table needs only an address
    // and the text is read when it is printed.
    const char* const* help;
};

// The usage text is not built from this table, so a new command needs an entry here and a line in
// kUsage.
const Command kCommands[] = {
    {"process", runProcess, &kProcessHelp},
    {"demo", runDemo, &kDemoHelp},
    {"devices", runDevices, &kDevicesHelp},
    {"dump", runDump, &kDumpHelp},
    {"run", runRun, &kRunHelp},
    {"check", runCheck, &kCheckHelp},
    {"restore", runRestore, &kRestoreHelp},
    {"ctl", runCtl, &kCtlHelp},
    {"import-eq", runImportEq, &kImportEqHelp},
};

void setEnvironment(const char* name, const char* value, bool replace)
{
#ifdef _WIN32
    // _putenv_s overwrites without asking, so this test supplies what setenv does with a last
    // argument of 0.
    if (replace || std::getenv(name) == nullptr) {
        _putenv_s(name, value);
    }
#else
    setenv(name, value, replace ? 1 : 0);
#endif
}

// The library reads its level once, at its first line: it is chosen here,
// before any call into it. Without a level of the user's, the library writes
// every line, the state dump of every preset load among them.
void chooseLibraryLogLevel(const std::string& command, bool isVerbose)
{
    // A level the user set has the last word, except for `bte dump`, whose
    // output the dump is.
    if (command == "dump") {
        setEnvironment("BTE_LOG_LEVEL", "debug", true);
    } else {
        // With BTE_LOG_LEVEL=error already set, even --verbose leaves it at error.
        setEnvironment("BTE_LOG_LEVEL", isVerbose ? "debug" : "info", false);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("bte %s\n", BTEDRIVERLIB_VERSION_STRING);
        return 0;
    }
    bool isVerbose = false;
    Arguments words;
    for (int i = 1; i < argc; ++i) {
        // `bte --verbose run` and `bte run --verbose` both leave the single word "run"; handlers
        // never see the flag.
        if (std::strcmp(argv[i], "--verbose") == 0) {
            isVerbose = true;
        } else {
            words.emplace_back(argv[i]);
        }
    }
    // `bte --verbose` alone also counts as empty: usage on stderr and status 1, against stdout and
    // 0 when help was asked for.
    if (words.empty() || words[0] == "--help" || words[0] == "-h") {
        std::fputs(kUsage, words.empty() ? stderr : stdout);
        return words.empty() ? 1 : 0;
    }
    for (const Command& command : kCommands) {
        if (words[0] != command.name) {
            continue;
        }
        Arguments args(words.begin() + 1, words.end());
        // Help wins at any position, before the handler can act on the other arguments.
        for (const auto& a : args) {
            if (a == "--help" || a == "-h") {
                std::fputs(*command.help, stdout);
                return 0;
            }
        }
        chooseLibraryLogLevel(command.name, isVerbose);
        return command.run(args);
    }
    complain("unknown command '" + words[0] + "'; see bte --help");
    return 1;
}
