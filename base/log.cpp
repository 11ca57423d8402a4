#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <cerrno>
#include <semaphore.h>
#endif

namespace {

// ---- Which lines are written -------------------------------------------------

// The level a line must reach. Read from the environment once, by whichever
// thread logs first (in practice a host thread: the stream start reads it
// before the audio thread exists); two threads that race to read it compute
// the same value.
constexpr int kFilterUnread = -1;
constexpr int kFilterEveryLine = 0;
constexpr int kFilterOff = 100;
std::atomic<int> lineFilter{kFilterUnread};

// Set by the audio thread for itself; host threads keep false.
thread_local bool isAudioThread = false;

bool equalsIgnoringCase(const char* text, const char* word)
{
    for (; *text != '\0' && *word != '\0'; ++text, ++word) {
        char c = *text;
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != *word) {
            return false;
        }
    }
    return *text == '\0' && *word == '\0';
}

int filterFromEnvironment()
{
    const char* value = std::getenv("BTE_LOG_LEVEL");
    if (value == nullptr || value[0] == '\0') {
        return kFilterEveryLine;
    }
    static const struct {
        const char* word;
        int filter;
    } kWords[] = {
        {"debug", LogDebug}, {"info", LogInfo}, {"warning", LogWarn}, {"error", LogError}, {"off", kFilterOff},
    };
    for (const auto& entry : kWords) {
        if (equalsIgnoringCase(value, entry.word)) {
            return entry.filter;
        }
    }
    if (!isAudioThread) {
        // On the error stream: standard output is the log, and the value
        // just said what it should not hold.
        std::fprintf(stderr,
                     "BTEDriverLib: BTE_LOG_LEVEL=\"%s\" is not one of debug, info, warning, error, off; "
                     "every line is written\n",
                     value);
    }
    return kFilterEveryLine;
}

int currentFilter()
{
    int filter = lineFilter.load(std::memory_order_relaxed);
    if (filter == kFilterUnread) {
        int unread = kFilterUnread;
        filter = filterFromEnvironment();
        if (!lineFilter.compare_exchange_strong(unread, filter, std::memory_order_relaxed)) {
            filter = unread;
        }
    }
    return filter;
}

bool isWritten(int level)
{
    const int filter = currentFilter();
    if (filter == kFilterOff) {
        return false;
    }
    const bool isRanked = level >= LogDebug && level <= LogError;
    return !isRanked || level >= filter;
}

// ---- The audio thread's queue -------------------------------------------------
//
// A bounded queue of formatted lines in static storage. Producers (the audio
// thread; the queue would take several) claim positions by compare-and-
// exchange on writePosition and never wait; the one consumer at a time (the
// writer thread, or a host thread in flushAudioThreadLog, under drainMutex)
// takes them in position order.
//
// Each slot carries a turn counter that says whose it is: for the position p
// that maps to it, lap = p / kAudioLogQueueLines, the slot is free for a
// producer at turn 2 * lap, holds a finished line at 2 * lap + 1, and is free
// for the next lap at 2 * lap + 2. The counters start at 0 (static zero
// initialisation is lap 0, all free), the producer publishes its line with a
// release store of the turn and the consumer hands the slot back the same
// way, so each side sees the other's bytes whole. Positions are 64 bits wide
// and never wrap in the life of a process.
//
// Size: the block processor writes at most three lines in a block (a fade's
// start and end, a crossfade's end), so 256 lines hold at least 85 blocks, 3.4
// s, of the busiest output there can be, and the four lines of 64 preset
// loads. A writer that can write empties the queue within microseconds of
// being woken; the size only decides how long a standard output that takes
// nothing (a pipe nobody reads) is bridged before lines are dropped, and no
// size makes such a stall lossless.

static_assert((kAudioLogQueueLines & (kAudioLogQueueLines - 1)) == 0, "positions map to slots by a mask");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the audio thread must not wait on a hidden lock");

enum class SlotKind : uint32_t { line, droppedNotice };

struct Slot {
    std::atomic<uint64_t> turn;
    SlotKind kind;
    uint32_t length;         // characters in text, line feed included
    uint64_t droppedLines;   // a droppedNotice's count
    char text[kAudioLogLineChars];
};

Slot slots[kAudioLogQueueLines];
std::atomic<uint64_t> writePosition{0};
std::atomic<uint64_t> droppedLines{0};

std::mutex drainMutex;
uint64_t readPosition = 0;  // under drainMutex

Slot& slotAt(uint64_t position)
{
    return slots[position & (kAudioLogQueueLines - 1)];
}

uint64_t freeTurn(uint64_t position)
{
    return 2 * (position / kAudioLogQueueLines);
}

