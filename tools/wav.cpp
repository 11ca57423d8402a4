#include "tools/wav.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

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

// What a stream's header may hold before its samples; a larger one is not
// a sound file anyone wrote.
constexpr size_t kMaxHeaderBytes = 1 << 20;
// The largest skip fseek takes in one call.
constexpr uint64_t kMaxSeek = 0x7FFFFFFF;

}  // namespace

WavReader::~WavReader()
{
    if (file_ != nullptr && ownsFile_) {
        std::fclose(file_);
    }
}

bool WavReader::readHeader(void* destination, size_t bytes)
{
    if (std::fread(destination, 1, bytes, file_) != bytes) {
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(destination);
    header_.insert(header_.end(), p, p + bytes);
    return true;
}

// Past a chunk we do not read. A stream cannot seek, so its bytes are read
// and kept with the header, for a decoder that takes the stream over.
bool WavReader::skip(uint64_t bytes)
{
    if (canSeek_) {
        return bytes <= static_cast<uint64_t>(kMaxSeek) && std::fseek(file_, static_cast<long>(bytes), SEEK_CUR) == 0;
    }
    unsigned char piece[4096];
    while (bytes > 0) {
        const size_t n = bytes < sizeof piece ? static_cast<size_t>(bytes) : sizeof piece;
        if (header_.size() + n > kMaxHeaderBytes || !readHeader(piece, n)) {
            return false;
        }
        bytes -= n;
    }
    return true;
}

bool WavReader::open(const std::string& path)
{
    const bool isStandardInput = path == "-";
    const std::string name = isStandardInput ? std::string("standard input") : path;
    if (isStandardInput) {
        file_ = stdin;
        ownsFile_ = false;
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);
#endif
    } else {
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) {
            error_ = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    if (ownsFile_) {
        // Standard input keeps the buffer stdio gave it: ours would be gone
        // before the runtime's last look at the stream at exit.
        fileBuffer_.resize(kFileBufferBytes);
        std::setvbuf(file_, fileBuffer_.data(), _IOFBF, fileBuffer_.size());  // a refusal keeps the default
    }

    // A regular file tells its size, so no chunk can claim more than it
    // holds; a pipe, a FIFO or a device is read forward only.
    uint64_t fileBytes = 0;
#if defined(_WIN32)
    struct _stat64 info {};
    canSeek_ = _fstat64(_fileno(file_), &info) == 0 && (info.st_mode & _S_IFREG) != 0;
#else
    struct stat info {};
    canSeek_ = ::fstat(::fileno(file_), &info) == 0 && S_ISREG(info.st_mode);
#endif
    if (canSeek_) {
        fileBytes = static_cast<uint64_t>(info.st_size);
        canSeek_ = std::ftell(file_) == 0;  // standard input may start part-way into a file
    }

    unsigned char riff[12];
    if (!readHeader(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        error_ = name + " is not a RIFF/WAVE file";
        return false;
    }
    isWav_ = true;

    bool haveFormat = false;
    uint64_t position = 12;
    for (;;) {
        unsigned char chunk[8];
        if (!readHeader(chunk, 8)) {
            break;
        }
        const uint32_t size = le32(chunk + 4);
        const uint64_t body = position + 8;
        const uint64_t available = canSeek_ ? (fileBytes > body ? fileBytes - body : 0) : ~uint64_t{0};
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt[40] = {};
            if (size < 16 || available < 16) {
                error_ = name + ": format chunk too short";
                return false;
            }
            const size_t want = size < sizeof fmt ? size : sizeof fmt;
            if (!readHeader(fmt, want) || !skip(size - want + (size & 1))) {
                error_ = name + ": format chunk cut short";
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
                error_ = name + ": data before the format chunk";
                return false;
            }
            if (format_.blockAlign == 0) {
                error_ = name + ": block size 0 in the format chunk";
                return false;
            }
            // A writer that could not go back to fix the size leaves 0 or
            // 0xFFFFFFFF there: the data runs to the end. One that never went
            // back leaves it too large; only what the file holds is read.
            const bool sizeUnknown = size == 0 || size == 0xFFFFFFFFu;
            uint64_t bytes = sizeUnknown ? available : size;
            bytes = bytes <= available ? bytes : available;
            lengthKnown_ = canSeek_ || !sizeUnknown;
            frames_ = lengthKnown_ ? bytes / format_.blockAlign : 0;
            framesLeft_ = lengthKnown_ ? frames_ : ~uint64_t{0};
            return true;
        } else if (!skip(uint64_t{size} + (size & 1))) {
            break;
        }
        position = body + uint64_t{size} + (size & 1);
    }
    error_ = name + (haveFormat ? ": no data chunk" : ": no format chunk");
    return false;
}

WavReader::Stream WavReader::releaseStream()
{
    Stream stream{file_, ownsFile_, std::move(fileBuffer_)};
    file_ = nullptr;
    return stream;
}

size_t WavReader::readFrames(void* destination, size_t maxFrames)
{
    if (file_ == nullptr || framesLeft_ == 0) {
        return 0;
    }
    const size_t want = maxFrames < framesLeft_ ? maxFrames : static_cast<size_t>(framesLeft_);
    const size_t got = std::fread(destination, format_.blockAlign, want, file_);
    framesLeft_ -= got;
    if (!lengthKnown_) {
        frames_ += got;
    }
    return got;
}

bool WavWriter::open(const std::string& path, uint16_t channels, uint32_t sampleRate, uint64_t expectedFrames)
{
    path_ = path;
    channels_ = channels;
    sampleRate_ = sampleRate;
    if (!file_.open(path)) {
        error_ = file_.error();
        return false;
    }
    opened_ = true;
    // A file gets its header again at the end, with the real sizes; a stream
    // gets the one it can have now.
    if (!writeHeader(file_.canSeek() ? 0 : expectedFrames)) {
        error_ = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool WavWriter::writeHeader(uint64_t frames)
{
    const uint64_t dataBytes = frames == kUnknownFrames ? 0xFFFFFFFFu : frames * 2u * channels_;
    const uint32_t riffBytes = dataBytes >= 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu : static_cast<uint32_t>(36 + dataBytes);
    unsigned char header[44];
    std::memcpy(header, "RIFF", 4);
    put32(header + 4, riffBytes);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, 16);
    put16(header + 20, kFormatPcm);
    put16(header + 22, channels_);
    put32(header + 24, sampleRate_);
    put32(header + 28, sampleRate_ * 2u * channels_);
    put16(header + 32, 2u * channels_);
    put16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    put32(header + 40, dataBytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(dataBytes));
    return std::fwrite(header, 1, 44, file_.stream()) == 44;
}

bool WavWriter::writeFrames(const int16_t* samples, size_t frames)
{
    std::FILE* out = file_.stream();
    if constexpr (std::endian::native == std::endian::little) {
        // The samples are in the file's byte order already.
        if (std::fwrite(samples, 2u * channels_, frames, out) != frames) {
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
        if (std::fwrite(bytes, 2u * channels_, n, out) != n) {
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
    if (!opened_) {
        return false;
    }
    opened_ = false;
    if (frames_ * 2u * channels_ > 0xFFFFFFFFull - 36) {
        file_.discard();
        error_ = path_ + ": too long for a WAV file";
        return false;
    }
    if (file_.canSeek() && (std::fseek(file_.stream(), 0, SEEK_SET) != 0 || !writeHeader(frames_))) {
        file_.discard();
        error_ = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    if (!file_.commit()) {
        error_ = file_.error();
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
