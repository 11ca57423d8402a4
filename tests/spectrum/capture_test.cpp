/*
 * Drives the spectrum capture from both ends: captureSpectrum takes an interleaved stereo block
 * and publishes one transform per channel, and BTEDriverLib_GetFftValues copies the published bins
 * and returns their count. The tests push a block in, read it back through readSpectra and compare
 * the result with a direct fftMixedRadix call, with values worked out by hand, or with an earlier
 * reading. The on/off flag and the published spectrum belong to the process, not to an object, so
 * a test has to switch the capture on before it captures, and what one test publishes is still
 * there for the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BTEDriverLib.h"
#include "spectrum/capture.h"
#include "spectrum/mixfft.h"
#include "tests/support/capture_stdout.h"

namespace {

// A frame is two 16-bit samples, so 7056 / 4 = 1764 frames, which give 882 bins.
constexpr int kBlockFrames = 1764;  // the library's 7056-byte buffers
// Marks array elements that a read did not write. The random channels stay within 1.0, so no bin
// of theirs can exceed the frame count in size and be mistaken for it; the value is exact in
// binary, so comparing with == is sound.
constexpr double kUnwritten = -12345.5;

// The 8 spare elements keep the index just past the last copied bin valid even for the largest
// block. Equality covers the whole arrays, tails included, so two readings compare equal only if
// the same elements were left unwritten as well.
struct Spectra {
    int32_t count = 0;
    std::vector<double> leftRe = std::vector<double>(kFftMaxBins + 8, kUnwritten);
    std::vector<double> leftIm = std::vector<double>(kFftMaxBins + 8, kUnwritten);
    std::vector<double> rightRe = std::vector<double>(kFftMaxBins + 8, kUnwritten);
    std::vector<double> rightIm = std::vector<double>(kFftMaxBins + 8, kUnwritten);

    bool operator==(const Spectra&) const = default;
};

// Starts from fresh arrays at each call, so whatever the library does not copy still holds
// kUnwritten.
Spectra readSpectra()
{
    Spectra s;
    s.count = BTEDriverLib_GetFftValues(s.leftRe.data(), s.leftIm.data(), s.rightRe.data(), s.rightIm.data());
    return s;
}

// Interleaved stereo block, left first.
std::vector<float> stereoBlock(const std::vector<float>& left, const std::vector<float>& right)
{
    // The length comes from left alone; right must hold at least as many samples.
    std::vector<float> block(2 * left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        block[2 * i] = left[i];
        block[2 * i + 1] = right[i];
    }
    return block;
}

// A fixed seed repeats the same samples on each run. Callers give left and right different seeds,
// so swapped channels would show up as a mismatch.
std::vector<float> randomChannel(int frames, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    std::vector<float> channel(frames);
    for (float& v : channel) {
        v = level(generator);
    }
    return channel;
}

// The flag outlives a test, so it is switched off afterwards whatever the outcome. That does not
// clear the published spectrum.
class SpectrumCapture : public ::testing::Test {
protected:
    void TearDown() override { BTEDriverLib_SetFftEnabled(0); }
};

TEST(SpectrumCaptureAtLoad, GivesNothingBeforeTheFirstCapture)
{
    // The state at load is only seen in a fresh process: the child re-runs
    // this test alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child can only answer through its exit status: 0 when the count is 0, no array element
    // was written and the flag reads 0, otherwise 1.
    EXPECT_EXIT(
        {
            const Spectra s = readSpectra();
            const bool untouched = s == Spectra{};
            std::exit(s.count == 0 && untouched && spectrumCaptureEnabled() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SpectrumCapture, PublishesTheTransformOfEachChannelAndHalfTheFrameCount)
{
    // The bin count is half the frames rounded down: 1001 gives 500, and a single frame gives 0, a
    // successful capture with nothing to copy.
    const struct {
        const char* name;
        int frames;
        int bins;
    } cases[] = {
        {"the library's block", kBlockFrames, 882},
        {"the largest block", kFftMaxFrames, 1024},
        {"odd frame count", 1001, 500},
        {"one frame", 1, 0},
    };
    BTEDriverLib_SetFftEnabled(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> left = randomChannel(c.frames, 1);
        const std::vector<float> right = randomChannel(c.frames, 2);
        const std::vector<float> block = stereoBlock(left, right);
        ASSERT_EQ(captureSpectrum(block.data(), c.frames), CaptureResult::Captured);

        // The capture widens each sample and transforms it, nothing more.
        std::vector<double> re(c.frames), zero(c.frames, 0.0), yRe(c.frames), yIm(c.frames);
        for (int i = 0; i < c.frames; ++i) {
            re[i] = left[i];
        }
        ASSERT_TRUE(fftMixedRadix(c.frames, re.data(), zero.data(), yRe.data(), yIm.data()));
        // Saved before the right channel's transform overwrites yRe and yIm. The comparisons below
        // are exact because both sides run the same transform on the same input.
        std::vector<double> expectLeftRe(yRe.begin(), yRe.begin() + c.bins);
        std::vector<double> expectLeftIm(yIm.begin(), yIm.begin() + c.bins);
        for (int i = 0; i < c.frames; ++i) {
            re[i] = right[i];
        }
        ASSERT_TRUE(fftMixedRadix(c.frames, re.data(), zero.data(), yRe.data(), yIm.data()));

        const Spectra s = readSpectra();
        ASSERT_EQ(s.count, c.bins);
        EXPECT_EQ(std::vector<double>(s.leftRe.begin(), s.leftRe.begin() + c.bins), expectLeftRe);
        EXPECT_EQ(std::vector<double>(s.leftIm.begin(), s.leftIm.begin() + c.bins), expectLeftIm);
        EXPECT_EQ(std::vector<double>(s.rightRe.begin(), s.rightRe.begin() + c.bins),
                  std::vector<double>(yRe.begin(), yRe.begin() + c.bins));
        EXPECT_EQ(std::vector<double>(s.rightIm.begin(), s.rightIm.begin() + c.bins),
                  std::vector<double>(yIm.begin(), yIm.begin() + c.bins));
        // Exactly the count is copied; the rest of the caller's arrays stays.
        EXPECT_EQ(s.leftRe[c.bins], kUnwritten);
        EXPECT_EQ(s.leftIm[c.bins], kUnwritten);
        EXPECT_EQ(s.rightRe[c.bins], kUnwritten);
        EXPECT_EQ(s.rightIm[c.bins], kUnwritten);
    }
}

TEST_F(SpectrumCapture, A1000HzToneOnTheLeftLandsInBin40)
{
    std::vector<float> left(kBlockFrames), right(kBlockFrames, 0.0f);
    for (int i = 0; i < kBlockFrames; ++i) {
        // Exactly 40 periods fit the block, so the tone does not spread into neighbouring bins; a
        // cosine starting at phase zero puts it all in the real part.
        left[i] = static_cast<float>(0.5 * std::cos(2.0 * std::numbers::pi * 40.0 * i / kBlockFrames));
    }
    BTEDriverLib_SetFftEnabled(1);
    ASSERT_EQ(captureSpectrum(stereoBlock(left, right).data(), kBlockFrames), CaptureResult::Captured);

    const Spectra s = readSpectra();
    ASSERT_EQ(s.count, 882);
    // Amplitude 0.5 over 1764 points: 0.5 * 1764 / 2 = 441 in bin 40 (25 Hz a
    // bin). The samples are floats, rounded to about 3e-8 each, and pi is taken
    // in single precision; together they leave well under 1e-4 anywhere.
    EXPECT_NEAR(s.leftRe[40], 441.0, 1e-4);
    EXPECT_NEAR(s.leftIm[40], 0.0, 1e-4);
    for (int k = 0; k < s.count; ++k) {
        if (k != 40) {
            ASSERT_LT(std::hypot(s.leftRe[k], s.leftIm[k]), 1e-4) << "bin " << k;
        }
        // The silent channel must be exactly zero, without tolerance, so anything carried over
        // from the left is caught.
        ASSERT_EQ(s.rightRe[k], 0.0) << "bin " << k;
        ASSERT_EQ(s.rightIm[k], 0.0) << "bin " << k;
    }
}

TEST_F(SpectrumCapture, AnyNonZeroFlagSwitchesItOn)
{
    const std::vector<float> block = stereoBlock(randomChannel(kBlockFrames, 3), randomChannel(kBlockFrames, 4));
    const struct {
        BTEBool flag;
        CaptureResult result;
    } cases[] = {
        {1, CaptureResult::Captured},
        {0, CaptureResult::Off},
        {2, CaptureResult::Captured},
        {0x80, CaptureResult::Captured},
        {0xff, CaptureResult::Captured},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flag));
        BTEDriverLib_SetFftEnabled(c.flag);
        // The flag is read back as given, not reduced to 1, and without sign: 0x80 reads as 128,
        // not -128, and 0xff as 255, not -1.
        EXPECT_EQ(spectrumCaptureEnabled(), static_cast<int32_t>(c.flag));  // zero-extended
        EXPECT_EQ(captureSpectrum(block.data(), kBlockFrames), c.result);
    }
}

TEST_F(SpectrumCapture, KeepsTheLastSpectrumWhenNothingIsCaptured)
{
    // Whatever is not captured leaves the published spectrum: the capture
    // switched off, a block too long for the arrays, a length the transform
    // cannot take (which says so on standard output), and reading itself.
    const std::string tooLarge =
        "\nPrime factor of FFT length too large :     41\nPlease modify the value of maxPrimeFactor in mixfft";
    const struct {
        const char* name;
        bool enabled;
        int frames;
        CaptureResult result;
        std::string printed;
    } cases[] = {
        {"switched off", false, kBlockFrames, CaptureResult::Off, ""},
        {"more frames than the arrays hold", true, kFftMaxFrames + 1, CaptureResult::Refused, ""},
        {"twice the arrays", true, 2 * kFftMaxFrames, CaptureResult::Refused, ""},
        {"no frames", true, 0, CaptureResult::Refused, ""},
        {"negative frames", true, -1764, CaptureResult::Refused, ""},
        {"prime factor 41", true, 82, CaptureResult::Refused, tooLarge},
    };
    const std::vector<float> first = stereoBlock(randomChannel(kBlockFrames, 5), randomChannel(kBlockFrames, 6));
    // Long enough for the largest length in the table, and made from other seeds, so a wrongly
    // published block would differ from the first one.
    const std::vector<float> other =
        stereoBlock(randomChannel(2 * kFftMaxFrames, 7), randomChannel(2 * kFftMaxFrames, 8));
    BTEDriverLib_SetFftEnabled(1);
    ASSERT_EQ(captureSpectrum(first.data(), kBlockFrames), CaptureResult::Captured);
    const Spectra published = readSpectra();
    ASSERT_EQ(published.count, 882);
    // Reading does not consume the spectrum: a second read gives the same count and values.
    EXPECT_EQ(readSpectra(), published);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BTEDriverLib_SetFftEnabled(c.enabled ? 1 : 0);
        // Made anew for each case, so the text taken belongs to that one call. Only 82 = 2 * 41
        // gets as far as the transform's message; the other refusals must print nothing.
        StdoutCapture output;
        EXPECT_EQ(captureSpectrum(other.data(), c.frames), c.result);
        EXPECT_EQ(output.take(), c.printed);
        EXPECT_EQ(readSpectra(), published);
    }
}

TEST_F(SpectrumCapture, AReaderNeverSeesTwoSpectraMixed)
{
    // The writer publishes spectra that tell themselves apart in every value:
    // an impulse of amplitude a on the left and -2a on the right gives a + 0j
    // and -2a + 0j in every bin, exactly. Block lengths alternate with the
    // parity of a, so the count must match the values too.
    constexpr int kCaptures = 3000;
    // Indexed by a % 2: an even a uses 1764 frames and 882 bins, an odd a the largest block and
    // 1024 bins.
    constexpr int kLengths[2] = {kBlockFrames, kFftMaxFrames};
    std::vector<std::vector<float>> blocks;
    for (int a = 1; a <= kCaptures; ++a) {
        std::vector<float> left(kLengths[a % 2], 0.0f), right(kLengths[a % 2], 0.0f);
        // Whole numbers up to 6000 in size are exact in a float, which lets the reader compare
        // with ==.
        left[0] = static_cast<float>(a);
        right[0] = static_cast<float>(-2 * a);
        blocks.push_back(stereoBlock(left, right));
    }
    BTEDriverLib_SetFftEnabled(1);
    // Published before the writer starts, so the reader's first pass finds the spectrum of a = 1
    // and not one left by an earlier test.
    ASSERT_EQ(captureSpectrum(blocks[0].data(), kLengths[1]), CaptureResult::Captured);

    std::atomic<bool> done{false};
    // The blocks are all built beforehand and only read from here on, so the threads share nothing
    // writable but done and the library's own state.
    std::thread writer([&] {
        for (int a = 1; a <= kCaptures; ++a) {
            captureSpectrum(blocks[a - 1].data(), kLengths[a % 2]);
        }
        done.store(true);
    });
    int reads = 0;
    int mixed = 0;
    Spectra s;
    // At least 100 reads are made even when the writer finishes first.
    while (!done.load() || reads < 100) {
        // The arrays are reused, so after a count of 1024 a count of 882 leaves older values
        // behind it; only bins below the count are checked.
        s.count = BTEDriverLib_GetFftValues(s.leftRe.data(), s.leftIm.data(), s.rightRe.data(), s.rightIm.data());
        ++reads;
        const double a = s.leftRe[0];
        // Bin 0 on the left names the capture, and the rest must agree with it: 3 requires 1024
        // bins, each with 3 on the left and -6 on the right.
        bool consistent = s.count == kLengths[static_cast<int>(a) % 2] / 2;
        for (int k = 0; k < s.count && consistent; ++k) {
            consistent = s.leftRe[k] == a && s.leftIm[k] == 0.0 && s.rightRe[k] == -2.0 * a && s.rightIm[k] == 0.0;
        }
        // Counted rather than asserted here: a fatal assertion would return while the writer is
        // still joinable, and destroying such a thread ends the process.
        mixed += consistent ? 0 : 1;
    }
    writer.join();
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
}

TEST(SpectrumInput, CreatingAnEngineZeroesTheImaginaryInput)
{
    // A non-zero fill first, so the zeros found afterwards must come from creating the engine.
    for (double& v : fftInputImag) {
        v = 1.5;
    }
    EngineHandle* handle = BTEDriverLib_Create();
    ASSERT_NE(handle, nullptr);
    for (int i = 0; i < kFftMaxFrames; ++i) {
        ASSERT_EQ(fftInputImag[i], 0.0) << i;
        // Negative zero compares equal to 0.0, so the sign is checked separately.
        ASSERT_FALSE(std::signbit(fftInputImag[i])) << i;
    }
    BTEDriverLib_Destroy(handle);
}

}  // namespace
