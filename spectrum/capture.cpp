#include "spectrum/capture.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <thread>

#include "spectrum/mixfft.h"

// The transforms' own storage. Only the capture step uses it (fftInputImag is
// only ever zeroed), so these are plain arrays; hosts read the published copy.
double fftInputLeft[kFftMaxFrames];
double fftInputRight[kFftMaxFrames];
double fftInputImag[kFftMaxFrames];
double fftLeftRe[kFftMaxFrames];
double fftLeftIm[kFftMaxFrames];
double fftRightRe[kFftMaxFrames];
double fftRightIm[kFftMaxFrames];

namespace {

// Written by host threads, read once per block by the audio thread.
std::atomic<int32_t> fftEnabled{0};

// The spectra the host reads, published by the audio thread after both
// transforms of a block are done.
//
// Who writes, who reads, and why a copy never mixes two spectra: the audio
// thread is the only writer. It makes `sequence` odd, stores the bins and the
// count, and makes `sequence` even again; it never looks at the readers, so it
// never waits. A reader notes an even `sequence`, copies everything, and reads
// `sequence` again: if it changed, a publication overlapped the copy and the
// reader starts over. Every element is a relaxed-or-stronger atomic access, so
// there is no data race: the writer's element stores are releases (each one
// orders the odd `sequence` before it) and the reader's element loads are
// acquires (each one orders the second look at `sequence` after it). A reader
// that sees even one value of a newer publication therefore sees a newer
// `sequence` too. A publication is a few thousand stores, one per 40 ms, so a
// retry is rare and short.
struct PublishedSpectrum {
    std::atomic<uint32_t> sequence;
    int32_t fftBinCount;  // frames / 2 of the last captured block; 0 until the first capture
    double leftRe[kFftMaxBins];
    double leftIm[kFftMaxBins];
    double rightRe[kFftMaxBins];
    double rightIm[kFftMaxBins];
};

PublishedSpectrum published;  // zero at load: no spectrum, count 0

template <class T>
void storeRelease(T& field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

template <class T>
T loadAcquire(const T& field)
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

void publishSpectrum(int bins)
{
    const uint32_t sequence = published.sequence.load(std::memory_order_relaxed);
    published.sequence.store(sequence + 1, std::memory_order_relaxed);
    for (int k = 0; k < bins; ++k) {
        storeRelease(published.leftRe[k], fftLeftRe[k]);
        storeRelease(published.leftIm[k], fftLeftIm[k]);
        storeRelease(published.rightRe[k], fftRightRe[k]);
        storeRelease(published.rightIm[k], fftRightIm[k]);
    }
    storeRelease(published.fftBinCount, static_cast<int32_t>(bins));
    published.sequence.store(sequence + 2, std::memory_order_release);
}

}  // namespace

CaptureResult captureSpectrum(const float* block, int frames)
{
    if (fftEnabled.load(std::memory_order_relaxed) == 0) {
        return CaptureResult::Off;
    }
    if (frames < 1 || frames > kFftMaxFrames) {
        return CaptureResult::Refused;
    }
    for (int i = 0; i < frames; ++i) {
        fftInputLeft[i] = static_cast<double>(block[2 * i]);
        fftInputRight[i] = static_cast<double>(block[2 * i + 1]);
    }
    // A length the transform cannot take leaves its outputs as they were, so
    // the published spectrum stays the previous one.
    if (!fftMixedRadix(frames, fftInputLeft, fftInputImag, fftLeftRe, fftLeftIm)) {
        return CaptureResult::Refused;
    }
    if (!fftMixedRadix(frames, fftInputRight, fftInputImag, fftRightRe, fftRightIm)) {
        return CaptureResult::Refused;
    }
    publishSpectrum(frames / 2);
    return CaptureResult::Captured;
}

void setSpectrumCaptureEnabled(int32_t enabled)
{
    fftEnabled.store(enabled, std::memory_order_relaxed);
}

int32_t spectrumCaptureEnabled()
{
    return fftEnabled.load(std::memory_order_relaxed);
}

int32_t copyLatestSpectrum(double* leftRe, double* leftIm, double* rightRe, double* rightIm)
{
    // The copy is taken on the stack first, so that the caller's arrays receive
    // exactly the count returned even if an overlapped attempt saw another one.
    struct {
        double leftRe[kFftMaxBins];
        double leftIm[kFftMaxBins];
        double rightRe[kFftMaxBins];
        double rightIm[kFftMaxBins];
    } copy;
    int32_t count = 0;
    for (;;) {
        const uint32_t before = published.sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0) {
            std::this_thread::yield();  // a publication is under way
            continue;
        }
        count = loadAcquire(published.fftBinCount);
        for (int k = 0; k < count; ++k) {
            copy.leftRe[k] = loadAcquire(published.leftRe[k]);
            copy.leftIm[k] = loadAcquire(published.leftIm[k]);
            copy.rightRe[k] = loadAcquire(published.rightRe[k]);
            copy.rightIm[k] = loadAcquire(published.rightIm[k]);
        }
        if (published.sequence.load(std::memory_order_relaxed) == before) {
            break;
        }
    }
    std::copy_n(copy.leftRe, count, leftRe);
    std::copy_n(copy.leftIm, count, leftIm);
    std::copy_n(copy.rightRe, count, rightRe);
    std::copy_n(copy.rightIm, count, rightIm);
    return count;
}

void zeroFftInputImag()
{
    // The array is zero from load and nothing else writes it, so in a running
    // library this stores nothing, and a capture reading the array on the audio
    // thread at the same moment meets only loads, never a store.
    for (double& entry : fftInputImag) {
        std::atomic_ref<double> shared(entry);
        if (std::bit_cast<uint64_t>(shared.load(std::memory_order_relaxed)) != 0) {
            shared.store(0.0, std::memory_order_relaxed);
        }
    }
}
