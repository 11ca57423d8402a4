#include "tools/wav.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// The finished file takes the place of any file of that name. POSIX rename
// replaces it; the C runtime's rename on Windows refuses, so there we ask the
// system to replace it.
bool replaceFile(const std::string& from, const std::string& to)
{
#if defined(_WIN32)
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

uint16_t le16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put16(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

constexpr uint16_t kFormatPcm = 1;

// Reads and writes go to the system in pieces this large rather than the
// stdio default of a few kilobytes: a long file costs a sixteenth of the calls.
constexpr size_t kFileBufferBytes = 64 * 1024;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

WavReader::~WavReader()
{
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

bool WavReader::open(const std::string& path)
{
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
        error_ = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    fileBuffer_.resize(kFileBufferBytes);
    std::setvbuf(file_, fileBuffer_.data(), _IOFBF, fileBuffer_.size());  // a refusal keeps the default
    if (std::fseek(file_, 0, SEEK_END) != 0) {
        error_ = path + " cannot be read as a file";
        return false;
    }
    const long fileBytes = std::ftell(file_);
    std::rewind(file_);

    unsigned char riff[12];
    if (fileBytes < 12 || std::fread(riff, 1, 12, file_) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        error_ = path + " is not a RIFF/WAVE file";
        return false;
    }

    bool haveFormat = false;
    long position = 12;
    while (position + 8 <= fileBytes) {
        unsigned char chunk[8];
        if (std::fseek(file_, position, SEEK_SET) != 0 || std::fread(chunk, 1, 8, file_) != 8) {
            break;
        }
        const uint32_t size = le32(chunk + 4);
        const long body = position + 8;
        const long available = fileBytes - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt[40] = {};
            if (size < 16 || available < 16) {
                error_ = path + ": format chunk too short";
                return false;
            }
            const size_t want = size < sizeof fmt ? size : sizeof fmt;
            if (std::fread(fmt, 1, want, file_) != want) {
                error_ = path + ": format chunk cut short";
                return false;
            }
            format_.formatTag = le16(fmt);
            format_.channels = le16(fmt + 2);
            format_.sampleRate = le32(fmt + 4);
            format_.blockAlign = le16(fmt + 12);
            format_.bitsPerSample = le16(fmt + 14);
            if (format_.formatTag == kFormatExtensible && size >= 40) {
                // The sub-format GUID starts with the plain format tag.
                format_.formatTag = le16(fmt + 24);
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat) {
                error_ = path + ": data before the format chunk";
                return false;
            }
            if (format_.blockAlign == 0) {
                error_ = path + ": block size 0 in the format chunk";
                return false;
            }
            // A writer that never went back to fix the size leaves it too large;
            // only what the file holds is read.
            const uint64_t bytes = size <= static_cast<uint64_t>(available) ? size : static_cast<uint64_t>(available);
            frames_ = bytes / format_.blockAlign;
            framesLeft_ = frames_;
            return true;
        }
        position = body + static_cast<long>(size) + (size & 1);
    }
    error_ = path + (haveFormat ? ": no data chunk" : ": no format chunk");
    return false;
}

size_t WavReader::readFrames(void* destination, size_t maxFrames)
{
    if (file_ == nullptr || framesLeft_ == 0) {
        return 0;
    }
    const size_t want = maxFrames < framesLeft_ ? maxFrames : static_cast<size_t>(framesLeft_);
    const size_t got = std::fread(destination, format_.blockAlign, want, file_);
    framesLeft_ -= got;
    return got;
}

WavWriter::~WavWriter()
{
    if (file_ != nullptr) {
        std::fclose(file_);
        std::remove(temporaryPath_.c_str());
    }
}

bool WavWriter::open(const std::string& path, uint16_t channels, uint32_t sampleRate)
{
    path_ = path;
    temporaryPath_ = path + ".partial";
    channels_ = channels;
    sampleRate_ = sampleRate;
    file_ = std::fopen(temporaryPath_.c_str(), "wb");
    if (file_ == nullptr) {
        error_ = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    fileBuffer_.resize(kFileBufferBytes);
    std::setvbuf(file_, fileBuffer_.data(), _IOFBF, fileBuffer_.size());
    unsigned char header[44] = {};
    if (std::fwrite(header, 1, sizeof header, file_) != sizeof header) {
        error_ = "cannot write " + path;
        return false;
    }
    return true;
}

bool WavWriter::writeFrames(const int16_t* samples, size_t frames)
{
    if constexpr (std::endian::native == std::endian::little) {
        // The samples are in the file's byte order already.
        if (std::fwrite(samples, 2u * channels_, frames, file_) != frames) {
            error_ = "cannot write " + path_ + ": " + std::strerror(errno);
            return false;
        }
        frames_ += frames;
        return true;
    }
    // Little-endian samples, whatever the host's byte order.
    unsigned char bytes[4096];
    const size_t perChunk = sizeof bytes / (2u * channels_);
    size_t done = 0;
    while (done < frames) {
        const size_t n = frames - done < perChunk ? frames - done : perChunk;
        for (size_t i = 0; i < n * channels_; ++i) {
            put16(bytes + 2 * i, static_cast<uint16_t>(samples[done * channels_ + i]));
        }
        if (std::fwrite(bytes, 2u * channels_, n, file_) != n) {
            error_ = "cannot write " + path_ + ": " + std::strerror(errno);
            return false;
        }
        done += n;
    }
    frames_ += frames;
    return true;
}

bool WavWriter::close()
{
    if (file_ == nullptr) {
        return false;
    }
    const uint64_t dataBytes = frames_ * 2u * channels_;
    if (dataBytes > 0xFFFFFFFFull - 36) {
        error_ = path_ + ": too long for a WAV file";
        return false;
    }
    unsigned char header[44];
    std::memcpy(header, "RIFF", 4);
    put32(header + 4, static_cast<uint32_t>(36 + dataBytes));
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, 16);
    put16(header + 20, kFormatPcm);
    put16(header + 22, channels_);
    put32(header + 24, sampleRate_);
    put32(header + 28, sampleRate_ * 2u * channels_);
    put16(header + 32, 2u * channels_);
    put16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    put32(header + 40, static_cast<uint32_t>(dataBytes));
    const bool written = std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(header, 1, 44, file_) == 44;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!written || !closed || !replaceFile(temporaryPath_, path_)) {
        std::remove(temporaryPath_.c_str());
        error_ = "cannot write " + path_;
        return false;
    }
    return true;
}

std::string describeWavFormat(const WavFormat& f)
{
    std::string kind = f.formatTag == kFormatPcm ? "PCM" : f.formatTag == 3 ? "floating-point" : "format " + std::to_string(f.formatTag);
    return kind + ", " + std::to_string(f.bitsPerSample) + "-bit, " + std::to_string(f.channels) +
           (f.channels == 1 ? " channel, " : " channels, ") + std::to_string(f.sampleRate) + " Hz";
}
