#include "tools/sound_files.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#if defined(BTE_HAVE_SOUND_LIBRARIES)
#include <sndfile.h>
#include <pthread.h>
#include <soxr.h>
#include <unistd.h>
#endif

namespace {

// One piece of decoding: 4096 frames, about 93 ms at 44.1 kHz.
constexpr size_t kDecodeFrames = 4096;

// Rates a sound file can sensibly have. A header saying 0 Hz or four
// billion is refused before it sizes a resampler's buffers.
constexpr uint32_t kLowestRate = 1000;
constexpr uint32_t kHighestRate = 768000;

// Float full scale to 16 bits the way the decoders scale 16 bits to float
// (by 2^-15), so a 16-bit file read as float comes back sample for sample.
// Rounded to nearest, clamped; a NaN from a broken decoder becomes silence.
int16_t toPcm16(float x)
{
    if (std::isnan(x)) {
        return 0;
    }
    const float scaled = x * 32768.0f;
    if (scaled >= 32767.0f) {
        return 32767;
    }
    if (scaled <= -32768.0f) {
        return -32768;
    }
    return static_cast<int16_t>(std::lrintf(scaled));
}

bool endsWithNoCase(const std::string& text, const std::string& suffix)
{
    if (text.size() < suffix.size()) {
        return false;
    }
    for (size_t i = 0; i < suffix.size(); ++i) {
        char c = text[text.size() - suffix.size() + i];
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (c != suffix[i]) {
            return false;
        }
    }
    return true;
}

#if defined(BTE_HAVE_SOUND_LIBRARIES)

// Stereo float frames from one rate to another, streamed. soxr's delay is
// its own business: its output starts at the input's time zero, and the
// flush at the end gives the tail, so N frames in give N * out / in frames out.
class Resampler {
public:
    ~Resampler()
    {
        if (soxr_ != nullptr) {
            soxr_delete(soxr_);
        }
    }

    bool create(uint32_t inRate, uint32_t outRate, std::string& error)
    {
        ratio_ = static_cast<double>(outRate) / inRate;
        // High quality (20-bit), single-threaded: the same bits on every
        // machine, and one engine per process already keeps a core busy.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t failure = nullptr;
        soxr_ = soxr_create(inRate, outRate, 2, &failure, &io, &quality, &runtime);
        if (soxr_ == nullptr || failure != nullptr) {
            error = std::string("the rate converter refused ") + std::to_string(inRate) + " Hz: " +
                    (failure != nullptr ? failure : "no reason given");
            return false;
        }
        return true;
    }

    // Appends what frames (null: the end) give to out.
    bool process(const float* in, size_t frames, std::vector<float>& out)
    {
        const size_t room = static_cast<size_t>(static_cast<double>(frames) * ratio_) + 256;
        size_t done = 0;
        for (;;) {
            const size_t at = out.size();
            out.resize(at + 2 * room);
            size_t used = 0;
            size_t made = 0;
            const soxr_error_t failure = soxr_process(soxr_, in == nullptr ? nullptr : in + 2 * done,
                                                      frames - done, &used, out.data() + at, room, &made);
            out.resize(at + 2 * made);
            if (failure != nullptr) {
                return false;
            }
            done += used;
            // Input all taken and the output not full: nothing more comes now.
            // At the end, the flush is over once a call makes nothing.
            if (in != nullptr ? (done == frames && made < room) : made == 0) {
                return true;
            }
        }
    }

private:
    soxr_t soxr_ = nullptr;
    double ratio_ = 1.0;
};

// The rest of a stream that cannot be rewound, handed to libsndfile
// through a pipe of our own: first the bytes our WAV reader already took,
// then everything after them. libsndfile reads a pipe forward only, as it
// must. The thread owns what it touches and is never waited for: if the
// decoder stops early, its next write fails (EPIPE) and it ends; if the
// source never ends, it goes with the process.
struct Pump {
    std::vector<unsigned char> prefix;
    WavReader::Stream source;
    int writeEnd = -1;

    static bool writeAll(int fd, const unsigned char* p, size_t n)
    {
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    void run()
    {
        // The run's signals are for the thread that reads the decoder: a
        // read cut short here would look like the end of the input.
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            sigaddset(&blocked, signal);
        }
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        if (writeAll(writeEnd, prefix.data(), prefix.size())) {
            std::vector<unsigned char> piece(64 * 1024);
            for (;;) {
                const size_t got = std::fread(piece.data(), 1, piece.size(), source.file);
                if (got == 0 || !writeAll(writeEnd, piece.data(), got)) {
                    break;
                }
            }
        }
        ::close(writeEnd);
        if (source.owned) {
            std::fclose(source.file);
        }
    }
};

#endif

}  // namespace

