#include "tools/spectrum_levels.h"

#include <cmath>

// Parseval: the bins above the offered ones mirror them, and the one left
// out, at the Nyquist frequency, holds next to nothing in what the engine
// plays. A full-scale sine's mean square is 1/2, hence the factor 2.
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

// A sine of amplitude A on bin k puts A * N / 2 into that bin of an N-point
// transform, so 2 |X| / N is the amplitude and 0 dB a full-scale sine.
double spectrumBinDb(double re, double im, int32_t bins)
{
    const double frames = 2.0 * bins;
    const double amplitude = 2.0 * std::sqrt(re * re + im * im) / frames;
    if (!(amplitude > 0.0)) {
        return kSpectrumFloorDb;
    }
    return std::fmax(kSpectrumFloorDb, 20.0 * std::log10(amplitude));
}
