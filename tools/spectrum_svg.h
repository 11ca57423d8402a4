#pragma once

// A picture of spectra: magnitude in dBFS over a logarithmic frequency axis.

#include <string>
#include <vector>

struct SpectrumCurve {
    std::string label;
    std::string colour;         // an SVG colour, e.g. "#1f77b4"
    std::vector<double> dbfs;   // one value per bin, bin k at k * binHz
};

// Writes an SVG file with one line per curve; returns false when the file cannot be written.
bool writeSpectrumSvg(const std::string& path, const std::string& title, double binHz,
                      const std::vector<SpectrumCurve>& curves);
