/*
 * Runs the tests against a private PulseAudio server and looks at that server from outside the
 * backend. What the server holds is read by running pactl in a shell and parsing its text, and
 * what a sink played is recorded by a parec child into a raw file. Player and OpenTransport go
 * through the platform layer instead, with Player serving a small ring of buffers on its own
 * thread. A test normally opens a Player, waits for a count of served buffers, stops it, closes
 * it, and then searches the recording for the samples it sent.
 */
#include "tests/pulse/server_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/backend.h"
#include "platform/pulse/pulse.h"
#include "platform/restore_record.h"

namespace pulsetest {

namespace {

// Null when the variable is unset, which SetUp turns into a skip. serverPid and temporaryPath
// build a string from the result, so they may be called only where it is set.
const char* testDirectory()
{
    return std::getenv("BTE_PULSE_TEST_DIR");
}

// Long enough for a loaded machine; only a broken backend takes this long.
constexpr auto kPatience = std::chrono::seconds(10);

// Tests the condition before the clock, so one that already holds returns without sleeping. The
// time done() itself takes counts too: a condition that runs pactl is polled less often than every
// 5 ms and may end a little past the deadline.
template <class Done>
bool waitUntil(Done done)
{
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

void ServerTest::SetUp()
{
    if (testDirectory() == nullptr) {
        GTEST_SKIP() << "needs the private sound server of scripts/pulse-test.sh";
    }
    platform::overrideBackend(&pulse::backend);
}

void ServerTest::TearDown()
{
    // TearDown also runs after a skipped SetUp, when no backend was put in place and there is
    // nothing to undo.
    if (testDirectory() == nullptr) {
        return;
    }
    // Disconnecting comes before the look at the record, so that a record the backend clears as it
    // lets go of the server is not taken for a leftover.
    pulse::disconnect();
    // Every test puts back what it changed: a record left behind would stop
    // the next one's start.
    const std::string record = platform::restoreRecordFile();
    if (!record.empty() && ::access(record.c_str(), F_OK) == 0) {
        ADD_FAILURE() << "the test left a restore record at " << record;
        std::remove(record.c_str());
    }
    platform::overrideBackend(nullptr);
}

// Returns what the command wrote to standard output; its error output is not captured. The status
// is the shell's exit code, so for a pipeline that of its last command, and -1 if the pipe could
// not be opened or the shell was ended by a signal.
std::string run(const std::string& command, int* status)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) {
            *status = -1;
        }
        return output;
    }
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, got);
    }
    int result = pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    }
    return output;
}

int startInBackground(const std::string& command)
{
    pid_t pid = fork();
    if (pid == 0) {
        // With exec the shell becomes the command, so the returned pid is the command's own and a
        // later SIGTERM reaches it rather than a shell in between.
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        // Reached only if the shell could not be started. _exit skips the exit handlers and the
        // stdio buffers this child copied from the test process.
        _exit(127);
    }
    return static_cast<int>(pid);
}

// Accepts -1, so a failed fork or a recording already taken needs no check by the caller. It
// returns only once the child is gone, after which the child writes no more to its file.
void stopBackground(int pid)
{
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
}

std::vector<ServerSink> serverSinks()
{
    // "index<TAB>name<TAB>driver<TAB>format<TAB>state" per line.
    std::vector<ServerSink> sinks;
    std::istringstream lines(run("pactl list short sinks"));
    std::string line;
    // The short listing has no owner module, so a second, long one is cut down to pairs of lines:
    // "Sink #3" followed by that sink's "Owner Module: 27". A sink missing from this second
    // listing keeps module 0.
    std::string modules = run("pactl list sinks | grep -E '^Sink #|Owner Module:'");
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        ServerSink sink{};
        fields >> sink.index >> sink.name;
        sink.module = 0;
        sinks.push_back(sink);
    }
    // Pair each sink with its owner module from the long listing.
    std::istringstream longLines(modules);
    uint32_t current = 0;
    while (std::getline(longLines, line)) {
        if (line.rfind("Sink #", 0) == 0) {
            current = static_cast<uint32_t>(std::stoul(line.substr(6)));
        } else if (auto at = line.find("Owner Module:"); at != std::string::npos) {
            for (ServerSink& sink : sinks) {
                if (sink.index == current) {
                    sink.module = static_cast<uint32_t>(std::stoul(line.substr(at + 13)));
                }
            }
        }
    }
    return sinks;
}

