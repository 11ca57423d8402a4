#include "dsp/pitchshifter.h"

#include <cmath>
#include <cstdint>
#include <iterator>

#include "dsp/pitch_phase.h"
#include "dsp/pitchfft.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int kSpectrumFloats = 2 * kPitchMaxFrameSize;
constexpr int kMaxBins = kPitchMaxFrameSize / 2 + 1;

static_assert(kSpectrumFloats <= 4096 && kMaxBins <= 1025, "the scratch and state arrays hold one frame");
static_assert(kPitchMaxFrameSize <= kPitchFftMaxSize, "the transform takes the largest frame");

// Scratch storage, overwritten by every block and frame. Audio thread only.
float pitchMono[kScratchFloats];       // the block's mono mix, replaced by the output in place
float pitchSpectrum[kSpectrumFloats];  // N complex values, re and im interleaved
float analysisMagnitude[kPitchMaxFrameSize];
float analysisFrequency[kPitchMaxFrameSize];  // Hz
float synthesisMagnitude[kPitchMaxFrameSize];
float synthesisFrequency[kPitchMaxFrameSize];  // Hz

// The Hann window, which every frame would otherwise evaluate anew twice,
// computed here once by the very same expression, so every output bit stays
// the same. Built by the static initialiser when the library loads, before
// any audio thread exists; read-only afterwards.
struct PitchTables {
    // w(k) = 0.5 - 0.5 cos(2 pi k / 2048). For a smaller power of two N,
    // 2 pi (k * 2048/N) / 2048 is bit for bit 2 pi k / N (scaling by a power
    // of two is exact), so w_N(k) is entry k * 2048/N.
    double hannWindow[kPitchMaxFrameSize];

    PitchTables()
    {
        for (int k = 0; k < kPitchMaxFrameSize; ++k) {
            hannWindow[k] = 0.5 - 0.5 * std::cos(kTwoPi * k / kPitchMaxFrameSize);
        }
    }
};

const PitchTables pitchTables;

bool isPowerOfTwo(int32_t n)
{
    return n > 0 && (n & (n - 1)) == 0;
}

// The parameters of one block, read once at its start (pitchFactor by the
// caller, which tests it first).
struct FrameSetup {
    int32_t frameSize;  // N
    int32_t oversampling;  // O
    int32_t halfFrame;
    int32_t hopSize;       // H
    int32_t inputLatency;  // L
    float pitchFactor;
    double binWidth;           // Hz
    double expectedPhaseStep;  // rad per hop at bin 1
    // 1 / O and 2 / (halfFrame * O). Both divisors are powers of two, so
    // multiplying by these is exactly the division: the same real number,
    // rounded the same way.
    double inverseOversampling;
    double overlapScale;
};

// The shifter runs only on a configuration that the mode setter can produce
// (N and O powers of two, N within the FIFOs, O at most N so that H = N / O
// is at least 1, L = N - H, halfFrame = N / 2). Anything else, such as the
// all-zero record before the engine is initialised, would index outside the
// FIFOs or never complete a frame, so such a block passes untouched, like a
// bypassed one.
bool loadFrameSetup(const PitchShifterParams& params, FrameSetup& setup)
{
    setup.frameSize = sharedLoad(params.frameSize);
    setup.oversampling = sharedLoad(params.oversampling);
    setup.halfFrame = sharedLoad(params.halfFrame);
    setup.hopSize = sharedLoad(params.hopSize);
    setup.inputLatency = sharedLoad(params.inputLatency);
    setup.binWidth = sharedLoad(params.binWidth);
    setup.expectedPhaseStep = sharedLoad(params.expectedPhaseStep);
    const int32_t n = setup.frameSize;
    const bool isUsable = pitchFftSizeLog2(n) >= 1 && isPowerOfTwo(setup.oversampling) &&
                          setup.oversampling <= n && setup.hopSize == n / setup.oversampling &&
                          setup.inputLatency == n - setup.hopSize && setup.halfFrame == n / 2;
    if (!isUsable) {
        return false;
    }
    setup.inverseOversampling = 1.0 / setup.oversampling;
    setup.overlapScale = 2.0 / (setup.halfFrame * setup.oversampling);
    return true;
}

// Glossary of one frame: N frame length in samples, H hop, O overlap factor,
// w the Hann window, k the bin (0 .. N/2), d a phase deviation in rad.

// The windowed frame goes straight to the places where the transform's bit
// reversal would move it: the same values in the same places, one pass less.
void windowInputFrame(const PitchShifterState& state, const FrameSetup& setup)
{
    const int stride = kPitchMaxFrameSize / setup.frameSize;
    const uint16_t* reversed = pitchFftReversedOffsets(setup.frameSize);
    for (int k = 0; k < setup.frameSize; ++k) {
        const double w = pitchTables.hannWindow[k * stride];
        pitchSpectrum[reversed[k]] = static_cast<float>(w * sharedLoad(state.inputFifo[k]));
        pitchSpectrum[reversed[k] + 1] = 0.0f;
    }
}