// Claims count consecutive positions, or none when the queue lacks room.
// The first is returned in start.
bool claimPositions(uint64_t count, uint64_t& start)
{
    uint64_t position = writePosition.load(std::memory_order_relaxed);
    for (;;) {
        bool isStale = false;
        bool hasRoom = true;
        for (uint64_t k = 0; k < count; ++k) {
            const uint64_t turn = slotAt(position + k).turn.load(std::memory_order_acquire);
            const uint64_t wanted = freeTurn(position + k);
            if (turn < wanted) {
                hasRoom = false;  // the consumer has not yet taken the line of the lap before
                break;
            }
            if (turn > wanted) {
                isStale = true;  // another producer took the position since we read it
                break;
            }
        }
        if (!hasRoom && !isStale) {
            return false;
        }
        if (!isStale &&
            writePosition.compare_exchange_weak(position, position + count, std::memory_order_relaxed)) {
            start = position;
            return true;
        }
        if (isStale) {
            position = writePosition.load(std::memory_order_relaxed);
        }
    }
}

void publish(uint64_t position)
{
    slotAt(position).turn.store(freeTurn(position) + 1, std::memory_order_release);
}

size_t appendText(char* out, size_t at, size_t capacity, const char* text)
{
    while (*text != '\0' && at < capacity) {
        out[at++] = *text++;
    }
    return at;
}

// The line exactly as logMessage writes it on a host thread, cut to the slot.
uint32_t formatLine(char* out, int level, const char* tag, const char* format, va_list args)
{
    constexpr size_t kRoom = kAudioLogLineChars - 1;  // the line feed always fits
    size_t at = appendText(out, 0, kRoom, logLevelWord(level));
    if (tag != nullptr) {
        at = appendText(out, at, kRoom, "[");
        at = appendText(out, at, kRoom, tag);
        at = appendText(out, at, kRoom, "] ");
    }
    if (at < kRoom) {
        // Formatting into our own bytes: no stream, no lock, no allocation
        // for the integer and string conversions the library uses here.
        const int wanted = std::vsnprintf(out + at, kRoom - at + 1, format, args);
        if (wanted > 0) {
            at += static_cast<size_t>(wanted) < kRoom - at ? static_cast<size_t>(wanted) : kRoom - at;
        }
    }
    out[at++] = '\n';
    return static_cast<uint32_t>(at);
}

// ---- Waking the writer ---------------------------------------------------------
//
// The audio thread's side must not block: a POSIX semaphore's post is an
// atomic increment and at most a wake-up call (it may be used even in a
// signal handler), and a Windows event is set by one kernel call. Made once,
// on a host thread, before any audio thread that uses it starts; never
// destroyed, so that a writer still waiting at process exit waits on
// something.

std::atomic<bool> isWakeReady{false};
#if defined(_WIN32)
HANDLE wakeEvent = nullptr;  // auto-reset
#else
sem_t wakeSemaphore;
#endif

bool makeWake()
{
    if (isWakeReady.load(std::memory_order_acquire)) {
        return true;
    }
#if defined(_WIN32)
    wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const bool made = wakeEvent != nullptr;
#else
    const bool made = sem_init(&wakeSemaphore, 0, 0) == 0;
#endif
    isWakeReady.store(made, std::memory_order_release);
    return made;
}

void wakeWriter()
{
    if (!isWakeReady.load(std::memory_order_acquire)) {
        return;  // no writer was ever started; a host flush takes the lines
    }
#if defined(_WIN32)
    SetEvent(wakeEvent);
#else
    sem_post(&wakeSemaphore);
#endif
}

void waitForWake()
{
#if defined(_WIN32)
    WaitForSingleObject(wakeEvent, INFINITE);
#else
    while (sem_wait(&wakeSemaphore) != 0 && errno == EINTR) {
    }
#endif
}

