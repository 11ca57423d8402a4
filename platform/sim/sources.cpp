// What the simulated system player can play: generators and WAV files.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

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

class WavSource final : public Source {
public:
    WavSource(std::vector<int16_t> frames, bool loop) : samples_(std::move(frames)), loop_(loop) {}

    void render(int16_t* interleaved, uint32_t frames) override
    {
        for (uint32_t i = 0; i < frames * 2; ++i) {
            if (next_ == samples_.size() && loop_) {
                next_ = 0;
            }
            interleaved[i] = next_ < samples_.size() ? samples_[next_++] : 0;
        }
    }

private:
    std::vector<int16_t> samples_;  // stereo, interleaved
    size_t next_ = 0;
    bool loop_;
};

uint32_t readU32(const uint8_t* at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

uint16_t readU16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

// The file's stereo samples, or an error naming the field that is not usable.
bool parseWav(const std::vector<uint8_t>& file, std::vector<int16_t>& stereo, std::string& error)
{
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        error = "not a RIFF WAVE file";
        return false;
    }
    bool haveFormat = false;
    uint16_t channels = 0;
    size_t offset = 12;
    while (offset + 8 <= file.size()) {
        const uint8_t* chunk = file.data() + offset;
        uint32_t chunkBytes = readU32(chunk + 4);
        if (chunkBytes > file.size() - offset - 8) {
            error = "chunk size runs past the end of the file";
            return false;
        }
        const uint8_t* body = chunk + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (chunkBytes < 16) {
                error = "fmt chunk shorter than 16 bytes";
                return false;
            }
            uint16_t formatTag = readU16(body);
            channels = readU16(body + 2);
            uint32_t rate = readU32(body + 4);
            uint16_t bits = readU16(body + 14);
            if (formatTag != 1) {
                error = "format tag " + std::to_string(formatTag) + ": only PCM (1) plays";
            } else if (channels != 1 && channels != 2) {
                error = "channels " + std::to_string(channels) + ": 1 or 2 play";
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
            size_t frames = chunkBytes / (2u * channels);
            stereo.resize(frames * 2);
            for (size_t f = 0; f < frames; ++f) {
                for (size_t c = 0; c < 2; ++c) {
                    size_t source = f * channels + (channels == 2 ? c : 0);
                    stereo[f * 2 + c] = static_cast<int16_t>(readU16(body + source * 2));
                }
            }
            return true;
        }
        offset += 8 + size_t{chunkBytes} + (chunkBytes & 1);  // chunks are padded to even sizes
    }
    error = haveFormat ? "no data chunk" : "no fmt chunk";
    return false;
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
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return nullptr;
    }
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> stereo;
    if (!parseWav(file, stereo, error)) {
        error = path + ": " + error;
        return nullptr;
    }
    return std::make_shared<WavSource>(std::move(stereo), loop);
}

}  // namespace sim
