#pragma once

// Streaming reader and writer of RIFF/WAVE PCM files, for the command-line
// tool and the tests. A file is outside input: every chunk size is checked
// against what the file really holds before anything is read into memory.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

    // Opens and parses the header; on failure error() says why.
    bool open(const std::string& path);
    const WavFormat& format() const { return format_; }
    // Frames in the data chunk (as much of it as the file holds).
    uint64_t frameCount() const { return frames_; }
    // Reads up to maxFrames frames of raw sample bytes; returns the frames read.
    size_t readFrames(void* destination, size_t maxFrames);
    const std::string& error() const { return error_; }

private:
    std::vector<char> fileBuffer_;  // the stream's buffer; outlives file_
    std::FILE* file_ = nullptr;
    WavFormat format_;
    uint64_t frames_ = 0;
    uint64_t framesLeft_ = 0;
    std::string error_;
};

// Writes 16-bit PCM. The file appears under its name only when close()
// succeeds: it is written to a temporary name beside it and renamed at the end,
// so a failed or interrupted run leaves no half-written output behind.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool open(const std::string& path, uint16_t channels, uint32_t sampleRate);
    bool writeFrames(const int16_t* samples, size_t frames);
    bool close();
    const std::string& error() const { return error_; }

private:
    std::vector<char> fileBuffer_;  // the stream's buffer; outlives file_
    std::FILE* file_ = nullptr;
    std::string path_;
    std::string temporaryPath_;
    uint16_t channels_ = 0;
    uint32_t sampleRate_ = 0;
    uint64_t frames_ = 0;
    std::string error_;
};

// "PCM, 16-bit, 2 channels, 44100 Hz" and the like, for messages.
std::string describeWavFormat(const WavFormat& format);
