#pragma once

// What the tests against a real sound server share: the private server that
// scripts/pulse-test.sh runs (tests skip without it), the server's own tools
// (pactl, paplay, parec) as an independent view of what the backend did, and
// a player that serves an output stream as the device layer's audio thread
// does.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/transport.h"
#include "engine/handle.h"
#include "platform/platform.h"

namespace pulsetest {

constexpr uint32_t kBufferBytes = 7056;
constexpr uint32_t kBufferSamples = kBufferBytes / 2;
constexpr uint32_t kBufferCount = 4;

// Every test talks to the private server through the pulse backend, and ends
// with the backend disconnected (so the next one starts from a fresh
// connection, and the virtual sink is made again).
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Runs a shell command; its standard output, and its exit status in status.
std::string run(const std::string& command, int* status = nullptr);
// Starts a command in the background; its process id.
int startInBackground(const std::string& command);
// Ends a process started by startInBackground and waits for it.
void stopBackground(int pid);

struct ServerSink {
    uint32_t index;
    std::string name;
    uint32_t module;
};
// The server's sinks as pactl lists them, in its order.
std::vector<ServerSink> serverSinks();
std::string serverSinkProperty(const std::string& sinkName, const std::string& key);
std::string serverDefaultSink();
// The raw volume of each channel of a sink, "left right", as pactl shows it.
std::string rawVolumes(const std::string& sinkName);
// Waits until the server has count playback streams ("sink-inputs") or
// recordings ("source-outputs"); false if not.
bool waitForStreams(size_t count, const char* kind = "sink-inputs");
size_t countStreams(const char* kind);
// The name of the sink the server's one playback stream plays on.
std::string sinkOfOnlyStream();
// Loads a null sink; the module index (PA_INVALID_INDEX-like -1 on failure).
int loadNullSink(const std::string& name, const std::string& description);
void unloadModule(int module);

// The private server's process id, and a way to kill it and start it again.
int serverPid();
void killServer();
bool startServer();

// A 16-bit stereo WAV file at 44100 Hz in the test's temporary directory.
std::string writeWav(const std::string& fileName, const std::vector<int16_t>& interleaved);
// A raw 16-bit stereo file as parec writes it.
std::vector<int16_t> readRaw(const std::string& path);
std::string temporaryPath(const std::string& fileName);
// Waits until the file holds at least bytes bytes; false if not.
bool waitForFile(const std::string& path, size_t bytes);

// Records a sink's monitor (parec) into a raw file while it lives; recording
// already when made.
class MonitorRecording {
public:
    explicit MonitorRecording(const std::string& sinkName);
    ~MonitorRecording();
    MonitorRecording(const MonitorRecording&) = delete;
    MonitorRecording& operator=(const MonitorRecording&) = delete;
    // Bytes recorded so far.
    size_t bytes() const;
    // Ends the recording; the samples, interleaved.
    std::vector<int16_t> take();

private:
    std::string path_;
    int pid_ = -1;
};

// The output device id of the sink with that description; -1 when none.
int deviceIdNamed(const std::u16string& name);

// The first index at which needle appears in haystack as a whole; -1 if not.
long findSequence(const std::vector<int16_t>& haystack, const std::vector<int16_t>& needle);

// The device layer's connection to the virtual driver, open for the test.
struct OpenTransport {
    EngineHandle handle{};
    OpenTransport();
    ~OpenTransport();
    OpenTransport(const OpenTransport&) = delete;
    OpenTransport& operator=(const OpenTransport&) = delete;
};

// An output stream served the way the device layer's audio thread serves
// it: four buffers primed, and each one that comes back refilled by fill and
// queued again, in pool order, on a thread of its own.
class Player {
public:
    // fill gets the buffer's samples (kBufferSamples) and the count of
    // buffers filled before it. afterWake, when given, runs on the player's
    // thread after each wake-up that served buffers.
    using Fill = std::function<void(int16_t* samples, uint64_t index)>;
    Player(uint32_t deviceId, Fill fill, std::function<void(Player&)> afterWake = {});
    ~Player();

    bool opened() const { return stream_ != nullptr; }
    platform::OutputStream* stream() const { return stream_; }
    // Waits (a bounded time, so that a stuck test fails instead of hanging)
    // until at least count buffers have been refilled; false if not.
    bool waitForServed(uint64_t count) const;
    // Asks the thread to end and waits for it; false when it had not ended
    // within a bounded time (it is then still running, and destroying the
    // player ends the process instead of freeing what the thread uses).
    bool stop();
    // Waits (a bounded time) until the thread has ended by itself; false if not.
    bool waitForEnd() const;
    // Whether the thread ended by itself because its wait failed.
    bool waitFailed() const { return waitFailed_.load(); }
    bool hasEnded() const { return ended_.load(); }
    // The status of the last re-queue.
    platform::Status lastWrite() const { return lastWrite_.load(); }
    // Resets and closes the stream; the thread must have ended.
    platform::Status close();

private:
    void serve();

    Fill fill_;
    std::function<void(Player&)> afterWake_;
    platform::Event* event_ = nullptr;
    platform::OutputStream* stream_ = nullptr;
    platform::BufferHeader headers_[kBufferCount] = {};
    std::vector<int16_t> samples_[kBufferCount];
    std::atomic<bool> running_{true};
    std::atomic<bool> waitFailed_{false};
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> served_{0};
    std::atomic<platform::Status> lastWrite_{platform::Status::ok};
    std::thread thread_;
};

}  // namespace pulsetest
