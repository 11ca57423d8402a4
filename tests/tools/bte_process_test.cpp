// `bte process` with real files, FIFOs, devices, symlinks and pipes: what it
// writes, what it leaves alone, and what it reads.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/stream.h"
#include "tests/tools/tool_support.h"
#include "tools/wav.h"

#if defined(BTE_HAVE_SOUND_LIBRARIES)
#include <sndfile.h>
#endif

namespace {

const std::string kPresets = BTE_PRESET_DIR;

// A folder of the running test's own, empty at the start.
std::string freshFolder(const std::string& name)
{
    const std::string dir = temp(name);
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
    return dir;
}

std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string bytesOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Seeded noise plus a tone, 16-bit stereo: every bit of the processing shows.
std::vector<int16_t> material(uint32_t frames, uint32_t seed)
{
    std::vector<int16_t> s(2 * static_cast<size_t>(frames));
    uint32_t noise = seed;
    for (uint32_t n = 0; n < frames; ++n) {
        noise = noise * 1664525u + 1013904223u;
        const double dither = static_cast<double>(noise >> 16) / 65536.0 - 0.5;
        const double v = 0.4 * std::sin(2.0 * M_PI * 700.0 * n / 44100.0);
        s[2 * n] = static_cast<int16_t>(std::lround(v * 32767.0 + 3000.0 * dither));
        s[2 * n + 1] = static_cast<int16_t>(std::lround(-0.5 * v * 32767.0 + 1000.0 * dither));
    }
    return s;
}

// The reference: the same input, processed the plain way into a new file.
std::string referenceOutput(const std::string& input, const std::string& options = "")
{
    const std::string out = temp("reference.wav");
    EXPECT_EQ(runTool("process " + options + " " + input + " " + out), 0);
    return bytesOf(out);
}

// Byte strings compared without printing them: the first difference.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want)
{
    if (got == want) {
        return ::testing::AssertionSuccess();
    }
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << got.size() << " bytes against " << want.size()
                                         << " expected; the first difference at byte " << at;
}

TEST(BteProcessWrites, NothingExistingIsDestroyedAndNoPathIsFollowedThatWasNotNamed)
{
    const std::string in = temp("in.wav");
    writeWav(in, material(3 * kStreamBufferFrames + 100, 1));
    const std::string expected = referenceOutput(in, "--preset " + kPresets + "/music.txt");
    const std::string args = "process --preset " + kPresets + "/music.txt " + in + " ";

    // An existing output is replaced whole, keeping its permissions; a file
    // of the name the tool once used beside it is not touched.
    {
        const std::string dir = freshFolder("existing");
        writeBytes(dir + "/out.wav", "old");
        chmod((dir + "/out.wav").c_str(), 0640);
        writeBytes(dir + "/out.wav.partial", "someone else's");
        ASSERT_EQ(runTool(args + dir + "/out.wav"), 0);
        EXPECT_TRUE(sameBytes(bytesOf(dir + "/out.wav"), expected));
        struct stat info {};
        ASSERT_EQ(stat((dir + "/out.wav").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0640u);
        EXPECT_EQ(bytesOf(dir + "/out.wav.partial"), "someone else's");
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"out.wav", "out.wav.partial"}));
    }
    // A symlink is written through to its file and stays a symlink.
    {
        const std::string dir = freshFolder("symlink");
        writeBytes(dir + "/target.wav", "old");
        ASSERT_EQ(symlink((dir + "/target.wav").c_str(), (dir + "/link.wav").c_str()), 0);
        ASSERT_EQ(runTool(args + dir + "/link.wav"), 0);
        struct stat info {};
        ASSERT_EQ(lstat((dir + "/link.wav").c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        EXPECT_TRUE(sameBytes(bytesOf(dir + "/target.wav"), expected));
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"link.wav", "target.wav"}));
    }
    // A symlink to nothing is refused: following it would make a file
    // wherever it points, as whoever runs the tool.
    {
        const std::string dir = freshFolder("dangling");
        ASSERT_EQ(symlink((dir + "/planted.wav").c_str(), (dir + "/link.wav").c_str()), 0);
        std::string errors;
        EXPECT_EQ(runTool(args + dir + "/link.wav", &errors), 1);
        EXPECT_NE(errors.find("symlink to a file that does not exist"), std::string::npos) << errors;
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"link.wav"}));
    }
    // A FIFO gets the bytes and stays a FIFO; the header has the real sizes,
    // as the length is known before the first sample.
    {
        const std::string dir = freshFolder("fifo");
        const std::string fifo = dir + "/out.wav";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        auto reader = std::async(std::launch::async, [&] { return bytesOf(fifo); });
        ASSERT_EQ(runTool(args + fifo), 0);
        EXPECT_TRUE(sameBytes(reader.get(), expected));
        struct stat info {};
        ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"out.wav"}));
    }
    // Devices stay devices: /dev/null takes it all, /dev/full fails honestly.
    {
        ASSERT_EQ(runTool(args + "/dev/null"), 0);
        struct stat info {};
        ASSERT_EQ(stat("/dev/null", &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
        std::string errors;
        EXPECT_EQ(runTool(args + "/dev/full", &errors), 1);
        EXPECT_NE(errors.find("No space left on device"), std::string::npos) << errors;
    }
    // "-" is standard output, and the library's log lines keep out of it.
    {
        std::string errors;
        ASSERT_EQ(runTool(args + "-", &errors), 0);
        EXPECT_TRUE(sameBytes(bytesOf(temp("stdout.txt")), expected));
        EXPECT_NE(errors.find("[quenfold]"), std::string::npos);
        // Through a pipe: no going back, so the header is written first.
        const std::string piped = std::string(BTE_TOOL_PATH) + " " + args + "- 2>/dev/null | cat >" + temp("piped.wav");
        ASSERT_EQ(std::system(piped.c_str()), 0);
        EXPECT_TRUE(sameBytes(bytesOf(temp("piped.wav")), expected));
        // /dev/stdout leads to the pipe, which is written through, not replaced.
        std::remove(temp("piped.wav").c_str());
        const std::string named =
            std::string(BTE_TOOL_PATH) + " " + args + "/dev/stdout 2>/dev/null | cat >" + temp("piped.wav");
        ASSERT_EQ(std::system(named.c_str()), 0);
        EXPECT_TRUE(sameBytes(bytesOf(temp("piped.wav")), expected));
    }
    // The longest names a folder takes are names the output may have.
    {
        const std::string dir = freshFolder("long");
        const std::string name = std::string(251, 'x') + ".wav";
        ASSERT_EQ(runTool(args + dir + "/" + name), 0);
        EXPECT_TRUE(sameBytes(bytesOf(dir + "/" + name), expected));
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{name}));
    }
    // A folder is not an output.
    {
        const std::string dir = freshFolder("folder");
        std::string errors;
        EXPECT_EQ(runTool(args + dir, &errors), 1);
        EXPECT_NE(errors.find("it is a folder"), std::string::npos) << errors;
    }
}

