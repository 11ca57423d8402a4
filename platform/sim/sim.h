#pragma once

// The simulated system: a deterministic stand-in for everything the device
// layer asks of the machine and of the virtual driver. It is a full backend
// of platform.h ("sim"), not a mock:
// - output devices with names, endpoint IDs and volumes, each of which can be
//   told to fail; a default render endpoint per role;
// - the virtual driver: a device interface, a shared ring of 16-bit stereo PCM
//   that the system player fills from a Source at the pace of the clock, and
//   the two control codes (ring mapping, position and volume exchange);
// - one clock for every open output device, and the player's own clock beside
//   it, which runs driftPpm faster (or slower) than theirs as a real machine's
//   timer and sound card do. An output device plays its queued buffers in
//   order at 44100 frames a second (or at the rate the driver asks for, when
//   it adapts), records what it played, marks each buffer done and signals
//   the stream's event.
//
// A process that sets nothing up gets builtInConfig() on a real-time clock.
// A test builds a System from a Config, installs it, steps its clock with
// advanceFrames and reads what was played:
//
//     sim::System system;                      // Speakers + the virtual device
//     sim::Installation installed(system);     // every platform call lands here
//     ... open a stream, queue buffers ...
//     system.advanceFrames(1764);              // 40 ms: one buffer comes back
//     system.waitForQueued(4);                 // until the audio thread re-queued it
//     auto played = system.played();
//
// Every System call may come from any thread. Nothing a test passes in (a
// Source, the function given to change) may call back into the System.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace sim {

struct Core;

// What the system player plays into the virtual device. render is called on
// the clock's thread with the system's lock held.
class Source {
public:
    virtual ~Source() = default;
    // Writes frames stereo frames (2 * frames samples, left first).
    virtual void render(int16_t* interleaved, uint32_t frames) = 0;
};

// A source whose sample n (interleaved, counted from the first sample it
// rendered) is sampleAt(n).
std::shared_ptr<Source> generator(std::function<int16_t(uint64_t sampleIndex)> sampleAt);
// A sine of the same phase on both channels, amplitude as a fraction of full scale.
std::shared_ptr<Source> sine(double hz, double amplitude);
// A 16-bit PCM WAV file at 44100 Hz, mono (played on both channels) or
// stereo; silence after its end unless it loops. It is read as it plays, in
// pieces of a few kilobytes, so memory stays small whatever the file's size.
// Null, with a message in error, when the file cannot be used: anything but
// a regular file (a FIFO, /dev/zero) is refused without being read.
std::shared_ptr<Source> loadWav(const std::string& path, bool loop, std::string& error);

enum Role : int { console = 0, multimedia = 1, communications = 2 };

struct OutputDevice {
    std::u16string name;        // the system lists at most its first 31 characters
    std::u16string endpointId;  // empty: the endpoint ID cannot be read
    float volume = 1.0f;        // master volume scalar of its endpoint
    bool capsFail = false;      // its capabilities, and so its name, cannot be read
    bool openFails = false;
    bool volumeFails = false;   // its endpoint refuses volume reads and writes
};

// How the search for the driver's device interface ends.
enum class Discovery { present, noDeviceSet, noInterface, detailNoMemory, detailUnreadable };
// What the driver reports as the ring's address.
enum class RingAddress { mapped, null, misaligned };

// The driver's own copies of what the library knows of it from its side.
inline const platform::Guid kVirtualDriverClass = {
    0x0C029D15, 0x61A6, 0x4140, {0x99, 0x9E, 0xB7, 0xD2, 0x5D, 0xC9, 0x5D, 0x14}};
constexpr uint32_t kOpenTransportCode = 0x001D2000;
constexpr uint32_t kAudioDataNotifyCode = 0x001D200C;

inline const std::u16string kSpeakersEndpoint = u"{0.0.0.00000000}.{sim-speakers}";
inline const std::u16string kVirtualEndpoint = u"{0.0.0.00000000}.{sim-brisvane-tonal-engine}";

// How the driver answers the position exchange (when answerPosition is unset).
enum class Pacing {
    // The position the library reported: the reader keeps its own pace, and
    // only one clock for both sides keeps it from meeting the writer.
    reported,
    // As the sound-server backends' driver does, in the same window
    // (platform/adaptive_rate.h): a reader that strays too close to the writer
    // or too far behind it is placed back at the target lag, and within
    // silence it is moved to the quiet lag.
    placesReader,
    // As placesReader, and the output devices consume their buffers at the
    // rate the driver's fill-level controller asks for, in whole hertz, as a
    // server that resamples our stream would: so the reader never has to be
    // placed again. The samples played stay exactly the buffers' samples.
    adaptsRate,
    // As placesReader, for an output that keeps our rate (a sink at 44100 Hz,
    // which plays our samples as they are): the player's frames go into the
    // ring unchanged until the fill-level controller asks for a rate a
    // server would apply, and from then on through the driver's resampler
    // at the ratio it asks for (platform/drift_resampler.h), as the pulse
    // backend's capture does.
    resamplesCapture,
};

