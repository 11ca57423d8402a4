#pragma once

// Two clocks meet at the virtual driver's ring: the virtual device writes it
// at the pace of its own clock (a timer), and the output device, which paces
// the audio thread, empties it at the pace of another (a sound card's
// crystal). They are typically 20-100 ppm apart, so the ring's fill level
// walks by a few frames a second for as long as the user listens. Placing the
// reader back when the walk has gone too far is a 40 ms skip or repeat every
// quarter of an hour or so; a sound server that resamples our playback stream
// can instead consume it a little faster or slower, so that the fill level
// stays where it is and no sample is ever lost or played twice.
//
// The pieces, each usable alone:
// - RateController: fill level in, rate ratio out. Pure arithmetic.
// - StreamRate: a ratio turned into the whole-hertz rate a server takes,
//   changed only when it has moved by a whole hertz.
// - ReaderPacer: the driver's side of the position exchange on a sound
//   server: keeps the reader in a window behind the writer, places it at the
//   target lag only when it has left the window, and (when it adapts) runs the
//   controller on the lag it measures.
//
// None of them allocates, locks or logs: the exchange runs on the audio thread.

#include <atomic>
#include <cstdint>

namespace platform {

// The rate at which the output should consume our stream, as a ratio to the
// nominal 44100 frames a second, from the ring's fill level measured once per
// block of the device layer (40 ms of our stream; the updates arrive in
// bursts when the server's requests do, but on average 25 a second, which is
// what the gains below assume).
//
// Glossary (frames are stereo frames of the ring at 44100 a second):
//   lag       frames the writer is ahead of the reader just after a read
//   smoothed  the lag through a one-pole low-pass (time constant 256
//             updates, 10 s), which averages the server's bursts away
//   target    the smoothed lag the loop holds: learned over the first
//             kLearnUpdates updates after a start or a placement, because
//             where the bursts leave the reader on average is the server's,
//             and a loop that fought that offset would move the rate with no
//             drift to correct
//   e         smoothed - target, frames, less a dead band of three
//             milliseconds either way (the wander of a lag on one clock)
//   integral  the running sum of ki * e: the estimate of the drift itself
//   u         the correction: kp * e + integral, clamped to
//             +-kMaxCorrection and moved by at most kMaxStepPerUpdate per
//             update, so the pitch never changes audibly
// The ratio is 1 + u; above 1 the output consumes faster and the lag shrinks.
class RateController {
public:
    // +-500 ppm: the rate stays within less than a cent of nominal (1 cent is
    // 578 ppm), with room above the 300 ppm that the worst clocks reach.
    static constexpr double kMaxCorrection = 500e-6;
    // 0.25 ppm per update, 6.25 ppm a second: 300 ppm is reached in 48 s.
    static constexpr double kMaxStepPerUpdate = 0.25e-6;
    static constexpr int kLearnUpdates = 128;  // 5.1 s
    // Three milliseconds: on one clock a server's capture still comes in a
    // sawtooth against real time (on PulseAudio's null sinks on a busy
    // machine, a few milliseconds over about ten seconds), which even
    // smoothed and learned leaves the lag two milliseconds or so off its
    // target for seconds at a time, and the gains above would answer that
    // with 30 ppm. A drift shows beyond the band soon enough (50 ppm moves
    // the lag 3 ms in a minute), and the loop then holds the lag at the
    // band's edge.
    static constexpr double kDeadBandFrames = 132.3;

    RateController() = default;

    // One measurement; returns the ratio to apply from now on.
    double update(double lagFrames);
    // Forgets the target (the reader was placed anew) but keeps the drift
    // estimate, which the placement has not changed.
    void relearn();

    double ratio() const { return 1.0 + correction_; }
    double correction() const { return correction_; }
    // The lag it holds; meaningful once learned() is true.
    double targetFrames() const { return target_; }
    bool learned() const { return learnedUpdates_ >= kLearnUpdates; }

private:
    double smoothed_ = 0.0;
    double target_ = 0.0;
    double integral_ = 0.0;
    double correction_ = 0.0;
    int learnedUpdates_ = -1;  // -1: no measurement yet
};

// The ratio as a server takes it: a whole number of frames a second for our
// stream. One hertz is 22.7 ppm, so the applied rate moves only when the
// wanted one is a whole hertz away from it: noise in the ratio below that
// never reaches the server, and the controller's integral, which sees the lag
// that the applied rate leaves, makes up for the rounding on average.
class StreamRate {
public:
    static constexpr uint32_t kNominalHz = 44100;
    static constexpr double kHysteresisHz = 0.6;

