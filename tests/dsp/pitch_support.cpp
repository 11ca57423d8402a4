/*
 * Makes parameters and signals for the pitch-shifter tests, measures the frequency of a result and
 * holds a direct form of the shifter. That form gathers samples in the input FIFO; each full frame
 * is windowed, transformed, turned into bin frequencies, shifted, transformed back and overlapped
 * into the output. FIFOs and phases live in the caller's state, but the scratch arrays are static,
 * so two threads must not run it at once. Neither transform direction scales its result; the
 * overlap step does.
 */
#include "tests/dsp/pitch_support.h"

#include <cmath>
#include <numbers>
#include <random>
#include <utility>

#include "dsp/pitchshifter.h"

// The sample rate must be set before the mode, since the bin width derives from it. Factor and
// bypass go into the returned copy only. A mode outside 0 to 2 would keep whatever framing an
// earlier call left in thisBTE.
PitchShifterParams pitchParams(int32_t mode, float pitchFactor)
{
    thisBTE.sampleRate = 44100.0f;
    pitchShifterSetMode(thisBTE, mode);
    PitchShifterParams params = thisBTE.pitchShifter;
    params.pitchFactor = pitchFactor;
    params.bypass = 0;
    return params;
}

std::vector<float> stereoSine(double frequencyHz, int32_t frames, int64_t firstFrame)
{
    std::vector<float> x(2 * static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) {
        // The phase in turns, reduced before it is scaled, so that a tone minutes
        // in is as clean as at its start.
        const double turns =
            std::fmod(frequencyHz * static_cast<double>(firstFrame + i) / kTestSampleRate, 1.0);
        const float v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * turns));
        x[2 * i] = v;
        x[2 * i + 1] = v;
    }
    return x;
}

// The standard fixes the generator's sequence but not the distribution's, so a seed repeats its
// noise within one library, not across different ones.
std::vector<float> stereoNoise(int32_t frames, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> x(2 * static_cast<size_t>(frames));
    for (float& v : x) {
        v = uniform(generator);
    }
    return x;
}

std::vector<float> leftChannel(const std::vector<float>& stereo)
{
    std::vector<float> left(stereo.size() / 2);
    for (size_t i = 0; i < left.size(); ++i) {
        left[i] = stereo[2 * i];
    }
    return left;
}

namespace {

double windowedMagnitude(const std::vector<double>& windowed, double frequencyHz)
{
    // The phasor turns by a recurrence; over a second of samples its rounding
    // drift stays near 1e-11, far below anything the search resolves.
    const double step = 2.0 * std::numbers::pi * frequencyHz / kTestSampleRate;
    const double turnRe = std::cos(step);
    const double turnIm = -std::sin(step);
    double phasorRe = 1.0;
    double phasorIm = 0.0;
    double sumRe = 0.0;
    double sumIm = 0.0;
    for (double v : windowed) {
        sumRe += v * phasorRe;
        sumIm += v * phasorIm;
        const double nextRe = phasorRe * turnRe - phasorIm * turnIm;
        phasorIm = phasorRe * turnIm + phasorIm * turnRe;
        phasorRe = nextRe;
    }
    return std::hypot(sumRe, sumIm);
}

}  // namespace