// Each bin's magnitude and true frequency, from its phase advance since the
// previous frame less the advance a tone centred on the bin would make.
void analyseFrame(PitchShifterState& state, const FrameSetup& setup)
{
    const PitchAnalysisSetup analysis{setup.oversampling, setup.binWidth, setup.expectedPhaseStep};
    pitchAnalyseBins(pitchSpectrum, state.previousPhase, analysisMagnitude, analysisFrequency,
                     setup.frameSize / 2, analysis, pitchFftNativeKernel());
}

// Moves bin k to bin k * pitchFactor; bins that land together add their
// magnitudes and the last of them sets the frequency.
void shiftBins(const FrameSetup& setup)
{
    const int bins = setup.frameSize / 2;
    for (int k = 0; k < setup.frameSize; ++k) {
        synthesisMagnitude[k] = 0.0f;
        synthesisFrequency[k] = 0.0f;
    }
    // A position in (-1, bins + 1) truncates to an index 0 .. bins. The lower
    // bound only matters for a negative factor, which no setter stores; it
    // keeps such a record from writing before the arrays.
    const float positionLimit = static_cast<float>(bins) + 1.0f;
    for (int k = 0; k <= bins; ++k) {
        const float position = static_cast<float>(k) * setup.pitchFactor;
        if (position > -1.0f && position < positionLimit) {
            const int index = static_cast<int>(position);
            synthesisMagnitude[index] += analysisMagnitude[k];
            synthesisFrequency[index] = setup.pitchFactor * analysisFrequency[k];
        }
    }
}

// Accumulates each bin's phase by the advance of its new frequency and builds
// the spectrum of the output frame (in bit-reversed order, as for the
// analysis), then transforms it back.
void synthesiseFrame(PitchShifterState& state, const FrameSetup& setup)
{
    const int bins = setup.frameSize / 2;
    const uint16_t* reversed = pitchFftReversedOffsets(setup.frameSize);
    float phase[kMaxBins];
    for (int k = 0; k <= bins; ++k) {
        const double d = (synthesisFrequency[k] - k * setup.binWidth) / setup.binWidth * kTwoPi *
                             setup.inverseOversampling +
                         k * setup.expectedPhaseStep;
        const float phaseSum = accumulateSynthesisPhase(sharedLoad(state.phaseSum[k]), static_cast<float>(d));
        sharedStore(state.phaseSum[k], phaseSum);
        phase[k] = phaseSum;
    }
    pitchSynthesiseBins(synthesisMagnitude, phase, bins, reversed, pitchSpectrum, pitchFftNativeKernel());
    for (int k = bins + 1; k < setup.frameSize; ++k) {
        pitchSpectrum[reversed[k]] = 0.0f;
        pitchSpectrum[reversed[k] + 1] = 0.0f;
    }
    pitchFftButterflies(pitchSpectrum, setup.frameSize, 1, pitchFftNativeKernel());
}

// Adds the windowed output frame into the accumulator, hands its first H
// samples to the output FIFO and moves the rest down by one hop, in one pass:
// entry k is read before entry k - H is written, so each value is the one
// the three steps one after another would give.
//
// w * 2 * x / (halfFrame * O) is formed as w * x * overlapScale: the factor 2
// and the power-of-two divisor only scale the one rounded product w * x,
// exactly (that product stays far above the double subnormals, where a
// scaling could round).
void overlapAddAndHandOver(PitchShifterState& state, const FrameSetup& setup)
{
    const int stride = kPitchMaxFrameSize / setup.frameSize;
    const int hop = setup.hopSize;
    for (int k = 0; k < setup.frameSize; ++k) {
        const double w = pitchTables.hannWindow[k * stride];
        const float term = static_cast<float>(w * pitchSpectrum[2 * k] * setup.overlapScale);
        const float sum = sharedLoad(state.overlapAccum[k]) + term;
        if (k < hop) {
            sharedStore(state.outputFifo[k], sum);
        } else {
            sharedStore(state.overlapAccum[k - hop], sum);
        }
    }
    for (int k = setup.frameSize; k < setup.frameSize + hop; ++k) {
        sharedStore(state.overlapAccum[k - hop], sharedLoad(state.overlapAccum[k]));
    }
}

// Moves the input FIFO on by one hop.
void advanceInputFifo(PitchShifterState& state, const FrameSetup& setup)
{
    for (int k = 0; k < setup.inputLatency; ++k) {
        sharedStore(state.inputFifo[k], sharedLoad(state.inputFifo[k + setup.hopSize]));
    }
}