bool canDecodeOtherFormats()
{
#if defined(BTE_HAVE_SOUND_LIBRARIES)
    return true;
#else
    return false;
#endif
}

bool namesFlac(const std::string& path)
{
    return endsWithNoCase(path, ".flac");
}

#if defined(BTE_HAVE_SOUND_LIBRARIES)

struct SoundInput::Decoder {
    SNDFILE* file = nullptr;
    SF_INFO info{};
    std::unique_ptr<Resampler> resampler;  // null at 44100 Hz
    std::vector<float> decoded;            // the file's channels
    std::vector<float> stereo;
    std::vector<float> resampled;
    std::vector<int16_t> pending;  // 16-bit stereo at 44100 Hz, not yet read
    size_t pendingAt = 0;          // samples of pending already read
    bool ended = false;

    ~Decoder()
    {
        if (file != nullptr) {
            sf_close(file);
        }
    }

    // Decodes the next piece into pending; false on a decoding error.
    bool refill()
    {
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pendingAt));
        pendingAt = 0;
        const size_t channels = static_cast<size_t>(info.channels);
        decoded.resize(kDecodeFrames * channels);
        const sf_count_t got = sf_readf_float(file, decoded.data(), kDecodeFrames);
        if (got <= 0) {
            if (sf_error(file) != SF_ERR_NO_ERROR) {
                return false;
            }
            ended = true;
        }
        const size_t frames = got > 0 ? static_cast<size_t>(got) : 0;
        stereo.resize(2 * frames);
        for (size_t f = 0; f < frames; ++f) {
            // Mono is what both speakers play; stereo stays as it is.
            stereo[2 * f] = decoded[f * channels];
            stereo[2 * f + 1] = decoded[f * channels + (channels == 2 ? 1 : 0)];
        }
        const std::vector<float>* ready = &stereo;
        if (resampler != nullptr) {
            resampled.clear();
            if (!resampler->process(ended ? nullptr : stereo.data(), frames, resampled)) {
                return false;
            }
            ready = &resampled;
        }
        for (float x : *ready) {
            pending.push_back(toPcm16(x));
        }
        return true;
    }
};

#else

struct SoundInput::Decoder {};

#endif

SoundInput::SoundInput() = default;
SoundInput::~SoundInput() = default;