namespace {

// The lines pactl prints about one sink, from its "Name:" line on.
std::vector<std::string> linesOfSink(const std::string& sinkName)
{
    std::vector<std::string> found;
    std::istringstream lines(run("pactl list sinks"));
    std::string line;
    bool inSink = false;
    while (std::getline(lines, line)) {
        // The sink's own name line is indented by one tab, which puts the match at 1; the limit
        // keeps out a "Name: " deeper in some other line. Lines are collected until the next
        // sink's name line, so the few header lines before that one are included.
        if (auto at = line.find("Name: "); at != std::string::npos && at < 3) {
            inSink = line.substr(at + 6) == sinkName;
        }
        if (inSink) {
            found.push_back(line);
        }
    }
    return found;
}

}  // namespace

std::string serverSinkProperty(const std::string& sinkName, const std::string& key)
{
    // pactl prints the sinks' properties as 'key = "value"' lines.
    for (const std::string& line : linesOfSink(sinkName)) {
        if (auto at = line.find(key + " = \""); at != std::string::npos) {
            std::string value = line.substr(at + key.size() + 4);
            // The 4 skipped above is the length of ' = "'. Cutting at the last quote keeps quotes
            // inside the value. An absent property and an empty one both give "".
            return value.substr(0, value.rfind('"'));
        }
    }
    return "";
}

std::string rawVolumes(const std::string& sinkName)
{
    // "Volume: front-left: 26214 /  40% / -23.88 dB,   front-right: 26214 / ..."
    for (const std::string& line : linesOfSink(sinkName)) {
        // Matching from the start of the line leaves out the "Base Volume:" line. The example
        // above gives "26214 26214": stoul stops at the first character that is no digit.
        if (line.find("\tVolume: ") != 0) {
            continue;
        }
        std::string volumes;
        for (const char* channel : {"front-left: ", "front-right: "}) {
            auto at = line.find(channel);
            if (at == std::string::npos) {
                return "";
            }
            volumes += (volumes.empty() ? "" : " ") + std::to_string(std::stoul(line.substr(at + std::strlen(channel))));
        }
        return volumes;
    }
    return "";
}

size_t countStreams(const char* kind)
{
    std::istringstream lines(run(std::string("pactl list short ") + kind));
    std::string line;
    size_t streams = 0;
    while (std::getline(lines, line)) {
        ++streams;
    }
    return streams;
}

// At least count streams, not exactly: a caller waiting for one more must count those already
// there first.
bool waitForStreams(size_t count, const char* kind)
{
    return waitUntil([count, kind] { return countStreams(kind) >= count; });
}

// Reads only the first line of the listing, so the answer means something only while a single
// stream plays. It is empty if there is none or its sink is no longer listed.
std::string sinkOfOnlyStream()
{
    // "index<TAB>sink index<TAB>client<TAB>driver<TAB>format"
    std::istringstream fields(run("pactl list short sink-inputs"));
    uint32_t streamIndex;
    uint32_t sinkIndex;
    if (!(fields >> streamIndex >> sinkIndex)) {
        return "";
    }
    for (const ServerSink& sink : serverSinks()) {
        if (sink.index == sinkIndex) {
            return sink.name;
        }
    }
    return "";
}

std::string serverDefaultSink()
{
    std::string name = run("pactl get-default-sink");
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) {
        name.pop_back();
    }
    return name;
}

// The description passes through three layers of quotes: double for the shell, single for the
// module's arguments, and escaped double for the property list, so it may contain spaces. The name
// is not quoted and must be one word. pactl prints the new module's index, which is returned; -1
// means failure, and unloadModule ignores it.
int loadNullSink(const std::string& name, const std::string& description)
{
    int status = 0;
    std::string output =
        run("pactl load-module module-null-sink sink_name=" + name +
                " format=s16le rate=44100 channels=2 \"sink_properties='device.description=\\\"" + description +
                "\\\"'\"",
            &status);
    return status == 0 ? std::atoi(output.c_str()) : -1;
}

void unloadModule(int module)
{
    if (module >= 0) {
        run("pactl unload-module " + std::to_string(module));
    }
}

int serverPid()
{
    std::ifstream file(std::string(testDirectory()) + "/server.pid");
    int pid = 0;
    file >> pid;
    return pid;
}

void killServer()
{
    int pid = serverPid();
    // serverPid gives 0 when the pid file is missing or unreadable, and kill with pid 0 would
    // signal the test's own process group.
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    // Not our child: wait until it is gone.
    EXPECT_TRUE(waitUntil([pid] { return kill(pid, 0) != 0; }));
}

