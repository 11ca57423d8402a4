#include <cstdio>
#include <cstring>
#include <string>

#include "BTEDriverLib.h"
#include "tools/commands.h"
#include "tools/control/session.h"

namespace {

const char* const kUsage =
    "usage: bte COMMAND [OPTIONS]\n"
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
    "`bte COMMAND --help` describes one command; `bte --version` prints the version.\n";

struct Command {
    const char* name;
    int (*run)(const Arguments&);
    const char* const* help;
};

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

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("bte %s\n", BTEDRIVERLIB_VERSION_STRING);
        return 0;
    }
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 1 : 0;
    }
    for (const Command& command : kCommands) {
        if (std::strcmp(argv[1], command.name) != 0) {
            continue;
        }
        Arguments args(argv + 2, argv + argc);
        for (const auto& a : args) {
            if (a == "--help" || a == "-h") {
                std::fputs(*command.help, stdout);
                return 0;
            }
        }
        return command.run(args);
    }
    complain(std::string("unknown command '") + argv[1] + "'; see bte --help");
    return 1;
}
