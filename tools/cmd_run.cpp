#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BTEDriverLib.h"
#include "base/shared_access.h"
#include "device/devicelist.h"
#include "device/recovery.h"
#include "device/routing.h"
#include "engine/handle.h"
#include "platform/platform.h"
#include "tools/commands.h"
#include "tools/control/session.h"
#include "tools/options.h"
#include "tools/preset_check.h"
#include "tools/spectrum_levels.h"

const char* const kRunHelp =
    "usage: bte run [--preset FILE] [--output NAME] [--server-wait SECONDS] [--ui [PORT]] [--verbose]\n"
    "\n"
    "Enhances everything the machine plays until interrupted: routes the system's\n"
    "sound through the virtual device \"Brisvane Tonal Engine\" (which becomes the\n"
    "default output), loads the preset (default: music), switches the engine on\n"
    "and plays the result on the real device: the one that was the default output,\n"
    "or the first whose name contains NAME (see bte devices). The real device goes\n"
    "to full volume and the system's volume control moves to the virtual device.\n"
    "\n"
    "Prints the devices in use and a level meter of the processed sound on\n"
    "standard error. Ctrl-C, SIGTERM, SIGHUP (its terminal closed) or SIGQUIT ends\n"
    "it: the previous default output and the volumes are put back. Should it end\n"
    "any other way (killed, crashed), the next bte run, or bte restore, puts them\n"
    "back. Only one bte run routes the sound at a time.\n"
    "\n"
    "If the sound server goes away, it says so, waits for it (SECONDS, default 60)\n"
    "and routes the sound again once it is back, or else ends with status 1. If the\n"
    "output device goes away, it goes on on the user's default output.\n"
    "\n"
    "While it runs, `bte ctl` changes the sound through a control socket in the\n"
    "user's runtime folder ($XDG_RUNTIME_DIR/bte/control.sock). With --ui it also\n"
    "serves a control page on 127.0.0.1 (PORT, or a free one) and prints its\n"
    "address, which holds the page's key: open it in a browser on this machine.\n"
    "\n"
    "The library's log lines go to standard output from INFO up; --verbose adds\n"
    "its DEBUG lines (the engine's state after each preset). BTE_LOG_LEVEL, when\n"
    "set, has the last word.\n"
    "\n"
    "Runs on the platform the library chooses (BTE_PLATFORM: pulse on a sound\n"
    "server, else the simulated system, which plays silence unless BTE_SIM_SOURCE\n"
    "names a sound).\n"
    "\n"
    "Exit status: 0 stopped by a signal, 1 the sound could not be routed (or\n"
    "another bte run routes it, or the server did not come back).\n";

namespace {

// Set by the signal handler, read by the main loop; nothing else happens in
// the handler, so it is safe whichever thread the signal lands on.
volatile std::sig_atomic_t stopRequested = 0;

void onStopSignal(int)
{
    stopRequested = 1;
}

void installStopHandlers()
{
#if defined(_WIN32)
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
#else
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // One-shot: should putting things back ever hang, a second signal ends
    // the process the usual way. Every signal that ends a process by default
    // and that a user or the session sends on purpose (a closed terminal's
    // SIGHUP, Ctrl-\\'s SIGQUIT) ends it as Ctrl-C does, with the system put back.
    action.sa_flags = SA_RESETHAND;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaction(signal, &action, nullptr);
    }
    // A reader of our messages that goes away (bte run 2>&1 | head) must not
    // end us with the system still routed: a failed write is seen where it
    // happens instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
#endif
}

const char* meaningOfConfigureResult(int32_t result)
{
    switch (result) {
    case ResultDriverNotFound:
        return "no output device carries the virtual device's name \"Brisvane Tonal Engine\" "
               "(no sound server, or it refused to make the virtual sink)";
    case ResultTransportFailed:
        return "the virtual driver's ring could not be reached (the virtual device cannot be recorded)";
    case ResultOutputFailed:
        return "the output stream could not be opened on the real device";
    default:
        return "an unknown result";
    }
}