// A run that fails part-way, here at the file size limit (as on a full disk),
// leaves the files it was to replace as they were and nothing beside them.
TEST(BteProcessWrites, AFailedRunLeavesTheOldOutputAndTheOldCsvAndNothingElse)
{
    const std::string dir = freshFolder("limit");
    const std::string in = dir + "/in.wav";
    writeWav(in, material(40 * kStreamBufferFrames, 2));
    writeBytes(dir + "/out.wav", "old output");
    writeBytes(dir + "/fft.csv", "old spectra");
    std::string errors;
    // ulimit -f counts 512-byte blocks in this shell: 100 of them are far
    // below the output's 280 kB; SIGXFSZ ignored, the write fails with EFBIG.
    const int status = runTool("process --fft-out " + dir + "/fft.csv " + in + " " + dir + "/out.wav", &errors,
                               "ulimit -f 100; trap '' XFSZ; ");
    EXPECT_EQ(status, 1) << errors;
    EXPECT_NE(errors.find("File too large"), std::string::npos) << errors;
    EXPECT_EQ(bytesOf(dir + "/out.wav"), "old output");
    EXPECT_EQ(bytesOf(dir + "/fft.csv"), "old spectra");
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"fft.csv", "in.wav", "out.wav"}));
}

TEST(BteProcessWrites, TheSpectraFileMayNotBeTheInputOrTheOutput)
{
    const std::string dir = freshFolder("csv");
    const std::string in = dir + "/in.wav";
    writeWav(in, material(2 * kStreamBufferFrames, 3));
    const std::string original = bytesOf(in);
    ASSERT_EQ(symlink(in.c_str(), (dir + "/alias.csv").c_str()), 0);
    const struct {
        const char* name;
        std::string csv, output;
    } cases[] = {
        {"the input", in, dir + "/out.wav"},
        {"the input by a symlink", dir + "/alias.csv", dir + "/out.wav"},
        {"the output, not yet made", dir + "/out.wav", dir + "/out.wav"},
        {"the output by another spelling", dir + "/./out.wav", dir + "/out.wav"},
        {"standard output, as the output is", "-", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string errors;
        EXPECT_EQ(runTool("process --fft-out " + c.csv + " " + in + " " + c.output, &errors), 1);
        EXPECT_NE(errors.find("names the input or the output"), std::string::npos) << errors;
        EXPECT_TRUE(sameBytes(bytesOf(in), original));
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"alias.csv", "in.wav"}));
    }
}

