#pragma once

// Streaming reader and writer of RIFF/WAVE PCM files, for the command-line
// tool and the tests. A file is outside input: every chunk size is checked
// against what the file really holds before anything is read into memory.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/output_file.h"

struct WavFormat {
    uint16_t formatTag = 0;      // 1: integer PCM (also read from an extensible header)
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;
    uint16_t blockAlign = 0;
};

class WavReader {
public:
    WavReader() = default;
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    // Opens and parses the header, reading forward only, so that a pipe or
    // "-" (standard input) works as well as a file; on failure error() says
    // why, and isWav() whether the stream was a RIFF/WAVE file at all.
    bool open(const std::string& path);
    const WavFormat& format() const { return format_; }
    // Frames in the data chunk (as much of it as a file holds). A stream's
    // header may say 0 or "unknown" (0xFFFFFFFF, from a writer that could
    // not go back to fix it): then the data runs to the end of the stream
    // and lengthKnown() is false.
    uint64_t frameCount() const { return frames_; }
    bool lengthKnown() const { return lengthKnown_; }
    // Reads up to maxFrames frames of raw sample bytes; returns the frames read.
    size_t readFrames(void* destination, size_t maxFrames);
    const std::string& error() const { return error_; }

    bool isWav() const { return isWav_; }
    // True when the input is a file that can be read again from its start.
    bool canSeek() const { return canSeek_; }
    // The bytes read so far (the header up to the sample data) and the open
    // stream, for a decoder that takes over a stream that cannot be rewound.
    const std::vector<unsigned char>& headerBytes() const { return header_; }
    std::FILE* stream() const { return file_; }
    // Hands the open stream over (null after); its buffer goes with it, as
    // the stream reads into it until it is closed. owned: whether the
    // receiver must close it (false for standard input).
    struct Stream {
        std::FILE* file = nullptr;
        bool owned = false;
        std::vector<char> buffer;
    };
    Stream releaseStream();

private:
    bool readHeader(void* destination, size_t bytes);
    bool skip(uint64_t bytes);

    std::vector<char> fileBuffer_;  // the stream's buffer; outlives file_
    std::FILE* file_ = nullptr;
    bool ownsFile_ = true;  // false for standard input
    bool canSeek_ = false;
    bool isWav_ = false;
    WavFormat format_;
    uint64_t frames_ = 0;
    uint64_t framesLeft_ = 0;
    bool lengthKnown_ = true;
    std::vector<unsigned char> header_;
    std::string error_;
};

// Writes 16-bit PCM. A file appears under its name only when close()
// succeeds (see OutputFile), so a failed or interrupted run leaves no
// half-written output behind; a FIFO or a device is written straight through.
class WavWriter {
public:
    static constexpr uint64_t kUnknownFrames = ~uint64_t{0};

    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // expectedFrames: what the header says when the output is a stream that
    // cannot be rewound to fix it afterwards ("unknown" otherwise).
    bool open(const std::string& path, uint16_t channels, uint32_t sampleRate,
              uint64_t expectedFrames = kUnknownFrames);
    bool writeFrames(const int16_t* samples, size_t frames);
    bool close();
    const std::string& error() const { return error_; }

private:
    bool writeHeader(uint64_t frames);

    OutputFile file_;
    bool opened_ = false;
    std::string path_;
    uint16_t channels_ = 0;
    uint32_t sampleRate_ = 0;
    uint64_t frames_ = 0;
    std::string error_;
};

// "PCM, 16-bit, 2 channels, 44100 Hz" and the like, for messages.
std::string describeWavFormat(const WavFormat& format);