void printDevices(EngineHandle& handle)
{
    const std::vector<std::string> names = outputDeviceNames(&handle);
    const std::string virtualName = narrow(kVirtualDeviceName.c_str());
    // ConfigureDrivers leaves the default alone when it cannot remember the
    // one to come back to; then nothing is switched.
    const bool isDefaultSwitched = !handle.previousDefaultEndpointId.empty();
    std::fflush(stdout);
    std::fprintf(stderr, "bte run: output devices:\n");
    for (size_t id = 0; id < names.size(); ++id) {
        const char* role = "";
        if (id == handle.outputDeviceIndex) {
            role = "  <- plays the processed sound";
        } else if (names[id] == virtualName) {
            role = isDefaultSwitched ? "  <- the system's sound comes in here (the default output now)"
                                     : "  <- the system's sound comes in here once it is the default output";
        }
        std::fprintf(stderr, "  %zu  %s%s\n", id, names[id].c_str(), role);
    }
    if (isDefaultSwitched) {
        std::string previous = narrow(handle.previousDefaultEndpointId.c_str());
        for (size_t id = 0; id < names.size(); ++id) {
            if (endpointIdOfWaveOut(static_cast<uint32_t>(id)) == handle.previousDefaultEndpointId) {
                previous = names[id];
            }
        }
        std::fprintf(stderr, "bte run: the default output was %s; it comes back at the end\n", previous.c_str());
    }
}

// The one-line meter, from what the host can see: the spectra. A block of
// silence is neither processed nor captured, so a spectrum that has not
// changed since the last look means that only silence has played since.
class LevelMeter {
public:
    explicit LevelMeter(bool onTerminal) : onTerminal_(onTerminal) {}

    void show()
    {
        std::vector<double> latest(4 * kBins);
        double* leftRe = latest.data();
        double* leftIm = leftRe + kBins;
        double* rightRe = leftIm + kBins;
        double* rightIm = rightRe + kBins;
        const int32_t bins = BTEDriverLib_GetFftValues(leftRe, leftIm, rightRe, rightIm);
        const bool fresh = bins > 0 && latest != previous_;
        previous_ = std::move(latest);
        const std::string line = "level  L " + bar(fresh ? levelDbfs(leftRe, leftIm, bins) : -HUGE_VAL) +
                                 "  R " + bar(fresh ? levelDbfs(rightRe, rightIm, bins) : -HUGE_VAL);
        if (stopped_) {
            return;
        }
        const int written = onTerminal_ ? std::fprintf(stderr, "\r%s\033[K", line.c_str())
                                        : std::fprintf(stderr, "%s\n", line.c_str());
        // Nobody reads the meter any more (its pipe or terminal has gone):
        // it stops, and the sound goes on.
        if (written < 0 || std::fflush(stderr) != 0) {
            stopped_ = true;
            return;
        }
        shown_ = true;
    }

    // Ends the meter's line, before other messages; it starts afresh on the next show.
    void end()
    {
        if (onTerminal_ && shown_ && !stopped_) {
            std::fputc('\n', stderr);
        }
        shown_ = false;
    }

private:
    static constexpr int32_t kBins = 1024;  // always enough, as the export promises

    // 24 marks for -60 to 0 dBFS, 2.5 dB each.
    static std::string bar(double dbfs)
    {
        constexpr int kMarks = 24;
        const int lit = dbfs > -60.0 ? static_cast<int>(std::lround((dbfs + 60.0) / 2.5)) : 0;
        std::string text = "[";
        for (int i = 0; i < kMarks; ++i) {
            text += i < lit ? '#' : '.';
        }
        char number[24];
        if (dbfs > -120.0) {
            std::snprintf(number, sizeof number, "] %6.1f dBFS", dbfs);
        } else {
            std::snprintf(number, sizeof number, "]    silence");
        }
        return text + number;
    }

    bool onTerminal_;
    bool shown_ = false;
    bool stopped_ = false;
    std::vector<double> previous_;
};

// Everything ConfigureDrivers changed goes back: the volume, the stream, the
// default output. Safe after a failed configuration too.
int finish(EngineHandle* handle, int status)
{
    BTEDriverLib_RestoreDrivers(handle);
    BTEDriverLib_Destroy(handle);
    return status;
}