bool startServer()
{
    const char* command = std::getenv("BTE_PULSE_TEST_START");
    int status = 0;
    // Without a start command "false" runs in its place, so the result is a plain failure.
    run(command != nullptr ? command : "false", &status);
    return status == 0;
}

std::string temporaryPath(const std::string& fileName)
{
    return std::string(testDirectory()) + "/" + fileName;
}

bool waitForFile(const std::string& path, size_t bytes)
{
    // The file is opened anew at its end for each poll, so tellg is its current size; a file not
    // there yet just means waiting on.
    return waitUntil([&] {
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        return file && static_cast<size_t>(file.tellg()) >= bytes;
    });
}

// Writes a 44-byte header for 16-bit stereo at 44100 Hz, then the samples. The RIFF size leaves
// out its own first 8 bytes, hence 36: for 44100 samples dataBytes is 88200 and the size 88236.
// Numbers go out in the machine's byte order, which must be little-endian as WAV requires. The
// stream closes on return, so the file is complete when the caller gets its path.
std::string writeWav(const std::string& fileName, const std::vector<int16_t>& interleaved)
{
    std::string path = temporaryPath(fileName);
    std::ofstream file(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    uint32_t dataBytes = static_cast<uint32_t>(interleaved.size() * 2);
    file.write("RIFF", 4);
    u32(36 + dataBytes);
    file.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(2);
    u32(44100);
    u32(176400);
    u16(4);
    u16(16);
    file.write("data", 4);
    u32(dataBytes);
    file.write(reinterpret_cast<const char*>(interleaved.data()), dataBytes);
    return path;
}

std::vector<int16_t> readRaw(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Rounds down, so an odd last byte, half a sample, is dropped.
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

MonitorRecording::MonitorRecording(const std::string& sinkName) : path_(temporaryPath(sinkName + ".raw"))
{
    // Counted before parec starts, so that a capture already running is not taken for this one.
    // The shell empties the file before parec connects, so once the new stream is listed, the size
    // check below cannot be met by an earlier recording.
    size_t recordings = countStreams("source-outputs");
    pid_ = startInBackground("parec -d " + sinkName + ".monitor --format=s16le --rate=44100 --channels=2 " +
                             "--latency-msec=10 > " + path_);
    EXPECT_TRUE(waitForStreams(recordings + 1, "source-outputs"));
    // Recording already: the sink plays silence until something plays.
    EXPECT_TRUE(waitForFile(path_, 4 * kBufferBytes));
}

MonitorRecording::~MonitorRecording()
{
    stopBackground(pid_);
}

size_t MonitorRecording::bytes() const
{
    std::ifstream file(path_, std::ios::binary | std::ios::ate);
    return file ? static_cast<size_t>(file.tellg()) : 0;
}

std::vector<int16_t> MonitorRecording::take()
{
    stopBackground(pid_);
    // Keeps the destructor from signalling a pid that has been reaped and may by now belong to
    // another process.
    pid_ = -1;
    return readRaw(path_);
}

int deviceIdNamed(const std::u16string& name)
{
    uint32_t count = platform::outputDeviceCount();
    for (uint32_t id = 0; id < count; ++id) {
        std::u16string deviceName;
        if (platform::outputDeviceName(id, deviceName) == platform::Status::ok && deviceName == name) {
            return static_cast<int>(id);
        }
    }
    return -1;
}

// The position of the first match, counted in samples, not frames: callers halve it for stereo
// frames. {2, 3} in {5, 1, 2, 3} gives 2. An empty needle gives -1 rather than matching
// everywhere.
long findSequence(const std::vector<int16_t>& haystack, const std::vector<int16_t>& needle)
{
    if (needle.empty() || haystack.size() < needle.size()) {
        return -1;
    }
    for (size_t at = 0; at + needle.size() <= haystack.size(); ++at) {
        if (std::equal(needle.begin(), needle.end(), haystack.begin() + at)) {
            return static_cast<long>(at);
        }
    }
    return -1;
}

OpenTransport::OpenTransport()
{
    handle.transport = findVirtualDriver();
    EXPECT_NE(handle.transport, nullptr);
    EXPECT_TRUE(handle.transport && handle.transport->Open());
}

OpenTransport::~OpenTransport()
{
    releaseTransport(handle.transport);
}

// ---- Player -------------------------------------------------------------------

Player::Player(uint32_t deviceId, Fill fill, std::function<void(Player&)> afterWake)
    : fill_(std::move(fill)), afterWake_(std::move(afterWake))
{
    event_ = platform::createEvent();
    if (event_ == nullptr || platform::openOutputDevice(deviceId, event_, stream_) != platform::Status::ok) {
        // A null stream marks the failed opening. No thread was started, so stop and close then
        // have nothing to do and report success.
        stream_ = nullptr;
        return;
    }
    for (uint32_t i = 0; i < kBufferCount; ++i) {
        samples_[i].assign(kBufferSamples, 0);
        // The header points into the vector's storage, so samples_[i] must not be resized while
        // the stream may use it.
        headers_[i].data = reinterpret_cast<uint8_t*>(samples_[i].data());
        headers_[i].bytes = kBufferBytes;
    }
    // Primed with the first four buffers of the signal, before the thread
    // starts, so that fill is only ever called on one thread at a time.
    for (uint32_t i = 0; i < kBufferCount; ++i) {
        fill_(samples_[i].data(), i);
        platform::prepareBuffer(stream_, &headers_[i]);
        platform::writeBuffer(stream_, &headers_[i]);
    }
    thread_ = std::thread([this] { serve(); });
}

void Player::serve()
{
    uint32_t next = 0;
    // The constructor used the indices 0 to kBufferCount - 1, so the signal goes on from here
    // without a gap.
    uint64_t filled = kBufferCount;
    for (;;) {
        if (platform::waitEvent(event_) != platform::Status::ok) {
            waitFailed_ = true;
            break;
        }
        // Reset before the flags are read: a buffer that finishes during the loop below sets the
        // event again, and the next wait returns at once. Reset after the loop, that signal would
        // be lost.
        platform::resetEvent(event_);
        bool servedAny = false;
        // One wake may stand for several finished buffers. They are taken strictly in the order
        // written, so the loop stops at the first that is not done.
        while (platform::loadBufferFlags(headers_[next]) & platform::kBufferDone) {
            platform::BufferHeader& header = headers_[next];
            fill_(samples_[next].data(), filled++);
            // Cleared before the buffer is queued again, so that a done flag seen on the next
            // round belongs to the new write and not to this one.
            platform::storeBufferFlags(header, platform::loadBufferFlags(header) & ~platform::kBufferDone);
            platform::unprepareBuffer(stream_, &header);
            platform::prepareBuffer(stream_, &header);
            lastWrite_ = platform::writeBuffer(stream_, &header);
            next = (next + 1) % kBufferCount;
            served_.fetch_add(1);
            servedAny = true;
        }
        if (servedAny && afterWake_) {
            // Called on this thread, so whatever the callback shares with the test needs a lock.
            afterWake_(*this);
        }
        if (!running_.load()) {
            break;
        }
    }
    // Set on both ways out of the loop, as the thread's last act; stop and waitForEnd watch it.
    ended_ = true;
}

bool Player::waitForServed(uint64_t count) const
{
    return waitUntil([&] { return served_.load() >= count; });
}

bool Player::waitForEnd() const
{
    return waitUntil([&] { return ended_.load(); });
}

// May be called again, or on a player that never opened. False means the thread is still running
// and still uses the buffers, so they must not be freed.
bool Player::stop()
{
    if (!thread_.joinable()) {
        return true;
    }
    // Stored before the event is set, so that the thread finds it false once woken, whichever wake
    // it is.
    running_ = false;
    platform::setEvent(event_);
    // join has no time limit, so the bounded wait comes first and a stuck thread gives false
    // instead of hanging the test.
    if (!waitUntil([&] { return ended_.load(); })) {
        return false;
    }
    thread_.join();
    return true;
}

// Call only after stop, since the serving thread uses the same headers. The reset hands back the
// queued buffers so that they can be unprepared before the stream closes. After a failed close
// stream_ is kept, and the destructor tries once more.
platform::Status Player::close()
{
    if (stream_ == nullptr) {
        return platform::Status::ok;
    }
    platform::resetOutputDevice(stream_);
    for (platform::BufferHeader& header : headers_) {
        platform::unprepareBuffer(stream_, &header);
    }
    platform::Status status = platform::closeOutputDevice(stream_);
    if (status == platform::Status::ok) {
        stream_ = nullptr;
    }
    return status;
}

Player::~Player()
{
    if (!stop()) {
        // The thread still reads the buffers, the stream and the event that
        // the rest of this destructor would free; end the test process with
        // a clear reason rather than let it run on freed memory.
        std::fprintf(stderr, "test player: its thread did not end within the wait; aborting\n");
        std::abort();
    }
    close();
    // Last, because the stream was opened with this event and may signal it until it is closed.
    platform::closeEvent(event_);
}

}  // namespace pulsetest