double peakFrequency(const std::vector<float>& mono, double loHz, double hiHz)
{
    const size_t m = mono.size();
    std::vector<double> windowed(m);
    for (size_t i = 0; i < m; ++i) {
        windowed[i] =
            mono[i] *
            (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(m)));
    }
    // One step is 1 / duration, so 44100 samples give 1 Hz. The signal must not be empty.
    const double gridHz = kTestSampleRate / static_cast<double>(m);
    double best = loHz;
    double bestMagnitude = -1.0;
    for (double f = loHz; f <= hiHz; f += gridHz) {
        const double magnitude = windowedMagnitude(windowed, f);
        if (magnitude > bestMagnitude) {
            bestMagnitude = magnitude;
            best = f;
        }
    }
    // The grid step is one bin and the Hann main lobe four bins wide, so the
    // true peak lies within one step of the best grid point, where |X| is
    // unimodal.
    const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = best - gridHz;
    double b = best + gridHz;
    double c = b - ratio * (b - a);
    double d = a + ratio * (b - a);
    double magnitudeC = windowedMagnitude(windowed, c);
    double magnitudeD = windowedMagnitude(windowed, d);
    // Each round keeps about 0.618 of the interval and reuses one inner point, so it needs one new
    // magnitude. For a one-second signal, 21 rounds shrink the initial 2 Hz below 1e-4 Hz.
    while (b - a > 1e-4) {
        if (magnitudeC > magnitudeD) {
            b = d;
            d = c;
            magnitudeD = magnitudeC;
            c = b - ratio * (b - a);
            magnitudeC = windowedMagnitude(windowed, c);
        } else {
            a = c;
            c = d;
            magnitudeC = magnitudeD;
            d = a + ratio * (b - a);
            magnitudeD = windowedMagnitude(windowed, d);
        }
    }
    return (a + b) / 2.0;
}

void referencePitchFft(float* spectrum, int32_t frameSize, int32_t sign)
{
    const int n = frameSize;
    // Offsets count floats, two per complex value, so the bit test starts at 2. With a frame size
    // of 8, offset 2 (element 1, binary 001) gives j = 8 (element 4, binary 100). The test i < j
    // swaps each pair once; a second swap would undo it.
    for (int i = 2; i < 2 * n - 2; i += 2) {
        int j = 0;
        for (int bit = 2; bit < 2 * n; bit <<= 1) {
            if (i & bit) {
                ++j;
            }
            j <<= 1;
        }
        if (i < j) {
            std::swap(spectrum[i], spectrum[j]);
            std::swap(spectrum[i + 1], spectrum[j + 1]);
        }
    }
    // Adding 0.5 rounds to the nearest integer, so a logarithm just under 10 still gives the 10
    // passes a frame of 1024 needs.
    const int passes = static_cast<int>(std::log(static_cast<float>(n)) / std::log(2.0) + 0.5);
    int span = 2;
    for (int pass = 0; pass < passes; ++pass) {
        span *= 2;
        const int half = span / 2;
        float ur = 1.0f;
        float ui = 0.0f;
        const float arg = 3.1415927f / static_cast<float>(half / 2);
        const float wr = std::cos(arg);
        const float wi = static_cast<float>(sign) * std::sin(arg);
        for (int o = 0; o < half; o += 2) {
            for (int i = o; i < 2 * n; i += span) {
                float* p1 = spectrum + i;
                float* p2 = p1 + half;
                const float tr = p2[0] * ur - p2[1] * ui;
                const float ti = p2[0] * ui + p2[1] * ur;
                // The difference goes first because it needs p1 before the sum overwrites it.
                p2[0] = p1[0] - tr;
                p2[1] = p1[1] - ti;
                p1[0] += tr;
                p1[1] += ti;
            }
            const float nextUr = ur * wr - ui * wi;
            ui = ur * wi + ui * wr;
            ur = nextUr;
        }
    }
}

