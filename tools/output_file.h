#pragma once

// Where a command's output goes. A file the user names appears whole or not
// at all: the bytes go to a temporary file made exclusively in the same
// folder, renamed over the name only when commit() succeeds. Nothing that
// exists is destroyed on the way: a symlink is written through to the file it
// names (the link stays), and what is not a regular file (a FIFO, a device,
// /dev/stdout, "-" for standard output) is written straight through as a
// stream, never replaced.
//
// The path is the user's; everything found on the disk under it is checked
// with lstat/fstat first, and the temporary file is opened with O_EXCL, so a
// name planted in a shared folder is never followed.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Where a path leads, for telling two names of one file apart.
struct FileIdentity {
    bool isStandardStream = false;  // "-"
    bool exists = false;            // the name, followed through symlinks, is there
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string resolved;  // an absolute path of where the name leads; empty when it cannot be told
};
FileIdentity identifyFile(const std::string& path);
// Whether the two names reach the same file (or the same place, for a file
// that does not exist yet). "-" is standard output or input, never a file.
bool sameFile(const FileIdentity& a, const FileIdentity& b);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // a file not committed is discarded
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Makes the temporary file, or opens the stream; on failure error() says why.
    bool open(const std::string& path);
    // The buffered stream to write (64 KiB pieces); owned here.
    std::FILE* stream() const { return file_; }
    // True when the output goes straight to a stream: there is no going back
    // to fix a header, so what it says must be written first.
    bool isStream() const { return isStream_; }
    // True when the stream can be rewound (always for a temporary file).
    bool canSeek() const { return canSeek_; }
    // Flushes to the disk and puts the file in its place; the stream is closed after.
    bool commit();
    // Closes and removes the temporary file; a stream is only closed.
    void discard();
    const std::string& error() const { return error_; }

private:
    bool fail(const std::string& why);

    std::vector<char> fileBuffer_;  // the stream's buffer; outlives file_
    std::FILE* file_ = nullptr;
    std::string path_;           // as the user gave it, for messages
    std::string target_;         // the file that the temporary file replaces
    std::string temporaryPath_;  // empty for a stream
    bool isStream_ = false;
    bool canSeek_ = false;
    std::string error_;
};