struct RunSettings {
    std::string preset;
    std::string outputOption;  // as given; empty: the automatic choice
    std::u16string outputName;
    long serverWaitMs = 60000;
};

// Before the run changes anything: what a dead run left goes back, and a
// running one means the sound is taken. False (with a message) when the
// run must not start.
bool putBackLeftovers()
{
    // The first contact with the system also lets its backend remove a
    // virtual device that a dead run left.
    platform::outputDeviceCount();
    const Recovery recovery = recoverLeftovers(nullptr);
    switch (recovery.outcome) {
    case RecoveryOutcome::nothingToDo:
        return true;
    case RecoveryOutcome::recovered:
        std::fprintf(stderr, "bte run: put back what an earlier run (process %lld) left: %s\n",
                     static_cast<long long>(recovery.owner.pid), recovery.summary.c_str());
        return true;
    case RecoveryOutcome::unreadable:
        std::fprintf(stderr, "bte run: warning: ignored a restore record that is not ours: %s\n",
                     recovery.summary.c_str());
        return true;
    case RecoveryOutcome::ownerRunning:
        complain("run: another bte run (process " + std::to_string(recovery.owner.pid) +
                 ") routes the system's sound; it puts things back when it ends. Nothing was changed");
        return false;
    case RecoveryOutcome::incomplete:
        complain("run: could not put back all that an earlier run left (" + recovery.summary +
                 "); nothing was changed; try bte restore");
        return false;
    }
    return false;
}

// Routes the sound through the engine and switches it on: ConfigureDrivers,
// the output device, the preset. False (with a message) when it could not;
// the handle is then to be restored.
bool startEngine(EngineHandle* handle, const RunSettings& settings)
{
    const int32_t configured = BTEDriverLib_ConfigureDrivers(handle, 1);
    if (configured != ResultOk) {
        complain("run: BTEDriverLib_ConfigureDrivers returned " + std::to_string(configured) + ": " +
                 meaningOfConfigureResult(configured));
        return false;
    }
    if (!settings.outputName.empty()) {
        if (findOutputDeviceByName(settings.outputName) < 0) {
            // Only after a restart: the named device went away meanwhile.
            std::fprintf(stderr, "bte run: '%s' is not there; playing on the default output\n",
                         settings.outputOption.c_str());
        } else {
            const int32_t moved = BTEDriverLib_SetOutputDevice(handle, settings.outputName.c_str());
            if (moved != ResultOk && moved != ResultUnchanged) {
                complain("run: BTEDriverLib_SetOutputDevice returned " + std::to_string(moved) + ": " +
                         meaningOfConfigureResult(moved));
                return false;
            }
        }
    }
    // The engine is off after ConfigureDrivers: the preset comes in without a
    // fade, and switching on crossfades once.
    if (loadWithWarnings(settings.preset, SettingsFileKind::Preset) != 0) {
        complain("run: cannot read the preset " + settings.preset);
        return false;
    }
    BTEDriverLib_BTESetBTEEnabled(1);
    BTEDriverLib_SetFftEnabled(1);
    printDevices(*handle);
    return true;
}

