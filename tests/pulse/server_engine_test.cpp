// The whole library on a real (private) server, driven through its exports as
// a host drives it: ConfigureDrivers makes the virtual sink the default, the
// server's own player (paplay) plays a file to the default sink, and what
// comes out of the real sink, recorded from its monitor (parec), is what
// `bte process` makes of the same file. Then RestoreDrivers puts the system
// back, and a server killed mid-play leaves the host and the exports alive.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <random>
#include <thread>

#include "BTEDriverLib.h"
#include "device/stream.h"
#include "platform/pulse/connection.h"
#include "tests/pulse/server_support.h"
#include "tools/wav.h"

namespace {

using namespace pulsetest;

constexpr int kBlockFrames = kStreamBufferFrames;  // 1764: the engine's block
const std::string kPreset = std::string(BTE_PRESET_DIR) + "/music.txt";

// Test material: in each channel two tones whose level steps every 0.2 s
// between -30 and -4 dBFS, so that the compressors and the limiter take hold
// and let go, over seeded noise at about -50 dBFS, so that no block is silence
// (a silent block is not processed at all).
std::vector<int16_t> programme(size_t frames)
{
    constexpr double kPi = 3.14159265358979323846;
    const double levelsDb[] = {-30.0, -4.0, -18.0, -8.0, -24.0, -12.0};
    std::mt19937 noise(12);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<int16_t> out(2 * frames);
    for (size_t n = 0; n < frames; ++n) {
        const double t = n / 44100.0;
        const double level = std::pow(10.0, levelsDb[(n / 8820) % 6] / 20.0);
        const double left = 0.6 * std::sin(2 * kPi * 97.0 * t) + 0.4 * std::sin(2 * kPi * 3130.0 * t);
        const double right = 0.5 * std::sin(2 * kPi * 211.0 * t) + 0.5 * std::sin(2 * kPi * 5020.0 * t);
        out[2 * n] = static_cast<int16_t>(std::lround(32767.0 * (level * left + 0.003 * uniform(noise))));
        out[2 * n + 1] = static_cast<int16_t>(std::lround(32767.0 * (level * right + 0.003 * uniform(noise))));
    }
    return out;
}

std::vector<int16_t> readWavSamples(const std::string& path)
{
    WavReader reader;
    EXPECT_TRUE(reader.open(path)) << reader.error();
    std::vector<int16_t> samples(2 * reader.frameCount());
    samples.resize(2 * reader.readFrames(samples.data(), reader.frameCount()));
    return samples;
}

// `bte process` of input after padFrames frames of silence, with the preset.
std::vector<int16_t> processOffline(const std::vector<int16_t>& input, uint32_t padFrames)
{
    std::vector<int16_t> padded(2 * padFrames, 0);
    padded.insert(padded.end(), input.begin(), input.end());
    const std::string in = writeWav("offline_in.wav", padded);
    const std::string out = temporaryPath("offline_out.wav");
    int status = -1;
    run(std::string(BTE_TOOL_PATH) + " process --preset " + kPreset + " " + in + " " + out + " >/dev/null", &status);
    EXPECT_EQ(status, 0);
    return readWavSamples(out);
}

size_t firstSoundFrame(const std::vector<int16_t>& samples)
{
    const auto at = std::find_if(samples.begin(), samples.end(), [](int16_t x) { return x != 0; });
    return static_cast<size_t>(at - samples.begin()) / 2;
}

// Where in the recording frame 0 of reference sits: the lag of the largest
// normalised cross-correlation over a window of reference clear of its first
// blocks, searched around the first sound in each.
long alignByCrossCorrelation(const std::vector<int16_t>& recorded, const std::vector<int16_t>& reference)
{
    constexpr long kSearch = 2048;
    constexpr size_t kWindowFrames = 8192;
    const size_t windowStart = 4 * kBlockFrames;
    const long estimate =
        static_cast<long>(firstSoundFrame(recorded)) - static_cast<long>(firstSoundFrame(reference));
    double referenceEnergy = 0.0;
    for (size_t i = 2 * windowStart; i < 2 * (windowStart + kWindowFrames); ++i) {
        referenceEnergy += static_cast<double>(reference[i]) * reference[i];
    }
    long best = 0;
    double bestScore = -2.0;
    for (long lag = estimate - kSearch; lag <= estimate + kSearch; ++lag) {
        const long from = lag + static_cast<long>(windowStart);
        if (from < 0 || static_cast<size_t>(from + kWindowFrames) * 2 > recorded.size()) {
            continue;
        }
        double product = 0.0;
        double recordedEnergy = 0.0;
        for (size_t i = 0; i < 2 * kWindowFrames; ++i) {
            const double r = recorded[2 * from + i];
            product += r * reference[2 * windowStart + i];
            recordedEnergy += r * r;
        }
        const double score = recordedEnergy > 0.0 ? product / std::sqrt(recordedEnergy * referenceEnergy) : -1.0;
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

// One spectrum pair as the host reads it.
struct Spectrum {
    int32_t bins = 0;
    std::vector<double> leftRe = std::vector<double>(1024), leftIm = std::vector<double>(1024),
                        rightRe = std::vector<double>(1024), rightIm = std::vector<double>(1024);

    void read() { bins = BTEDriverLib_GetFftValues(leftRe.data(), leftIm.data(), rightRe.data(), rightIm.data()); }
    bool sameAs(const Spectrum& other) const
    {
        return bins == other.bins && leftRe == other.leftRe && leftIm == other.leftIm && rightRe == other.rightRe &&
               rightIm == other.rightIm;
    }
};

// Keeps the first spectrum the engine publishes from now on, read as the
// host reads it, on a thread of its own: the first that differs from the one
// published already, which an earlier engine in this process may have left.
// A block lasts 40 ms; we look every millisecond, but any block will do.
class FirstSpectrum {
public:
    FirstSpectrum()
    {
        Spectrum before;
        before.read();
        thread_ = std::thread([this, before] {
            while (running_.load()) {
                Spectrum now;
                now.read();
                if (now.bins > 0 && !now.sameAs(before)) {
                    spectrum_ = std::move(now);
                    caught_ = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~FirstSpectrum() { stop(); }
    bool caught() const { return caught_.load(); }
    // Ends the watch; the spectrum caught (bins 0 when none was).
    const Spectrum& stop()
    {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
        return spectrum_;
    }

private:
    Spectrum spectrum_;
    std::atomic<bool> running_{true};
    std::atomic<bool> caught_{false};
    std::thread thread_;
};

// The engine's block boundaries in the recording: the frame at which the
// block whose spectrum that is begins. The spectrum is the transform of the
// float block before its conversion to 16 bits, so at the right start the
// recording's transform (scaled to full scale 1) differs only by that
// rounding, which Parseval bounds: the squared errors of all bins of a
// channel sum to N times those of its samples, at most N * N * (0.5 / 32768)^2.
// Bins 0 to 63 of both channels are compared; a window started a frame off
// is rotated in every bin by 2 pi k / N and misses by far more.
struct BlockStart {
    long frame = -1;
    double error = 0.0;       // the squared error summed over the bins compared
    double nextError = 0.0;   // the same at the next best start
};
constexpr double kRoundingBound = 2.0 * (double{kBlockFrames} / 65536.0) * (double{kBlockFrames} / 65536.0);

BlockStart findBlockStart(const std::vector<int16_t>& recorded, const Spectrum& spectrum, long from, long to)
{
    constexpr int kBins = 64;
    constexpr double kPi = 3.14159265358979323846;
    const int n = kBlockFrames;
    to = std::min<long>(to, static_cast<long>(recorded.size() / 2) - n);
    from = std::max<long>(from, 0);
    auto sample = [&](long frame, int channel) { return recorded[2 * frame + channel] / 32768.0; };
    std::vector<std::complex<double>> window[2] = {std::vector<std::complex<double>>(kBins),
                                                   std::vector<std::complex<double>>(kBins)};
    std::vector<std::complex<double>> rotation(kBins);
    for (int k = 0; k < kBins; ++k) {
        rotation[k] = std::polar(1.0, 2.0 * kPi * k / n);
        for (int c = 0; c < 2; ++c) {
            for (int j = 0; j < n; ++j) {
                window[c][k] += sample(from + j, c) * std::polar(1.0, -2.0 * kPi * k * j / n);
            }
        }
    }
    const std::vector<double>* re[2] = {&spectrum.leftRe, &spectrum.rightRe};
    const std::vector<double>* im[2] = {&spectrum.leftIm, &spectrum.rightIm};
    BlockStart best;
    best.error = best.nextError = HUGE_VAL;
    for (long s = from; s <= to; ++s) {
        double error = 0.0;
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < kBins; ++k) {
                error += std::norm(window[c][k] - std::complex<double>((*re[c])[k], (*im[c])[k]));
            }
        }
        if (error < best.error) {
            best.nextError = best.error;
            best.error = error;
            best.frame = s;
        } else if (error < best.nextError) {
            best.nextError = error;
        }
        if (s == to) {
            break;
        }
        // The sliding transform: one frame leaves, one comes in, and the
        // window's origin moves a frame on.
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < kBins; ++k) {
                window[c][k] = (window[c][k] - sample(s, c) + sample(s + n, c)) * rotation[k];
            }
        }
    }
    return best;
}

struct Comparison {
    size_t samples = 0;
    size_t differing = 0;
    int maxDifference = 0;
};

// recorded from frame recordedStart on against offline over the offline frames [from, to).
Comparison compare(const std::vector<int16_t>& recorded, long recordedStart, const std::vector<int16_t>& offline,
                   size_t from, size_t to)
{
    Comparison c;
    for (size_t i = 2 * from; i < 2 * to; ++i) {
        const int difference = std::abs(recorded[2 * recordedStart + i] - offline[i]);
        c.samples += 1;
        c.differing += difference != 0;
        c.maxDifference = std::max(c.maxDifference, difference);
    }
    return c;
}

// The two volumes of a sink, "left right" as rawVolumes gives them, within
// one server unit (65536 is the normal volume) of expected: the server keeps
// whole units, so a fraction set through the backend lands on the nearest one.
void expectRawVolume(const std::string& sinkName, uint32_t expected)
{
    uint32_t left = 0;
    uint32_t right = 0;
    const std::string volumes = rawVolumes(sinkName);
    ASSERT_EQ(std::sscanf(volumes.c_str(), "%u %u", &left, &right), 2) << sinkName << ": " << volumes;
    EXPECT_NEAR(left, expected, 1.0) << sinkName;
    EXPECT_NEAR(right, expected, 1.0) << sinkName;
}

// Runs an export on a thread of its own and waits a bounded time, so that
// one that hangs fails the test instead of stopping it (the thread is then
// left behind).
template <class Call>
bool returnsInTime(Call call)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([call, done] {
        call();
        done->store(true);
    }).detach();
    for (int waitedMs = 0; waitedMs < 10000 && !done->load(); waitedMs += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done->load();
}

using PulseEngine = ServerTest;

TEST_F(PulseEngine, WhatTheSystemPlaysComesOutOfTheRealSinkAsBteProcessMakesIt)
{
    // At the normal volume the server's mix passes samples unchanged, in the
    // virtual sink and in the real one; the volume move keeps it there.
    run("pactl set-default-sink speakers");
    run("pactl set-sink-volume speakers 100%");
    const std::vector<int16_t> input = programme(100000);  // 2.3 s, not a whole number of blocks
    const std::string wav = writeWav("programme.wav", input);

    EngineHandle* handle = BTEDriverLib_Create();
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(handle, 1), ResultOk);
    EXPECT_EQ(serverDefaultSink(), pulse::kVirtualSinkName);
    // Recorded from here on: with no real source, the server's default
    // source is the default sink's monitor, and it moves a recording of the
    // old default's monitor along when the default changes.
    MonitorRecording recording("speakers");
    // Before anything plays: only silence has reached the engine, which it
    // does not process, so its first block of sound is the offline run's
    // first block, crossfade included.
    ASSERT_EQ(BTEDriverLib_BTELoadPreset(kPreset.c_str()), 0);
    BTEDriverLib_BTESetBTEEnabled(1);
    BTEDriverLib_SetFftEnabled(1);
    FirstSpectrum watch;

    int status = -1;
    run("paplay " + wav, &status);  // to the default sink; returns once the server has played it
    EXPECT_EQ(status, 0);
    // Then through the ring's lag, the stream's four buffers and the real
    // sink: half a second is ample.
    ASSERT_TRUE(waitForFile(temporaryPath("speakers.raw"), recording.bytes() + 44100 * 4 / 2));
    const Spectrum spectrum = watch.stop();
    BTEDriverLib_RestoreDrivers(handle);
    EXPECT_EQ(serverDefaultSink(), "speakers");
    BTEDriverLib_Destroy(handle);
    const std::vector<int16_t> recorded = recording.take();
    ASSERT_GT(spectrum.bins, 0) << "the engine processed nothing";

    // Where the file starts in the recording, and where it starts in the
    // engine's block there: the offline run is padded by as much, so that
    // its blocks are the live ones.
    const std::vector<int16_t> unpadded = processOffline(input, 0);
    const long fileStart = alignByCrossCorrelation(recorded, unpadded);
    const BlockStart block = findBlockStart(recorded, spectrum, fileStart - kBlockFrames,
                                            fileStart + static_cast<long>(input.size() / 2));
    ASSERT_LE(block.error, kRoundingBound) << "no block of the recording has the engine's spectrum";
    ASSERT_GT(block.nextError, kRoundingBound) << "two starts match the spectrum";
    const auto pad = static_cast<uint32_t>(((fileStart - block.frame) % kBlockFrames + kBlockFrames) % kBlockFrames);
    const std::vector<int16_t> offline = processOffline(input, pad);
    const size_t blocks = (offline.size() / 2 + kBlockFrames - 1) / kBlockFrames;
    const long recordedStart = fileStart - static_cast<long>(pad);
    ASSERT_GE(recordedStart, 0);
    ASSERT_LE(static_cast<size_t>(recordedStart) * 2 + offline.size(), recorded.size()) << "the recording ends early";

    // Everything but the first and the last block, sample for sample: the
    // same per-buffer function on the same input from the same state, and a
    // server whose mix changes no sample.
    const Comparison middle = compare(recorded, recordedStart, offline, kBlockFrames, (blocks - 1) * kBlockFrames);
    EXPECT_EQ(middle.differing, 0u) << "of " << middle.samples << ", by up to " << middle.maxDifference
                                    << "; the file starts " << pad << " frames into a block";
    // With the block phase matched the ends match as well: the crossfade
    // block, whose ramps run from the block's start whatever it holds, and
    // the one that the file's end cuts short.
    const Comparison whole = compare(recorded, recordedStart, offline, 0, offline.size() / 2);
    EXPECT_EQ(whole.differing, 0u) << "of " << whole.samples << ", by up to " << whole.maxDifference;

    // The instrument: a block phase 10 ms off (the server starts a stream on
    // its 10 ms steps, so that is how far live starts are apart) puts the
    // crossfade elsewhere, and the comparison sees it.
    const uint32_t wrongPad = (pad + 441) % kBlockFrames;
    const std::vector<int16_t> misaligned = processOffline(input, wrongPad);
    const Comparison wrong = compare(recorded, fileStart - static_cast<long>(wrongPad), misaligned, 0,
                                     misaligned.size() / 2);
    EXPECT_GT(wrong.differing, 0u);
}

TEST_F(PulseEngine, RestoreDriversPutsTheDefaultSinkAndTheVolumesBack)
{
    // The engine plays on the sink that was the default, which the user
    // listens on; the other keeps its level throughout.
    struct Case {
        const char* name;
        const char* defaultSink;     // before ConfigureDrivers: the engine plays on it
        const char* otherSink;
        uint32_t defaultVolume;      // raw, before
        uint32_t userVolume;         // raw, set on the virtual sink while the engine runs
    };
    const Case cases[] = {
        {"the speakers were the default", "speakers", "headphones", 26214, 39322},    // 40%, then 60%
        {"the headphones were the default", "headphones", "speakers", 45875, 16384},  // 70%, then 25%
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(std::string("pactl set-default-sink ") + c.defaultSink);
        run(std::string("pactl set-sink-volume ") + c.defaultSink + " " + std::to_string(c.defaultVolume));
        run(std::string("pactl set-sink-volume ") + c.otherSink + " 50000");

        EngineHandle* handle = BTEDriverLib_Create();
        ASSERT_EQ(BTEDriverLib_ConfigureDrivers(handle, 1), ResultOk);
        EXPECT_EQ(serverDefaultSink(), pulse::kVirtualSinkName);
        // The system's volume control now acts on the virtual sink, which
        // took the real one's level; the real one plays at full.
        expectRawVolume(pulse::kVirtualSinkName, c.defaultVolume);
        expectRawVolume(c.defaultSink, 65536);
        expectRawVolume(c.otherSink, 50000);
        run(std::string("pactl set-sink-volume ") + pulse::kVirtualSinkName + " " + std::to_string(c.userVolume));

        BTEDriverLib_RestoreDrivers(handle);
        EXPECT_EQ(serverDefaultSink(), c.defaultSink);
        expectRawVolume(c.defaultSink, c.userVolume);
        expectRawVolume(c.otherSink, 50000);
        BTEDriverLib_Destroy(handle);
    }
    run("pactl set-default-sink speakers");
    run("pactl set-sink-volume speakers 100%");
    run("pactl set-sink-volume headphones 100%");
}

TEST_F(PulseEngine, AServerKilledMidPlayLeavesTheHostRunningAndTheExportsReturning)
{
    run("pactl set-default-sink speakers");
    EngineHandle* handle = BTEDriverLib_Create();
    ASSERT_EQ(BTEDriverLib_ConfigureDrivers(handle, 1), ResultOk);
    ASSERT_EQ(BTEDriverLib_BTELoadPreset(kPreset.c_str()), 0);
    BTEDriverLib_BTESetBTEEnabled(1);
    BTEDriverLib_SetFftEnabled(1);
    // Mid-play: the engine has processed sound from the player.
    FirstSpectrum watch;
    const int player = startInBackground("paplay " + writeWav("long.wav", programme(5 * 44100)));
    for (int tries = 0; tries < 2000 && !watch.caught(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(watch.caught());

    killServer();
    stopBackground(player);
    // Each export returns, those with a result with their failure code; the
    // audio thread has ended (SetOutputDevice and Destroy wait for it).
    BTEWideChar name[40] = {0xFFFF};
    EXPECT_TRUE(returnsInTime([handle, &name] { BTEDriverLib_GetDeviceNameAtIndex(handle, 0, name); }));
    EXPECT_EQ(name[0], 0xFFFF) << "a device listed with no server";
    std::atomic<int32_t> result{-1};
    ASSERT_TRUE(returnsInTime([handle, &result] { result = BTEDriverLib_SetOutputDevice(handle, u"Headphones"); }));
    EXPECT_EQ(result.load(), ResultTransportFailed);
    EXPECT_EQ(BTEDriverLib_BTELoadPreset(kPreset.c_str()), 0);
    ASSERT_TRUE(returnsInTime([handle] { BTEDriverLib_RestoreDrivers(handle); }));
    ASSERT_TRUE(returnsInTime([handle, &result] { result = BTEDriverLib_ConfigureDrivers(handle, 1); }));
    EXPECT_EQ(result.load(), ResultDriverNotFound);

    // Once the server is back, the same handle configures again.
    ASSERT_TRUE(startServer());
    EXPECT_EQ(BTEDriverLib_ConfigureDrivers(handle, 1), ResultOk);
    EXPECT_EQ(serverDefaultSink(), pulse::kVirtualSinkName);
    BTEDriverLib_RestoreDrivers(handle);
    EXPECT_EQ(serverDefaultSink(), "speakers");
    ASSERT_TRUE(returnsInTime([handle] { BTEDriverLib_Destroy(handle); }));
}

}  // namespace