// Two runs to one output at the same moment: each writes a file of its own
// and puts it in place whole, so the output is one run's, never a mix.
TEST(BteProcessWrites, TwoRunsToOneOutputLeaveOneWholeResult)
{
    const std::string dir = freshFolder("race");
    writeWav(dir + "/a.wav", material(30 * kStreamBufferFrames, 4));
    writeWav(dir + "/b.wav", material(30 * kStreamBufferFrames, 5));
    const std::string fromA = referenceOutput(dir + "/a.wav");
    const std::string fromB = referenceOutput(dir + "/b.wav");
    ASSERT_NE(fromA, fromB);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const std::string bte = BTE_TOOL_PATH;
        const std::string both = "( " + bte + " process " + dir + "/a.wav " + dir + "/out.wav & " + bte +
                                 " process " + dir + "/b.wav " + dir + "/out.wav & wait %1 && wait %2 ) >/dev/null";
        ASSERT_EQ(std::system(both.c_str()), 0);
        const std::string result = bytesOf(dir + "/out.wav");
        EXPECT_TRUE(result == fromA || result == fromB);
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"a.wav", "b.wav", "out.wav"}));
    }
}

// A pipe is read forward only, whatever its header says of the length.
TEST(BteProcessReads, APipeGivesWhatTheFileGivesWhateverItsSizesSay)
{
    const std::string in = temp("in.wav");
    writeWav(in, material(5 * kStreamBufferFrames + 7, 6));
    const std::string expected = referenceOutput(in);
    const std::string bytes = bytesOf(in);
    const struct {
        const char* name;
        uint32_t riffSize, dataSize;
    } cases[] = {
        {"real sizes", 0, 0},  // 0 here: left as written
        {"sizes 0", 0, 0x0},
        {"sizes unknown", 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::string patched = bytes;
        if (i > 0) {
            for (int b = 0; b < 4; ++b) {
                patched[4 + b] = static_cast<char>(cases[i].riffSize >> (8 * b));
                patched[40 + b] = static_cast<char>(cases[i].dataSize >> (8 * b));
            }
        }
        writeBytes(temp("patched.wav"), patched);
        std::string errors;
        ASSERT_EQ(runTool("process - " + temp("out.wav") + " <" + temp("patched.wav") + "", &errors), 0) << errors;
        ASSERT_EQ(runTool("process - " + temp("piped.wav"), &errors, "cat " + temp("patched.wav") + " | "), 0) << errors;
        EXPECT_TRUE(sameBytes(bytesOf(temp("out.wav")), expected));
        EXPECT_TRUE(sameBytes(bytesOf(temp("piped.wav")), expected));
    }
}

#if defined(BTE_HAVE_SOUND_LIBRARIES)

// Writes 16-bit samples (channels interleaved) in a libsndfile format. A
// float format gets them scaled by 2^-15, as a decoder reads 16 bits; an
// integer format takes them as they are.
void writeSound(const std::string& path, int format, int channels, int rate, const std::vector<int16_t>& samples)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    const sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
    const int subtype = format & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
        std::vector<float> scaled(samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            scaled[i] = static_cast<float>(samples[i]) / 32768.0f;
        }
        ASSERT_EQ(sf_writef_float(f, scaled.data(), frames), frames);
    } else {
        ASSERT_EQ(sf_writef_short(f, samples.data(), frames), frames);
    }
    sf_close(f);
}