    // True when the applied rate changed.
    bool follow(double ratio);
    uint32_t hz() const { return hz_; }

private:
    uint32_t hz_ = kNominalHz;
};

// Where the reader may be, in bytes of a ring of whole 4-byte frames. A
// placement puts it targetLagBytes behind the writer; a silence may move it
// to quietLagBytes (0: never moved in silence).
struct LagWindow {
    uint32_t ringBytes;
    uint32_t minLagBytes;
    uint32_t targetLagBytes;
    uint32_t maxLagBytes;
    uint32_t quietLagBytes;
};

// The window both sound-server drivers (and the simulated one that stands in
// for them) keep, in a ring of ringBytes, in buffers of the device layer
// (7056 bytes, 40 ms). A new reader, or one placed after a stall, starts 1.5
// behind the writer: room for the bursts of a stream's first seconds and for
// a drift the rate controller has not found yet (300 ppm costs it about a
// buffer before it is undone). In the first silence it moves to half a
// buffer behind, the slack the capture fragments' jitter needs once the
// stream runs evenly, so that it adds no more to the latency than it must.
// A reader closer than an eighth has too little slack and one further than
// 4 behind has strayed. The ring must hold the maximum lag and two buffers
// more, so that a reader ahead of the writer shows as a lag above the
// maximum.
constexpr uint32_t kServerBufferBytes = 7056;
constexpr uint32_t kServerMinRingBytes = 6 * kServerBufferBytes;
constexpr LagWindow serverLagWindow(uint32_t ringBytes)
{
    return {ringBytes, kServerBufferBytes / 8, kServerBufferBytes + kServerBufferBytes / 2, 4 * kServerBufferBytes,
            kServerBufferBytes / 2};
}

// The driver's side of the exchange. Threads: nextReadPosition on the audio
// thread only; rateRatio and the counts may be read from any thread.
//
// Given the ring's samples, it also moves the reader where nobody can hear
// it: within digital silence (every sample zero), a reader whose smoothed
// lag is a quarter buffer or more off the quiet lag is put there, by
// skipping silence or by reading again silence it has already read (the
// transport zeroes what it reads). Only the length of a silence changes, no
// sample of sound: so the start's wider slack costs latency only until the
// first pause, and where the rate is not adapted (an output that plays our
// samples as they are) the drift is taken up in the pauses. A placement
// whose skipped or repeated stretch is silence is no jump either.
class ReaderPacer {
public:
    ReaderPacer(LagWindow window, bool adaptsRate);

    // The answer to a reader that stopped at reportedBytes while the writer's
    // last whole frame ends at writeBytes: its own position while its lag is
    // inside the window (or the quiet lag, when it may move in silence),
    // else (outside, ahead of the writer, off a frame, or outside the ring)
    // the target lag behind the writer. Always a frame inside the ring.
    // samples: the ring's window.ringBytes / 2 samples, read with relaxed
    // loads while the writer goes on beyond writeBytes; null: no moves in
    // silence.
    uint32_t nextReadPosition(uint32_t writeBytes, uint32_t reportedBytes, const int16_t* samples = nullptr);

    // 1.0 while not adapting.
    double rateRatio() const { return ratio_.load(std::memory_order_relaxed); }
    // Placements since the start; the first (a new reader) is one of them.
    uint64_t placements() const { return placements_.load(std::memory_order_relaxed); }
    // Placements of a reader that had been kept for kSteadyExchanges in a
    // row, where sound was skipped or repeated: jumps in the sound of a
    // stream that was playing smoothly, as opposed to the few while a stream
    // starts and the server's first deliveries come in bursts.
    uint64_t jumps() const { return jumps_.load(std::memory_order_relaxed); }
    // Moves within silence, placements whose stretch was silence included.
    uint64_t silentMoves() const { return silentMoves_.load(std::memory_order_relaxed); }
    static constexpr uint32_t kSteadyExchanges = RateController::kLearnUpdates;
    // How far the smoothed lag may be from the quiet lag before a silence
    // moves it: a quarter buffer, 10 ms, above the capture fragments' share
    // of the lag's wander, which the smoothing averages away.
    static constexpr uint32_t kSettleToleranceBytes = kServerBufferBytes / 4;
    // Exchanges after a start or a move before the smoothed lag is trusted.
    static constexpr uint32_t kSettleExchanges = 64;

private:
    enum class Move { placement, silentPlacement, settle };
    // Counts the move and starts the measurements afresh; returns to.
    uint32_t move(uint32_t to, Move kind);
    bool isSilent(const int16_t* samples, uint32_t fromBytes, uint32_t bytes) const;

    LagWindow window_;
    bool adaptsRate_;
    // Audio thread only.
    RateController controller_;
    uint32_t keptInARow_ = 0;
    uint32_t settleExchanges_ = 0;
    double settleLagBytes_ = 0.0;  // the lag, smoothed over kSettleExchanges / 4 exchanges
    std::atomic<double> ratio_{1.0};
    std::atomic<uint64_t> placements_{0};
    std::atomic<uint64_t> jumps_{0};
    std::atomic<uint64_t> silentMoves_{0};
};

}  // namespace platform
