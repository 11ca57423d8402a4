#include "tools/output_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
// The POSIX names of the runtime's descriptor calls.
#define fdopen _fdopen
#define close _close
#else
#include <climits>
#include <unistd.h>
#endif

namespace {

// Writes go to the system in pieces this large rather than the stdio default
// of a few kilobytes: a long file costs a sixteenth of the calls.
constexpr size_t kFileBufferBytes = 64 * 1024;

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of(
#if defined(_WIN32)
        "/\\"
#else
        "/"
#endif
    );
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

#if defined(_WIN32)

std::string fullPath(const std::string& path)
{
    char buffer[MAX_PATH * 4];
    if (_fullpath(buffer, path.c_str(), sizeof buffer) == nullptr) {
        return {};
    }
    std::string lowered(buffer);
    for (char& c : lowered) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c == '/' ? '\\' : c;
    }
    return lowered;
}

#else

std::string realPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return {};
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// The permissions a new file gets from open(2): 0666 less the umask. The
// process is single-threaded when the tool opens its outputs, so reading the
// umask by setting it back at once races with nothing.
mode_t modeForNewFile()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

#endif

}  // namespace

FileIdentity identifyFile(const std::string& path)
{
    FileIdentity id;
    if (path == "-") {
        id.isStandardStream = true;
        return id;
    }
#if defined(_WIN32)
    struct _stat64 info {};
    id.exists = _stat64(path.c_str(), &info) == 0;
    id.resolved = fullPath(path);
#else
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        id.exists = true;
        id.device = static_cast<uint64_t>(info.st_dev);
        id.inode = static_cast<uint64_t>(info.st_ino);
        id.resolved = realPath(path);
    } else {
        struct stat link {};
        if (::lstat(path.c_str(), &link) == 0) {
            return id;  // a symlink to nothing: where it leads cannot be told
        }
        const std::string folder = realPath(folderOf(path));
        if (!folder.empty()) {
            id.resolved = folder + (folder == "/" ? "" : "/") + baseNameOf(path);
        }
    }
#endif
    return id;
}

bool sameFile(const FileIdentity& a, const FileIdentity& b)
{
    if (a.isStandardStream || b.isStandardStream) {
        return false;
    }
#if !defined(_WIN32)
    if (a.exists && b.exists) {
        return a.device == b.device && a.inode == b.inode;
    }
#endif
    return !a.resolved.empty() && a.resolved == b.resolved;
}

OutputFile::~OutputFile()
{
    discard();
}

bool OutputFile::fail(const std::string& why)
{
    error_ = "cannot write " + path_ + ": " + why;
    return false;
}

