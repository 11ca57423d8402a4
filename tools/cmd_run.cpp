#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BTEDriverLib.h"
#include "device/devicelist.h"
#include "device/routing.h"
#include "engine/handle.h"
#include "platform/platform.h"
#include "tools/commands.h"
#include "tools/options.h"
#include "tools/preset_check.h"

const char* const kRunHelp =
    "usage: bte run [--preset FILE] [--output NAME]\n"
    "\n"
    "Enhances everything the machine plays until interrupted: routes the system's\n"
    "sound through the virtual device \"Brisvane Tonal Engine\" (which becomes the\n"
    "default output), loads the preset (default: music), switches the engine on\n"
    "and plays the result on the real device: the first one, or the first whose\n"
    "name contains NAME (see bte devices). The real device goes to full volume and\n"
    "the system's volume control moves to the virtual device.\n"
    "\n"
    "Prints the devices in use and a level meter of the processed sound on\n"
    "standard error. Ctrl-C (or SIGTERM) ends it: the previous default output and\n"
    "the volumes are put back.\n"
    "\n"
    "Runs on the platform the library chooses (BTE_PLATFORM: pulse on a sound\n"
    "server, else the simulated system, which plays silence unless BTE_SIM_SOURCE\n"
    "names a sound).\n"
    "\n"
    "Exit status: 0 stopped by a signal, 1 the sound could not be routed.\n";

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
    // One-shot: should putting things back ever hang, a second Ctrl-C ends
    // the process the usual way.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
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

std::u16string widen(const std::string& text)
{
    // UTF-8 to UTF-16; a byte that starts no valid sequence stands for itself.
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        uint32_t code = length == 1 ? c : c & (0x3F >> (length - 1));
        bool valid = i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            code = c;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 | (code >> 10));
            out += static_cast<char16_t>(0xDC00 | (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
        i += valid ? length : 1;
    }
    return out;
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

// The level of the last processed block, from its spectrum (Parseval): the
// bins above the offered ones mirror them, and the one left out, at the
// Nyquist frequency, holds next to nothing in what the engine plays. dBFS as
// meters show it: a full-scale sine reads 0 (its mean square is 1/2).
double levelDbfs(const double* re, const double* im, int32_t bins)
{
    const double frames = 2.0 * bins;
    double energy = re[0] * re[0] + im[0] * im[0];
    for (int32_t k = 1; k < bins; ++k) {
        energy += 2.0 * (re[k] * re[k] + im[k] * im[k]);
    }
    const double meanSquare = energy / (frames * frames);
    return meanSquare > 0.0 ? 10.0 * std::log10(2.0 * meanSquare) : -HUGE_VAL;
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
        if (onTerminal_) {
            std::fprintf(stderr, "\r%s\033[K", line.c_str());
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        std::fflush(stderr);
        shown_ = true;
    }

    void end()
    {
        if (onTerminal_ && shown_) {
            std::fputc('\n', stderr);
        }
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

}  // namespace

int runRun(const Arguments& args)
{
    OptionReader options({"--preset", "--output"}, {});
    if (!options.read(args) || !options.words().empty()) {
        complain("run: " + (options.error().empty() ? std::string("takes no file names") : options.error()) +
                 "; see bte run --help");
        return 1;
    }
    // Checked before anything on the system changes.
    const std::string preset = options.value("--preset", shippedPreset("music.txt"));
    if (std::FILE* f = std::fopen(preset.c_str(), "r")) {
        std::fclose(f);
    } else {
        complain("run: cannot read the preset " + preset);
        return 1;
    }
    const std::u16string outputName = widen(options.value("--output"));
    if (options.has("--output")) {
        const int named = findOutputDeviceByName(outputName);
        if (outputName.empty() || named < 0) {
            complain("run: no output device is called '" + options.value("--output") + "'; see bte devices");
            return 1;
        }
        if (named == findOutputDeviceByName(kVirtualDeviceName)) {
            complain("run: the virtual device cannot play its own sound; name a real device");
            return 1;
        }
    }

    EngineHandle* handle = BTEDriverLib_Create();
    if (handle == nullptr) {
        complain("run: out of memory");
        return 1;
    }
    installStopHandlers();
    const int32_t configured = BTEDriverLib_ConfigureDrivers(handle, 1);
    if (configured != ResultOk) {
        complain("run: BTEDriverLib_ConfigureDrivers returned " + std::to_string(configured) + ": " +
                 meaningOfConfigureResult(configured));
        return finish(handle, 1);
    }
    if (!outputName.empty()) {
        const int32_t moved = BTEDriverLib_SetOutputDevice(handle, outputName.c_str());
        if (moved != ResultOk && moved != ResultUnchanged) {
            complain("run: BTEDriverLib_SetOutputDevice returned " + std::to_string(moved) + ": " +
                     meaningOfConfigureResult(moved));
            return finish(handle, 1);
        }
    }
    // The engine is off after ConfigureDrivers: the preset comes in without a
    // fade, and switching on crossfades once.
    if (loadWithWarnings(preset, SettingsFileKind::Preset) != 0) {
        complain("run: cannot read the preset " + preset);
        return finish(handle, 1);
    }
    BTEDriverLib_BTESetBTEEnabled(1);
    BTEDriverLib_SetFftEnabled(1);

    printDevices(*handle);
    std::fprintf(stderr, "bte run: enhancing the system's sound with %s; Ctrl-C ends\n", preset.c_str());
    const bool onTerminal = isatty(2) != 0;
    // On a terminal the meter redraws its line five times a second; into a
    // file it writes a line a second.
    const long refreshMs = onTerminal ? 200 : 1000;
    const long stepMs = 50;
    LevelMeter meter(onTerminal);
    for (long waitedMs = refreshMs; stopRequested == 0; waitedMs += stepMs) {
        if (waitedMs >= refreshMs) {
            meter.show();
            waitedMs = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    meter.end();
    std::fprintf(stderr, "bte run: stopping; the default output and the volumes go back\n");
    return finish(handle, 0);
}