struct VirtualDriver {
    Discovery discovery = Discovery::present;
    std::u16string interfacePath = u"\\\\?\\root#media#0000#{0c029d15-61a6-4140-999e-b7d25dc95d14}\\wave";
    std::u16string endpointId = kVirtualEndpoint;  // the endpoint whose volume it reports
    uint32_t ringBytes = 65536;                    // a new size takes effect at the next mapping
    RingAddress ringAddress = RingAddress::mapped;
    bool openFileFails = false;
    bool refuseOpenTransport = false;
    bool refuseNotify = false;
    std::optional<uint32_t> answerPosition;  // default: the position the library reported
    std::optional<int32_t> answerVolume;     // default: the endpoint's volume in 1/65536 dB
    Pacing pacing = Pacing::reported;        // rings smaller than platform::kServerMinRingBytes are never paced
};

enum class Clock { stepped, realTime };

struct Config {
    std::vector<OutputDevice> devices = {{u"Speakers", kSpeakersEndpoint},
                                         {u"Brisvane Tonal Engine", kVirtualEndpoint}};
    std::array<std::u16string, 3> defaultEndpoint = {kSpeakersEndpoint, kSpeakersEndpoint,
                                                     kSpeakersEndpoint};  // by Role
    VirtualDriver driver;
    std::shared_ptr<Source> source;  // the system player's; null plays silence
    Clock clock = Clock::stepped;    // fixed when the System is made
    // The player's clock against the output devices': +50 writes 50 frames a
    // million more than the devices play in the same time. Kept within
    // +-kMaxDriftPpm.
    double driftPpm = 0.0;
    bool record = true;              // keep played buffers and exchanged positions
    bool comInitFails = false;       // the calling thread lives in another apartment
    bool eventCreationFails = false;
    bool defaultEndpointFails = false;
    bool setDefaultFails = false;
    // Where runs keep their restore record; empty: the system keeps none, so
    // that tests in parallel processes never see each other's records.
    std::string recordPath;
};

constexpr double kMaxDriftPpm = 10000.0;

// What a process gets with no set-up: the default Config on a real-time clock,
// recording nothing, playing what BTE_SIM_SOURCE names ("sine:<hz>", or the
// path of a WAV file; silence when unset or unusable), with the drift that
// BTE_SIM_DRIFT_PPM gives (a number of ppm within +-kMaxDriftPpm; 0 when
// unset or unusable).
Config builtInConfig();

// The volume the driver reports for an endpoint volume scalar: 20 log10 of it
// in 1/65536 dB, rounded, floored at -96 dB.
int32_t driverVolumeOf(float scalar);

struct PlayedBuffer {
    uint32_t deviceId;
    const platform::BufferHeader* header;
    std::vector<int16_t> samples;
};

class System {
public:
    explicit System(Config config = Config{});
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // Edits the configuration in place, under the system's lock: switches,
    // devices, volumes, the source, anything but the clock mode.
    void change(const std::function<void(Config&)>& edit);
    // The configuration as it stands, with the volumes and defaults the
    // platform calls have set.
    Config state() const;

    // Stepped clock: plays frames frames on the player and every open output
    // device, in pieces that end where a buffer completes. Returns the number
    // of buffers that came back. Does nothing on a real-time clock.
    uint32_t advanceFrames(uint32_t frames);
    // Waits (at most a few seconds, for a stuck test to fail rather than
    // hang) until the open streams hold at least count queued buffers.
    bool waitForQueued(size_t count) const;
    size_t queuedBuffers() const;
    size_t openStreams() const;

    std::vector<PlayedBuffer> played() const;
    void clearPlayed();

    // The ring as the driver sees it (made at the configured size if no
    // transport has asked for it yet). writeRing writes samples from a byte
    // offset on, wrapping at the ring's end, as the driver would.
    void writeRing(uint32_t byteOffset, const std::vector<int16_t>& samples);
    std::vector<int16_t> ring() const;
    uint32_t writePositionBytes() const;
    // The positions the library reported in each exchange, in order.
    std::vector<uint32_t> reportedPositions() const;
    size_t openDeviceFiles() const;
    // The rate the output devices consume buffers at (44100 unless the driver
    // adapts it), and how often the driver has placed the reader.
    uint32_t outputRateHz() const;
    uint64_t readerPlacements() const;
    // Whether the player's frames now go through the driver's resampler, and
    // its ratio (input frames per frame written; 1 while they do not).
    bool captureResampled() const;
    double captureRatio() const;

    std::vector<std::u16string> debugLines() const;
    void clearDebugLines();
    bool raisedToTimeCritical(std::thread::id thread) const;

    const std::shared_ptr<Core>& core() const { return core_; }

private:
    std::shared_ptr<Core> core_;
};

// While it lives, every platform call goes to the system (the sim backend is
// selected whatever BTE_PLATFORM says). Installations nest; the previous one
// (or the built-in system) comes back at the end. Objects opened on a system
// stay bound to it and keep it alive until they are closed.
class Installation {
public:
    explicit Installation(System& system);
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

private:
    std::shared_ptr<Core> previous_;
};

// The system a process uses when nothing is installed, made on first use.
System& builtIn();

// COM scopes open on the calling thread (the sim keeps COM's per-thread count).
int comDepthOnThisThread();

}  // namespace sim