bool OutputFile::open(const std::string& path)
{
    path_ = path;
    target_ = path;
    int fd = -1;
    if (path == "-") {
        // Standard output carries the data, so the library's log lines, which
        // are written there too, move to standard error for this run.
#if defined(_WIN32)
        fd = _dup(1);
        _dup2(2, 1);
        _setmode(fd, _O_BINARY);
#else
        fd = ::dup(1);
        ::dup2(2, 1);
#endif
        if (fd < 0) {
            return fail(std::strerror(errno));
        }
        isStream_ = true;
    } else {
#if defined(_WIN32)
        struct _stat64 info {};
        const bool exists = _stat64(path.c_str(), &info) == 0;
        if (exists && (info.st_mode & _S_IFDIR) != 0) {
            return fail("it is a folder");
        }
        if (exists && (info.st_mode & _S_IFREG) == 0) {
            fd = _open(path.c_str(), _O_WRONLY | _O_BINARY);
            if (fd < 0) {
                return fail(std::strerror(errno));
            }
            isStream_ = true;
        } else {
            // A name of our own beside the target, made only if it is new.
            static unsigned counter = 0;
            for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
                temporaryPath_ = folderOf(path) + "\\.bte-" + std::to_string(_getpid()) + "-" +
                                 std::to_string(counter++) + ".tmp";
                fd = _open(temporaryPath_.c_str(), _O_WRONLY | _O_BINARY | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
                if (fd < 0 && errno != EEXIST) {
                    break;
                }
            }
            if (fd < 0) {
                temporaryPath_.clear();
                return fail(std::strerror(errno));
            }
        }
#else
        struct stat info {};
        bool exists = false;
        if (::lstat(path.c_str(), &info) == 0) {
            exists = true;
            if (S_ISLNK(info.st_mode)) {
                // The user named the link: what it leads to is the output.
                if (::stat(path.c_str(), &info) != 0) {
                    return fail("it is a symlink to a file that does not exist");
                }
                // A file is replaced where it lies, so its real name is
                // needed; a stream (/dev/stdout leads to a pipe's magic
                // link) is opened through the link itself.
                if (S_ISREG(info.st_mode)) {
                    target_ = realPath(path);
                    if (target_.empty()) {
                        return fail("where its symlink leads cannot be told");
                    }
                }
            }
        } else if (errno != ENOENT) {
            return fail(std::strerror(errno));
        }
        if (exists && S_ISDIR(info.st_mode)) {
            return fail("it is a folder");
        }
        if (exists && !S_ISREG(info.st_mode)) {
            // A FIFO, a device or a socket's stand-in: replacing it would
            // destroy it, so the bytes go through it instead.
            fd = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) {
                return fail(std::strerror(errno));
            }
            struct stat opened {};
            if (::fstat(fd, &opened) != 0 || S_ISREG(opened.st_mode)) {
                ::close(fd);
                return fail("it changed into a regular file while being opened");
            }
            isStream_ = true;
        } else {
            // A short name of our own, made only if it is new (O_EXCL never
            // follows a symlink), so neither another run nor a planted link
            // can share it, and a long output name leaves room for it.
            std::string pattern = folderOf(target_) + "/.bte-XXXXXX";
            std::vector<char> name(pattern.begin(), pattern.end());
            name.push_back('\0');
            fd = ::mkstemp(name.data());
            if (fd < 0) {
                return fail(std::strerror(errno));
            }
            temporaryPath_ = name.data();
            // The output keeps the permissions and owner of the file it
            // replaces; a new one gets what open(2) would have given it.
            const mode_t mode = exists ? (info.st_mode & 0777) : modeForNewFile();
            if (::fchmod(fd, mode) != 0) {
                const std::string why = std::strerror(errno);
                ::close(fd);
                ::unlink(temporaryPath_.c_str());
                temporaryPath_.clear();
                return fail(why);
            }
            if (exists && (info.st_uid != ::geteuid() || info.st_gid != ::getegid())) {
                // Only the superuser may give a file away; for anyone else
                // the replacement is theirs, as it would be had they made it.
                [[maybe_unused]] const int ignored = ::fchown(fd, info.st_uid, info.st_gid);
            }
        }
#endif
    }

    if (isStream_) {
#if defined(_WIN32)
        canSeek_ = false;
#else
        // A stream that is really a regular file (standard output sent to a
        // file by the shell) can be rewound to fix the header at the end,
        // unless it appends, where every write goes to the end whatever the offset.
        struct stat opened {};
        const int flags = ::fcntl(fd, F_GETFL);
        canSeek_ = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && flags >= 0 && (flags & O_APPEND) == 0 &&
                   ::lseek(fd, 0, SEEK_CUR) == 0;
        // Standard output named by another name (/dev/stdout): the library's
        // log lines must not go into the data either.
        struct stat standardOutput {};
        if (path != "-" && ::fstat(1, &standardOutput) == 0 && standardOutput.st_dev == opened.st_dev &&
            standardOutput.st_ino == opened.st_ino) {
            ::dup2(2, 1);
        }
#endif
    } else {
        canSeek_ = true;
    }
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        discard();
        return fail(why);
    }
    fileBuffer_.resize(kFileBufferBytes);
    std::setvbuf(file_, fileBuffer_.data(), _IOFBF, fileBuffer_.size());  // a refusal keeps the default
    return true;
}

bool OutputFile::commit()
{
    if (file_ == nullptr) {
        return fail("it was not opened");
    }
    bool ok = std::fflush(file_) == 0;
    int saved = errno;
#if !defined(_WIN32)
    // On the disk before the rename: a crash just after it must not leave
    // an empty file where the old one was.
    if (ok && !isStream_ && ::fsync(::fileno(file_)) != 0) {
        ok = false;
        saved = errno;
    }
#endif
    if (std::fclose(file_) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    file_ = nullptr;
    if (!ok) {
        discard();
        return fail(std::strerror(saved));
    }
    if (temporaryPath_.empty()) {
        return true;
    }
#if defined(_WIN32)
    // The C runtime's rename refuses to replace a file; the system call does.
    ok = MoveFileExA(temporaryPath_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    saved = ok ? 0 : EACCES;
#else
    ok = std::rename(temporaryPath_.c_str(), target_.c_str()) == 0;
    saved = errno;
#endif
    if (!ok) {
        discard();
        return fail(std::strerror(saved));
    }
    temporaryPath_.clear();
    return true;
}

void OutputFile::discard()
{
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporaryPath_.empty()) {
        std::remove(temporaryPath_.c_str());
        temporaryPath_.clear();
    }
}
