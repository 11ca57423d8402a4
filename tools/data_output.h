#pragma once

// For a command whose standard output is data meant for a pipe (`bte devices`,
// `bte check`): while it lives, whatever the library logs, which it writes on
// standard output, goes to standard error instead, and the command's data goes
// through write() to the real standard output. Not thread-safe; one at a time.

#include <string>

class DataOutput {
public:
    DataOutput();
    ~DataOutput();
    DataOutput(const DataOutput&) = delete;
    DataOutput& operator=(const DataOutput&) = delete;

    // Writes text whole to the command's standard output; false on a failed write.
    bool write(const std::string& text);

private:
    int dataFd_ = -1;  // the standard output the command was started with
};
