/*
 * Runs sound files offline through the engine, one output buffer at a time. The command checks its
 * options, installs the signal handlers and then either hands the files to the batch runner or
 * calls processFile for a single one. That function opens the input and the outputs before it
 * initialises the engine, applies the presets and switches, and then loops over reading,
 * processing and writing. Signal handlers share one flag with the loop, which ends the run before
 * the outputs are completed.
 */
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BTEDriverLib.h"
#include "device/stream.h"
#include "engine/startup.h"
#include "tools/commands.h"
#include "tools/options.h"
#include "tools/output_file.h"
#include "tools/preset_check.h"
#include "tools/process_batch.h"
#include "tools/sound_files.h"

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#else
#include <unistd.h>
#endif

const char* const kProcessHelp =
    "usage: bte process [OPTIONS] INPUT OUTPUT\n"
    "       bte process [OPTIONS] INPUT... --out-dir DIR [-j N] [--format wav|flac]\n"
    "\n"
    "Processes INPUT offline, sample for sample as the output device would play it:\n"
    "the engine is set up as at start-up, the preset and the widener profile are\n"
    "loaded, kid-safe is switched on when asked, and the engine is switched on\n"
    "(unless --engine off).\n"
    "\n"
    "INPUT is a sound file, or - for standard input (read as a stream). A 16-bit\n"
    "stereo 44100 Hz PCM WAV reaches the engine sample for sample. Other WAV depths\n"
    "(also float), AIFF, FLAC, Ogg Vorbis, Opus and MP3 are decoded, mono is played\n"
    "on both channels, another rate is converted to 44100 Hz, and the result is\n"
    "rounded to 16 bits, as the virtual device would hand it over; more than two\n"
    "channels are refused.\n"
    "\n"
    "OUTPUT is what the device would play: 16-bit stereo, as WAV, or FLAC when the\n"
    "name ends in .flac; - is standard output. A file appears only when the run\n"
    "succeeds (an existing one is replaced whole; a symlink is written through to\n"
    "its file); a FIFO or a device is written straight through.\n"
    "\n"
    "  --preset FILE            load this preset\n"
    "  --widener-profile FILE   load this widener profile\n"
    "  --kid-safe               switch kid-safe on\n"
    "  --engine on|off          off: the bypass path (default on)\n"
    "  --rate 44100|input|HZ    the output's rate: the engine's (default), the\n"
    "                           input's, or this many hertz\n"
    "  --fft-out FILE           write both channels' spectra of every processed block\n"
    "                           as CSV lines block,bin,leftRe,leftIm,rightRe,rightIm\n"
    "  --out-dir DIR            a batch: each INPUT to DIR/NAME.wav (or .flac), each\n"
    "                           file whole in one of N worker processes\n"
    "  -j N                     workers of a batch (default: one)\n"
    "  --format wav|flac        what a batch writes (default wav)\n"
    "\n"
    "Exit status: 0 done, 1 failed (in a batch: any file failed), 2 INPUT is not a\n"
    "sound file that can be used.\n";

