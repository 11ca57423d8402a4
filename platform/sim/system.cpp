// The simulated system's clock, player, output devices and inspection calls.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/sim/core.h"

namespace sim {

namespace {

// A frame is two 16-bit samples, left then right, so byte counts divided by this give frames.
constexpr uint32_t kBytesPerFrame = 4;
constexpr uint64_t kNominalHz = platform::StreamRate::kNominalHz;

// The ring is shared with the library's reader, which works on it without a
// lock: both sides touch its samples one whole sample at a time.
void storeSample(int16_t& sample, int16_t value)
{
    // Relaxed order keeps a sample from tearing but orders nothing between samples: a concurrent
    // reader may see new and old samples side by side.
    std::atomic_ref<int16_t>(sample).store(value, std::memory_order_relaxed);
}

int16_t loadSample(int16_t& sample)
{
    return std::atomic_ref<int16_t>(sample).load(std::memory_order_relaxed);
}

}  // namespace

// The event stays signalled until reset, so a wait that begins after this returns at once, and one
// call releases all current waiters.
void EventState::set()
{
    std::lock_guard lock(mutex);
    signalled = true;
    signalledChanged.notify_all();
}

void EventState::reset()
{
    std::lock_guard lock(mutex);
    signalled = false;
}

void EventState::wait()
{
    std::unique_lock lock(mutex);
    signalledChanged.wait(lock, [this] { return signalled; });
}

// An odd size rounds up to a whole sample: 7 bytes give 4 samples, and 0 bytes still give one, so
// the ring has an address to hand out. make_unique zeroes them.
Ring::Ring(uint32_t ringBytes)
    : bytes(ringBytes),
      samples(std::make_unique<int16_t[]>(std::max<uint32_t>(1, ringBytes / 2 + ringBytes % 2))),
      samplesHeld(std::max<uint32_t>(1, ringBytes / 2 + ringBytes % 2))
{
}

Core::Core(Config initial) : config(std::move(initial))
{
    // The thread starts in the body, once every member it uses has been constructed.
    if (config.clock == Clock::realTime) {
        clock_ = std::thread([this] { runRealTimeClock(); });
    }
}

// The flag is set under the mutex so the clock thread cannot miss it between testing it and going
// to sleep. The lock is released before the join because that thread must retake the mutex to
// leave its loop.
Core::~Core()
{
    {
        std::lock_guard lock(mutex);
        stopping_ = true;
    }
    clockWake_.notify_all();
    if (clock_.joinable()) {
        clock_.join();
    }
}

const std::shared_ptr<Ring>& Core::currentRingLocked()
{
    // A changed size replaces the ring here, not when the configuration is edited; a file that
    // mapped the old one keeps it through its own reference. Position, pacer, resampler and rate
    // describe the old ring, so they start over with it.
    if (ring == nullptr || ring->bytes != config.driver.ringBytes) {
        ring = std::make_shared<Ring>(config.driver.ringBytes);
        writePositionBytes = 0;
        pacer.reset();
        captureResampler.reset();
        outputRate = platform::StreamRate{};
    }
    return ring;
}

platform::ReaderPacer* Core::pacerLocked()
{
    Pacing pacing = config.driver.pacing;
    const std::shared_ptr<Ring>& current = currentRingLocked();
    // The size is tested on the current ring, fetched first: that call may just have dropped a
    // pacer whose lag window belonged to another size.
    if (pacing == Pacing::reported || current->bytes < platform::kServerMinRingBytes ||
        current->bytes % kBytesPerFrame != 0) {
        pacer.reset();
        captureResampler.reset();
        outputRate = platform::StreamRate{};
        return nullptr;
    }
    // An existing pacer is kept across calls so that its state carries on; it is rebuilt after a
    // ring change, which left it null, or when the configured pacing differs from the one it was
    // made for.
    if (pacer == nullptr || pacerPacing != pacing) {
        // The controller runs wherever something applies its ratio.
        bool controls = pacing == Pacing::adaptsRate || pacing == Pacing::resamplesCapture;
        pacer = std::make_unique<platform::ReaderPacer>(platform::serverLagWindow(current->bytes), controls);
        pacerPacing = pacing;
        outputRate = platform::StreamRate{};
        captureResampler.reset();
        if (pacing == Pacing::resamplesCapture) {
            captureResampler = std::make_unique<platform::DriftResampler>();
        }
    }
    return pacer.get();
}

void Core::addDebugLineLocked(std::u16string line)
{
    debugLines.push_back(std::move(line));
    if (debugLines.size() > kMaxDebugLines) {
        debugLines.pop_front();
    }
}

size_t Core::queuedLocked() const
{
    size_t queued = 0;
    for (const Stream* stream : streams) {
        queued += stream->queue.size();
    }
    return queued;
}

// Splits the span into pieces, each no longer than the nearest buffer end, and runs the player and
// then every stream over each piece. Returns the buffers completed over all streams; two that end
// in the same piece count as two.
uint32_t Core::advanceLocked(uint32_t frames)
{
    uint32_t completed = 0;
    while (frames > 0) {
        // Cut the step where the first queued buffer ends, so that the player
        // has written exactly up to the moment each buffer comes back.
        // A device at rate r needs ceil((left * 44100 - phase) / r) of its
        // own frames for the left frames of ours.
        const uint64_t rateHz = outputRate.hz();
        uint32_t piece = frames;
        for (const Stream* stream : streams) {
            if (!stream->queue.empty()) {
                uint32_t bytes = stream->queue.front()->bytes;
                uint32_t leftBytes = bytes > stream->headPlayedBytes ? bytes - stream->headPlayedBytes : 0;
                // A partial frame counts as a whole one, so 6 bytes left take 2 frames. The
                // minimum of 1 lets an empty buffer complete too, and keeps the subtraction below
                // from wrapping, as ratePhase stays under 44100.
                uint64_t leftFrames = std::max<uint32_t>(1, (leftBytes + kBytesPerFrame - 1) / kBytesPerFrame);
                // With 1764 frames left, phase 0 and a rate of 44541 Hz, 77792400 / 44541 rounds
                // up from 1746.5 to 1747 device frames.
                uint64_t deviceFrames = (leftFrames * kNominalHz - stream->ratePhase + rateHz - 1) / rateHz;
                // Using piece as the upper bound leaves the smallest need of all streams; the
                // lower bound of 1 makes the outer loop end.
                piece = static_cast<uint32_t>(std::clamp<uint64_t>(deviceFrames, 1, piece));
            }
        }
        runPlayerLocked(piece);
        for (Stream* stream : streams) {
            if (playLocked(*stream, piece)) {
                ++completed;
            }
        }
        frames -= piece;
    }
    if (completed > 0) {
        queueChanged.notify_all();
    }
    return completed;
}

void Core::runPlayerLocked(uint32_t deviceFrames)
{
    // The player's clock: whole frames of its own in this many of the devices'.
    double drift = std::clamp(config.driftPpm, -kMaxDriftPpm, kMaxDriftPpm);
    if (!std::isfinite(drift)) {
        drift = 0.0;
    }
    // The fraction carries over between calls. At +50 ppm a step of 441 frames adds 441.02205, so
    // the 46th such step from phase 0 yields 442 frames.
    playerPhase += deviceFrames * (1.0 + drift * 1e-6);
    double whole = std::floor(playerPhase);
    playerPhase -= whole;
    auto frames = static_cast<uint32_t>(whole);
    // The phase has already moved on, but the source is not rendered, so it later resumes from the
    // sample where it stopped.
    if (frames == 0 || mappingFiles == 0 || ring == nullptr) {
        return;  // the virtual device renders only while its transport is open
    }
    uint32_t ringSamples = ring->bytes / 2;
    if (ringSamples == 0) {
        return;
    }
    // Zeroing first means a null source writes silence while the write position still advances.
    playerBlock.assign(size_t{frames} * 2, 0);
    if (config.source != nullptr) {
        config.source->render(playerBlock.data(), frames);
    }
    uint32_t at = (writePositionBytes / 2) % ringSamples;
    auto store = [&](int16_t left, int16_t right) {
        storeSample(ring->samples[at], left);
        at = at + 1 == ringSamples ? 0 : at + 1;
        storeSample(ring->samples[at], right);
        at = at + 1 == ringSamples ? 0 : at + 1;
    };
    // The write position follows the number of store calls, not the frames rendered, since the
    // resampler decides when a frame is written. Pairs need an even sample count to keep left and
    // right in place across the wrap.
    if (captureResampler != nullptr && ringSamples % 2 == 0) {
        for (size_t i = 0; i < playerBlock.size(); i += 2) {
            captureResampler->push(playerBlock[i], playerBlock[i + 1], store);
        }
    } else {
        for (int16_t value : playerBlock) {
            storeSample(ring->samples[at], value);
            at = at + 1 == ringSamples ? 0 : at + 1;
        }
    }
    writePositionBytes = at * 2;
}

// Returns true when the head buffer completes, at most one per call, which relies on advanceLocked
// cutting its pieces at buffer ends. A stream with nothing queued consumes nothing and keeps its
// phase.
bool Core::playLocked(Stream& stream, uint32_t frames)
{
    if (stream.queue.empty()) {
        return false;
    }
    platform::BufferHeader* head = stream.queue.front();
    // Continuing the example of 1747 device frames at 44541 Hz: the phase reaches 77813127, which
    // is 1764 whole frames taken and 20727 left for the next step.
    stream.ratePhase += uint64_t{frames} * outputRate.hz();
    uint64_t taken = stream.ratePhase / kNominalHz;
    stream.ratePhase %= kNominalHz;
    stream.headPlayedBytes += static_cast<uint32_t>(taken) * kBytesPerFrame;
    if (stream.headPlayedBytes < head->bytes) {
        return false;
    }
    // A step ends where a buffer does, so at most a frame of the next one
    // has been consumed with it (at a rate off nominal); it stays consumed
    // when one is queued. Only whole frames carry over: the bytes beyond the
    // end of a buffer that is not whole frames long are none of the next.
    uint32_t beyondBytes = (stream.headPlayedBytes - head->bytes) / kBytesPerFrame * kBytesPerFrame;
    // The samples are copied before the buffer is marked done, because its owner may refill it
    // from then on.
    if (config.record) {
        std::vector<int16_t> samples(head->bytes / 2);
        std::memcpy(samples.data(), head->data, samples.size() * 2);
        played.push_back({stream.deviceId, head, std::move(samples)});
    }
    stream.queue.pop_front();
    stream.headPlayedBytes = stream.queue.empty() ? 0 : beyondBytes;
    // Other flag bits, such as prepared, are preserved. The event is signalled after the flags are
    // stored, so a thread it wakes finds the buffer already done.
    uint32_t flags = platform::loadBufferFlags(*head);
    platform::storeBufferFlags(*head, (flags & ~kQueued) | platform::kBufferDone);
    stream.doneEvent->set();
    return true;
}

void Core::runRealTimeClock()
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kTick = std::chrono::milliseconds(10);
    constexpr uint32_t kTickFrames = 441;  // 10 ms at 44100 frames a second
    constexpr auto kStall = std::chrono::milliseconds(200);