std::vector<int16_t> readSound(const std::string& path, SF_INFO& info)
{
    info = SF_INFO{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    if (f == nullptr) {
        return {};
    }
    std::vector<int16_t> s(static_cast<size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_short(f, s.data(), info.frames), info.frames);
    sf_close(f);
    return s;
}

// Every lossless way of storing the same 16-bit material reaches the engine
// as the same samples, so the output is bit for bit the 16-bit WAV's: the
// plain path is the oracle of the decoded one.
TEST(BteProcessReads, LosslessFormatsOfTheSameSamplesGiveTheSameOutputBits)
{
    const auto stereo = material(6 * kStreamBufferFrames + 11, 7);
    const std::string plain = temp("plain.wav");
    writeWav(plain, stereo);
    const std::string options = "--preset " + kPresets + "/movies.txt";
    const std::string expected = referenceOutput(plain, options);
    const struct {
        const char* name;
        const char* file;
        int format;
    } cases[] = {
        {"WAV, 24-bit", "in24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"WAV, 32-bit integer", "in32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
        {"WAV, 32-bit float", "inf.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"WAV, 64-bit float", "ind.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
        {"WAVE_FORMAT_EXTENSIBLE, 16-bit", "inx.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16},
        {"AIFF, 16-bit", "in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"FLAC, 16-bit", "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSound(temp(c.file), c.format, 2, 44100, stereo);
        std::string errors;
        ASSERT_EQ(runTool("process " + options + " " + temp(c.file) + " " + temp("out.wav"), &errors), 0) << errors;
        EXPECT_TRUE(sameBytes(bytesOf(temp("out.wav")), expected));
        // Through a pipe as well, but for FLAC, whose decoder needs a file.
        if ((c.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC) {
            ASSERT_EQ(runTool("process " + options + " - " + temp("piped.wav"), &errors, "cat " + temp(c.file) + " | "),
                      0)
                << errors;
            EXPECT_TRUE(sameBytes(bytesOf(temp("piped.wav")), expected));
        }
    }

    // Mono is what both speakers play: the same as a stereo file of two
    // equal channels.
    std::vector<int16_t> mono(stereo.size() / 2), doubled(stereo.size());
    for (size_t f = 0; f < mono.size(); ++f) {
        mono[f] = stereo[2 * f];
        doubled[2 * f] = doubled[2 * f + 1] = stereo[2 * f];
    }
    writeWav(temp("doubled.wav"), doubled);
    const std::string fromDoubled = referenceOutput(temp("doubled.wav"), options);
    for (int format : {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16}) {
        SCOPED_TRACE(format);
        const std::string file = temp((format & SF_FORMAT_FLAC) != 0 ? "mono.flac" : "mono.wav");
        writeSound(file, format, 1, 44100, mono);
        ASSERT_EQ(runTool("process " + options + " " + file + " " + temp("out.wav")), 0);
        EXPECT_TRUE(sameBytes(bytesOf(temp("out.wav")), fromDoubled));
    }

    // FLAC out holds exactly the WAV's samples.
    ASSERT_EQ(runTool("process " + options + " " + plain + " " + temp("out.flac")), 0);
    SF_INFO info;
    const auto flacSamples = readSound(temp("out.flac"), info);
    EXPECT_EQ(info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.samplerate, 44100);
    writeBytes(temp("expected.wav"), expected);
    EXPECT_EQ(flacSamples, readWav(temp("expected.wav")));
}

// Another rate is converted to 44.1 kHz before the engine and, with
// --rate input, back after it. With the engine off the chain is a gain of
// 0.668 (the output scale), so the output is checked against the sine
// itself, computed here at the output's own rate.
TEST(BteProcessReads, OtherRatesAreConvertedAndBackWithTheSineIntact)
{
    const struct {
        const char* name;
        int rate;
        const char* rateOption;
        int outputRate;
    } cases[] = {
        {"48 kHz in, 44.1 kHz out", 48000, "", 44100},
        {"22.05 kHz in, 44.1 kHz out", 22050, "", 44100},
        {"96 kHz in and out", 96000, "--rate input", 96000},
        {"44.1 kHz in, 48 kHz out", 44100, "--rate 48000", 48000},
    };
    const double hz = 1000.0, amplitude = 0.5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int seconds = 2;
        std::vector<int16_t> s(2 * static_cast<size_t>(seconds * c.rate));
        for (size_t n = 0; n < s.size() / 2; ++n) {
            s[2 * n] = s[2 * n + 1] =
                static_cast<int16_t>(std::lround(amplitude * 32768.0 * std::sin(2.0 * M_PI * hz * n / c.rate)));
        }
        writeSound(temp("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, c.rate, s);
        std::string errors;
        ASSERT_EQ(runTool("process --engine off " + std::string(c.rateOption) + " " + temp("in.wav") + " " +
                              temp("out.wav"),
                          &errors),
                  0)
            << errors;
        SF_INFO info;
        const auto out = readSound(temp("out.wav"), info);
        EXPECT_EQ(info.samplerate, c.outputRate);
        EXPECT_EQ(info.channels, 2);
        // The length in time is kept: the converter's output is its input's
        // length times the ratio, to a frame.
        EXPECT_NEAR(static_cast<double>(info.frames), seconds * c.outputRate, 1.0);
        // Past the first 40 ms (the crossfade into the switched-off engine)
        // and short of the converters' last few milliseconds: within 3 steps
        // of 16 bits, from three roundings of half a step each and the
        // converters' error, which is far below one step.
        double worst = 0.0;
        const size_t from = static_cast<size_t>(0.05 * c.outputRate);
        const size_t to = static_cast<size_t>(info.frames) - static_cast<size_t>(0.01 * c.outputRate);
        for (size_t n = from; n < to; ++n) {
            const double want = 0.668 * amplitude * 32768.0 * std::sin(2.0 * M_PI * hz * n / c.outputRate);
            worst = std::max({worst, std::fabs(out[2 * n] - want), std::fabs(out[2 * n + 1] - want)});
        }
        EXPECT_LT(worst, 3.0);
    }
}

TEST(BteProcessReads, LossyFormatsAreDecodedAndMoreThanTwoChannelsRefused)
{
    const auto stereo = material(44100, 8);
    const struct {
        const char* name;
        const char* file;
        int format;
        int channels;
        int status;
    } cases[] = {
        {"Ogg Vorbis", "in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 0},
        {"Opus", "in.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 2, 0},
        {"MP3", "in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 0},
        {"four channels of FLAC", "in4.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> samples;
        for (size_t f = 0; f < stereo.size() / 2; ++f) {
            for (int ch = 0; ch < c.channels; ++ch) {
                samples.push_back(stereo[2 * f + (ch & 1)]);
            }
        }
        // Opus runs at 48 kHz only: its 44100 frames last 0.919 s.
        const int rate = c.format == (SF_FORMAT_OGG | SF_FORMAT_OPUS) ? 48000 : 44100;
        writeSound(temp(c.file), c.format, c.channels, rate, samples);
        std::remove(temp("out.wav").c_str());
        std::string errors;
        EXPECT_EQ(runTool("process " + temp(c.file) + " " + temp("out.wav"), &errors), c.status) << errors;
        struct stat info {};
        EXPECT_EQ(stat(temp("out.wav").c_str(), &info) == 0, c.status == 0);
        if (c.status == 0) {
            SF_INFO out;
            readSound(temp("out.wav"), out);
            // A codec may pad its last packet: within 10 ms.
            EXPECT_NEAR(static_cast<double>(out.frames), 44100.0 * 44100.0 / rate, 441.0);
        } else {
            EXPECT_NE(errors.find("has 4 channels"), std::string::npos) << errors;
        }
    }
}

#endif

// A batch: each file in a worker of its own, the same bits as one run each,
// and a failure that names the file and says why, with nothing left of it.
TEST(BteProcessBatch, EachFileAsAloneAndTheFailuresSummed)
{
    const std::string dir = freshFolder("batch");
    const std::string outDir = freshFolder("batch_out");
    std::vector<std::string> inputs, expected;
    for (int i = 0; i < 4; ++i) {
        inputs.push_back(dir + "/take" + std::to_string(i) + ".wav");
        writeWav(inputs.back(), material((3 + i) * kStreamBufferFrames, 10 + i));
        expected.push_back(referenceOutput(inputs.back(), "--preset " + kPresets + "/voice.txt"));
    }
    writeBytes(dir + "/broken.wav", "RIFF\x10\0\0\0WAVEjunk");
    std::string list;
    for (const auto& in : inputs) {
        list += " " + in;
    }
    std::string errors;
    const std::string batch = "process --preset " + kPresets + "/voice.txt --out-dir " + outDir + " -j 3";
    EXPECT_EQ(runTool(batch + list + " " + dir + "/broken.wav", &errors), 1);
    EXPECT_NE(errors.find("1 of 5 files failed"), std::string::npos) << errors;
    EXPECT_NE(errors.find(dir + "/broken.wav: "), std::string::npos) << errors;
    EXPECT_EQ(namesIn(outDir), (std::vector<std::string>{"take0.wav", "take1.wav", "take2.wav", "take3.wav"}));
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(sameBytes(bytesOf(outDir + "/take" + std::to_string(i) + ".wav"), expected[i])) << i;
    }

    EXPECT_EQ(runTool(batch + list, &errors), 0) << errors;

    // Two inputs of one name would write one output: refused before any work.
    freshFolder("batch_other");
    writeWav(temp("batch_other") + "/take0.wav", material(kStreamBufferFrames, 20));
    EXPECT_EQ(runTool(batch + list + " " + temp("batch_other") + "/take0.wav", &errors), 1);
    EXPECT_NE(errors.find("would both be written to " + outDir + "/take0.wav"), std::string::npos) << errors;
}

// Ctrl-C mid-run: the run stops, says so, and the temporary file goes.
TEST(BteProcessWrites, AnInterruptedRunLeavesNothing)
{
    const std::string dir = freshFolder("interrupted");
    writeWav(dir + "/in.wav", material(10 * kStreamBufferFrames, 30));
    const std::string fifo = dir + "/in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The input comes through a FIFO that we fill halfway and then hold open,
    // so the run is certainly mid-way when the signal comes.
    const std::string command = std::string(BTE_TOOL_PATH) + " process " + fifo + " " + dir + "/out.wav 2>" +
                                temp("stderr.txt") + " >/dev/null";
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::string half = bytesOf(dir + "/in.wav").substr(0, 44 + 5 * kStreamBufferFrames * 4);
    ASSERT_EQ(write(writer, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    // The temporary output is there once a block has been written.
    for (int i = 0; i < 500 && namesIn(dir).size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    close(writer);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(readText(temp("stderr.txt")).find("interrupted"), std::string::npos);
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"in.fifo", "in.wav"}));
}

// A signal to the batch alone (not the terminal's, which every worker gets
// too) is passed on: each worker stops and removes its own output, and the
// summary says what was cut short.
TEST(BteProcessBatch, AnInterruptedBatchLeavesNothing)
{
    const std::string dir = freshFolder("batch_interrupted");
    const std::string outDir = freshFolder("batch_interrupted_out");
    writeWav(dir + "/whole.wav", material(10 * kStreamBufferFrames, 40));
    const std::string half = bytesOf(dir + "/whole.wav").substr(0, 44 + 5 * kStreamBufferFrames * 4);
    std::vector<std::string> fifos = {dir + "/a.wav", dir + "/b.wav"};
    for (const auto& fifo : fifos) {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    const std::string command = std::string(BTE_TOOL_PATH) + " process -j 2 --out-dir " + outDir + " " + fifos[0] +
                                " " + fifos[1] + " 2>" + temp("stderr.txt") + " >/dev/null";
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::vector<int> writers;
    for (const auto& fifo : fifos) {
        writers.push_back(open(fifo.c_str(), O_WRONLY));
        ASSERT_GE(writers.back(), 0);
        ASSERT_EQ(write(writers.back(), half.data(), half.size()), static_cast<ssize_t>(half.size()));
    }
    // Both workers have their temporary outputs once they are under way.
    for (int i = 0; i < 500 && namesIn(outDir).size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(namesIn(outDir).size(), 2u);
    kill(pid, SIGTERM);
    // A batch that did not pass the signal on would wait for ever on its
    // workers, which wait on the FIFOs: after a while they get their end,
    // finish, and the checks below fail instead of the test hanging.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int writer : writers) {
        close(writer);
    }
    if (!ended) {
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string messages = readText(temp("stderr.txt"));
    EXPECT_NE(messages.find("2 of 2 files failed"), std::string::npos) << messages;
    EXPECT_NE(messages.find(fifos[0] + ": interrupted"), std::string::npos) << messages;
    EXPECT_TRUE(namesIn(outDir).empty());
}

}  // namespace