bool SoundInput::open(const std::string& path)
{
    const std::string name = path == "-" ? std::string("standard input") : path;
    failureStatus_ = 2;
    const bool parsed = wav_.open(path);
    const WavFormat& f = wav_.format();
    if (parsed && f.formatTag == 1 && f.bitsPerSample == 16 && f.channels == 2 && f.sampleRate == kEngineRate &&
        f.blockAlign == 4) {
        sampleRate_ = kEngineRate;
        channels_ = 2;
        expectedFrames_ = wav_.lengthKnown() ? wav_.frameCount() : 0;
        return true;
    }
    if (wav_.stream() == nullptr) {
        error_ = wav_.error();  // it could not be opened at all
        return false;
    }
#if !defined(BTE_HAVE_SOUND_LIBRARIES)
    error_ = parsed ? name + " is " + describeWavFormat(f) + "; bte process needs PCM, 16-bit, 2 channels, 44100 Hz"
                    : wav_.error();
    return false;
#else
    auto decoder = std::make_unique<Decoder>();
    int fd = -1;
    if (wav_.canSeek()) {
        fd = ::fileno(wav_.stream());
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            failureStatus_ = 1;
            error_ = "cannot read " + name + ": " + std::strerror(errno);
            return false;
        }
        decoder->file = sf_open_fd(fd, SFM_READ, &decoder->info, SF_FALSE);
    } else {
        int ends[2];
        if (::pipe(ends) != 0) {
            failureStatus_ = 1;
            error_ = "cannot read " + name + ": " + std::strerror(errno);
            return false;
        }
        auto pump = std::make_shared<Pump>();
        pump->prefix = wav_.headerBytes();
        // A WAV stream whose sizes say 0 runs to its end; libsndfile
        // understands that as "unknown" (0xFFFFFFFF), so it is told so.
        std::vector<unsigned char>& p = pump->prefix;
        if (parsed && p.size() >= 12 && std::memcmp(p.data() + p.size() - 8, "data", 4) == 0) {
            for (unsigned char* size : {p.data() + 4, p.data() + p.size() - 4}) {
                if (size[0] == 0 && size[1] == 0 && size[2] == 0 && size[3] == 0) {
                    std::memset(size, 0xFF, 4);
                }
            }
        }
        pump->source = wav_.releaseStream();
        pump->writeEnd = ends[1];
        std::signal(SIGPIPE, SIG_IGN);  // a decoder that stops early makes the pump's write fail, not the process
        std::thread([pump] { pump->run(); }).detach();
        decoder->file = sf_open_fd(ends[0], SFM_READ, &decoder->info, SF_TRUE);
        if (decoder->file == nullptr) {
            ::close(ends[0]);
        }
    }
    if (decoder->file == nullptr) {
        const std::string why = sf_strerror(nullptr);
        error_ = parsed ? name + " is " + describeWavFormat(f) + ", which libsndfile cannot read: " + why
                        : (wav_.isWav() ? wav_.error() : name + " is not a sound file this tool reads (" + why + ")");
        if (!wav_.canSeek()) {
            error_ += "; read from a pipe, some formats (FLAC among them) cannot be decoded: give the file's name";
        }
        return false;
    }
    const SF_INFO& info = decoder->info;
    if (info.channels < 1 || info.channels > 2) {
        error_ = name + " has " + std::to_string(info.channels) +
                 " channels; bte process takes mono or stereo (the engine plays two channels)";
        return false;
    }
    if (info.samplerate < static_cast<int>(kLowestRate) || info.samplerate > static_cast<int>(kHighestRate)) {
        error_ = name + " says its rate is " + std::to_string(info.samplerate) + " Hz; bte process takes " +
                 std::to_string(kLowestRate) + " to " + std::to_string(kHighestRate) + " Hz";
        return false;
    }
    sampleRate_ = static_cast<uint32_t>(info.samplerate);
    channels_ = info.channels;
    if (sampleRate_ != kEngineRate) {
        decoder->resampler = std::make_unique<Resampler>();
        if (!decoder->resampler->create(sampleRate_, kEngineRate, error_)) {
            return false;
        }
    }
    // A stream's frame count is whatever its header claims; only a file's is used.
    if (info.seekable != 0 && info.frames > 0) {
        expectedFrames_ = static_cast<uint64_t>(std::llround(static_cast<double>(info.frames) * kEngineRate /
                                                             static_cast<double>(sampleRate_)));
    }
    decoder_ = std::move(decoder);
    return true;
#endif
}

size_t SoundInput::read(int16_t* stereo, size_t frames)
{
    if (!error_.empty()) {
        return 0;
    }
    if (decoder_ == nullptr) {
        const size_t got = wav_.readFrames(stereo, frames);
        if (got < frames && wav_.stream() != nullptr && std::ferror(wav_.stream())) {
            error_ = "cannot read the input: " + std::string(std::strerror(errno));
            return 0;
        }
        return got;
    }
#if defined(BTE_HAVE_SOUND_LIBRARIES)
    Decoder& d = *decoder_;
    while (d.pending.size() - d.pendingAt < 2 * frames && !d.ended) {
        if (!d.refill()) {
            error_ = std::string("cannot decode the input: ") + sf_strerror(d.file);
            return 0;
        }
    }
    const size_t available = (d.pending.size() - d.pendingAt) / 2;
    const size_t n = available < frames ? available : frames;
    std::memcpy(stereo, d.pending.data() + d.pendingAt, n * 2 * sizeof(int16_t));
    d.pendingAt += 2 * n;
    return n;
#else
    return 0;
#endif
}

struct SoundOutput::Encoder {
    WavWriter wav;
    bool isFlac = false;
    std::string path;
#if defined(BTE_HAVE_SOUND_LIBRARIES)
    OutputFile file;
    SNDFILE* flac = nullptr;
    std::unique_ptr<Resampler> resampler;  // null at 44100 Hz
    std::vector<float> floats;
    std::vector<float> converted;
    std::vector<int16_t> rounded;

    ~Encoder()
    {
        if (flac != nullptr) {
            sf_close(flac);
        }
    }
#endif

