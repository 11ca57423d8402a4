/*
 * Turns a parametric-EQ correction text into an engine preset. The text is read whole under a size
 * limit and parsed, then converted with the engine initialised, because the deviation is measured
 * on the preset as loaded. A result too far from the correction is refused unless forced, and the
 * preset takes its final name just when it is completely written.
 */
#include <cstdio>
#include <string>

#include "engine/startup.h"
#include "tools/commands.h"
#include "tools/data_output.h"
#include "tools/eq_import.h"
#include "tools/options.h"
#include "tools/output_file.h"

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
    "  -o PRESET   the preset to write (replaced whole, never left half-written;\n"
    "              - for standard output)\n"
    "  --force     write it even when the deviation is above 1 dB\n"
    "\n"
    "Exit status: 0 written, 1 failed or refused, 2 FILE is not a correction.\n";

namespace {

constexpr double kLargestDeviationDb = 1.0;
constexpr long kLargestCorrectionBytes = 1 << 20;

// Appends the file to text and fails when it cannot be opened, on a read error or when text passes
// the limit. The size is tested after each chunk, so exactly 1 MiB is accepted and memory use
// stays within one chunk of the limit. After a failure text may hold a part of the file.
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
    // A short read ends the loop in the same way as the end of the file, so the error flag has to
    // be tested, and before the stream is closed.
    ok = ok && std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

}  // namespace

int runImportEq(const Arguments& args)
{
    OptionReader options({"-o", "--output"}, {"--force"});
    if (!options.read(args)) {
        complain("import-eq: " + options.error() + "; see bte import-eq --help");
        return 1;
    }
    // When both spellings are given, -o wins; with neither, output is empty and is refused below.
    const std::string output = options.value("-o", options.value("--output"));
    if (options.words().size() != 1 || output.empty()) {
        complain("import-eq: needs FILE and -o PRESET; see bte import-eq --help");
        return 1;
    }
    const std::string& input = options.words()[0];
    // Identities are compared instead of names, so two different paths to one file are caught
    // before the correction could be overwritten.
    if (sameFile(identifyFile(input), identifyFile(output))) {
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
    // A text can parse without error and still leave no filters, and there would then be nothing
    // to fit.
    if (correction.filters.empty()) {
        complain("import-eq: " + input + " has no filter switched on");
        return 2;
    }

    // The deviation is that of the preset as the library loads it. Its log
    // lines go to standard error, which keeps standard output for the preset.
    EqImport result;
    {
        // The block bounds this object's lifetime: it has to cover the engine's start and the
        // import, and be gone before the preset is written, which may itself go to standard
        // output.
        DataOutput libraryLinesAside;
        initEngineForStart();
        result = importEqCorrection(correction, input);
    }
    char figure[64];
    std::snprintf(figure, sizeof figure, "%.2f dB", result.largestDeviationDb);
    // The unrounded value decides: exactly 1 dB passes, while 1.004 dB is refused although the
    // message shows it as 1.00 dB.
    if (result.largestDeviationDb > kLargestDeviationDb && !options.has("--force")) {
        complain("import-eq: the closest preset is " + std::string(figure) +
                 " off the correction somewhere in 20 Hz-20 kHz (more than 1 dB); nothing written. "
                 "--force writes it anyway");
        return 1;
    }
    // Whole or not at all: an existing preset of that name is replaced only
    // when the new one is completely written.
    OutputFile preset;
    if (!preset.open(output) ||
        std::fwrite(result.presetText.data(), 1, result.presetText.size(), preset.stream()) != result.presetText.size() ||
        !preset.commit()) {
        // The error text can be empty here when fwrite itself fell short, so the reason is added
        // just when there is one.
        complain("import-eq: cannot write " + output + (preset.error().empty() ? "" : ": " + preset.error()));
        return 1;
    }
    std::fprintf(stderr, "bte import-eq: wrote %s: %d of the peaks as exact bells, %d filter(s) fitted; largest deviation %s\n",
                 output.c_str(), result.exactPeaks, result.fittedFilters, figure);
    return 0;
}
