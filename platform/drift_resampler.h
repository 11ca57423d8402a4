#pragma once

// The drift taken up where the virtual device's sound enters the ring, for an
// output that plays our samples as they are and so cannot be asked for
// another rate (a sink at 44100 Hz, whose server would pass a variable-rate
// stream through its resampler even at the nominal rate and so change every
// sample). The writer's frames go into the ring unchanged for as long as the
// clocks agree; once the rate controller asks for a rate a server would apply
// (StreamRate's first step), they go through this resampler from then on, at
// the ratio it asks for. The listener hears no jump at all, and a pitch that
// moves by less than a cent.
//
// The handover is exact: the resampler starts at the frame after the last one
// passed through, at a ratio of 1 and a phase of 0, where its kernel is a
// single 1 and its output is its input, bit for bit. Only the phase that the
// ratio then builds up, a thousandth of a frame a few seconds later, changes
// a sample. What it costs is kHalfTaps frames of look-ahead: the writer's
// position pauses for that many frames once, so the reader's lag is 0.5 ms
// shorter from then on; no frame is dropped or repeated.
//
// Threads: one writer (a server's main loop thread, or the simulated
// player); nothing here is shared. The constructor allocates the kernel
// table; push allocates, locks and logs nothing.

#include <cmath>
#include <cstdint>
#include <vector>

namespace platform {

// Glossary (frames are stereo frames at 44100 a second):
//   x         the input frames, the newest kHistoryFrames of them kept
//   pushed    input frames so far; x[pushed - 1] is the newest
//   at        the input frame at the kernel's centre for the next output
//   mu        where between x[at] and x[at + 1] the next output is taken,
//             in frames, 0 <= mu < 1
//   r         input frames per output frame: the rate controller's ratio
//             (above 1 the ring gets fewer frames and its fill level falls)
//   h(t)      the kernel, sinc(t) under a Kaiser window of half-width
//             kHalfTaps, tabulated at kPhases phases a frame and taken
//             between two of them by linear interpolation
// An output frame is y = sum over k of x[at + k] * h(k - mu), for k from
// -kHalfTaps + 1 to kHalfTaps, so it needs x up to at + kHalfTaps.
class DriftResampler {
public:
    // 48 taps: up to 18 kHz, at every phase, the output is the ideal one
    // within the 16-bit rounding; the window's transition begins above
    // (0.1 dB at 20 kHz).
    static constexpr int kHalfTaps = 24;
    static constexpr int kTaps = 2 * kHalfTaps;
    // 256 phases a frame: the linear step between two rows of the table is
    // a 1/256 frame, whose error lies far below the 16-bit step.
    static constexpr int kPhases = 256;
    static constexpr uint32_t kHistoryFrames = 128;  // a power of two above kTaps and the spare frames
    // The ratio is kept within this of 1, the rate controller's own limit.
    static constexpr double kMaxRatioOffset = 500e-6;

    // Builds the kernel table; allocates.
    DriftResampler();

    // Decides, from the controller's ratio, whether frames are to be
    // resampled, and at what ratio: once outputKeepsRate and the ratio is as
    // far from 1 as a server's rate step (StreamRate::kHysteresisHz), it
    // engages for good. While engaged it follows the ratio, or holds 1 while
    // the output follows the rate itself (an output reopened on a sink that
    // resamples us anyway), so that the drift is never corrected twice.
    // Returns true when this call engaged it.
    bool follow(double ratio, bool outputKeepsRate);
    bool engaged() const { return engaged_; }
    // The ratio now applied; 1 while not engaged.
    double ratio() const { return engaged_ ? r_ : 1.0; }
    // Output frames minus input frames so far (the frames the ratio has
    // added, less the look-ahead held back).
    int64_t framesAdded() const { return emitted_ - static_cast<int64_t>(pushed_); }

    // One input frame; calls emit(left, right) for each output frame it
    // makes: exactly once, with the same frame, while not engaged; zero,
    // one or (rarely) two times while engaged.
    template <class Emit>
    void push(int16_t left, int16_t right, Emit&& emit)
    {
        const uint32_t slot = static_cast<uint32_t>(pushed_) & (kHistoryFrames - 1);
        left_[slot] = left;
        left_[slot + kHistoryFrames] = left;
        right_[slot] = right;
        right_[slot + kHistoryFrames] = right;
        ++pushed_;
        if (!engaged_) {
            ++emitted_;
            emit(left, right);
            return;
        }
        while (pushed_ > at_ + kHalfTaps) {
            int16_t outLeft;
            int16_t outRight;
            interpolate(outLeft, outRight);
            ++emitted_;
            emit(outLeft, outRight);
            // mu + r stays below 2.0005, so this takes at most two steps,
            // each exact (a difference of two doubles within a factor two).
            mu_ += r_;
            while (mu_ >= 1.0) {
                mu_ -= 1.0;
                ++at_;
            }
        }
    }

private:
    void interpolate(int16_t& left, int16_t& right) const;

    std::vector<float> table_;  // (kPhases + 1) rows of kTaps, row p for mu = p / kPhases
    // Each frame twice, at its slot and kHistoryFrames beyond it, so that
    // the kTaps frames under the kernel always lie in one piece.
    float left_[2 * kHistoryFrames] = {};
    float right_[2 * kHistoryFrames] = {};
    uint64_t pushed_ = 0;
    int64_t emitted_ = 0;
    uint64_t at_ = 0;
    double mu_ = 0.0;
    double r_ = 1.0;
    bool engaged_ = false;
};

}  // namespace platform
