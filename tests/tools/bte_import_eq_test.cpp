#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "dsp/filters.h"
#include "dsp/state.h"
#include "presets/defaults.h"
#include "tests/tools/tool_support.h"
#include "tools/eq_import.h"
#include "tools/wav.h"

namespace {

using Complex = std::complex<double>;

constexpr double kRate = 44100.0;

// ---- The oracle: the textbook ("cookbook") biquads, written out here ------

struct Filter {
    const char* type;  // "PK", "LSC", "HSC"
    double fcHz, gainDb, q;
};

Complex cookbook(const Filter& f, double hz)
{
    const double w0 = 2.0 * M_PI * f.fcHz / kRate;
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * f.q);
    const double A = std::pow(10.0, f.gainDb / 40.0);
    const double s = 2.0 * std::sqrt(A) * alpha;
    double b[3];
    double a[3];
    const std::string type = f.type;
    if (type == "PK") {
        b[0] = 1 + alpha * A, b[1] = -2 * c, b[2] = 1 - alpha * A;
        a[0] = 1 + alpha / A, a[1] = -2 * c, a[2] = 1 - alpha / A;
    } else if (type == "LSC") {
        b[0] = A * ((A + 1) - (A - 1) * c + s), b[1] = 2 * A * ((A - 1) - (A + 1) * c), b[2] = A * ((A + 1) - (A - 1) * c - s);
        a[0] = (A + 1) + (A - 1) * c + s, a[1] = -2 * ((A - 1) + (A + 1) * c), a[2] = (A + 1) + (A - 1) * c - s;
    } else {
        b[0] = A * ((A + 1) + (A - 1) * c + s), b[1] = -2 * A * ((A - 1) + (A + 1) * c), b[2] = A * ((A + 1) + (A - 1) * c - s);
        a[0] = (A + 1) - (A - 1) * c + s, a[1] = 2 * ((A - 1) - (A + 1) * c), a[2] = (A + 1) - (A - 1) * c - s;
    }
    const Complex zi = std::polar(1.0, -2.0 * M_PI * hz / kRate);
    return (b[0] + b[1] * zi + b[2] * zi * zi) / (a[0] + a[1] * zi + a[2] * zi * zi);
}

double db(Complex h)
{
    return 20.0 * std::log10(std::abs(h));
}

// 20 Hz to 20 kHz, 48 points an octave.
std::vector<double> grid()
{
    std::vector<double> hz;
    for (double f = 20.0; f <= 20000.0 * 1.0001; f *= std::pow(2.0, 1.0 / 48.0)) {
        hz.push_back(f);
    }
    return hz;
}

// The two bandwidth definitions: a peak with the textbook Q is a bell of the
// engine with the converted q. Its response, from the coefficients the
// engine's own design and gain setter store, against the textbook one.
TEST(EqImport, APeakBecomesABellOfTheSameResponse)
{
    initEngine();
    const Filter peaks[] = {
        {"PK", 105, 3.1, 0.70}, {"PK", 28, -12, 1.0}, {"PK", 1000, 6, 1.41}, {"PK", 4000, -6, 4.0},
        {"PK", 12000, 9, 2.0},  {"PK", 19000, -3, 1.0}, {"PK", 62, 15, 3.0}, {"PK", 8800, -15, 6.0},
    };
    for (const Filter& f : peaks) {
        SCOPED_TRACE(std::to_string(f.fcHz) + " Hz " + std::to_string(f.gainDb) + " dB Q " + std::to_string(f.q));
        const double q = bellQForPeak(f.fcHz, f.gainDb, f.q);
        ASSERT_TRUE(q >= 0.4 && q <= 8.0) << q;
        setBellGain(thisBTE, 0, static_cast<float>(std::pow(10.0, f.gainDb / 20.0)));
        designBell(static_cast<float>(f.fcHz), static_cast<float>(q), 44100.0f, thisBTE.bellFilter[0]);
        const BellSection& bell = thisBTE.bellFilter[0];
        double worst = 0;
        for (double hz : grid()) {
            const Complex zi = std::polar(1.0, -2.0 * M_PI * hz / kRate);
            const double k2 = bell.b0;
            const double k1 = bell.b1;
            const Complex allPass = (k2 + k1 * zi + zi * zi) / (1.0 + k1 * zi + k2 * zi * zi);
            const Complex h = static_cast<double>(bell.gp) + static_cast<double>(bell.gm) * allPass;
            worst = std::max(worst, std::fabs(db(h) - db(cookbook(f, hz))));
        }
        EXPECT_LE(worst, 0.05);
    }
}

// ---- The import, measured through bte process ----------------------------

