#pragma once

// The sound files `bte process` reads and writes. The engine hears what the
// virtual device would hand it, 16-bit stereo at 44100 Hz, whatever the file:
// - a 16-bit stereo 44.1 kHz PCM WAV goes to it sample for sample, read by
//   our own WAV reader (the one path every build has);
// - anything else libsndfile reads (WAV of any depth or float, AIFF, FLAC,
//   Ogg Vorbis, Opus, MP3) is decoded to float, mono is put on both
//   channels, another rate is converted to 44100 Hz with soxr, and the
//   result is rounded to 16 bits. Builds without those libraries (Windows)
//   refuse such files with a message saying what they need.
// The output is what the device would play, 16-bit stereo, as WAV, or FLAC
// when the name ends in .flac; at 44100 Hz or converted back to a given rate.
//
// Everything in a file is outside input: a channel count or rate that
// cannot be right is refused before it sizes anything.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/wav.h"

constexpr uint32_t kEngineRate = 44100;

// Whether this build reads formats other than 16-bit stereo 44.1 kHz WAV.
bool canDecodeOtherFormats();

class SoundInput {
public:
    SoundInput();
    ~SoundInput();
    SoundInput(const SoundInput&) = delete;
    SoundInput& operator=(const SoundInput&) = delete;

    // Opens a file, or "-" for standard input (read forward only, as a
    // pipe). On failure error() says why and failureStatus() is the exit
    // status: 2 when it is not a sound file the tool can use.
    bool open(const std::string& path);
    const std::string& error() const { return error_; }
    int failureStatus() const { return failureStatus_; }

    // The file's own rate and channels, as read from it.
    uint32_t sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    // True for a 16-bit stereo 44.1 kHz PCM WAV, whose samples reach the engine untouched.
    bool isExact() const { return decoder_ == nullptr; }
    // Frames at 44100 Hz the input will give, for a progress bar; 0 when
    // the length is not known (a stream).
    uint64_t expectedFrames() const { return expectedFrames_; }
    // Whether expectedFrames() is exactly what read() will give: only on the
    // exact path from a file (a stream's header may promise more than comes).
    bool lengthIsExact() const { return isExact() && wav_.canSeek(); }

    // Up to frames frames of 16-bit stereo at 44100 Hz; fewer only at the
    // end. After a read error it returns 0 and failed() is true.
    size_t read(int16_t* stereo, size_t frames);
    bool failed() const { return !error_.empty(); }

    struct Decoder;

private:
    WavReader wav_;
    std::unique_ptr<Decoder> decoder_;
    uint32_t sampleRate_ = 0;
    int channels_ = 0;
    uint64_t expectedFrames_ = 0;
    int failureStatus_ = 1;
    std::string error_;
};

class SoundOutput {
public:
    SoundOutput();
    ~SoundOutput();  // an output not closed is discarded
    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;

    // FLAC when the name ends in .flac, else WAV; 16-bit stereo at
    // sampleRate (the engine's frames are converted when it is not 44100).
    // expectedFrames: the engine frames to come, or WavWriter::kUnknownFrames.
    bool open(const std::string& path, uint32_t sampleRate, uint64_t expectedFrames);
    bool write(const int16_t* stereo, size_t frames);
    bool close();
    const std::string& error() const { return error_; }

    struct Encoder;

private:
    std::unique_ptr<Encoder> encoder_;
    std::string error_;
};

// Whether the name asks for FLAC (ends in .flac, in any case).
bool namesFlac(const std::string& path);
