// How much later a sound reaches the speakers through the default output
// than played to the speakers directly: a chirp is played (paplay) now to
// the real sink, now to the default, a few times each, while the real sink's
// monitor is recorded (parec) into one timeline. Each chirp is found in the
// recording by cross-correlation, and its delay is measured against the
// moment its player was started. Starting a player and the recording's own
// delay cost the same on both paths, so the difference of the medians is
// what the path through the default adds.
//
// Usage: bte_latency_probe SINK [TRIALS]
// Prints "direct ... ms", "through the default ... ms", "added ... ms";
// exits 1 when a chirp was not found.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 44100.0;
constexpr double kPi = 3.14159265358979323846;

// 0.25 s sweep from 300 Hz to 6 kHz at -10 dBFS, with 10 ms fades: sharp in
// correlation, and well inside what every preset passes.
std::vector<int16_t> chirp()
{
    const size_t frames = static_cast<size_t>(0.25 * kRate);
    const double f0 = 300.0;
    const double f1 = 6000.0;
    const double seconds = frames / kRate;
    std::vector<int16_t> out(frames);
    for (size_t n = 0; n < frames; ++n) {
        double t = n / kRate;
        double phase = 2 * kPi * (f0 * t + (f1 - f0) * t * t / (2 * seconds));
        double fade = std::min({1.0, t / 0.01, (seconds - t) / 0.01});
        out[n] = static_cast<int16_t>(std::lround(0.316 * 32767 * fade * std::sin(phase)));
    }
    return out;
}

bool writeWav(const std::string& path, const std::vector<int16_t>& mono, size_t silenceFrames)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    std::vector<int16_t> stereo(2 * (mono.size() + silenceFrames), 0);
    for (size_t n = 0; n < mono.size(); ++n) {
        stereo[2 * n] = mono[n];
        stereo[2 * n + 1] = mono[n];
    }
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, file); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, file); };
    uint32_t dataBytes = static_cast<uint32_t>(stereo.size() * 2);
    std::fwrite("RIFF", 1, 4, file);
    u32(36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, file);
    u32(16);
    u16(1);
    u16(2);
    u32(44100);
    u32(176400);
    u16(4);
    u16(16);
    std::fwrite("data", 1, 4, file);
    u32(dataBytes);
    std::fwrite(stereo.data(), 2, stereo.size(), file);
    return std::fclose(file) == 0;
}

// The recording: parec's raw output, read on a thread of its own, with the
// moment its first bytes came.
struct Recording {
    pid_t pid = -1;
    int fd = -1;
    std::mutex mutex;
    std::vector<int16_t> left;
    Clock::time_point firstBytes{};
    std::atomic<bool> started{false};
    std::thread reader;

    bool start(const std::string& sink)
    {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            return false;
        }
        pid = fork();
        if (pid == 0) {
            dup2(pipeFds[1], 1);
            close(pipeFds[0]);
            close(pipeFds[1]);
            std::string device = sink + ".monitor";
            execlp("parec", "parec", "-d", device.c_str(), "--raw", "--format=s16le", "--rate=44100",
                   "--channels=2", "--latency-msec=5", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipeFds[1]);
        fd = pipeFds[0];
        reader = std::thread([this] {
            std::vector<int16_t> chunk(2048);
            size_t pendingBytes = 0;
            uint8_t pending[4];
            for (;;) {
                uint8_t bytes[8192];
                ssize_t got = read(fd, bytes, sizeof bytes);
                if (got <= 0) {
                    return;
                }
                if (!started.exchange(true)) {
                    std::lock_guard lock(mutex);
                    firstBytes = Clock::now();
                }
                std::lock_guard lock(mutex);
                for (ssize_t i = 0; i < got; ++i) {
                    pending[pendingBytes++] = bytes[i];
                    if (pendingBytes == 4) {  // one frame; the left sample is enough
                        int16_t sample;
                        std::memcpy(&sample, pending, 2);
                        left.push_back(sample);
                        pendingBytes = 0;
                    }
                }
            }
        });
        return true;
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) {
            reader.join();
        }
        if (fd >= 0) {
            close(fd);
        }
    }
};

// The frame in [from, to) at which the chirp matches best.
long bestMatch(const std::vector<int16_t>& recorded, const std::vector<int16_t>& reference, long from, long to)
{
    from = std::max(from, 0L);
    to = std::min(to, static_cast<long>(recorded.size()) - static_cast<long>(reference.size()));
    long best = -1;
    double bestScore = 0.0;
    for (long lag = from; lag < to; ++lag) {
        double dot = 0.0;
        double energy = 0.0;
        for (size_t k = 0; k < reference.size(); ++k) {
            double x = recorded[lag + k];
            dot += x * reference[k];
            energy += x * x;
        }
        // Normalised by the recording's energy, so that a louder stretch
        // (the engine's gain, noise) does not win over the true position.
        double score = energy > 0.0 ? dot / std::sqrt(energy) : 0.0;
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bte_latency_probe SINK [TRIALS]\n");
        return 2;
    }
    const std::string sink = argv[1];
    const int trials = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    char folder[] = "/tmp/bte-latency.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("bte_latency_probe");
        return 2;
    }
    const std::string wav = std::string(folder) + "/chirp.wav";
    const std::vector<int16_t> reference = chirp();
    if (!writeWav(wav, reference, static_cast<size_t>(0.1 * kRate))) {
        std::perror("bte_latency_probe: chirp.wav");
        return 2;
    }

    Recording recording;
    if (!recording.start(sink)) {
        return 2;
    }
    while (!recording.started.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    struct Trial {
        bool direct;
        double startSeconds;  // since the recording's first bytes
    };
    std::vector<Trial> played;
    for (int i = 0; i < 2 * trials; ++i) {
        Trial trial{i % 2 == 0, 0.0};
        std::string command = std::string("paplay ") + (trial.direct ? "-d " + sink + " " : "") + wav;
        {
            std::lock_guard lock(recording.mutex);
            trial.startSeconds = std::chrono::duration<double>(Clock::now() - recording.firstBytes).count();
        }
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "bte_latency_probe: %s failed\n", command.c_str());
        }
        played.push_back(trial);
        // Longer than any delay looked for, so that no window holds two chirps.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    recording.stop();

    std::vector<double> direct;
    std::vector<double> throughDefault;
    bool allFound = true;
    for (const Trial& trial : played) {
        long expected = std::lround(trial.startSeconds * kRate);
        long at = bestMatch(recording.left, reference, expected - 2205, expected + 44100);
        if (at < 0) {
            allFound = false;
            continue;
        }
        double delayMs = 1000.0 * (at / kRate - trial.startSeconds);
        (trial.direct ? direct : throughDefault).push_back(delayMs);
    }
    std::string cleanup = std::string("rm -rf ") + folder;
    std::system(cleanup.c_str());
    if (!allFound || direct.empty() || throughDefault.empty()) {
        std::fprintf(stderr, "bte_latency_probe: a chirp was not found in the recording\n");
        return 1;
    }
    auto list = [](const std::vector<double>& values) {
        std::string out;
        for (double v : values) {
            char text[32];
            std::snprintf(text, sizeof text, "%s%.0f", out.empty() ? "" : " ", v);
            out += text;
        }
        return out;
    };
    std::printf("direct: %.0f ms (%s)\n", median(direct), list(direct).c_str());
    std::printf("through the default: %.0f ms (%s)\n", median(throughDefault), list(throughDefault).c_str());
    std::printf("added: %.0f ms\n", median(throughDefault) - median(direct));
    return 0;
}
