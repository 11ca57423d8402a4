#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "device/routing.h"
#include "tools/commands.h"
#include "tools/eq_import.h"
#include "tools/options.h"

const char* const kImportEqHelp =
    "usage: bte import-eq FILE -o PRESET [--force]\n"
    "\n"
    "Reads a correction in the parametric-EQ text form (\"Preamp: -6.2 dB\",\n"
    "\"Filter 1: ON PK Fc 105 Hz Gain 3.1 dB Q 0.70\"; types PK, LSC, HSC, LS, HS,\n"
    "LP, HP, NO with Fc, Gain and Q or BW) and writes a version-2 preset. Peaking\n"
    "filters become bells with the same response; the rest (second-order shelves,\n"
    "low- and high-pass, notches, peaks beyond ten) is fitted by least squares with\n"
    "the sections left over (bells, the four first-order shelves, the low-cut). The\n"
    "preamp becomes the input gain. The preset's header says where it came from\n"
    "and the largest deviation from the correction over 20 Hz-20 kHz.\n"
    "\n"
    "  -o PRESET   the preset to write (replaced whole, never left half-written)\n"
    "  --force     write it even when the deviation is above 1 dB\n"
    "\n"
    "Exit status: 0 written, 1 failed or refused, 2 FILE is not a correction.\n";

namespace {

constexpr double kLargestDeviationDb = 1.0;
constexpr long kLargestCorrectionBytes = 1 << 20;

bool readWhole(const std::string& path, std::string& text)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    char chunk[4096];
    bool ok = true;
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
        text.append(chunk, n);
        if (text.size() > static_cast<std::size_t>(kLargestCorrectionBytes)) {
            ok = false;
            break;
        }
    }
    ok = ok && std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

bool isSameFile(const std::string& a, const std::string& b)
{
    struct stat sa {};
    struct stat sb {};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) {
        return false;
    }
#ifdef _WIN32
    return a == b;
#else
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
#endif
}

// Beside the target, then renamed over it: a failed write leaves the old
// preset (or nothing) there, never half a preset.
bool writeReplacing(const std::string& path, const std::string& text)
{
    const std::string partial = path + ".part";
    std::FILE* f = std::fopen(partial.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written) {
        std::remove(partial.c_str());
        return false;
    }
#ifdef _WIN32
    std::remove(path.c_str());  // rename does not replace on Windows
#endif
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        std::remove(partial.c_str());
        return false;
    }
    return true;
}

}  // namespace

int runImportEq(const Arguments& args)
{
    OptionReader options({"-o", "--output"}, {"--force"});
    if (!options.read(args)) {
        complain("import-eq: " + options.error() + "; see bte import-eq --help");
        return 1;
    }
    const std::string output = options.value("-o", options.value("--output"));
    if (options.words().size() != 1 || output.empty()) {
        complain("import-eq: needs FILE and -o PRESET; see bte import-eq --help");
        return 1;
    }
    const std::string& input = options.words()[0];
    if (isSameFile(input, output)) {
        complain("import-eq: the preset would replace the correction " + input + "; name another file");
        return 1;
    }
    std::string text;
    if (!readWhole(input, text)) {
        complain("import-eq: cannot read " + input + " (or it is over 1 MiB)");
        return 2;
    }
    EqCorrection correction;
    std::string error;
    if (!parseEqCorrection(text, correction, error)) {
        complain("import-eq: " + input + ": " + error);
        return 2;
    }
    if (correction.filters.empty()) {
        complain("import-eq: " + input + " has no filter switched on");
        return 2;
    }

    // The deviation is that of the preset as the library loads it.
    initEngineForStart();
    const EqImport result = importEqCorrection(correction, input);
    std::fflush(stdout);
    char figure[64];
    std::snprintf(figure, sizeof figure, "%.2f dB", result.largestDeviationDb);
    if (result.largestDeviationDb > kLargestDeviationDb && !options.has("--force")) {
        complain("import-eq: the closest preset is " + std::string(figure) +
                 " off the correction somewhere in 20 Hz-20 kHz (more than 1 dB); nothing written. "
                 "--force writes it anyway");
        return 1;
    }
    if (!writeReplacing(output, result.presetText)) {
        complain("import-eq: cannot write " + output);
        return 1;
    }
    std::fprintf(stderr, "bte import-eq: wrote %s: %d peaks as exact bells, %d filters fitted; largest deviation %s\n",
                 output.c_str(), result.exactPeaks, result.fittedFilters, figure);
    return 0;
}
