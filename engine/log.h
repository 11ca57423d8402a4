#pragma once

// The library's one log writer: a line on standard output, "<LEVEL>   [tag] message".
// Any thread may call it; it allocates nothing and takes no lock of its own.

enum LogLevel : int {
    LogDebug = 3,
    LogInfo = 4,
    LogWarn = 5,
    LogError = 6,
};

// Writes the ten-character level word, "[tag] " when tag is not null, the
// formatted message and "\n": four formatted writes to standard output.
void logMessage(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The ten-character word written for a level ("<UNKNOWN> " for any other value).
const char* logLevelWord(int level);
