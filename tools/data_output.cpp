#include "tools/data_output.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#define BTE_DUP _dup
#define BTE_DUP2 _dup2
#define BTE_CLOSE _close
#define BTE_WRITE(fd, data, size) _write(fd, data, static_cast<unsigned>(size))
#else
#include <unistd.h>
#define BTE_DUP dup
#define BTE_DUP2 dup2
#define BTE_CLOSE close
#define BTE_WRITE(fd, data, size) ::write(fd, data, size)
#endif

DataOutput::DataOutput()
{
    // What is already buffered belongs to the old standard output.
    std::fflush(stdout);
    dataFd_ = BTE_DUP(1);
    if (dataFd_ >= 0) {
        BTE_DUP2(2, 1);
    }
}

DataOutput::~DataOutput()
{
    if (dataFd_ < 0) {
        return;
    }
    std::fflush(stdout);
    BTE_DUP2(dataFd_, 1);
    BTE_CLOSE(dataFd_);
}

bool DataOutput::write(const std::string& text)
{
    // Log lines written so far are out before the data that follows them.
    std::fflush(stdout);
    const int fd = dataFd_ >= 0 ? dataFd_ : 1;
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = BTE_WRITE(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}
