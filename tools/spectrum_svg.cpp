/*
 * Draws level curves as an SVG chart, written straight to a file as text. Two helpers map
 * frequency and level to picture coordinates, and grid, axis labels and curves share them, so a
 * change to the ranges or margins moves them together. Later SVG elements cover earlier ones, so
 * the background comes first, then the grid, then the curves with their legend rows.
 */
#include "tools/spectrum_svg.h"

#include <cmath>
#include <cstdio>

namespace {

// The margins leave a plot area 810 wide and 390 high.
constexpr double kWidth = 900, kHeight = 480;
constexpr double kLeft = 70, kRight = 20, kTop = 40, kBottom = 50;
constexpr double kMinHz = 20, kMaxHz = 20000;
constexpr double kMinDb = -100, kMaxDb = 0;

// Needs hz above 0 for the logarithm. Equal ratios take equal widths: 200 Hz is one of three
// decades up, so x = 70 + 810 / 3 = 340.
double xOf(double hz)
{
    const double u = std::log10(hz / kMinHz) / std::log10(kMaxHz / kMinHz);
    return kLeft + u * (kWidth - kLeft - kRight);
}

// SVG y grows downwards, so 0 dB sits at 40 and -50 dB at 235. Clamping puts a level of minus
// infinity on the bottom edge, at 430.
double yOf(double db)
{
    const double clamped = std::fmax(kMinDb, std::fmin(kMaxDb, db));
    return kTop + (kMaxDb - clamped) / (kMaxDb - kMinDb) * (kHeight - kTop - kBottom);
}

}  // namespace

bool writeSpectrumSvg(const std::string& path, const std::string& title, double binHz,
                      const std::vector<SpectrumCurve>& curves)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    std::fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                    "font-family=\"sans-serif\" font-size=\"12\">\n", kWidth, kHeight);
    std::fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::fprintf(f, "<text x=\"%.0f\" y=\"24\" font-size=\"16\">%s</text>\n", kLeft, title.c_str());

    // Grid: decades and their 2 and 5 on the frequency axis, every 10 dB.
    const double decadeMarks[] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
    for (double hz : decadeMarks) {
        const double x = xOf(hz);
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" stroke=\"#ddd\"/>\n", x, kTop, x,
                     kHeight - kBottom);
        // The temporary strings live until the call ends, so their c_str() pointers stay valid.
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%s</text>\n", x, kHeight - kBottom + 18,
                     hz >= 1000 ? (std::to_string(static_cast<int>(hz / 1000)) + "k").c_str()
                                : std::to_string(static_cast<int>(hz)).c_str());
    }
    for (double db = kMinDb; db <= kMaxDb; db += 10) {
        const double y = yOf(db);
        std::fprintf(f, "<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", kLeft, y,
                     kWidth - kRight, y);
        std::fprintf(f, "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">%.0f</text>\n", kLeft - 6, y + 4, db);
    }
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">frequency (Hz)</text>\n",
                 (kLeft + kWidth - kRight) / 2, kHeight - 12);
    std::fprintf(f, "<text x=\"18\" y=\"%.0f\" transform=\"rotate(-90 18 %.0f)\" text-anchor=\"middle\">"
                    "level (dBFS)</text>\n", (kTop + kHeight - kBottom) / 2, (kTop + kHeight - kBottom) / 2);

    for (size_t c = 0; c < curves.size(); ++c) {
        const SpectrumCurve& curve = curves[c];
        std::fprintf(f, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" points=\"", curve.colour.c_str());
        // Bin 0 is 0 Hz, which has no place on a logarithmic axis. With bins 25 Hz apart, bins 1
        // to 800 are drawn.
        for (size_t k = 1; k < curve.dbfs.size(); ++k) {
            const double hz = k * binHz;
            if (hz < kMinHz || hz > kMaxHz) {
                continue;
            }
            std::fprintf(f, "%.1f,%.1f ", xOf(hz), yOf(curve.dbfs[k]));
        }
        std::fprintf(f, "\"/>\n");
        // Legend rows are 18 apart: 56, 74, 92.
        const double ly = kTop + 16 + 18 * static_cast<double>(c);
        std::fprintf(f, "<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"%s\" stroke-width=\"3\"/>\n",
                     kWidth - 200, ly, kWidth - 175, ly, curve.colour.c_str());
        std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\">%s</text>\n", kWidth - 168, ly + 4, curve.label.c_str());
    }
    std::fprintf(f, "</svg>\n");
    // Closing flushes buffered text, so a failure there returns false.
    return std::fclose(f) == 0;
}