    bool put(const int16_t* stereo, size_t frames, std::string& error)
    {
        if (!isFlac) {
            if (!wav.writeFrames(stereo, frames)) {
                error = wav.error();
                return false;
            }
            return true;
        }
#if defined(BTE_HAVE_SOUND_LIBRARIES)
        if (sf_writef_short(flac, stereo, static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) {
            error = "cannot write " + path + ": " + sf_strerror(flac);
            return false;
        }
        return true;
#else
        return false;
#endif
    }

    bool convertAndPut(const int16_t* stereo, size_t frames, bool atEnd, std::string& error)
    {
#if defined(BTE_HAVE_SOUND_LIBRARIES)
        if (resampler != nullptr) {
            floats.resize(2 * frames);
            for (size_t i = 0; i < 2 * frames; ++i) {
                floats[i] = static_cast<float>(stereo[i]) * (1.0f / 32768.0f);
            }
            converted.clear();
            if (!resampler->process(atEnd ? nullptr : floats.data(), frames, converted)) {
                error = "cannot convert the rate of " + path;
                return false;
            }
            rounded.resize(converted.size());
            for (size_t i = 0; i < converted.size(); ++i) {
                rounded[i] = toPcm16(converted[i]);
            }
            return put(rounded.data(), rounded.size() / 2, error);
        }
#endif
        return atEnd || put(stereo, frames, error);
    }
};

SoundOutput::SoundOutput() = default;
SoundOutput::~SoundOutput() = default;

bool SoundOutput::open(const std::string& path, uint32_t sampleRate, uint64_t expectedFrames)
{
    auto encoder = std::make_unique<Encoder>();
    encoder->path = path;
    encoder->isFlac = namesFlac(path);
    if ((encoder->isFlac || sampleRate != kEngineRate) && !canDecodeOtherFormats()) {
        error_ = "this build writes 16-bit stereo WAV at 44100 Hz only (it was made without libsndfile and soxr)";
        return false;
    }
#if defined(BTE_HAVE_SOUND_LIBRARIES)
    if (sampleRate != kEngineRate) {
        encoder->resampler = std::make_unique<Resampler>();
        if (!encoder->resampler->create(kEngineRate, sampleRate, error_)) {
            return false;
        }
        expectedFrames = WavWriter::kUnknownFrames;  // a rate converter's count is its own
    }
    if (encoder->isFlac) {
        if (!encoder->file.open(path)) {
            error_ = encoder->file.error();
            return false;
        }
        std::fflush(encoder->file.stream());
        SF_INFO info{};
        info.samplerate = static_cast<int>(sampleRate);
        info.channels = 2;
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        encoder->flac = sf_open_fd(::fileno(encoder->file.stream()), SFM_WRITE, &info, SF_FALSE);
        if (encoder->flac == nullptr) {
            error_ = "cannot write " + path + " as FLAC: " + sf_strerror(nullptr);
            return false;
        }
        encoder_ = std::move(encoder);
        return true;
    }
#endif
    if (!encoder->wav.open(path, 2, sampleRate, expectedFrames)) {
        error_ = encoder->wav.error();
        return false;
    }
    encoder_ = std::move(encoder);
    return true;
}

bool SoundOutput::write(const int16_t* stereo, size_t frames)
{
    return encoder_ != nullptr && encoder_->convertAndPut(stereo, frames, false, error_);
}

bool SoundOutput::close()
{
    if (encoder_ == nullptr) {
        return false;
    }
    std::unique_ptr<Encoder> encoder = std::move(encoder_);
    if (!encoder->convertAndPut(nullptr, 0, true, error_)) {
        return false;
    }
    if (!encoder->isFlac) {
        if (!encoder->wav.close()) {
            error_ = encoder->wav.error();
            return false;
        }
        return true;
    }
#if defined(BTE_HAVE_SOUND_LIBRARIES)
    // The encoder writes its last frames and, on a file, goes back to fill
    // in the stream's length before the file is put in its place.
    const int failure = sf_close(encoder->flac);
    encoder->flac = nullptr;
    if (failure != 0) {
        error_ = "cannot write " + encoder->path + ": " + sf_error_number(failure);
        return false;
    }
    if (!encoder->file.commit()) {
        error_ = encoder->file.error();
        return false;
    }
    return true;
#else
    return false;
#endif
}
