// What the simulated system player plays: WAV files and generators.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/sim/sim.h"

namespace {

void putU16(std::string& out, uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void putU32(std::string& out, uint32_t v)
{
    putU16(out, static_cast<uint16_t>(v & 0xffff));
    putU16(out, static_cast<uint16_t>(v >> 16));
}

struct WavFields {
    uint16_t formatTag = 1;
    uint16_t channels = 2;
    uint32_t rate = 44100;
    uint16_t bits = 16;
    std::vector<int16_t> samples;
    bool extraChunkFirst = false;  // an odd-sized chunk before fmt, padded to even
    uint32_t dataBytesOverride = 0;
};

std::string wavBytes(const WavFields& f)
{
    std::string body = "WAVE";
    if (f.extraChunkFirst) {
        body += "LIST";
        putU32(body, 3);
        body += "abc";
        body.push_back('\0');  // pad byte
    }
    body += "fmt ";
    putU32(body, 16);
    putU16(body, f.formatTag);
    putU16(body, f.channels);
    putU32(body, f.rate);
    putU32(body, f.rate * f.channels * f.bits / 8);
    putU16(body, static_cast<uint16_t>(f.channels * f.bits / 8));
    putU16(body, f.bits);
    body += "data";
    putU32(body, f.dataBytesOverride ? f.dataBytesOverride : static_cast<uint32_t>(f.samples.size() * 2));
    for (int16_t s : f.samples) {
        putU16(body, static_cast<uint16_t>(s));
    }
    std::string file = "RIFF";
    putU32(file, static_cast<uint32_t>(body.size()));
    return file + body;
}

// A file in the temporary directory, removed at the end of the scope.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& bytes)
    {
        char name[] = "/tmp/bte-wav-XXXXXX";
        int fd = mkstemp(name);
        close(fd);
        path = name;
        std::ofstream(path, std::ios::binary) << bytes;
    }
    ~TempFile() { std::remove(path.c_str()); }
};

std::vector<int16_t> renderFrames(sim::Source& source, uint32_t frames)
{
    std::vector<int16_t> out(frames * 2, -999);
    source.render(out.data(), frames);
    return out;
}

TEST(SimSources, WavFilesPlayThenFallSilentOrLoop)
{
    struct Case {
        const char* name;
        WavFields fields;
        bool loop;
        std::vector<int16_t> expected;  // four frames
    };
    const Case cases[] = {
        {"stereo", {.samples = {1, -1, 2, -2, 3, -3}}, false, {1, -1, 2, -2, 3, -3, 0, 0}},
        {"stereo looping", {.samples = {1, -1, 2, -2, 3, -3}}, true, {1, -1, 2, -2, 3, -3, 1, -1}},
        {"mono on both channels", {.channels = 1, .samples = {5, 6, 7}}, false, {5, 5, 6, 6, 7, 7, 0, 0}},
        {"padded chunk before fmt", {.samples = {9, 8}, .extraChunkFirst = true}, false, {9, 8, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(wavBytes(c.fields));
        std::string error;
        auto source = sim::loadWav(file.path, c.loop, error);
        ASSERT_NE(source, nullptr) << error;
        EXPECT_EQ(renderFrames(*source, 4), c.expected);
    }
}

TEST(SimSources, UnusableWavFilesAreRefusedWithTheReason)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string reason;
    };
    const Case cases[] = {
        {"not RIFF", "RIFX0000WAVE", "not a RIFF WAVE file"},
        {"float samples", wavBytes({.formatTag = 3, .samples = {0, 0}}), "format tag 3: only PCM (1) plays"},
        {"six channels", wavBytes({.channels = 6, .samples = {0}}), "channels 6: 1 or 2 play"},
        {"48 kHz", wavBytes({.rate = 48000, .samples = {0, 0}}), "sample rate 48000: only 44100 plays"},
        {"8-bit", wavBytes({.bits = 8, .samples = {0}}), "bits per sample 8: only 16 plays"},
        {"data past the end", wavBytes({.samples = {1, 2}, .dataBytesOverride = 4000}),
         "chunk size runs past the end of the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.bytes);
        std::string error;
        EXPECT_EQ(sim::loadWav(file.path, false, error), nullptr);
        EXPECT_EQ(error, file.path + ": " + c.reason);
    }
    std::string error;
    EXPECT_EQ(sim::loadWav("/no/such/file.wav", false, error), nullptr);
    EXPECT_EQ(error, "cannot open /no/such/file.wav");
#if !defined(_WIN32)
    // Neither is read at all: a FIFO with no writer would block the opening,
    // /dev/zero would never end.
    char folder[] = "/tmp/bte-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/source.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(sim::loadWav(path, true, error), nullptr);
        EXPECT_EQ(error, path + ": not a regular file");
    }
    std::remove(fifo.c_str());
    rmdir(folder);
#endif
}

// The file is read as it plays, a piece at a time: a loop over a file of
// several pieces, rendered in pieces of another size, is the file's frames
// over and over with none lost at the seams.
TEST(SimSources, AStreamedFileLoopsSeamlesslyAndEndsWhereTheFileEnds)
{
    constexpr int kFrames = 2500;  // more than two of the source's read pieces
    WavFields fields;
    for (int n = 0; n < kFrames; ++n) {
        fields.samples.push_back(static_cast<int16_t>(n));
        fields.samples.push_back(static_cast<int16_t>(-n));
    }
    TempFile file(wavBytes(fields));
    std::string error;
    auto looping = sim::loadWav(file.path, true, error);
    ASSERT_NE(looping, nullptr) << error;
    std::vector<int16_t> played;
    for (int i = 0; i < 10; ++i) {
        const auto piece = renderFrames(*looping, 777);
        played.insert(played.end(), piece.begin(), piece.end());
    }
    for (size_t f = 0; f < played.size() / 2; ++f) {
        ASSERT_EQ(played[2 * f], static_cast<int16_t>(f % kFrames)) << f;
        ASSERT_EQ(played[2 * f + 1], static_cast<int16_t>(-static_cast<int>(f % kFrames))) << f;
    }

#if !defined(_WIN32)
    // A file cut short while it plays ends where its bytes end, in silence.
    auto once = sim::loadWav(file.path, false, error);
    ASSERT_NE(once, nullptr) << error;
    renderFrames(*once, 100);
    ASSERT_EQ(truncate(file.path.c_str(), 44 + 4 * 1000), 0);
    const auto rest = renderFrames(*once, 1000);
    for (int f = 0; f < 1000; ++f) {
        ASSERT_EQ(rest[2 * f], f < 900 ? static_cast<int16_t>(100 + f) : 0) << f;
    }
#endif
}

TEST(SimSources, GeneratorsCountSamplesAcrossRenders)
{
    auto ramp = sim::generator([](uint64_t n) { return static_cast<int16_t>(n); });
    renderFrames(*ramp, 3);
    EXPECT_EQ(renderFrames(*ramp, 2), (std::vector<int16_t>{6, 7, 8, 9}));

    // A quarter of the rate: the sine steps through 0, 1, 0, -1 of its peak,
    // the same on both channels. 0.5 * 32767 = 16383.5 rounds away from zero.
    auto quarter = sim::sine(44100.0 / 4, 0.5);
    EXPECT_EQ(renderFrames(*quarter, 4), (std::vector<int16_t>{0, 0, 16384, 16384, 0, 0, -16384, -16384}));
}

}  // namespace