    std::unique_lock lock(mutex);
    auto next = Clock::now();
    while (!stopping_) {
        // Deadlines advance by a fixed tick rather than from the wake-up time, so a short delay is
        // caught up: after waking 30 ms late, the next waits return at once until the clock is
        // level. The wait releases the mutex, which lets platform calls in between ticks.
        next += kTick;
        if (clockWake_.wait_until(lock, next, [this] { return stopping_; })) {
            break;
        }
        advanceLocked(kTickFrames);
        // After a stall (a suspended process) resume from now instead of
        // playing the missed time in one burst.
        auto now = Clock::now();
        if (now - next > kStall) {
            next = now;
        }
    }
}

// Half volume gives -6.0206 dB, returned as -394566. Zero, negative and NaN scalars skip the
// logarithm and take the floor, -6291456; scalars above 1 give 0.
int32_t driverVolumeOf(float scalar)
{
    constexpr double kFloorDb = -96.0;
    double db = scalar > 0.0f ? 20.0 * std::log10(static_cast<double>(scalar)) : kFloorDb;
    db = std::clamp(db, kFloorDb, 0.0);
    return static_cast<int32_t>(std::lround(db * 65536.0));
}

// ---- System ----------------------------------------------------------------

System::System(Config config) : core_(std::make_shared<Core>(std::move(config)))
{
}