void queueLine(int level, const char* tag, const char* format, va_list args)
{
    // Lines that found no room are reported where they went missing, by a
    // notice just before the next line, so notice and line need two slots.
    const bool hasDropped = droppedLines.load(std::memory_order_relaxed) != 0;
    uint64_t position = 0;
    if (!claimPositions(hasDropped ? 2 : 1, position)) {
        droppedLines.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (hasDropped) {
        Slot& notice = slotAt(position);
        notice.kind = SlotKind::droppedNotice;
        notice.droppedLines = droppedLines.exchange(0, std::memory_order_relaxed);
        notice.length = 0;
        publish(position);
        ++position;
    }
    Slot& slot = slotAt(position);
    slot.kind = SlotKind::line;
    slot.length = formatLine(slot.text, level, tag, format, args);
    publish(position);
    wakeWriter();
}

void writeDroppedNotice(uint64_t count)
{
    if (isWritten(LogWarn)) {
        std::printf("%s[bteDriverLib] Log: %llu lines of the audio thread dropped, standard output did not take them\n",
                    logLevelWord(LogWarn), static_cast<unsigned long long>(count));
    }
}

// Takes every finished line in order and writes it, one write per line, so a
// line is never split by another thread's. The slot is handed back before
// the write, which may block for as long as standard output takes nothing.
void drainQueue()
{
    std::lock_guard lock(drainMutex);
    for (;;) {
        Slot& slot = slotAt(readPosition);
        const uint64_t finished = freeTurn(readPosition) + 1;
        if (slot.turn.load(std::memory_order_acquire) != finished) {
            return;
        }
        const SlotKind kind = slot.kind;
        const uint64_t count = slot.droppedLines;
        const uint32_t length = slot.length <= kAudioLogLineChars ? slot.length : kAudioLogLineChars;
        char text[kAudioLogLineChars];
        std::memcpy(text, slot.text, length);
        slot.turn.store(finished + 1, std::memory_order_release);
        ++readPosition;

        if (kind == SlotKind::droppedNotice) {
            if (count != 0) {  // 0: a second producer's notice took the count first
                writeDroppedNotice(count);
            }
        } else {
            std::fwrite(text, 1, length, stdout);
        }
    }
}

// ---- The writer thread -----------------------------------------------------------

std::mutex writerMutex;           // start and stop, host threads only
int writerUsers = 0;              // under writerMutex
std::thread* writer = nullptr;    // under writerMutex; on the heap so that no
                                  // destructor at process exit meets it running
std::atomic<bool> isWriterStopping{false};

void writerMain()
{
    for (;;) {
        waitForWake();
        drainQueue();
        if (isWriterStopping.load(std::memory_order_acquire)) {
            return;
        }
    }
}

// The stream's own lock held over the four writes of a host line, so that a
// line of the writer thread (one write) falls between lines, never inside.
// The audio thread never takes it.
struct StdoutLineLock {
#if defined(_WIN32)
    StdoutLineLock() { _lock_file(stdout); }
    ~StdoutLineLock() { _unlock_file(stdout); }
#else
    StdoutLineLock() { flockfile(stdout); }
    ~StdoutLineLock() { funlockfile(stdout); }
#endif
    StdoutLineLock(const StdoutLineLock&) = delete;
    StdoutLineLock& operator=(const StdoutLineLock&) = delete;
};

}  // namespace

const char* logLevelWord(int level)
{
    switch (level) {
    case LogDebug: return "<DEBUG>   ";
    case LogInfo: return "<INFO>    ";
    case LogWarn: return "<WARN>    ";
    case LogError: return "<ERROR>   ";
    default: return "<UNKNOWN> ";
    }
}

// On a host thread: four separate writes rather than one assembled line, so
// the line needs no buffer of ours (no length limit, no allocation).
void logMessage(int level, const char* tag, const char* format, ...)
{
    if (!isWritten(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    if (isAudioThread) {
        queueLine(level, tag, format, args);
        va_end(args);
        return;
    }
    {
        StdoutLineLock lineLock;
        std::printf("%s", logLevelWord(level));
        if (tag != nullptr) {
            std::printf("[%s] ", tag);
        }
        std::vprintf(format, args);
        std::printf("\n");
    }
    va_end(args);
}

void markAudioThreadForLog()
{
    isAudioThread = true;
}

void startLogWriter()
{
    currentFilter();
    std::lock_guard lock(writerMutex);
    if (writerUsers++ > 0 || !makeWake()) {
        return;
    }
    isWriterStopping.store(false, std::memory_order_relaxed);
    try {
        writer = new std::thread(writerMain);
    } catch (const std::system_error&) {
        writer = nullptr;  // the lines wait for stopLogWriter's flush
    } catch (const std::bad_alloc&) {
        writer = nullptr;
    }
}

void stopLogWriter()
{
    {
        std::lock_guard lock(writerMutex);
        if (writerUsers == 0 || --writerUsers > 0) {
            return;
        }
        if (writer != nullptr) {
            isWriterStopping.store(true, std::memory_order_release);
            wakeWriter();
            writer->join();
            delete writer;
            writer = nullptr;
        }
    }
    flushAudioThreadLog();
}

void flushAudioThreadLog()
{
    drainQueue();
}

void readLogLevelFromEnvironment()
{
    lineFilter.store(filterFromEnvironment(), std::memory_order_relaxed);
}