void referencePitchShiftBlock(PitchShifterState& s, const PitchShifterParams& p, float* block,
                              int32_t frameCount)
{
    // The scratch sizes limit a call to 4096 frames and the frame size to 2048, as the spectrum
    // takes two floats per sample.
    static float mono[4096];
    static float spectrum[4096];
    static float anaMagn[2048];
    static float anaFreq[2048];
    static float synMagn[2048];
    static float synFreq[2048];
    const double pi = 3.141592653589793;
    const double twoPi = 6.283185307179586;

    if (p.bypass != 0 || std::fabs(p.pitchFactor - 1.0f) <= 0.01f) {
        return;
    }
    const int n = p.frameSize;
    const int h = p.hopSize;
    const int l = p.inputLatency;
    const int o = p.oversampling;
    for (int i = 0; i < frameCount; ++i) {
        mono[i] = (block[2 * i] + block[2 * i + 1]) * 0.5f;
    }
    if (s.fifoPos == 0) {
        s.fifoPos = l;
    }
    for (int i = 0; i < frameCount; ++i) {
        s.inputFifo[s.fifoPos] = mono[i];
        mono[i] = s.outputFifo[s.fifoPos - l];
        s.fifoPos++;
        if (s.fifoPos != n) {
            continue;
        }
        s.fifoPos = l;
        for (int k = 0; k < n; ++k) {
            const double w = 0.5 - 0.5 * std::cos(twoPi * k / n);
            spectrum[2 * k] = static_cast<float>(w * s.inputFifo[k]);
            spectrum[2 * k + 1] = 0.0f;
        }
        referencePitchFft(spectrum, n, -1);
        for (int k = 0; k <= n / 2; ++k) {
            const double re = spectrum[2 * k];
            const double im = spectrum[2 * k + 1];
            const double magnitude = 2.0 * std::sqrt(re * re + im * im);
            const double phase = std::atan2(im, re);
            double d = phase - s.previousPhase[k];
            s.previousPhase[k] = static_cast<float>(phase);
            d -= k * p.expectedPhaseStep;
            // Folds the deviation into -pi to pi by removing an even number of half turns. For d =
            // 4, q is 1 and becomes 2, leaving 4 - 6.283 = -2.283; d = -4 ends at 2.283.
            long long q = static_cast<long long>(d / pi);
            if (q >= 0) {
                q += q & 1;
            } else {
                q -= q & 1;
            }
            d -= q * pi;
            anaMagn[k] = static_cast<float>(magnitude);
            anaFreq[k] = static_cast<float>(d * o / twoPi * p.binWidth + k * p.binWidth);
        }
        for (int k = 0; k < n; ++k) {
            synMagn[k] = 0.0f;
            synFreq[k] = 0.0f;
        }
        for (int k = 0; k <= n / 2; ++k) {
            // Truncation can send several bins to one index: at factor 0.5, bins 22 and 23 both
            // reach 11, where their magnitudes add and the frequency from bin 23 stays. The factor
            // must not be negative, as only the upper end is checked.
            const int index = static_cast<int>(static_cast<float>(k) * p.pitchFactor);
            if (index <= n / 2) {
                synMagn[index] += anaMagn[k];
                synFreq[index] = p.pitchFactor * anaFreq[k];
            }
        }
        for (int k = 0; k <= n / 2; ++k) {
            const double d = (synFreq[k] - k * p.binWidth) / p.binWidth * twoPi / o + k * p.expectedPhaseStep;
            s.phaseSum[k] = accumulateSynthesisPhase(s.phaseSum[k], static_cast<float>(d));
            const double m = synMagn[k];
            spectrum[2 * k] = static_cast<float>(m * std::cos(static_cast<double>(s.phaseSum[k])));
            spectrum[2 * k + 1] = static_cast<float>(m * std::sin(static_cast<double>(s.phaseSum[k])));
        }
        // Bin n / 2 occupies floats n and n + 1, so clearing starts at n + 2 and removes the
        // negative frequencies.
        for (int k = n + 2; k < 2 * n; ++k) {
            spectrum[k] = 0.0f;
        }
        referencePitchFft(spectrum, n, 1);
        for (int k = 0; k < n; ++k) {
            const double w = 0.5 - 0.5 * std::cos(twoPi * k / n);
            s.overlapAccum[k] += static_cast<float>(w * 2.0 * spectrum[2 * k] / (p.halfFrame * o));
        }
        // No later frame adds to these h samples, so they are complete; they must be copied out
        // before the shift below overwrites them.
        for (int k = 0; k < h; ++k) {
            s.outputFifo[k] = s.overlapAccum[k];
        }
        // Reads up to index n + h - 1, so the accumulator must extend at least h entries past the
        // frame.
        for (int k = 0; k < n; ++k) {
            s.overlapAccum[k] = s.overlapAccum[k + h];
        }
        for (int k = 0; k < l; ++k) {
            s.inputFifo[k] = s.inputFifo[k + h];
        }
    }
    for (int i = 0; i < frameCount; ++i) {
        block[2 * i] = mono[i];
        block[2 * i + 1] = mono[i];
    }
}
