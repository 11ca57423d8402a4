/*
 * Runs the `bte` tool as a user would and judges it by its exit status, its messages and the files
 * it leaves behind. The helpers build the inputs: a hand-written WAV header for sounds the tool
 * must refuse, and a repeatable noisy stereo tone for sounds it must process. Processed samples
 * are then checked against arithmetic redone here, against the spectrum written as CSV, and
 * against what the simulated output device plays when the library is driven directly in this
 * process. Tests share the temporary folder by file name, so leftovers matter wherever a file's
 * absence is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "BTEDriverLib.h"
#include "device/stream.h"
#include "platform/sim/sim.h"
#include "tests/tools/tool_support.h"
#include "tools/wav.h"

namespace {

const std::string kPresets = BTE_PRESET_DIR;

// True for a folder as well as a file, and false whenever stat fails for whatever reason.
bool exists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// A raw WAV of any format, to show what the tool refuses.
void writeRawWav(const std::string& path, uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                 uint32_t dataBytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // WAV fields are little-endian, so the low byte goes first: 44100 (0xAC44) is written by u32
    // as 44 AC 00 00.
    auto u16 = [f](uint16_t v) { std::fputc(v & 0xFF, f); std::fputc(v >> 8, f); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    // Bytes per frame: six channels of 16 bits give 12. The 4800 data bytes used below are then
    // 400 whole frames, or 1200 in stereo.
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    std::fputs("RIFF", f);
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of format chunk and 8 of data
    // chunk header make 36, plus the data.
    u32(36 + dataBytes);
    std::fputs("WAVEfmt ", f);
    u32(16);
    u16(tag);
    u16(channels);
    u32(rate);
    u32(rate * align);
    u16(align);
    u16(bits);
    std::fputs("data", f);
    u32(dataBytes);
    for (uint32_t i = 0; i < dataBytes; ++i) {
        // A repeating byte pattern rather than silence; for i = 7, 259 is cut to 3.
        std::fputc(static_cast<int>(i * 37 & 0xFF), f);
    }
    std::fclose(f);
}

// Interleaved stereo at 44100 Hz. The right channel is the sine at half level with half the noise
// inverted, so swapped or merged channels would show in a comparison. The noise adds at most 100
// steps on the left, so an amplitude up to about 0.99 still fits 16 bits.
std::vector<int16_t> tone(uint32_t frames, double hz, double amplitude, uint32_t seed)
{
    std::vector<int16_t> s(2 * static_cast<size_t>(frames));
    uint32_t noise = seed;
    for (uint32_t n = 0; n < frames; ++n) {
        // Unsigned arithmetic wraps by definition, so a given seed yields the same noise on every
        // run; the upper 16 bits are then scaled to -0.5 up to just below 0.5.
        noise = noise * 1664525u + 1013904223u;
        const double dither = static_cast<double>(noise >> 16) / 65536.0 - 0.5;
        const double v = amplitude * std::sin(2.0 * M_PI * hz * n / 44100.0);
        s[2 * n] = static_cast<int16_t>(std::lround(v * 32767.0 + 200.0 * dither));
        s[2 * n + 1] = static_cast<int16_t>(std::lround(0.5 * v * 32767.0 - 100.0 * dither));
    }
    return s;
}

// What no decoder can make into two channels for the engine is refused with
// the reason, and no output appears. (Mono, other depths, float and other
// rates are decoded: see bte_process_test.cpp.)
TEST(BteProcess, RefusesWhatIsNotUsableSoundWithoutWritingOutput)
{
    const struct {
        const char* name;
        uint16_t tag, channels;
        uint32_t rate;
        uint16_t bits;
        const char* says;
    } cases[] = {
        {"six channels", 1, 6, 44100, 16, "has 6 channels; bte process takes mono or stereo"},
        {"format tag 0x55 in a WAV", 0x55, 2, 44100, 16, "format 85, 16-bit, 2 channels, 44100 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = temp("refused.wav");
        const std::string out = temp("refused_out.wav");
        // An output left by an earlier run would make the absence check below fail.
        std::remove(out.c_str());
        writeRawWav(in, c.tag, c.channels, c.rate, c.bits, 4800);
        std::string errors;
        EXPECT_EQ(runTool("process " + in + " " + out, &errors), 2);
        EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
        EXPECT_FALSE(exists(out));
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(temp("text.wav")) << "not a sound file";
    std::string errors;
    EXPECT_EQ(runTool("process " + temp("text.wav") + " " + temp("refused_out.wav"), &errors), 2);
    EXPECT_NE(errors.find("is not a sound file"), std::string::npos) << errors;
    EXPECT_FALSE(exists(temp("refused_out.wav")));
}

TEST(BteProcess, BadOptionsAndMissingFilesFailWithAMessage)
{
    const std::string in = temp("ok.wav");
    // A valid input, so that in the cases that use it the refusal comes from the arguments and not
    // from the sound.
    writeWav(in, tone(2000, 440.0, 0.3, 1));
    const struct {
        const char* name;
        std::string arguments;
        const char* says;
    } cases[] = {
        {"unknown option", "process --loud " + in + " " + temp("o.wav"), "unknown option --loud"},
        {"one file", "process " + in, "needs INPUT and OUTPUT"},
        {"rate value", "process --rate fast " + in + " " + temp("o.wav"), "--rate takes input or a rate"},
        {"workers without a batch", "process -j 4 " + in + " " + temp("o.wav"), "-j and --format are for a batch"},
        {"spectra of a batch", "process --fft-out " + temp("f.csv") + " --out-dir " + ::testing::TempDir() + " " + in,
         "does not go with --out-dir"},
        {"batch folder missing", "process --out-dir " + temp("nowhere") + " " + in, "is not a folder"},
        {"workers value", "process -j 0 --out-dir " + ::testing::TempDir() + " " + in, "-j takes a number"},
        {"engine value", "process --engine maybe " + in + " " + temp("o.wav"), "--engine takes on or off"},
        {"missing input", "process " + temp("nothing.wav") + " " + temp("o.wav"), "cannot open"},
        {"missing preset", "process --preset " + temp("nothing.txt") + " " + in + " " + temp("o.wav"),
         "cannot read the preset"},
        {"unknown command", "frobnicate", "unknown command"},
        {"dump of a missing file", "dump " + temp("nothing.txt"), "cannot read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string errors;
        // Any failing status will do here; the message is what tells the cases apart.
        EXPECT_NE(runTool(c.arguments, &errors), 0);
        EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
    }
    EXPECT_EQ(runTool("--help"), 0);
    EXPECT_EQ(runTool("process --help"), 0);
}

TEST(BteProcess, KeepsTheLengthAndWithTheEngineOffGivesTheBypassPath)
{
    const uint32_t frames = 3 * kStreamBufferFrames + 123;  // the last block is padded, not written
    const auto input = tone(frames, 1000.0, 0.5, 2);
    const std::string in = temp("bypass_in.wav");
    const std::string out = temp("bypass_out.wav");
    writeWav(in, input);
    ASSERT_EQ(runTool("process --engine off " + in + " " + out), 0);
    WavFormat format;
    const auto output = readWav(out, &format);
    EXPECT_EQ(format.channels, 2);
    EXPECT_EQ(format.sampleRate, 44100u);
    EXPECT_EQ(format.bitsPerSample, 16);
    // Stops the test on a mismatch, because the loop below indexes the output by the input's
    // length.
    ASSERT_EQ(output.size(), input.size());
    // After the first block (the crossfade into the switched-off engine), every
    // sample is the input times the output scale 0.668, through the float
    // conversions: exact, as the arithmetic is ours.
    for (size_t k = 2 * kStreamBufferFrames; k < input.size(); ++k) {
        const float x = static_cast<float>(input[k]) * (1.0f / 32768.0f);
        // The limit is part of the path but is not reached here: even a full-scale 16-bit sample
        // scales to only 0.668. As an example, 10000 becomes about 0.3052, then 0.2039, and is
        // written as 6680.
        const float y = std::fmin(0.9886f, std::fmax(-0.9886f, x * 0.668f));
        ASSERT_EQ(output[k], static_cast<int16_t>(std::nearbyint(static_cast<double>(y * 32768.0f)))) << k;
    }
}

TEST(BteProcess, SpectraOfEveryProcessedBlockGoToTheCsvFile)
{
    const std::string in = temp("fft_in.wav");
    const std::string csv = temp("fft.csv");
    // Four whole blocks, numbered 0 to 3 in the CSV. Clearing samples 2 to 4 times the block's
    // frame count silences both channels of block 1.
    auto input = tone(4 * kStreamBufferFrames, 1000.0, 0.5, 3);
    // The second block silent: it is not processed and writes no lines.
    std::fill(input.begin() + 2 * kStreamBufferFrames, input.begin() + 4 * kStreamBufferFrames, 0);
    writeWav(in, input);
    ASSERT_EQ(runTool("process --fft-out " + csv + " " + in + " " + temp("fft_out.wav")), 0);
    std::ifstream lines(csv);
    std::string line;
    int count = 0;
    int blocksSeen[4] = {};
    std::vector<double> magnitude(882, 0.0);
    while (std::getline(lines, line)) {
        unsigned block = 0;
        int bin = 0;
        double lr = 0, li = 0, rr = 0, ri = 0;
        // Each line holds a block number, a bin and two real and imaginary pairs; fewer than six
        // parsed fields fails the test.
        ASSERT_EQ(std::sscanf(line.c_str(), "%u,%d,%lf,%lf,%lf,%lf", &block, &bin, &lr, &li, &rr, &ri), 6) << line;
        ASSERT_LT(block, 4u);
        ++blocksSeen[block];
        // Only the last block's first pair is kept for the peak search; the other lines just
        // count.
        if (block == 3) {
            magnitude[bin] = std::hypot(lr, li);
        }
        ++count;
    }
    // Three sounding blocks of 882 bins make 2646 lines. Block 3 still carries its own number, so
    // the silent block is counted in the numbering although it writes nothing.
    EXPECT_EQ(count, 3 * 882);
    EXPECT_EQ(blocksSeen[1], 0);
    // 1000 Hz sits on bin 40 of the 1764-point transform (25 Hz per bin).
    size_t peak = 0;
    for (size_t k = 1; k < magnitude.size(); ++k) {
        // The strict comparison keeps the lower bin on a tie.
        peak = magnitude[k] > magnitude[peak] ? k : peak;
    }
    EXPECT_EQ(peak, 40u);
}

// One path, not two: what `bte process` writes is what the simulated output
// device plays when the same file goes through the running stream.
TEST(BteProcess, OutputEqualsWhatTheOutputDevicePlaysForTheSameInput)
{
    constexpr int kBuffers = 20;
    // A whole number of blocks, so both paths handle the same samples with no padding at the end.
    const auto input = tone(kBuffers * kStreamBufferFrames, 2500.0, 0.7, 4);
    const std::string in = temp("same_in.wav");
    const std::string out = temp("same_out.wav");
    const std::string preset = kPresets + "/music.txt";
    writeWav(in, input);
    ASSERT_EQ(runTool("process --preset " + preset + " " + in + " " + out), 0);
    const auto offline = readWav(out);

    std::string error;
    sim::Config config;
    config.source = sim::loadWav(in, false, error);
    ASSERT_NE(config.source, nullptr) << error;
    std::vector<int16_t> played;
    {
        // The inner scope ends the simulated system once its sound has been copied to `played`;
        // the installation, declared later, is destroyed before the system it refers to.
        sim::System system(config);
        sim::Installation installed(system);
        EngineHandle* handle = BTEDriverLib_Create();
        ASSERT_EQ(BTEDriverLib_ConfigureDrivers(handle, 0), ResultOk);
        // Preset and enable come before time first advances, so that the file's first block
        // already meets the settings the offline run used.
        ASSERT_EQ(BTEDriverLib_BTELoadPreset(preset.c_str()), 0);
        BTEDriverLib_BTESetBTEEnabled(1);
        // The extra kStreamBufferCount rounds play out the buffers that were queued before any of
        // the file came through. Waiting for a full queue after each step lets the stream catch up
        // before the next buffer is consumed, so the result does not hang on thread timing.
        for (int b = 0; b < kStreamBufferCount + kBuffers; ++b) {
            system.advanceFrames(kStreamBufferFrames);
            ASSERT_TRUE(system.waitForQueued(kStreamBufferCount));
        }
        BTEDriverLib_RestoreDrivers(handle);
        BTEDriverLib_Destroy(handle);
        for (const auto& buffer : system.played()) {
            // Device 0 is the Speakers in the simulated list; buffers of other devices would not
            // belong in the comparison.
            if (buffer.deviceId == 0) {
                played.insert(played.end(), buffer.samples.begin(), buffer.samples.end());
            }
        }
    }
    const size_t primed = kStreamBufferCount * kStreamBufferSamples;
    ASSERT_EQ(played.size(), primed + offline.size());
    // Guards against an empty success: two paths that both passed the input through unchanged
    // would also agree with each other.
    EXPECT_NE(offline, input);
    for (size_t k = 0; k < offline.size(); ++k) {
        ASSERT_EQ(played[primed + k], offline[k]) << k;
    }
}

// The demo needs no input from the caller, and its input and processed recordings must hold the
// same number of samples.
TEST(BteDemo, RunsOnAFreshBuildAndWritesItsThreeFiles)
{
    const std::string dir = temp("demo");
    std::string errors;
    ASSERT_EQ(runTool("demo --seconds 3 --out " + dir, &errors), 0) << errors;
    for (const char* file : {"/processed.wav", "/input.wav", "/spectrum.svg"}) {
        EXPECT_TRUE(exists(dir + file)) << file;
    }
    EXPECT_EQ(readWav(dir + "/input.wav").size(), readWav(dir + "/processed.wav").size());
    EXPECT_NE(errors.find("ConfigureDrivers 0"), std::string::npos) << errors;
}

TEST(BteDevicesAndDump, ListTheSimulatedDevicesAndPrintTheState)
{
    ASSERT_EQ(runTool("devices"), 0);
    // Each run's standard output is read from the same file, so the device list has to be
    // collected before the dump command runs.
    std::ifstream devices(temp("stdout.txt"));
    std::stringstream listed;
    listed << devices.rdbuf();
    EXPECT_EQ(listed.str(), "0\tSpeakers\n1\tBrisvane Tonal Engine\n");

    ASSERT_EQ(runTool("dump " + kPresets + "/night.txt"), 0);
    std::ifstream dump(temp("stdout.txt"));
    std::string line;
    int stateLines = 0;
    bool sawVersion = false;
    while (std::getline(dump, line)) {
        // rfind with position 0 matches only at the start of the line, and the comparison adds 1
        // or 0 to the count.
        stateLines += line.rfind("<DEBUG>   [quenfold] ", 0) == 0;
        sawVersion |= line.find("thisBTE.version:") != std::string::npos;
    }
    EXPECT_EQ(stateLines, 263);
    EXPECT_TRUE(sawVersion);
}

}  // namespace
