/*
 * Runs the engine for the tests in two ways: on a simulated system whose clock the test moves by
 * hand, or offline by passing buffers straight to processPcmBuffer. Both work on the same global
 * engine state, so settings and filter memories last from one call to the next until something
 * resets them. The rest makes test signals, cuts them into stream buffers and reads back or saves
 * what came out.
 */
#include "tests/device/stream_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include "presets/dump.h"
#include "tests/support/busy_engine.h"
#include "tests/support/capture_stdout.h"

sim::Config sineSystem()
{
    sim::Config config;
    config.source = sim::sine(440.0, 0.5);
    return config;
}

sim::Config threeDevices()
{
    sim::Config config = sineSystem();
    config.devices.push_back({u"Headphones", kHeadphonesEndpoint});
    config.devices[0].volume = 0.4f;
    config.devices[1].volume = 0.9f;
    return config;
}

std::shared_ptr<sim::Source> looped(std::vector<int16_t> samples)
{
    // The samples must not be empty: the index wraps modulo their count, so with 3 samples n = 7
    // reads samples[1].
    return sim::generator([samples = std::move(samples)](uint64_t n) { return samples[n % samples.size()]; });
}

bool SimEngine::playBuffer()
{
    // Time moves by exactly one buffer, then the wait lets the audio thread refill the queue, so
    // successive calls stay in step with it.
    system.advanceFrames(kStreamBufferFrames);
    return system.waitForQueued(kStreamBufferCount);
}

bool SimEngine::playBuffers(int count)
{
    for (int i = 0; i < count; ++i) {
        if (!playBuffer()) {
            return false;
        }
    }
    return true;
}

void startBusyEngine(SimEngine& engine)
{
    // Configuring comes first because it resets engine settings. A failed ASSERT leaves only this
    // function, so the caller still runs on.
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(engine.handle, 0), ResultOk);
    useBusyEngine();
    BTEDriverLib_SetFftEnabled(1);
}

std::u16string defaultEndpoint(const sim::System& system)
{
    return system.state().defaultEndpoint[sim::multimedia];
}

std::vector<PcmBuffer> splitIntoBuffers(const std::vector<int16_t>& samples)
{
    std::vector<PcmBuffer> buffers;
    // Only whole buffers are kept: two and a half buffers of samples give two, and fewer than one
    // give none.
    for (size_t at = 0; at + kStreamBufferSamples <= samples.size(); at += kStreamBufferSamples) {
        buffers.emplace_back(samples.begin() + static_cast<ptrdiff_t>(at),
                             samples.begin() + static_cast<ptrdiff_t>(at + kStreamBufferSamples));
    }
    return buffers;
}

std::vector<PcmBuffer> processOffline(const std::vector<PcmBuffer>& input)
{
    std::vector<float> floatBlock(kStreamBufferSamples);
    std::vector<int16_t> pcmBlock(kStreamBufferSamples);
    // Processing overwrites samples in place, so it works on a copy. Buffers must go in playing
    // order, as each starts from the state the last one left.
    std::vector<PcmBuffer> output = input;
    for (PcmBuffer& buffer : output) {
        processPcmBuffer(buffer.data(), kStreamBufferSamples, floatBlock.data(), pcmBlock.data());
    }
    return output;
}

std::vector<PcmBuffer> playedSamples(const sim::System& system)
{
    std::vector<PcmBuffer> buffers;
    for (const sim::PlayedBuffer& played : system.played()) {
        buffers.push_back(played.samples);
    }
    return buffers;
}

bool isSilent(const PcmBuffer& buffer)
{
    return std::all_of(buffer.begin(), buffer.end(), [](int16_t s) { return s == 0; });
}

void writeStereoWav(const std::string& path, const std::vector<int16_t>& samples)
{
    // Low byte first, as WAV requires: 44100 (0xAC44) goes out as 44 AC 00 00.
    auto u32 = [](std::ofstream& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.put(static_cast<char>((v >> (8 * i)) & 0xff));
        }
    };
    auto u16 = [](std::ofstream& out, uint16_t v) {
        out.put(static_cast<char>(v & 0xff));
        out.put(static_cast<char>(v >> 8));
    };
    const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36.
    u32(out, 36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(out, 16);
    u16(out, 1);       // PCM
    u16(out, 2);       // channels
    u32(out, 44100);   // frames a second
    u32(out, 176400);  // bytes a second
    u16(out, 4);       // block align
    u16(out, 16);      // bits per sample
    out.write("data", 4);
    u32(out, dataBytes);
    for (int16_t s : samples) {
        u16(out, static_cast<uint16_t>(s));
    }
    ASSERT_TRUE(out.good()) << path;
}

std::vector<int16_t> noisyTone(size_t frames, int16_t peak, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> noise(-peak / 2, peak / 2);
    std::vector<int16_t> samples(frames * 2);
    for (size_t f = 0; f < frames; ++f) {
        double tone = 0.5 * peak * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(f) / 44100.0);
        // With peak 30000 the left channel is a 15000 tone plus noise up to 7500, and the right is
        // noise alone up to 15000, so neither can overflow.
        samples[2 * f] = static_cast<int16_t>(std::lround(tone) + noise(generator) / 2);
        samples[2 * f + 1] = static_cast<int16_t>(noise(generator));
    }
    return samples;
}

// Tests pick presets by index, so the order matters.
const std::vector<std::string> kShippedPresets = {
    BTE_PRESET_DATA_DIR "/bass.txt",  BTE_PRESET_DATA_DIR "/movies.txt", BTE_PRESET_DATA_DIR "/music.txt",
    BTE_PRESET_DATA_DIR "/night.txt", BTE_PRESET_DATA_DIR "/voice.txt",
};

std::string engineStateDump()
{
    // Must exist before the dump, which prints to stdout.
    StdoutCapture capture;
    dumpEngineState(thisBTE);
    return capture.take();
}

void configureEngineOffline()
{
    // This simulated system ends with the function; the engine state it configured is global and
    // stays for processOffline.
    SimEngine quiet;
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(quiet.handle, 0), ResultOk);
    // No buffer has come back, so the audio thread never ran the engine.
    BTEDriverLib_RestoreDrivers(quiet.handle);
}