struct Correction {
    const char* name;
    double preampDb;
    std::vector<Filter> filters;
};

// The usual shape: a preamp, a low shelf near 105 Hz, eight peaks, a high
// shelf near 10 kHz.
const Correction kCorrections[] = {
    {"closed-back",
     -6.4,
     {{"LSC", 105, 5.5, 0.70}, {"PK", 62, -2.1, 1.2}, {"PK", 190, -3.4, 0.8}, {"PK", 1200, 1.8, 1.5},
      {"PK", 2600, 4.2, 2.2}, {"PK", 3900, -2.8, 3.0}, {"PK", 5400, -4.5, 4.0}, {"PK", 7100, 2.3, 2.5},
      {"PK", 8800, -3.0, 5.0}, {"HSC", 10000, -2.5, 0.70}}},
    {"open-back",
     -4.0,
     {{"LSC", 105, 7.0, 0.71}, {"PK", 30, 2.0, 0.9}, {"PK", 320, -1.5, 1.1}, {"PK", 850, 1.0, 0.6},
      {"PK", 2100, -2.4, 1.8}, {"PK", 3300, 3.6, 2.9}, {"PK", 6000, -5.2, 3.5}, {"PK", 11000, 3.0, 1.6},
      {"PK", 15500, -4.0, 0.9}, {"HSC", 9500, 3.5, 0.71}}},
    {"in-ear",
     -8.1,
     {{"LSC", 110, 8.0, 0.65}, {"PK", 45, -1.0, 1.0}, {"PK", 150, -2.0, 0.7}, {"PK", 500, 0.8, 1.3},
      {"PK", 1800, 2.5, 1.0}, {"PK", 2800, -3.3, 2.6}, {"PK", 4500, 5.0, 4.2}, {"PK", 7800, -6.0, 3.8},
      {"PK", 13000, 2.0, 2.1}, {"HSC", 10500, -4.0, 0.70}}},
};

std::string correctionText(const Correction& c)
{
    char line[160];
    std::snprintf(line, sizeof line, "Preamp: %.1f dB\r\n", c.preampDb);
    std::string text = line;
    int n = 1;
    for (const Filter& f : c.filters) {
        std::snprintf(line, sizeof line, "Filter %d: ON %s Fc %g Hz Gain %.1f dB Q %.2f\r\n", n++, f.type, f.fcHz,
                      f.gainDb, f.q);
        text += line;
    }
    return text + "Filter 11: OFF PK Fc 1000 Hz Gain 20.0 dB Q 1.00\r\n";
}

std::vector<double> leftChannel(const std::string& path)
{
    const std::vector<int16_t> samples = readWav(path);
    std::vector<double> left(samples.size() / 2);
    for (std::size_t n = 0; n < left.size(); ++n) {
        left[n] = samples[2 * n];
    }
    return left;
}

double largestDeviationInHeader(const std::string& preset)
{
    const std::string marker = "# largest deviation ";
    const std::size_t at = preset.find(marker);
    return at == std::string::npos ? -1.0 : std::atof(preset.c_str() + at + marker.size());
}

