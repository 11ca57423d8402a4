#pragma once

// The library's one log writer: a line on standard output, "<LEVEL>   [tag] message".
//
// Which lines are written: the environment variable BTE_LOG_LEVEL, read once
// per process, when the first line is logged (or a stream starts, whichever
// comes first). A program that wants a level for itself must set the
// variable before its first call into the library; later changes are not
// seen (readLogLevelFromEnvironment reads it again on purpose).
//
//   unset or empty  every line, whatever its level (the library's default)
//   debug           levels Debug and up: every line of the library
//   info            Info and up: no state dump, no device-layer failures
//   warning         Warn and up
//   error           Error only
//   off             nothing
//
// The words are taken in any case. A line whose level is none of the four
// (the "<UNKNOWN> " word) has no rank to compare and is written unless the
// level is off. Any other value writes every line, and says so once on
// standard error.
//
// Threads. Host threads write their lines themselves, as four formatted
// writes to standard output, and may block there like any write of the host
// (a full pipe): the host owns its standard output. The audio thread, once it
// has called markAudioThreadForLog, never touches standard output: its lines
// are formatted into a fixed queue (no allocation, no lock) and written by
// the library's log writer thread, which runs while a stream plays (between
// startLogWriter and stopLogWriter). Each thread's own lines keep their order;
// lines of different threads interleave, whole, as they are written. When the
// queue is full a line is dropped and counted; the next line that finds room
// is preceded by one Warn line that gives the count.

enum LogLevel : int {
    LogDebug = 3,
    LogInfo = 4,
    LogWarn = 5,
    LogError = 6,
};

// Writes the ten-character level word, "[tag] " when tag is not null, the
// formatted message and "\n", when BTE_LOG_LEVEL lets the level through. Any
// thread; allocates nothing of its own. On a marked audio thread the line is
// queued instead, and cut to kAudioLogLineChars characters (the library's own
// lines are far shorter).
void logMessage(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The ten-character word written for a level ("<UNKNOWN> " for any other value).
const char* logLevelWord(int level);

// The longest line, line feed included, that the audio thread's queue holds,
// and how many lines it holds.
constexpr int kAudioLogLineChars = 120;
constexpr int kAudioLogQueueLines = 256;

// Marks the calling thread as the audio thread: from now on its lines go
// through the queue. Called by the thread itself, first thing; nothing undoes it.
void markAudioThreadForLog();

// Starts the writer thread of the queue, or counts one more user of the one
// that runs; reads BTE_LOG_LEVEL if no line has yet. Host thread, before the
// audio thread starts. Allocates (a thread). If no thread can be started the
// lines wait in the queue until stopLogWriter.
void startLogWriter();

// Drops one user; the last one stops the writer thread after it has written
// every queued line (so it waits as long as standard output takes them).
// Host thread, after the audio thread has ended.
void stopLogWriter();

// Writes every line queued so far on the calling thread, now. Host thread.
void flushAudioThreadLog();

// Reads BTE_LOG_LEVEL again, now. Host thread.
void readLogLevelFromEnvironment();