// After the stream was lost: waits until the system has the virtual device
// again (the server is back), for at most waitMs. False when it did not come
// back in time; true too when a signal asks us to stop.
bool waitForSoundSystem(long waitMs)
{
    const long stepMs = 250;
    for (long waitedMs = 0; stopRequested == 0; waitedMs += stepMs) {
        if (findOutputDeviceByName(kVirtualDeviceName) >= 0) {
            return true;
        }
        if (waitedMs >= waitMs) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

}  // namespace

int runRun(const Arguments& args)
{
    ControlOptions controlOptions;
    Arguments rest = args;
    std::string controlError;
    if (!takeControlOptions(rest, controlOptions, controlError)) {
        complain("run: " + controlError);
        return 1;
    }
    OptionReader options({"--preset", "--output", "--server-wait"}, {"--verbose"});
    if (!options.read(rest) || !options.words().empty()) {
        complain("run: " + (options.error().empty() ? std::string("takes no file names") : options.error()) +
                 "; see bte run --help");
        return 1;
    }
    // The library's level (info, or debug with --verbose, unless the user
    // set one) was chosen by main before any call into the library.
    RunSettings settings;
    // Checked before anything on the system changes.
    settings.preset = options.value("--preset", shippedPreset("music.txt"));
    if (std::FILE* f = std::fopen(settings.preset.c_str(), "r")) {
        std::fclose(f);
    } else {
        complain("run: cannot read the preset " + settings.preset);
        return 1;
    }
    if (options.has("--server-wait")) {
        const std::string text = options.value("--server-wait");
        char* end = nullptr;
        const long seconds = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || seconds < 0 || seconds > 24 * 3600) {
            complain("run: --server-wait takes a whole number of seconds from 0 to 86400, not '" + text + "'");
            return 1;
        }
        settings.serverWaitMs = seconds * 1000;
    }
    settings.outputOption = options.value("--output");
    settings.outputName = widen(settings.outputOption);
    if (options.has("--output")) {
        const int named = findOutputDeviceByName(settings.outputName);
        if (settings.outputName.empty() || named < 0) {
            complain("run: no output device is called '" + settings.outputOption + "'; see bte devices");
            return 1;
        }
        if (named == findOutputDeviceByName(kVirtualDeviceName)) {
            complain("run: the virtual device cannot play its own sound; name a real device");
            return 1;
        }
    }

    // From here on a signal ends the run with everything put back.
    installStopHandlers();
    if (!putBackLeftovers()) {
        return 1;
    }
    EngineHandle* handle = BTEDriverLib_Create();
    if (handle == nullptr) {
        complain("run: out of memory");
        return 1;
    }
    if (!startEngine(handle, settings)) {
        return finish(handle, 1);
    }
    std::fprintf(stderr, "bte run: enhancing the system's sound with %s; Ctrl-C ends\n", settings.preset.c_str());
    ControlSession control(*handle, controlOptions, settings.preset);
    if (!control.start()) {
        return finish(handle, 1);
    }
    const bool onTerminal = isatty(2) != 0;
    // On a terminal the meter redraws its line five times a second; into a
    // file it writes a line a second.
    const long refreshMs = onTerminal ? 200 : 1000;
    const long stepMs = 50;
    LevelMeter meter(onTerminal);
    while (stopRequested == 0) {
        for (long waitedMs = refreshMs; stopRequested == 0 && sharedLoad(handle->streamLost) == 0;
             waitedMs += stepMs) {
            if (waitedMs >= refreshMs) {
                meter.show();
                waitedMs = 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
        }
        if (stopRequested != 0) {
            break;
        }
        // The stream has ended by itself: its device or the whole sound
        // server went away. What can be put back now goes back; the rest
        // stays recorded and goes back once the system answers again.
        meter.end();
        const bool serverAnswers = platform::outputDeviceCount() > 0;
        if (serverAnswers) {
            std::fprintf(stderr, "bte run: the output device has gone away; going on with the default output\n");
        } else {
            std::fprintf(stderr,
                         "bte run: the sound server has gone away; waiting up to %ld s for it to come back "
                         "(Ctrl-C ends)\n",
                         settings.serverWaitMs / 1000);
        }
        // The handle is this thread's alone until it is routed again: live
        // control answers that it waits, and touches nothing meanwhile.
        control.suspend();
        BTEDriverLib_RestoreDrivers(handle);
        if (!waitForSoundSystem(settings.serverWaitMs)) {
            complain("run: the sound server did not come back within " + std::to_string(settings.serverWaitMs / 1000) +
                     " s; the default output and the volumes go back at the next bte run or with bte restore");
            control.stop();
            BTEDriverLib_Destroy(handle);
            return 1;
        }
        if (stopRequested != 0) {
            break;
        }
        if (!serverAnswers) {
            std::fprintf(stderr, "bte run: the sound server is back; routing the sound again\n");
        }
        if (!startEngine(handle, settings)) {
            control.stop();
            return finish(handle, 1);
        }
        std::fprintf(stderr, "bte run: enhancing the system's sound again; Ctrl-C ends\n");
        control.resume(settings.preset);
    }
    control.stop();
    meter.end();
    std::fprintf(stderr, "bte run: stopping; the default output and the volumes go back\n");
    return finish(handle, 0);
}
