// A pause in the system's sound (whole silent buffers) must not keep the old
// sound in the chain: the first buffer after it starts from cleared memories,
// so what plays then depends only on the settings and the new sound.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "BTEDriverLib.h"
#include "tests/device/stream_support.h"

namespace {

constexpr int kToneBuffers = 25;   // 1 s
constexpr int kPauseBuffers = 10;  // 400 ms of exact zeros, on buffer edges

std::vector<PcmBuffer> toneBuffers(double hz, double fullScaleFraction, int count)
{
    std::vector<int16_t> samples(static_cast<size_t>(count) * kStreamBufferSamples);
    for (size_t f = 0; f < samples.size() / 2; ++f) {
        const double x = fullScaleFraction * 32768.0 * std::sin(2.0 * std::numbers::pi * hz * f / 44100.0);
        samples[2 * f] = samples[2 * f + 1] = static_cast<int16_t>(std::lround(x));
    }
    return splitIntoBuffers(samples);
}

// before, the pause, then a quiet 200 Hz tone.
std::vector<PcmBuffer> withPauseBefore(std::vector<PcmBuffer> before)
{
    before.insert(before.end(), kPauseBuffers, PcmBuffer(kStreamBufferSamples, 0));
    const std::vector<PcmBuffer> after = toneBuffers(200.0, 0.05, kToneBuffers);
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

int peakOf(const PcmBuffer& buffer)
{
    int peak = 0;
    for (int16_t s : buffer) {
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    return peak;
}

std::string writePreset(const std::string& name, const std::string& text)
{
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

struct Setting {
    const char* name;
    std::string preset;      // empty: the start-up settings
    bool isKidSafe;
    bool isWidenerOn;        // with the shipped widener profile
};

std::vector<Setting> settings()
{
    std::vector<Setting> all;
    for (const std::string& preset : kShippedPresets) {
        all.push_back({"shipped preset", preset, false, false});
    }
    for (int mode = 0; mode <= 2; ++mode) {
        // factor, mode, bypass
        const std::string text = "version\n2\npitchShifter\n0.5\n" + std::to_string(mode) + "\n0\n";
        all.push_back({"pitch an octave down", writePreset("pitch" + std::to_string(mode) + ".txt", text), false,
                       false});
    }
    all.push_back({"widener on", BTE_PRESET_DATA_DIR "/music.txt", false, true});
    all.push_back({"kid-safe", BTE_PRESET_DATA_DIR "/movies.txt", true, false});
    return all;
}

// As `bte process` sets the engine up: ConfigureDrivers and Restore leave it
// off, the settings go in, then it is switched on.
std::vector<PcmBuffer> processWith(const Setting& setting, const std::vector<PcmBuffer>& input)
{
    configureEngineOffline();
    if (!setting.preset.empty()) {
        EXPECT_EQ(BTEDriverLib_BTELoadPreset(setting.preset.c_str()), 0) << setting.preset;
    }
    if (setting.isWidenerOn) {
        EXPECT_EQ(BTEDriverLib_BTELoadStereoWidenProfile(BTE_PRESET_DATA_DIR "/widener.txt"), 0);
        BTEDriverLib_BTESetStereoWidenEnabled(1);
    }
    BTEDriverLib_BTESetKidSafeEnabled(setting.isKidSafe ? 1 : 0);
    BTEDriverLib_BTESetBTEEnabled(1);
    return processOffline(input);
}

TEST(SilenceResume, NothingFromBeforeAPauseComesBackAfterIt)
{
    // Two pasts: a loud 1 kHz tone, or loud noise. After the pause the sound
    // must be the same to the bit, whichever came before.
    const std::vector<PcmBuffer> loudTone = withPauseBefore(toneBuffers(1000.0, 0.5, kToneBuffers));
    const std::vector<PcmBuffer> loudNoise = withPauseBefore(splitIntoBuffers(noisyTone(
        static_cast<size_t>(kToneBuffers) * kStreamBufferFrames, 30000, 11)));
    const int firstAfter = kToneBuffers + kPauseBuffers;

    for (const Setting& setting : settings()) {
        SCOPED_TRACE(std::string(setting.name) + " " + setting.preset);
        const std::vector<PcmBuffer> afterTone = processWith(setting, loudTone);
        const std::vector<PcmBuffer> afterNoise = processWith(setting, loudNoise);
        ASSERT_EQ(afterTone.size(), loudTone.size());

        for (int b = kToneBuffers; b < firstAfter; ++b) {
            EXPECT_TRUE(isSilent(afterTone[b])) << "pause buffer " << b;
        }
        for (int b = firstAfter; b < static_cast<int>(afterTone.size()); ++b) {
            ASSERT_EQ(afterTone[b], afterNoise[b]) << "buffer " << b << " still carries what played before the pause";
        }
        // The new tone's steady level, from its last 15 buffers; its own onset
        // through the compressors and the low-cut may overshoot a little.
        int steadyPeak = 0;
        for (int b = firstAfter + 10; b < static_cast<int>(afterTone.size()); ++b) {
            steadyPeak = std::max(steadyPeak, peakOf(afterTone[b]));
        }
        ASSERT_GT(steadyPeak, 0);
        EXPECT_LE(peakOf(afterTone[firstAfter]), 1.5 * steadyPeak) << "steady peak " << steadyPeak;
    }
}

// Without a whole silent buffer nothing is cleared: a pause shorter than a
// buffer goes through the chain like any other sound, memories and all.
TEST(SilenceResume, APauseShorterThanABufferIsProcessedThrough)
{
    std::vector<PcmBuffer> input = toneBuffers(1000.0, 0.5, 6);
    std::fill(input[3].begin(), input[3].end() - 2, int16_t{0});  // all but the last frame
    const std::vector<PcmBuffer> tail = toneBuffers(200.0, 0.05, 4);
    input.insert(input.end(), tail.begin(), tail.end());
    std::vector<PcmBuffer> other = input;
    for (int b = 0; b < 3; ++b) {
        other[b] = PcmBuffer(kStreamBufferSamples, 100);
    }
    const Setting music{"music", BTE_PRESET_DATA_DIR "/music.txt", false, false};
    const std::vector<PcmBuffer> a = processWith(music, input);
    const std::vector<PcmBuffer> b = processWith(music, other);
    // What the chain remembers of the different pasts still tells them apart.
    EXPECT_NE(a[6], b[6]);
}

}  // namespace
