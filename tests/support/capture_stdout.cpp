/*
 * Points descriptor 1 at an unlinked temporary file until take() puts the saved descriptor back
 * and reads the file; active_ lets that happen once, in the destructor at the latest.
 */
#include "tests/support/capture_stdout.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    char path[] = "/tmp/bte-stdout-XXXXXX";
    fileFd_ = mkstemp(path);
    if (fileFd_ < 0) {
        throw std::runtime_error("cannot create a capture file");
    }
    unlink(path);
    savedFd_ = dup(1);
    dup2(fileFd_, 1);
    active_ = true;
}

StdoutCapture::~StdoutCapture()
{
    if (active_) {
        take();
    }
    if (fileFd_ >= 0) {
        close(fileFd_);
    }
}

std::string StdoutCapture::take()
{
    if (!active_) {
        return {};
    }
    // Text still in the stdio buffer must reach the file before descriptor 1 moves back.
    std::fflush(stdout);
    dup2(savedFd_, 1);
    close(savedFd_);
    active_ = false;
    std::string text;
    // Descriptor 1 shared this file offset, so the writes left it at their end.
    lseek(fileFd_, 0, SEEK_SET);
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fileFd_, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}