// Releases one reference: the Core, with its clock thread, lives on while a stream or file opened
// on it still holds it.
System::~System() = default;

// The edit runs with the non-recursive mutex held, so calling back into the System from it would
// deadlock. The clock mode is put back because the clock thread is started in the Core's
// constructor alone.
void System::change(const std::function<void(Config&)>& edit)
{
    std::lock_guard lock(core_->mutex);
    Clock clock = core_->config.clock;
    edit(core_->config);
    core_->config.clock = clock;
}

Config System::state() const
{
    std::lock_guard lock(core_->mutex);
    return core_->config;
}

uint32_t System::advanceFrames(uint32_t frames)
{
    std::lock_guard lock(core_->mutex);
    // A real-time system is advanced by its own thread; stepping it here as well would play time
    // twice.
    if (core_->config.clock != Clock::stepped) {
        return 0;
    }
    return core_->advanceLocked(frames);
}

bool System::waitForQueued(size_t count) const
{
    // Long enough for any audio thread to re-queue, short enough that a test
    // that waits for something that never comes fails instead of hanging.
    constexpr auto kPatience = std::chrono::seconds(10);
    std::unique_lock lock(core_->mutex);
    // Returns at once when enough buffers are queued, otherwise tests again at each notification;
    // false means the time ran out with too few.
    return core_->queueChanged.wait_for(lock, kPatience, [this, count] { return core_->queuedLocked() >= count; });
}