TEST(EqImport, TheImportedPresetPlaysTheCorrectionWithinTheDeviationItReports)
{
    // An impulse at the start of every 1764-frame block: no block is silent
    // (a silent block would pass untouched), and once the start has died
    // away the output repeats every block, so that the 1764-point transform
    // of one period gives the response exactly at multiples of 25 Hz. The
    // periods after the first ten are averaged, against the rounding to
    // whole 16-bit samples.
    constexpr std::size_t kBlock = 1764;
    constexpr std::size_t kBlocks = 60;
    constexpr std::size_t kSettleBlocks = 10;
    std::vector<int16_t> train(2 * kBlock * kBlocks, 0);
    for (std::size_t n = 0; n < kBlock * kBlocks; n += kBlock) {
        train[2 * n] = train[2 * n + 1] = 16384;
    }
    writeWav(temp("train.wav"), train);

    const auto periodOf = [&](const std::string& options) {
        EXPECT_EQ(runTool("process " + options + " " + temp("train.wav") + " " + temp("out.wav")), 0);
        const std::vector<double> out = leftChannel(temp("out.wav"));
        std::vector<double> period(kBlock, 0.0);
        for (std::size_t b = kSettleBlocks; b < kBlocks && out.size() == kBlock * kBlocks; ++b) {
            for (std::size_t n = 0; n < kBlock; ++n) {
                period[n] += out[b * kBlock + n] / static_cast<double>(kBlocks - kSettleBlocks);
            }
        }
        return period;
    };
    const auto bin = [](const std::vector<double>& period, std::size_t k) {
        Complex sum = 0;
        for (std::size_t n = 0; n < period.size(); ++n) {
            sum += period[n] * std::polar(1.0, -2.0 * M_PI * static_cast<double>(k * n % period.size()) / period.size());
        }
        return sum;
    };
    // Both paths of the engine end in the same fixed output scale: the
    // response a listener compares is that against the engine switched off.
    const std::vector<double> off = periodOf("--engine off");

    for (const Correction& c : kCorrections) {
        SCOPED_TRACE(c.name);
        const std::string source = temp(std::string(c.name) + ".txt");
        std::ofstream(source, std::ios::binary) << correctionText(c);
        const std::string preset = temp(std::string(c.name) + "-preset.txt");
        std::string errors;
        ASSERT_EQ(runTool("import-eq " + source + " -o " + preset, &errors), 0) << errors;
        const std::string presetText = readText(preset);
        const double reported = largestDeviationInHeader(presetText);
        EXPECT_GE(reported, 0.0) << presetText;
        EXPECT_LE(reported, 1.0);
        // The header names the source by its file name, cut to fit a line.
        const std::string baseName = source.substr(source.find_last_of('/') + 1);
        EXPECT_NE(presetText.find("# from " + baseName.substr(0, 20)), std::string::npos) << presetText;
        EXPECT_EQ(runTool("check " + preset, &errors), 0) << readText(temp("stdout.txt"));

        const std::vector<double> on = periodOf("--preset " + preset);
        double worst = 0;
        double worstHz = 0;
        for (std::size_t k = 1; k <= 800; ++k) {  // 25 Hz to 20 kHz
            const double hz = 25.0 * static_cast<double>(k);
            double want = c.preampDb;
            for (const Filter& f : c.filters) {
                want += db(cookbook(f, hz));
            }
            const double got = db(bin(on, k) / bin(off, k));
            if (std::fabs(got - want) > worst) {
                worst = std::fabs(got - want);
                worstHz = hz;
            }
        }
        // The reported figure is the largest on a grid of 96 points an
        // octave, printed to 0.01 dB; the rounding to 16 bits leaves about
        // 0.003 dB after the averaging.
        EXPECT_LE(worst, reported + 0.05) << "at " << worstHz << " Hz";
        std::printf("%s: reported %.2f dB, measured %.3f dB at %.0f Hz\n", c.name, reported, worst, worstHz);
    }
}

TEST(EqImport, RefusesAFitBeyondOneDecibelUnlessForced)
{
    // A deep narrow notch: no bell of the engine gets near it.
    const std::string source = temp("notch.txt");
    std::remove(temp("notch-preset.txt").c_str());
    std::ofstream(source) << "Preamp: -1 dB\nFilter 1: ON NO Fc 1000 Hz Q 5\n";
    std::string errors;
    EXPECT_EQ(runTool("import-eq " + source + " -o " + temp("notch-preset.txt"), &errors), 1);
    EXPECT_NE(errors.find(" dB off the correction"), std::string::npos) << errors;
    EXPECT_EQ(readText(temp("notch-preset.txt")), "") << "nothing is written";
    ASSERT_EQ(runTool("import-eq --force " + source + " -o " + temp("notch-preset.txt"), &errors), 0) << errors;
    EXPECT_GT(largestDeviationInHeader(readText(temp("notch-preset.txt"))), 1.0);
}

TEST(EqImport, ALineThatIsNotOfTheFormIsNamed)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"Preamp: -3 dB\nFilter 1: ON XX Fc 100 Hz Gain 3 dB Q 1\n", "line 2: filter type \"XX\""},
        {"Filter 1: ON PK Fc 100 Hz Gain 3 dB\n", "line 1: this filter needs a Q or a BW"},
        {"Filter 1: ON PK Fc 100 Hz Gain loud Q 1\n", "line 1: \"Gain\" is not Fc, Gain, Q or BW"},
        {"GraphicEQ: 20 0; 40 1\n", "line 1: not a preamp or filter line"},
        {"Preamp: -3 dB\nFilter 1: OFF PK Fc 100 Hz Gain 3 dB Q 1\n", "has no filter switched on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string source = temp("bad.txt");
        std::ofstream(source) << c.text;
        std::string errors;
        EXPECT_EQ(runTool("import-eq " + source + " -o " + temp("bad-preset.txt"), &errors), 2);
        EXPECT_NE(errors.find(c.expected), std::string::npos) << errors;
    }
    std::string errors;
    EXPECT_EQ(runTool("import-eq " + temp("bad.txt") + " -o " + temp("bad.txt"), &errors), 1);
    EXPECT_NE(errors.find("would replace the correction"), std::string::npos) << errors;
}

}  // namespace
