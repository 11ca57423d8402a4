#pragma once

// The simulated system's state, shared by the sim backend's files. One Core
// per System; objects opened on it (streams, files) hold it alive.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/adaptive_rate.h"
#include "platform/drift_resampler.h"
#include "platform/sim/sim.h"

namespace sim {

// The sim's own header bit while a buffer sits in a device queue (the bits
// other than done and prepared are the backend's).
constexpr uint32_t kQueued = 0x10;

// A manual-reset event. Streams keep a reference, so that a device reset that
// signals after the caller closed its event touches nothing freed.
struct EventState {
    std::mutex mutex;
    std::condition_variable signalledChanged;
    bool signalled = false;

    void set();
    void reset();
    void wait();
};

// The driver's ring. A file that mapped it keeps it until the file is closed.
struct Ring {
    explicit Ring(uint32_t bytes);
    uint32_t bytes;                      // as the driver reports it, possibly 0 or odd
    std::unique_ptr<int16_t[]> samples;  // at least one sample, zeroed
    uint32_t samplesHeld;                // bytes / 2, rounded up, at least 1
};

struct Stream {
    std::shared_ptr<Core> core;
    uint32_t deviceId = 0;
    std::shared_ptr<EventState> doneEvent;
    std::deque<platform::BufferHeader*> queue;  // oldest first
    uint32_t headPlayedBytes = 0;
    // What the device has consumed beyond whole frames, in 1/44100 of a
    // frame: a stream at rate r takes r/44100 of our frames per device frame.
    uint64_t ratePhase = 0;
};

struct File {
    std::shared_ptr<Core> core;
    std::shared_ptr<Ring> mappedRing;  // set by the ring-mapping control code
};

struct Core {
    explicit Core(Config initial);
    ~Core();

    // Everything below is guarded by mutex. queueChanged is notified whenever
    // a buffer is queued or comes back.
    mutable std::mutex mutex;
    mutable std::condition_variable queueChanged;
    Config config;

    std::shared_ptr<Ring> ring;
    uint32_t writePositionBytes = 0;  // where the player writes next
    double playerPhase = 0.0;         // the player's clock beyond whole frames
    // The driver's pacing of the current ring (null while it answers reported
    // positions) and the rate it has the output devices play at.
    std::unique_ptr<platform::ReaderPacer> pacer;
    Pacing pacerPacing = Pacing::reported;
    platform::StreamRate outputRate;
    // The driver's resampler of the player's frames, with resamplesCapture
    // pacing (else null); made with the pacer.
    std::unique_ptr<platform::DriftResampler> captureResampler;
    int mappingFiles = 0;             // open files that mapped the ring: the player runs while > 0
    int openFiles = 0;

    std::vector<Stream*> streams;
    std::vector<int16_t> playerBlock;  // the player's scratch, reused

    std::vector<PlayedBuffer> played;
    std::vector<uint32_t> reportedPositions;
    std::deque<std::u16string> debugLines;  // the newest kMaxDebugLines
    std::set<std::thread::id> timeCritical;

    static constexpr size_t kMaxDebugLines = 1024;

    // Makes the ring when none exists or the configured size changed.
    const std::shared_ptr<Ring>& currentRingLocked();
    // The pacer for the current ring and configured pacing; null when the
    // driver answers reported positions or the ring is too small to pace.
    platform::ReaderPacer* pacerLocked();
    uint32_t advanceLocked(uint32_t frames);
    void addDebugLineLocked(std::u16string line);
    size_t queuedLocked() const;

private:
    void runPlayerLocked(uint32_t frames);
    bool playLocked(Stream& stream, uint32_t frames);
    void runRealTimeClock();

    bool stopping_ = false;
    std::condition_variable clockWake_;
    std::thread clock_;
};

}  // namespace sim

namespace sim {
// The system platform calls land on: the installed one, else the built-in one.
std::shared_ptr<Core> currentCore();
}