size_t System::queuedBuffers() const
{
    std::lock_guard lock(core_->mutex);
    return core_->queuedLocked();
}

size_t System::openStreams() const
{
    std::lock_guard lock(core_->mutex);
    return core_->streams.size();
}

std::vector<PlayedBuffer> System::played() const
{
    std::lock_guard lock(core_->mutex);
    return core_->played;
}

void System::clearPlayed()
{
    std::lock_guard lock(core_->mutex);
    core_->played.clear();
}

// Leaves the player's write position alone. An odd offset rounds down to its sample: in a
// 65536-byte ring, offset 65535 writes sample 32767 and the next value goes to sample 0.
void System::writeRing(uint32_t byteOffset, const std::vector<int16_t>& samples)
{
    std::lock_guard lock(core_->mutex);
    const Ring& ring = *core_->currentRingLocked();
    uint32_t ringSamples = ring.bytes / 2;
    if (ringSamples == 0) {
        return;
    }
    uint32_t at = (byteOffset / 2) % ringSamples;
    for (int16_t value : samples) {
        storeSample(ring.samples[at], value);
        at = at + 1 == ringSamples ? 0 : at + 1;
    }
}

std::vector<int16_t> System::ring() const
{
    std::lock_guard lock(core_->mutex);
    // Although const, this can make or replace the ring when the configured size changed, which
    // also returns the write position to 0.
    const Ring& ring = *core_->currentRingLocked();
    std::vector<int16_t> copy(ring.bytes / 2);
    for (size_t i = 0; i < copy.size(); ++i) {
        copy[i] = loadSample(ring.samples[i]);
    }
    return copy;
}

uint32_t System::writePositionBytes() const
{
    std::lock_guard lock(core_->mutex);
    return core_->writePositionBytes;
}

std::vector<uint32_t> System::reportedPositions() const
{
    std::lock_guard lock(core_->mutex);
    return core_->reportedPositions;
}

size_t System::openDeviceFiles() const
{
    std::lock_guard lock(core_->mutex);
    return static_cast<size_t>(core_->openFiles);
}

uint32_t System::outputRateHz() const
{
    std::lock_guard lock(core_->mutex);
    return core_->outputRate.hz();
}

bool System::captureResampled() const
{
    std::lock_guard lock(core_->mutex);
    return core_->captureResampler != nullptr && core_->captureResampler->engaged();
}

double System::captureRatio() const
{
    std::lock_guard lock(core_->mutex);
    return core_->captureResampler != nullptr ? core_->captureResampler->ratio() : 1.0;
}

uint64_t System::readerPlacements() const
{
    std::lock_guard lock(core_->mutex);
    // The count belongs to the current pacer, so it starts again whenever the pacer is rebuilt.
    return core_->pacer != nullptr ? core_->pacer->placements() : 0;
}

std::vector<std::u16string> System::debugLines() const
{
    std::lock_guard lock(core_->mutex);
    return {core_->debugLines.begin(), core_->debugLines.end()};
}

void System::clearDebugLines()
{
    std::lock_guard lock(core_->mutex);
    core_->debugLines.clear();
}

bool System::raisedToTimeCritical(std::thread::id thread) const
{
    std::lock_guard lock(core_->mutex);
    return core_->timeCritical.count(thread) > 0;
}

}  // namespace sim
