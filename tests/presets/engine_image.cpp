/*
 * Lets the loader tests photograph the live engine, put it back and compare two photographs bit
 * for bit. EngineImage::take copies the record, the contents of the gain curves and the knob
 * positions; imageAfter restores a start image, runs some code and takes the result;
 * describeDifference names the first mismatch. The remaining helpers capture what the parsers
 * print, make input text and files, and switch the process locale. Images describe the global
 * thisBTE, so only one run can be under way at a time.
 */
#include "tests/presets/engine_image.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "dsp/settings_exchange.h"
#include "presets/preset_reader.h"
#include "presets/profile_reader.h"
#include "tests/support/capture_stdout.h"

namespace {

// The order fixes where each curve lies in EngineImage::curves: curve 3 is the widener's
// compressor.
CompressorParams* liveCompressors[] = {&thisBTE.compressor[0], &thisBTE.compressor[1],
                                       &thisBTE.compressor[2], &thisBTE.stereoWidener.compressor1};

// take and restore walk this list by index, so its order is the order of EngineImage::knobs and
// its length must stay 6.
int32_t* knobGlobals[] = {&fcKnobIndex[0], &fcKnobIndex[1], &qKnobIndex[0],
                          &qKnobIndex[1],  &gKnobIndex[0],  &gKnobIndex[1]};

const char* const kDumpPrefix = "<DEBUG>   [quenfold] ";

}  // namespace

std::vector<double> curveOf(const CompressorParams& compressor)
{
    // A compressor without a table yields an empty vector; an image taken then has fewer curve
    // values, which describeDifference reports as a different number of curves.
    const double* table = compressor.gainTable;
    return table == nullptr ? std::vector<double>{} : std::vector<double>(table, table + kGainTableSize);
}

EngineImage EngineImage::take()
{
    EngineImage image;
    image.record = std::make_unique<EngineState>();
    std::memcpy(image.record.get(), &thisBTE, sizeof thisBTE);
    // The record copied above holds only pointers to the curves. Their contents are copied as
    // well, because a curve may be refilled after the image is taken.
    for (const CompressorParams* c : liveCompressors) {
        const std::vector<double> curve = curveOf(*c);
        image.curves.insert(image.curves.end(), curve.begin(), curve.end());
    }
    for (int k = 0; k < 6; ++k) {
        image.knobs[k] = *knobGlobals[k];
    }
    return image;
}

// A curve holds what its ratio says (the pool refills curves only for the
// ratios it records), so the ratios bring the contents back: the curves a
// record referred to when it was taken may hold other ratios by now.
void EngineImage::restore() const
{
    // Declared first so that it closes last, when the record with its ratios and the knobs are
    // back: closing is what makes the curves follow the ratios.
    SettingsEdit edit;
    std::memcpy(&thisBTE, record.get(), sizeof thisBTE);
    for (int k = 0; k < 6; ++k) {
        *knobGlobals[k] = knobs[k];
    }
}

EngineImage imageAfter(const EngineImage& start, const std::function<void()>& run)
{
    start.restore();
    {
        SettingsEdit edit;  // as an export runs its setters: the curves follow the ratios as it closes
        run();
    }
    // Taken after the inner block, because the curves are up to date only once the edit has
    // closed.
    return EngineImage::take();
}

