/*
 * Plays program material through the engine on a simulated audio system and records what the
 * output device received. The arguments, both presets and the output folder are checked first;
 * then the simulation is installed, the engine created and its drivers configured. The main loop
 * advances simulated time one stream buffer at a time, issues the host calls at fixed fractions of
 * the run and gathers spectra from two windows. Restoring the drivers and destroying the engine
 * come before the played buffers are collected, and the WAV files, the chart and the summary are
 * made from those.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "BTEDriverLib.h"
#include "device/stream.h"
#include "platform/sim/sim.h"
#include "tools/commands.h"
#include "tools/options.h"
#include "tools/program.h"
#include "tools/spectrum_svg.h"
#include "tools/wav.h"

const char* const kDemoHelp =
    "usage: bte demo [--preset FILE] [--seconds N] [--out DIR] [--input WAV]\n"
    "\n"
    "Runs the whole host sequence on the simulated system: program material (made\n"
    "here, or the 16-bit 44100 Hz WAV given with --input) plays into the virtual\n"
    "device; the host creates the engine, configures the drivers, starts with the\n"
    "engine off, then loads the preset (default: music) and switches the engine on,\n"
    "changes preset halfway and switches the engine off and on again to show the\n"
    "fades, reads the spectra all along, restores the drivers and destroys the\n"
    "engine. Writes to DIR (default: demo-out) processed.wav (what the output device\n"
    "played), input.wav (the untouched input) and spectrum.svg (before and after),\n"
    "and prints a summary. N defaults to 12 seconds.\n";

namespace {

constexpr double kBinHz = 44100.0 / kStreamBufferFrames;  // 25 Hz per bin of the 1764-point spectra

// Takes the interleaved samples of both channels as one set, so the figure is their combined
// level. A constant 16384 gives an RMS of 0.5 and so about -6.0 dBFS. Empty input and pure silence
// give the floor of -120, because the logarithm of zero has no finite value.
double rmsDbfs(const std::vector<int16_t>& samples)
{
    double sum = 0.0;
    for (int16_t s : samples) {
        sum += static_cast<double>(s) * s;
    }
    const double rms = samples.empty() ? 0.0 : std::sqrt(sum / samples.size()) / 32768.0;
    return rms > 0.0 ? 20.0 * std::log10(rms) : -120.0;
}

// The sample is widened to int before its sign is dropped: -32768 has no positive counterpart in
// 16 bits. It gives a peak of 32768, which is exactly 0 dBFS; silence and empty input give -120.
double peakDbfs(const std::vector<int16_t>& samples)
{
    int peak = 0;
    for (int16_t s : samples) {
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    return peak > 0 ? 20.0 * std::log10(peak / 32768.0) : -120.0;
}

// Mean power per bin over the spectra read in one phase of the demo.
struct SpectrumAverage {
    // Sums of linear power, one per bin for half the buffer length (882 bins). They become a mean
    // and decibels in dbfs(), since averaging decibel values would give a different result.
    std::vector<double> power = std::vector<double>(kStreamBufferFrames / 2, 0.0);
    int count = 0;

    // Adds one spectrum, the mean of the two channels' powers. A bin magnitude of 882 times 2/1764
    // is 1.0, which is 0 dBFS. Bins beyond the size of the power vector are ignored, and count
    // rises once per call, not per bin.
    void add(const double* leftRe, const double* leftIm, const double* rightRe, const double* rightIm, int bins)
    {
        // A full-scale sine reads N/2 in its bin: scale to dBFS by 2/N.
        const double scale = 2.0 / kStreamBufferFrames;
        for (int k = 0; k < bins && k < static_cast<int>(power.size()); ++k) {
            const double l = (leftRe[k] * leftRe[k] + leftIm[k] * leftIm[k]) * scale * scale;
            const double r = (rightRe[k] * rightRe[k] + rightIm[k] * rightIm[k]) * scale * scale;
            power[k] += 0.5 * (l + r);
        }
        ++count;
    }

    // Power takes 10 times the logarithm where an amplitude takes 20. The threshold 1e-12 is
    // itself -120 dB, so the floor joins the curve without a step. With nothing added, each bin
    // reads -120 and there is no division by zero.
    std::vector<double> dbfs() const
    {
        std::vector<double> out(power.size());
        for (size_t k = 0; k < power.size(); ++k) {
            const double p = count > 0 ? power[k] / count : 0.0;
            out[k] = p > 1e-12 ? 10.0 * std::log10(p) : -120.0;
        }
        return out;
    }
};

// An existing folder counts as success and an existing file of that name as failure. Just the last
// path component is created, so its parent has to exist.
bool makeDirectory(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
#if defined(_WIN32)
    return mkdir(path.c_str()) == 0;
#else
    return mkdir(path.c_str(), 0755) == 0;
#endif
}

// The samples are interleaved stereo, so half their number is the frame count. The result of
// close() counts too: a file that could not be finished is reported as not written.
bool writeWav(const std::string& path, const std::vector<int16_t>& samples)
{
    WavWriter writer;
    return writer.open(path, 2, 44100) && writer.writeFrames(samples.data(), samples.size() / 2) && writer.close();
}

}  // namespace

// Returns 2 when the --input file cannot be used and 1 for the other failures. Once the loop has
// begun, a failure is remembered rather than returned at once, so that the drivers are restored,
// the engine destroyed and the summary printed first.
int runDemo(const Arguments& args)
{
    OptionReader options({"--preset", "--seconds", "--out", "--input"}, {});
    if (!options.read(args) || !options.words().empty()) {
        complain("demo: " + (options.error().empty() ? std::string("takes no file names") : options.error()) +
                 "; see bte demo --help");
        return 1;
    }
    char* end = nullptr;
    const std::string secondsText = options.value("--seconds", "12");
    const double seconds = std::strtod(secondsText.c_str(), &end);
    // The range is tested in the positive and then negated so that NaN is refused as well, since
    // its comparisons are false. The test on end refuses text without a number and trailing
    // characters such as "12s".
    if (end == secondsText.c_str() || *end != 0 || !(seconds >= 1.0 && seconds <= 600.0)) {
        complain("demo: --seconds takes a number from 1 to 600, not '" + secondsText + "'");
        return 1;
    }
    const std::string outDir = options.value("--out", "demo-out");
    const std::string firstPreset = options.value("--preset", shippedPreset("music.txt"));
    const std::string secondPreset = shippedPreset("movies.txt");
    // Both presets are opened before the folder is made, so a missing one ends the run before
    // anything is created.
    for (const std::string& p : {firstPreset, secondPreset}) {
        if (std::FILE* f = std::fopen(p.c_str(), "r")) {
            std::fclose(f);
        } else {
            complain("demo: cannot read the preset " + p);
            return 1;
        }
    }
    if (!makeDirectory(outDir)) {
        complain("demo: cannot make the folder " + outDir);
        return 1;
    }

    // The length is rounded to whole buffers: 12 s gives 300 blocks and the shortest run, 1 s,
    // gives 25.
    const int blocks = static_cast<int>(std::lround(seconds * 44100.0 / kStreamBufferFrames));
    const uint32_t frames = static_cast<uint32_t>(blocks) * kStreamBufferFrames;

    // Program material, as the system's player will play it.
    std::vector<int16_t> input;
    if (options.has("--input")) {
        WavReader reader;
        if (!reader.open(options.value("--input"))) {
            complain("demo: " + reader.error());
            return 2;
        }
        const WavFormat& f = reader.format();
        if (f.formatTag != 1 || f.bitsPerSample != 16 || f.channels != 2 || f.sampleRate != 44100) {
            complain("demo: " + options.value("--input") + " is " + describeWavFormat(f) +
                     "; the demo needs PCM, 16-bit, 2 channels, 44100 Hz");
            return 2;
        }
        // The buffer is zeroed to its full length first, so a WAV shorter than the run is followed
        // by silence; a longer one is cut at the run's length.
        input.assign(2 * static_cast<size_t>(frames), 0);
        reader.readFrames(input.data(), frames);
    } else {
        input = makeProgramMaterial(frames);
    }

    sim::Config config;
    config.clock = sim::Clock::stepped;
    config.record = true;
    // The generator shares ownership of this copy, so the samples live as long as the source does,
    // while input stays available for input.wav and the levels. The index n counts single samples,
    // not frames.
    auto material = std::make_shared<std::vector<int16_t>>(input);
    config.source = sim::generator([material](uint64_t n) -> int16_t {
        return n < material->size() ? (*material)[n] : 0;
    });
    sim::System system(config);
    sim::Installation installed(system);

    EngineHandle* handle = BTEDriverLib_Create();
    if (handle == nullptr) {
        complain("demo: out of memory");
        return 1;
    }
    const int32_t configured = BTEDriverLib_ConfigureDrivers(handle, 1);
    BTEDriverLib_SetFftEnabled(1);

    SpectrumAverage before;
    SpectrumAverage after;
    static double leftRe[2048], leftIm[2048], rightRe[2048], rightIm[2048];
    int32_t firstLoad = -1;
    int32_t secondLoad = -1;
    bool stalled = false;
    const int presetAt = blocks / 3;
    const int changeAt = blocks / 2;
    const int offAt = 2 * blocks / 3;
    const int onAt = 3 * blocks / 4;
    const int barBuffers = static_cast<int>(kProgramCycleFrames / kStreamBufferFrames);  // 50
    // With 300 blocks the events fall at 100, 150, 200 and 225, and the window is the least of 50,
    // 92 and 71, so 50. With 25 blocks they fall at 8, 12, 16 and 18; the least is then 0 and is
    // raised to 1, so that each average can take a buffer.
    const int window = std::max(1, std::min({barBuffers, presetAt - 8, blocks - onAt - 4}));
    for (int b = 0; b < blocks; ++b) {
        if (b == presetAt) {
            firstLoad = BTEDriverLib_BTELoadPreset(firstPreset.c_str());
            BTEDriverLib_BTESetBTEEnabled(1);
        } else if (b == changeAt) {
            secondLoad = BTEDriverLib_BTELoadPreset(secondPreset.c_str());
        } else if (b == offAt) {
            BTEDriverLib_BTESetBTEEnabled(0);
        } else if (b == onAt) {
            BTEDriverLib_BTESetBTEEnabled(1);
        }
        system.advanceFrames(kStreamBufferFrames);
        // Simulated time moves on just by the step above, so the loop waits here for the stream to
        // refill its queue before the next step. A failed wait leaves the loop but not the
        // function, and the clean-up below still runs.
        if (configured == ResultOk && !system.waitForQueued(kStreamBufferCount)) {
            stalled = true;
            break;
        }
        const int32_t bins = BTEDriverLib_GetFftValues(leftRe, leftIm, rightRe, rightIm);
        // Each average takes the same number of buffers: with the program's own
        // material a whole bar, so both hold the same music, before the
        // preset and at the end, clear of the primed silence and the fades.
        if (bins > 0 && b >= presetAt - window && b < presetAt) {
            // In a 12 s run this takes blocks 50 to 99 and the branch below takes 250 to 299.
            before.add(leftRe, leftIm, rightRe, rightIm, bins);
        } else if (bins > 0 && b >= blocks - window) {
            after.add(leftRe, leftIm, rightRe, rightIm, bins);
        }
    }
    BTEDriverLib_RestoreDrivers(handle);
    BTEDriverLib_Destroy(handle);

    std::vector<int16_t> processed;
    for (const sim::PlayedBuffer& played : system.played()) {
        if (played.deviceId == 0) {
            processed.insert(processed.end(), played.samples.begin(), played.samples.end());
        }
    }

    const std::string processedPath = outDir + "/processed.wav";
    const std::string inputPath = outDir + "/input.wav";
    const std::string svgPath = outDir + "/spectrum.svg";
    bool written = writeWav(processedPath, processed) && writeWav(inputPath, input);
    written = written && writeSpectrumSvg(svgPath, "Spectrum before and after the engine", kBinHz,
                                          {{"before (engine off)", "#7f7f7f", before.dbfs()},
                                           {"after (preset, engine on)", "#d62728", after.dbfs()}});

    std::fflush(stdout);
    std::fprintf(stderr,
                 "\nbte demo: %.1f s of program material through the engine\n"
                 "  ConfigureDrivers %d, LoadPreset %d (%s), LoadPreset %d (%s), RestoreDrivers and Destroy done\n"
                 "  input:  %.1f dBFS RMS, peak %.1f dBFS\n"
                 "  output: %.1f dBFS RMS, peak %.1f dBFS (%zu buffers played)\n"
                 "  wrote %s, %s, %s\n",
                 frames / 44100.0, configured, firstLoad, firstPreset.c_str(), secondLoad, secondPreset.c_str(),
                 rmsDbfs(input), peakDbfs(input), rmsDbfs(processed), peakDbfs(processed),
                 processed.size() / (2 * static_cast<size_t>(kStreamBufferFrames)), processedPath.c_str(),
                 inputPath.c_str(), svgPath.c_str());
    if (stalled) {
        complain("demo: the stream stalled");
        return 1;
    }
    if (!written) {
        complain("demo: cannot write the results into " + outDir);
        return 1;
    }
    // Both load results start at -1, so a run that stopped before a load cannot pass as a success.
    return configured == ResultOk && firstLoad == 0 && secondLoad == 0 ? 0 : 1;
}
