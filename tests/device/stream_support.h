#pragma once

// Helpers of the stream, routing and end-to-end tests: an engine handle on a
// simulated system whose clock the test steps one output buffer at a time,
// and the offline run of the audio thread's per-buffer path.

#include <cstdint>
#include <string>
#include <vector>

#include "BTEDriverLib.h"
#include "device/stream.h"
#include "engine/handle.h"
#include "platform/sim/sim.h"

const std::u16string kHeadphonesEndpoint = u"{0.0.0.00000000}.{sim-headphones}";

// The default devices (Speakers, the virtual device) with a 440 Hz sine playing.
sim::Config sineSystem();
// Speakers (0) at volume 0.4, the virtual device (1) at 0.9 and Headphones
// (2) at 1.0, Speakers the default, a 440 Hz sine playing.
sim::Config threeDevices();
// A source that plays the interleaved samples over and over.
std::shared_ptr<sim::Source> looped(std::vector<int16_t> samples);

// A handle from BTEDriverLib_Create on its own installed simulated system;
// destroyed (the stream with it) before the system goes.
struct SimEngine {
    sim::System system;
    sim::Installation installed{system};
    EngineHandle* handle = BTEDriverLib_Create();

    explicit SimEngine(sim::Config config = sim::Config{}) : system(std::move(config)) {}
    ~SimEngine() { BTEDriverLib_Destroy(handle); }
    SimEngine(const SimEngine&) = delete;
    SimEngine& operator=(const SimEngine&) = delete;

    // One buffer period: the clock plays one buffer's frames, the buffer at
    // the head of the device's queue comes back, and we wait until the audio
    // thread has queued it again. False when it did not (a stall).
    bool playBuffer();
    // playBuffer count times; false at the first stall.
    bool playBuffers(int count);
};

// The samples of one whole output buffer.
using PcmBuffer = std::vector<int16_t>;

// ConfigureDrivers (no volume transfer), then the busy engine switched on and
// the spectrum capture on.
void startBusyEngine(SimEngine& engine);

std::u16string defaultEndpoint(const sim::System& system);

// Cuts interleaved stereo samples into whole output buffers (the rest dropped).
std::vector<PcmBuffer> splitIntoBuffers(const std::vector<int16_t>& samples);

// Each buffer through processPcmBuffer in order, on this thread, with the
// engine as it stands: what the audio thread would make of the same input.
std::vector<PcmBuffer> processOffline(const std::vector<PcmBuffer>& input);

// The buffers the system played on any device, in the order they ended.
std::vector<PcmBuffer> playedSamples(const sim::System& system);

bool isSilent(const PcmBuffer& buffer);

// Writes a 16-bit stereo 44100 Hz WAV file.
void writeStereoWav(const std::string& path, const std::vector<int16_t>& samples);

// Seeded noise of the given peak on both channels (independent), with a tone
// of 1000 Hz on the left: a signal in which every buffer differs.
std::vector<int16_t> noisyTone(size_t frames, int16_t peak, uint32_t seed);

// The shipped presets, by path, and the engine's state dump as text.
extern const std::vector<std::string> kShippedPresets;
std::string engineStateDump();

// The engine just as BTEDriverLib_ConfigureDrivers leaves it, made on a
// system of its own that plays nothing.
void configureEngineOffline();
