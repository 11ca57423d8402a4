#include "tools/program.h"

#include <cmath>

namespace {

constexpr double kRate = 44100.0;
constexpr double kPi = 3.14159265358979323846;

double noteHz(int semitonesFromA4)
{
    return 440.0 * std::pow(2.0, semitonesFromA4 / 12.0);
}

// A decaying pluck: a few harmonics under an exponential envelope.
double pluck(double hz, double t, double decay)
{
    if (t < 0.0) {
        return 0.0;
    }
    const double env = std::exp(-t * decay) * (1.0 - std::exp(-t * 400.0));
    double s = 0.0;
    for (int h = 1; h <= 4; ++h) {
        s += std::sin(2.0 * kPi * hz * h * t) / (h * h);
    }
    return env * s;
}

}  // namespace

std::vector<int16_t> makeProgramMaterial(uint32_t frames)
{
    // One bar of four beats at 120 bpm, a chord a beat, repeated every two
    // seconds exactly, so that any whole bar holds the same music.
    const int roots[4] = {-24 - 3, -24 - 7, -24 - 11, -24 - 10};  // bass notes around 55-100 Hz
    const int chord[3] = {0, 3, 7};
    const int lead[4] = {12, 15, 19, 17};
    const double beat = 0.5;

    std::vector<int16_t> out(2 * static_cast<size_t>(frames));
    uint32_t noise = 0x12345678u;
    double hatState = 0.0;
    for (uint32_t n = 0; n < frames; ++n) {
        const double t = n / kRate;
        const int beatIndex = static_cast<int>(t / beat);
        const double inBeat = t - beatIndex * beat;
        const int bar = beatIndex % 4;
        const int root = roots[bar] + 24;

        const double bass = 0.55 * pluck(noteHz(roots[bar]), inBeat, 3.0);
        double pad = 0.0;
        for (int c : chord) {
            pad += 0.12 * std::sin(2.0 * kPi * noteHz(root + c) * t);
        }
        const double leadNote = 0.25 * pluck(noteHz(root + lead[beatIndex % 4]), inBeat, 6.0);

        // Hi-hat: high-passed noise bursts on the off-beats.
        noise = noise * 1664525u + 1013904223u;
        const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
        const double high = white - hatState;
        hatState = white;
        const double offBeat = inBeat - beat * 0.5;
        const double hat = offBeat >= 0.0 ? 0.08 * std::exp(-offBeat * 60.0) * high : 0.0;

        const double left = bass + pad * 1.1 + leadNote * 0.7 + hat * 0.6;
        const double right = bass + pad * 0.9 + leadNote * 0.3 + hat * 1.0;
        out[2 * n] = static_cast<int16_t>(std::lround(std::fmax(-1.0, std::fmin(1.0, 0.3 * left)) * 32767.0));
        out[2 * n + 1] = static_cast<int16_t>(std::lround(std::fmax(-1.0, std::fmin(1.0, 0.3 * right)) * 32767.0));
    }
    return out;
}
