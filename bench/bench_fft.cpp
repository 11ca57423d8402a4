// The spectrum capture's cost on the audio thread: one 1764-point transform,
// a whole capture (both channels, the copies and the publication), and FFTW's
// complex transform of the same length as a yardstick for the transform.

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <random>
#include <vector>

#include "spectrum/capture.h"
#include "spectrum/mixfft.h"

namespace {

constexpr int kFrames = 1764;  // one 40 ms block at 44.1 kHz

// A fixed seed makes the values repeat from run to run.
std::vector<double> randomSignal(int n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> level(-1.0, 1.0);
    std::vector<double> values(n);
    for (double& v : values) {
        v = level(generator);
    }
    return values;
}

void MixedRadix1764(benchmark::State& state)
{
    const std::vector<double> xRe = randomSignal(kFrames, 1);
    const std::vector<double> xIm = randomSignal(kFrames, 2);
    std::vector<double> yRe(kFrames), yIm(kFrames);
    // The result is kept and memory declared touched, so the compiler cannot drop the transform or
    // its writes to yRe and yIm.
    for (auto _ : state) {
        benchmark::DoNotOptimize(fftMixedRadix(kFrames, xRe.data(), xIm.data(), yRe.data(), yIm.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(MixedRadix1764);

void FftwEstimate1764(benchmark::State& state)
{
    fftw_complex* in = fftw_alloc_complex(kFrames);
    fftw_complex* out = fftw_alloc_complex(kFrames);
    // Seeds 1 and 2 again, so both transforms work on the same numbers as MixedRadix1764.
    const std::vector<double> re = randomSignal(kFrames, 1);
    const std::vector<double> im = randomSignal(kFrames, 2);
    // Planned outside the timed loop, so only execution is measured. The arrays are filled
    // afterwards because planning may overwrite them under flags other than FFTW_ESTIMATE.
    fftw_plan plan = fftw_plan_dft_1d(kFrames, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
    for (int i = 0; i < kFrames; ++i) {
        in[i][0] = re[i];
        in[i][1] = im[i];
    }
    for (auto _ : state) {
        fftw_execute(plan);
        benchmark::ClobberMemory();
    }
    fftw_destroy_plan(plan);
    // Memory from fftw_alloc_complex must go back through fftw_free, not free or delete.
    fftw_free(in);
    fftw_free(out);
}
BENCHMARK(FftwEstimate1764);

void WholeCapture1764(benchmark::State& state)
{
    const std::vector<double> left = randomSignal(kFrames, 3);
    const std::vector<double> right = randomSignal(kFrames, 4);
    // Interleaved stereo, left sample first; the conversion to float stays outside the timing.
    std::vector<float> block(2 * kFrames);
    for (int i = 0; i < kFrames; ++i) {
        block[2 * i] = static_cast<float>(left[i]);
        block[2 * i + 1] = static_cast<float>(right[i]);
    }
    // Switched on before the loop and off after it, so the setting does not carry over into a
    // benchmark that runs later.
    setSpectrumCaptureEnabled(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(captureSpectrum(block.data(), kFrames));
        benchmark::ClobberMemory();
    }
    setSpectrumCaptureEnabled(0);
}
BENCHMARK(WholeCapture1764);

}  // namespace