std::string describeDifference(const EngineImage& actual, const EngineImage& expected)
{
    // Which curve of the pool a compressor refers to does not matter; what it
    // holds is compared below.
    auto actualRecord = std::make_unique<EngineState>();
    auto expectedRecord = std::make_unique<EngineState>();
    // Works on copies because the images are const and the pointers are about to be cleared.
    // Copying bytes brings padding along, so the comparison covers that too.
    std::memcpy(actualRecord.get(), actual.record.get(), sizeof(EngineState));
    std::memcpy(expectedRecord.get(), expected.record.get(), sizeof(EngineState));
    for (int k = 0; k < kCompressorsPerRecord; ++k) {
        compressorOf(*actualRecord, k).gainTable = nullptr;
        compressorOf(*expectedRecord, k).gainTable = nullptr;
    }
    const auto* a = reinterpret_cast<const unsigned char*>(actualRecord.get());
    const auto* e = reinterpret_cast<const unsigned char*>(expectedRecord.get());
    for (std::size_t i = 0; i < sizeof(EngineState); ++i) {
        // Bytes are compared, not values: 0.0 and -0.0 differ, while two NaNs with the same bits
        // are equal.
        if (a[i] != e[i]) {
            std::ostringstream text;
            text << "records differ from byte " << i << " on";
            return text.str();
        }
    }
    if (actual.curves.size() != expected.curves.size()) {
        return "different numbers of gain curves";
    }
    for (std::size_t i = 0; i < actual.curves.size(); ++i) {
        if (std::memcmp(&actual.curves[i], &expected.curves[i], sizeof(double)) != 0) {
            std::ostringstream text;
            // The flat index splits into curve and entry: i = kGainTableSize + 5 reads "gain curve
            // 1 differs at entry 5".
            text << "gain curve " << i / kGainTableSize << " differs at entry " << i % kGainTableSize;
            return text.str();
        }
    }
    for (int k = 0; k < 6; ++k) {
        if (actual.knobs[k] != expected.knobs[k]) {
            return "knob positions differ";
        }
    }
    return "";
}

std::vector<std::string> dumpedLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream text(output);
    const std::size_t prefixLength = std::strlen(kDumpPrefix);
    for (std::string line; std::getline(text, line);) {
        // A foreign line is marked and kept, so it still counts and shifts the positions after it.
        // A line shorter than the prefix simply compares unequal.
        lines.push_back(line.compare(0, prefixLength, kDumpPrefix) == 0 ? line.substr(prefixLength)
                                                                        : "(not a dump line) " + line);
    }
    return lines;
}

std::string capturedPresetParse(const std::string& text)
{
    StdoutCapture capture;
    // The length is passed along, so NUL bytes inside the text reach the parser.
    parsePreset(text.data(), text.size());
    return capture.take();
}

std::string capturedProfileParse(const std::string& text)
{
    StdoutCapture capture;
    parseWidenerProfile(text.data(), text.size());
    return capture.take();
}

std::string writeTemporaryFile(const std::string& name, const std::string& bytes)
{
    const char* folder = std::getenv("TMPDIR");
    const std::string path = std::string(folder != nullptr ? folder : "/tmp") + "/bte-presets-test-" + name;
    // Binary mode keeps CR and LF as given. An existing file of that name is overwritten, and the
    // path is returned even if the file could not be opened.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    return path;
}

std::string fillerText(std::size_t bytes)
{
    std::string text;
    // Each round adds 8 bytes and '#' fills the rest: 3979 bytes are 497 rounds (3976) and "###".
    while (text.size() + 8 <= bytes) {
        text += "filler\n\n";
    }
    text.append(bytes - text.size(), '#');
    return text;
}

std::string presetDataPath(const std::string& fileName)
{
    // An empty name gives the folder itself, which serves as a path that cannot be read as a file.
    return std::string(BTE_PRESET_DATA_DIR) + "/" + fileName;
}

DecimalCommaLocale::DecimalCommaLocale()
{
    const char* current = std::setlocale(LC_ALL, nullptr);
    // Copied at once, because a later setlocale call may overwrite the string it returned.
    saved_ = current != nullptr ? current : "C";
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"}) {
        // A name that is not installed returns null and leaves the locale as it was, so the next
        // one can be tried.
        if (std::setlocale(LC_ALL, name) != nullptr) {
            active_ = true;
            return;
        }
    }
}

DecimalCommaLocale::~DecimalCommaLocale()
{
    std::setlocale(LC_ALL, saved_.c_str());
}