namespace {

constexpr uint32_t kFrames = kStreamBufferFrames;  // 1764: one output buffer

// Set by SIGINT, SIGTERM and SIGHUP: the run stops at the next buffer, so
// that the temporary output goes and the exit status says what happened.
volatile std::sig_atomic_t interrupted = 0;

// Setting a flag is about all a signal handler may do; messages and clean-up are left to the
// normal code that tests it.
void noteInterruption(int)
{
    interrupted = 1;
}

// Without sigaction's restart flag a blocked read is broken off by the signal, so the loop gets to
// test the flag even when no more input arrives.
void catchInterruptions()
{
#if defined(_WIN32)
    std::signal(SIGINT, noteInterruption);
    std::signal(SIGTERM, noteInterruption);
#else
    struct sigaction action {};
    action.sa_handler = noteInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a read blocked on a silent pipe returns
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    // A reader that goes away is a failed write, told as such, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

// Reports progress in one of three ways: through the caller's callback, as a bar on standard
// error, or not at all. It keeps a reference to the reporter, which therefore has to outlive it.
class Progress {
public:
    // The bar needs a terminal on standard error, no callback and more than 220500 frames, which
    // is five seconds. A total of zero therefore shows no bar.
    Progress(uint64_t totalFrames, const ProcessReporter& reporter)
        : total_(totalFrames), reporter_(reporter),
          shown_(reporter.onProgress == nullptr && isatty(2) != 0 && totalFrames > 5 * 44100)
    {
    }
    // The callback gets every update with the raw counts; the bar is redrawn just when the whole
    // percentage changes.
    void update(uint64_t done)
    {
        if (reporter_.onProgress != nullptr) {
            reporter_.onProgress(done, total_);
            return;
        }
        if (!shown_) {
            return;
        }
        // The count is capped at the total, so an expected length that proves too small holds the
        // bar at 100, and the divisor is kept from being zero.
        const int percent = static_cast<int>((done < total_ ? done : total_) * 100 / (total_ ? total_ : 1));
        if (percent == last_) {
            return;
        }
        last_ = percent;
        drawProgressBar(percent, "");
    }
    // The bar leaves the cursor on its own line. Ending that line here covers each way out of
    // processFile, so that a failure message starts on a fresh one.
    ~Progress()
    {
        if (shown_) {
            std::fputc('\n', stderr);
        }
    }

private:
    uint64_t total_;
    const ProcessReporter& reporter_;
    bool shown_;
    // Starts at a value no percentage takes, so that 0 percent is drawn too.
    int last_ = -1;
};

// Writes one line per bin for the block just processed, so it has to be called before the next
// block goes through the engine. Without bins it writes nothing and succeeds. The static arrays
// keep 64 KiB off the stack but are shared between calls, so two threads must not run it together.
bool writeSpectrumLines(std::FILE* csv, uint64_t blockIndex)
{
    static double leftRe[2048], leftIm[2048], rightRe[2048], rightIm[2048];
    const int32_t bins = BTEDriverLib_GetFftValues(leftRe, leftIm, rightRe, rightIm);
    for (int32_t k = 0; k < bins; ++k) {
        // Seventeen significant digits are enough for a double to be read back to the same value.
        if (std::fprintf(csv, "%llu,%d,%.17g,%.17g,%.17g,%.17g\n", static_cast<unsigned long long>(blockIndex), k,
                         leftRe[k], leftIm[k], rightRe[k], rightIm[k]) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Expects a percentage from 0 to 100. Each of the 25 cells stands for 4 percent: 50 gives 12 marks
// and 13 spaces. The carriage return draws over the previous bar, and the flush is needed because
// no line end follows.
void drawProgressBar(int percent, const std::string& note)
{
    const int filled = percent / 4;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%%s", filled, "#########################", 25 - filled, "", percent,
                 note.c_str());
    std::fflush(stderr);
}

// Returns 0 on success and otherwise a status with its reason in failure; it prints no error
// message itself. A status of its own comes from the input when that cannot be opened, and later
// failures give 1. An early return leaves the output without its close() and the CSV without its
// commit().
int processFile(const ProcessSettings& settings, const std::string& inputPath, const std::string& outputPath,
                const ProcessReporter& reporter, std::string& failure)
{
    auto fail = [&failure](const std::string& message, int status) {
        failure = message;
        return status;
    };
    if (!settings.fftOut.empty()) {
        // Opened in place, the CSV would destroy the file it shares a name
        // with before a single block is processed.
        const FileIdentity csv = identifyFile(settings.fftOut);
        // The dash is tested by name because it stands for standard output in both options, where
        // the two streams would be mixed.
        if (sameFile(csv, identifyFile(inputPath)) || sameFile(csv, identifyFile(outputPath)) ||
            (settings.fftOut == "-" && outputPath == "-")) {
            return fail("--fft-out " + settings.fftOut + " names the input or the output; give it a name of its own",
                        1);
        }
    }

    SoundInput input;
    if (!input.open(inputPath)) {
        return fail(input.error(), input.failureStatus());
    }

    // The outputs are opened before the engine says a word: standard output
    // may be one of them, and then the library's log lines must go elsewhere.
    OutputFile csv;
    if (!settings.fftOut.empty()) {
        if (!csv.open(settings.fftOut)) {
            return fail(csv.error(), 1);
        }
    }

    // The input's own rate is known just after it is opened, so the request for it is resolved
    // here and not while the options are read.
    const uint32_t outputRate = settings.outputRate == kRateOfInput ? input.sampleRate() : settings.outputRate;
    SoundOutput output;
    // A length is promised to the output just when the input knows it exactly; an estimate could
    // leave the output announcing a wrong number of frames.
    if (!output.open(outputPath, outputRate,
                     input.lengthIsExact() ? input.expectedFrames() : WavWriter::kUnknownFrames)) {
        return fail(output.error(), 1);
    }

    // Set-up as a host sees it after BTEDriverLib_ConfigureDrivers, without
    // touching any device; then the host's own calls.
    initEngineForStart();
    // The preset, the profile and kid-safe are in place before the engine is switched on below, so
    // the first block is already processed with them.
    if (!settings.preset.empty() && loadWithWarnings(settings.preset, SettingsFileKind::Preset) != 0) {
        return fail("cannot read the preset " + settings.preset, 1);
    }
    if (!settings.widenerProfile.empty() &&
        loadWithWarnings(settings.widenerProfile, SettingsFileKind::WidenerProfile) != 0) {
        return fail("cannot read the widener profile " + settings.widenerProfile, 1);
    }
    if (settings.kidSafe) {
        BTEDriverLib_BTESetKidSafeEnabled(1);
    }
    if (settings.engineOn) {
        BTEDriverLib_BTESetBTEEnabled(1);
    }

    // The stream is null unless --fft-out opened it, so the same test decides here and in the loop
    // whether spectra are wanted.
    if (csv.stream() != nullptr) {
        BTEDriverLib_SetFftEnabled(1);
    }

    // One buffer at a time, as the audio thread serves them: the file is
    // streamed, never held whole.
    std::vector<int16_t> samples(2 * kFrames);
    std::vector<float> floatBlock(2 * kFrames);
    std::vector<int16_t> pcmBlock(2 * kFrames);
    Progress progress(input.expectedFrames(), reporter);
    uint64_t done = 0;
    for (uint64_t block = 0;; ++block) {
        if (interrupted != 0) {
            return fail("interrupted; nothing written", 1);
        }
        // Processing works in place, so the buffer still holds the previous block's output.
        // Clearing it also pads a short last block with silence: 4000 frames give two blocks of
        // 1764 and one of 472, followed by 1292 silent frames.
        std::fill(samples.begin(), samples.end(), 0);
        const size_t got = input.read(samples.data(), kFrames);
        // A failed read is tested before the empty one, or an error would pass for the end of the
        // input. If a signal caused the failure, the message says so.
        if (input.failed()) {
            return fail(interrupted != 0 ? "interrupted; nothing written" : input.error(), 1);
        }
        if (got == 0) {
            break;
        }
        // The engine gets a whole buffer even for a short block, as the device would serve it, but
        // just the frames that were read are written, which keeps the padding out of the output.
        const PcmBufferResult result =
            processPcmBuffer(samples.data(), 2 * kFrames, floatBlock.data(), pcmBlock.data());
        if (!output.write(samples.data(), got)) {
            return fail(output.error(), 1);
        }
        // Blocks that were not processed get no lines, so block numbers in the CSV, which count
        // from 0, can have gaps.
        if (csv.stream() != nullptr && result == PcmBufferResult::Processed &&
            !writeSpectrumLines(csv.stream(), block)) {
            return fail("cannot write " + settings.fftOut + ": " + std::strerror(errno), 1);
        }
        done += got;
        progress.update(done);
    }
    // A signal that cut a read short looks like the end of the input.
    if (interrupted != 0) {
        return fail("interrupted; nothing written", 1);
    }
    if (!output.close()) {
        return fail(output.error(), 1);
    }
    // The CSV is completed last, so a failed close of the sound output leaves it uncommitted.
    if (csv.stream() != nullptr && !csv.commit()) {
        return fail(csv.error(), 1);
    }
    return 0;
}

// Gives code outside this unit access to the flag, which is private to it. Nothing here clears the
// flag, so once true it stays true for the process.
bool interruptionSeen()
{
    return interrupted != 0;
}

// Checks the options shared by both modes, then chooses the batch or the single run by the
// presence of --out-dir. The status of the chosen run is returned unchanged, so 2 still tells an
// unusable input from other failures.
int runProcess(const Arguments& args)
{
    OptionReader options({"--preset", "--widener-profile", "--engine", "--fft-out", "--rate", "--out-dir", "-j",
                          "--jobs", "--format"},
                         {"--kid-safe"});
    if (!options.read(args)) {
        complain("process: " + options.error() + "; see bte process --help");
        return 1;
    }
    ProcessSettings settings;
    settings.preset = options.value("--preset");
    settings.widenerProfile = options.value("--widener-profile");
    settings.kidSafe = options.has("--kid-safe");
    settings.fftOut = options.value("--fft-out");
    const std::string engine = options.value("--engine", "on");
    if (engine != "on" && engine != "off") {
        complain("process: --engine takes on or off, not '" + engine + "'");
        return 1;
    }
    settings.engineOn = engine == "on";
    const std::string rate = options.value("--rate", "44100");
    if (rate == "input") {
        settings.outputRate = kRateOfInput;
    } else {
        char* end = nullptr;
        const unsigned long hz = std::strtoul(rate.c_str(), &end, 10);
        // Testing end refuses trailing text such as "48k". A number too large for the type comes
        // back as its greatest value, so the upper limit catches that as well.
        if (rate.empty() || *end != '\0' || hz < 1000 || hz > 768000) {
            complain("process: --rate takes input or a rate from 1000 to 768000 Hz, not '" + rate + "'");
            return 1;
        }
        settings.outputRate = static_cast<uint32_t>(hz);
    }
    // Installed after the common options are checked and before either mode starts, so both run
    // with the handlers in place.
    catchInterruptions();

    if (options.has("--out-dir")) {
        if (!settings.fftOut.empty()) {
            complain("process: --fft-out writes one run's spectra; it does not go with --out-dir");
            return 1;
        }
        // The short form wins when both are given, and one worker is the default.
        const std::string jobs = options.value("-j", options.value("--jobs", "1"));
        char* end = nullptr;
        const unsigned long workers = std::strtoul(jobs.c_str(), &end, 10);
        if (jobs.empty() || *end != '\0' || workers < 1 || workers > 256) {
            complain("process: -j takes a number of workers from 1 to 256, not '" + jobs + "'");
            return 1;
        }
        const std::string format = options.value("--format", "wav");
        if (format != "wav" && format != "flac") {
            complain("process: --format takes wav or flac, not '" + format + "'");
            return 1;
        }
        if (options.words().empty()) {
            complain("process: a batch needs at least one INPUT; see bte process --help");
            return 1;
        }
        // The format becomes the file name extension, so wav is passed on as ".wav".
        return runBatch(settings, options.words(), options.value("--out-dir"), static_cast<int>(workers),
                        "." + format);
    }
    // Options that have an effect just in a batch are refused here, so that a forgotten --out-dir
    // is noticed instead of ignored.
    if (options.has("-j") || options.has("--jobs") || options.has("--format")) {
        complain("process: -j and --format are for a batch (--out-dir DIR)");
        return 1;
    }
    if (options.words().size() != 2) {
        complain("process: needs INPUT and OUTPUT (or INPUT... --out-dir DIR); see bte process --help");
        return 1;
    }
    std::string failure;
    const int status = processFile(settings, options.words()[0], options.words()[1], ProcessReporter{}, failure);
    if (status != 0) {
        complain("process: " + failure);
    }
    return status;
}
