// What the simulated system player can play: generators and WAV files.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "platform/sim/sim.h"

namespace sim {

namespace {

class GeneratorSource final : public Source {
public:
    explicit GeneratorSource(std::function<int16_t(uint64_t)> sampleAt) : sampleAt_(std::move(sampleAt)) {}

    void render(int16_t* interleaved, uint32_t frames) override
    {
        for (uint32_t i = 0; i < frames * 2; ++i) {
            interleaved[i] = sampleAt_(next_++);
        }
    }

private:
    std::function<int16_t(uint64_t)> sampleAt_;
    uint64_t next_ = 0;
};

// Plays a WAV file as it is read, a few kilobytes at a time, so that a long
// file (or one that claims to be) costs no more memory than a short one.
// render runs under the system's lock: each call reads only what it plays.
class WavSource final : public Source {
public:
    WavSource(std::FILE* file, uint16_t channels, long dataOffset, uint64_t dataFrames, bool loop)
        : file_(file), channels_(channels), dataOffset_(dataOffset), dataFrames_(dataFrames), loop_(loop)
    {
    }
    ~WavSource() override { std::fclose(file_); }

    void render(int16_t* interleaved, uint32_t frames) override
    {
        uint32_t done = 0;
        while (done < frames) {
            if (framesPlayed_ == dataFrames_) {
                if (!loop_ || dataFrames_ == 0 || std::fseek(file_, dataOffset_, SEEK_SET) != 0) {
                    break;
                }
                framesPlayed_ = 0;
            }
            const uint64_t left = dataFrames_ - framesPlayed_;
            const size_t want = static_cast<size_t>(std::min<uint64_t>({left, frames - done, kPieceFrames}));
            const size_t got = std::fread(piece_, 2u * channels_, want, file_);
            for (size_t f = 0; f < got; ++f) {
                for (size_t c = 0; c < 2; ++c) {
                    const uint8_t* sample = piece_ + 2 * (f * channels_ + (channels_ == 2 ? c : 0));
                    interleaved[2 * (done + f) + c] = static_cast<int16_t>(sample[0] | sample[1] << 8);
                }
            }
            done += static_cast<uint32_t>(got);
            framesPlayed_ += got;
            if (got < want) {
                dataFrames_ = framesPlayed_;  // the file is shorter than it was: it ends here
            }
        }
        std::fill(interleaved + 2 * size_t{done}, interleaved + 2 * size_t{frames}, int16_t{0});
    }

private:
    static constexpr uint32_t kPieceFrames = 1024;

    std::FILE* file_;
    uint16_t channels_;
    long dataOffset_;
    uint64_t dataFrames_;
    uint64_t framesPlayed_ = 0;
    bool loop_;
    uint8_t piece_[kPieceFrames * 4];
};

uint32_t readU32(const uint8_t* at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

uint16_t readU16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

// The file's sample data, found by walking its chunks; every size is checked
// against the file's own size before it is believed.
struct DataChunk {
    uint16_t channels = 0;
    long offset = 0;
    uint64_t frames = 0;
};

bool parseWav(std::FILE* file, uint64_t fileBytes, DataChunk& data, std::string& error)
{
    uint8_t riff[12];
    if (fileBytes < 12 || std::fread(riff, 1, 12, file) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        error = "not a RIFF WAVE file";
        return false;
    }
    bool haveFormat = false;
    uint64_t offset = 12;
    while (offset + 8 <= fileBytes) {
        uint8_t chunk[8];
        if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0 || std::fread(chunk, 1, 8, file) != 8) {
            error = "cannot read the chunk at byte " + std::to_string(offset);
            return false;
        }
        const uint32_t chunkBytes = readU32(chunk + 4);
        if (chunkBytes > fileBytes - offset - 8) {
            error = "chunk size runs past the end of the file";
            return false;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            uint8_t body[16];
            if (chunkBytes < 16 || std::fread(body, 1, 16, file) != 16) {
                error = "fmt chunk shorter than 16 bytes";
                return false;
            }
            uint16_t formatTag = readU16(body);
            data.channels = readU16(body + 2);
            uint32_t rate = readU32(body + 4);
            uint16_t bits = readU16(body + 14);
            if (formatTag != 1) {
                error = "format tag " + std::to_string(formatTag) + ": only PCM (1) plays";
            } else if (data.channels != 1 && data.channels != 2) {
                error = "channels " + std::to_string(data.channels) + ": 1 or 2 play";
            } else if (rate != 44100) {
                error = "sample rate " + std::to_string(rate) + ": only 44100 plays";
            } else if (bits != 16) {
                error = "bits per sample " + std::to_string(bits) + ": only 16 plays";
            }
            if (!error.empty()) {
                return false;
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat) {
                error = "data chunk before the fmt chunk";
                return false;
            }
            data.offset = static_cast<long>(offset + 8);
            data.frames = chunkBytes / (2u * data.channels);
            return std::fseek(file, data.offset, SEEK_SET) == 0;
        }
        offset += 8 + uint64_t{chunkBytes} + (chunkBytes & 1);  // chunks are padded to even sizes
    }
    error = haveFormat ? "no data chunk" : "no fmt chunk";
    return false;
}

// Opens path for reading if it is a regular file. A FIFO would block the
// opening and /dev/zero would never end; neither is a file to play from.
std::FILE* openRegularFile(const std::string& path, uint64_t& fileBytes, std::string& error)
{
#if defined(_WIN32)
    struct _stat64 info {};
    if (_stat64(path.c_str(), &info) != 0) {
        error = "cannot open " + path;
        return nullptr;
    }
    if ((info.st_mode & _S_IFREG) == 0) {
        error = path + ": not a regular file";
        return nullptr;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open " + path;
    }
    fileBytes = static_cast<uint64_t>(info.st_size);
    return file;
#else
    // Non-blocking only for the opening, so that a FIFO cannot hold us up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open " + path;
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
        error = "cannot open " + path;
    }
    fileBytes = static_cast<uint64_t>(info.st_size);
    return file;
#endif
}

}  // namespace

std::shared_ptr<Source> generator(std::function<int16_t(uint64_t sampleIndex)> sampleAt)
{
    return std::make_shared<GeneratorSource>(std::move(sampleAt));
}

std::shared_ptr<Source> sine(double hz, double amplitude)
{
    return generator([hz, amplitude](uint64_t sampleIndex) {
        double frame = static_cast<double>(sampleIndex / 2);
        double value = amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * hz * frame / 44100.0);
        return static_cast<int16_t>(std::clamp<long>(std::lround(value), -32768, 32767));
    });
}

std::shared_ptr<Source> loadWav(const std::string& path, bool loop, std::string& error)
{
    error.clear();
    uint64_t fileBytes = 0;
    std::FILE* file = openRegularFile(path, fileBytes, error);
    if (file == nullptr) {
        return nullptr;
    }
    DataChunk data;
    if (!parseWav(file, fileBytes, data, error)) {
        std::fclose(file);
        error = path + ": " + error;
        return nullptr;
    }
    // Unbuffered: each render reads what it plays and no more, so what the
    // source holds in memory is its one piece.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return std::make_shared<WavSource>(file, data.channels, data.offset, data.frames, loop);
}

}  // namespace sim
