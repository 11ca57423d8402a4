#pragma once

#include <string>

// Captures everything written to standard output (file descriptor 1, through
// stdio or not) between construction and take(). Not reentrant; one at a time.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Ends the capture and returns what was written.
    std::string take();

private:
    int savedFd_ = -1;
    int fileFd_ = -1;
    bool active_ = false;
};
