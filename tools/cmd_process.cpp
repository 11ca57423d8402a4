#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "BTEDriverLib.h"
#include "device/routing.h"
#include "device/stream.h"
#include "tools/commands.h"
#include "tools/options.h"
#include "tools/preset_check.h"
#include "tools/wav.h"

const char* const kProcessHelp =
    "usage: bte process [--preset FILE] [--widener-profile FILE] [--kid-safe]\n"
    "                   [--engine on|off] [--fft-out FILE] INPUT.wav OUTPUT.wav\n"
    "\n"
    "Processes INPUT offline, sample for sample as the output device would play it:\n"
    "the engine is set up as at start-up, the preset and the widener profile are\n"
    "loaded, kid-safe is switched on when asked, and the engine is switched on\n"
    "(unless --engine off). INPUT must be PCM WAV, 16-bit, 2 channels, 44100 Hz;\n"
    "OUTPUT is written in the same format with as many frames.\n"
    "\n"
    "  --fft-out FILE   write both channels' spectra of every processed block as\n"
    "                   CSV lines block,bin,leftRe,leftIm,rightRe,rightIm\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 INPUT is not in the format needed.\n";

namespace {

constexpr uint32_t kFrames = kStreamBufferFrames;  // 1764: one output buffer

class Progress {
public:
    Progress(uint64_t totalFrames)
        : total_(totalFrames), shown_(isatty(2) != 0 && totalFrames > 5 * 44100) {}
    void update(uint64_t done)
    {
        if (!shown_) {
            return;
        }
        const int percent = static_cast<int>(done * 100 / (total_ ? total_ : 1));
        if (percent == last_) {
            return;
        }
        last_ = percent;
        const int filled = percent / 4;
        std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "#########################", 25 - filled, "", percent);
        std::fflush(stderr);
    }
    ~Progress()
    {
        if (shown_) {
            std::fputc('\n', stderr);
        }
    }

private:
    uint64_t total_;
    bool shown_;
    int last_ = -1;
};

bool writeSpectrumLines(std::FILE* csv, uint64_t blockIndex)
{
    static double leftRe[2048], leftIm[2048], rightRe[2048], rightIm[2048];
    const int32_t bins = BTEDriverLib_GetFftValues(leftRe, leftIm, rightRe, rightIm);
    for (int32_t k = 0; k < bins; ++k) {
        if (std::fprintf(csv, "%llu,%d,%.17g,%.17g,%.17g,%.17g\n", static_cast<unsigned long long>(blockIndex), k,
                         leftRe[k], leftIm[k], rightRe[k], rightIm[k]) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

int runProcess(const Arguments& args)
{
    OptionReader options({"--preset", "--widener-profile", "--engine", "--fft-out"}, {"--kid-safe"});
    if (!options.read(args)) {
        complain("process: " + options.error() + "; see bte process --help");
        return 1;
    }
    if (options.words().size() != 2) {
        complain("process: needs INPUT.wav and OUTPUT.wav; see bte process --help");
        return 1;
    }
    const std::string engine = options.value("--engine", "on");
    if (engine != "on" && engine != "off") {
        complain("process: --engine takes on or off, not '" + engine + "'");
        return 1;
    }
    const std::string& inputPath = options.words()[0];
    const std::string& outputPath = options.words()[1];

    WavReader input;
    if (!input.open(inputPath)) {
        complain("process: " + input.error());
        return 2;
    }
    const WavFormat& f = input.format();
    if (f.formatTag != 1 || f.bitsPerSample != 16 || f.channels != 2 || f.sampleRate != 44100 || f.blockAlign != 4) {
        complain("process: " + inputPath + " is " + describeWavFormat(f) +
                 "; bte process needs PCM, 16-bit, 2 channels, 44100 Hz");
        return 2;
    }

    // Set-up as a host sees it after BTEDriverLib_ConfigureDrivers, without
    // touching any device; then the host's own calls.
    initEngineForStart();
    if (options.has("--preset") && loadWithWarnings(options.value("--preset"), SettingsFileKind::Preset) != 0) {
        complain("process: cannot read the preset " + options.value("--preset"));
        return 1;
    }
    if (options.has("--widener-profile") &&
        loadWithWarnings(options.value("--widener-profile"), SettingsFileKind::WidenerProfile) != 0) {
        complain("process: cannot read the widener profile " + options.value("--widener-profile"));
        return 1;
    }
    if (options.has("--kid-safe")) {
        BTEDriverLib_BTESetKidSafeEnabled(1);
    }
    if (engine == "on") {
        BTEDriverLib_BTESetBTEEnabled(1);
    }

    std::FILE* csv = nullptr;
    if (options.has("--fft-out")) {
        csv = std::fopen(options.value("--fft-out").c_str(), "w");
        if (csv == nullptr) {
            complain("process: cannot write " + options.value("--fft-out"));
            return 1;
        }
        BTEDriverLib_SetFftEnabled(1);
    }

    WavWriter output;
    if (!output.open(outputPath, 2, 44100)) {
        complain("process: " + output.error());
        if (csv != nullptr) {
            std::fclose(csv);
        }
        return 1;
    }

    // One buffer at a time, as the audio thread serves them: the file is
    // streamed, never held whole.
    std::vector<int16_t> samples(2 * kFrames);
    std::vector<float> floatBlock(2 * kFrames);
    std::vector<int16_t> pcmBlock(2 * kFrames);
    Progress progress(input.frameCount());
    uint64_t done = 0;
    bool ok = true;
    for (uint64_t block = 0;; ++block) {
        std::fill(samples.begin(), samples.end(), 0);
        const size_t got = input.readFrames(samples.data(), kFrames);
        if (got == 0) {
            break;
        }
        const PcmBufferResult result =
            processPcmBuffer(samples.data(), 2 * kFrames, floatBlock.data(), pcmBlock.data());
        if (!output.writeFrames(samples.data(), got)) {
            complain("process: " + output.error());
            ok = false;
            break;
        }
        if (csv != nullptr && result == PcmBufferResult::Processed && !writeSpectrumLines(csv, block)) {
            complain("process: cannot write " + options.value("--fft-out"));
            ok = false;
            break;
        }
        done += got;
        progress.update(done);
    }
    if (csv != nullptr && std::fclose(csv) != 0) {
        complain("process: cannot write " + options.value("--fft-out"));
        ok = false;
    }
    if (!ok) {
        return 1;
    }
    if (!output.close()) {
        complain("process: " + output.error());
        return 1;
    }
    return 0;
}