void processFrame(PitchShifterState& state, const FrameSetup& setup)
{
    windowInputFrame(state, setup);
    pitchFftButterflies(pitchSpectrum, setup.frameSize, -1, pitchFftNativeKernel());
    analyseFrame(state, setup);
    shiftBins(setup);
    synthesiseFrame(state, setup);
    overlapAddAndHandOver(state, setup);
    advanceInputFifo(state, setup);
}

}  // namespace

void pitchShifterSetMode(EngineState& record, int32_t mode)
{
    PitchShifterParams& params = record.pitchShifter;
    if (mode >= 0 && mode <= 2) {
        sharedStore(params.frameSize, 1024);
        sharedStore(params.oversampling, 8 << mode);
    }
    const int32_t n = sharedLoad(params.frameSize);
    const int32_t oversampling = sharedLoad(params.oversampling);
    // Only a record that never held a valid mode (all zero before the engine
    // is initialised) gets here without positive sizes; dividing by them
    // would fault, and the shifter refuses such a record anyway.
    if (n <= 0 || oversampling <= 0) {
        return;
    }
    const int32_t hopSize = n / oversampling;
    sharedStore(params.halfFrame, n / 2);
    sharedStore(params.binWidth, static_cast<double>(sharedLoad(record.sampleRate)) / n);
    sharedStore(params.hopSize, hopSize);
    sharedStore(params.inputLatency, n - hopSize);
    sharedStore(params.expectedPhaseStep, hopSize * kTwoPi / n);
}

float accumulateSynthesisPhase(float phaseSum, float advance)
{
    float sum = phaseSum + advance;
    if (!(std::fabs(sum) < kPitchPhaseLimit)) {
        // The nearest multiple of 2 pi off, in double: the same phase to
        // within the float rounding of the result.
        const double turns = std::nearbyint(sum / kTwoPi);
        sum = static_cast<float>(sum - turns * kTwoPi);
    }
    return sum;
}

void pitchShifterReset(PitchShifterState& state)
{
    sharedFill(state.inputFifo, std::size(state.inputFifo), 0.0f);
    sharedFill(state.outputFifo, std::size(state.outputFifo), 0.0f);
    sharedFill(state.previousPhase, std::size(state.previousPhase), 0.0f);
    sharedFill(state.phaseSum, std::size(state.phaseSum), 0.0f);
    sharedFill(state.overlapAccum, std::size(state.overlapAccum), 0.0f);
    sharedStore(state.fifoPos, 0);
}

void pitchShiftBlock(PitchShifterState& state, const PitchShifterParams& params, float* block,
                     int32_t frameCount)
{
    // A bypassed or neutral shifter leaves the block in stereo and its state
    // frozen; it resumes from there when it is switched back on.
    const bool bypassed = sharedLoad(params.bypass) != 0;
    FrameSetup setup;
    setup.pitchFactor = sharedLoad(params.pitchFactor);
    if (bypassed || std::fabs(setup.pitchFactor - 1.0f) <= 0.01f) {
        return;
    }
    if (!loadFrameSetup(params, setup) || frameCount <= 0) {
        return;
    }
    const int32_t n = setup.frameSize;
    const int32_t latency = setup.inputLatency;
    int32_t fifoPos = sharedLoad(state.fifoPos);
    if (fifoPos == 0) {
        fifoPos = latency;
    }
    // A mode change that raises the latency above the position (or a record
    // holding any other position outside the frame) would read before the
    // start of the output FIFO: such a run restarts the FIFOs at the latency.
    if (fifoPos < latency || fifoPos >= n) {
        fifoPos = latency;
    }

    for (int32_t start = 0; start < frameCount; start += kScratchFloats) {
        const int32_t frames = frameCount - start < kScratchFloats ? frameCount - start : kScratchFloats;
        float* x = block + 2 * start;
        for (int32_t i = 0; i < frames; ++i) {
            pitchMono[i] = (x[2 * i] + x[2 * i + 1]) * 0.5f;
        }
        for (int32_t i = 0; i < frames; ++i) {
            sharedStore(state.inputFifo[fifoPos], pitchMono[i]);
            pitchMono[i] = sharedLoad(state.outputFifo[fifoPos - latency]);
            ++fifoPos;
            if (fifoPos >= n) {
                fifoPos = latency;
                processFrame(state, setup);
            }
        }
        for (int32_t i = 0; i < frames; ++i) {
            x[2 * i] = pitchMono[i];
            x[2 * i + 1] = pitchMono[i];
        }
    }
    sharedStore(state.fifoPos, fifoPos);
}
