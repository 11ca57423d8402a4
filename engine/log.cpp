#include "engine/log.h"

#include <cstdarg>
#include <cstdio>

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

// Four separate writes rather than one assembled line: the line needs no buffer
// of ours (so no length limit and no allocation), and the run-time library
// serialises each write. Lines of two threads may interleave piecewise; log
// readers of this library already live with that.
void logMessage(int level, const char* tag, const char* format, ...)
{
    std::printf("%s", logLevelWord(level));
    if (tag != nullptr) {
        std::printf("[%s] ", tag);
    }
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}
