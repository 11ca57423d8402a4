/*
 * Turns a record of changed sound settings into lines of text and back, and keeps that text in a
 * file private to the user. Text from disk passes the size, header and line checks of parseRecord
 * before the caller's record changes. Claiming and replacing share one path: format, check the
 * folder, write and sync a temporary file beside the target, then link or rename it into place and
 * sync the folder. A process is identified by id plus start time, read from /proc, so a reused id
 * is not mistaken for the old owner. The Windows half answers the file calls without touching a
 * disk.
 */
#include "platform/restore_record.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>

#include "base/utf8.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#endif

namespace platform {

namespace {

// parseRecord compares the whole first line with this text, so a file whose header ends in another
// number is refused before its entries are looked at.
constexpr char kHeader[] = "brisvane-tonal-engine restore record 1";
// Far more than any record we write holds: a bound for what a broken or
// hostile file can make us read and keep.
constexpr size_t kMaxRecordBytes = 64 * 1024;
// Counted in UTF-8 bytes, so an ID with characters outside ASCII reaches the bound with fewer than
// 1024 characters.
constexpr size_t kMaxEndpointIdBytes = 1024;
// While parsing, a 65th volume line no longer matches its branch and is refused as not expected.
constexpr size_t kMaxVolumes = 64;

// Digits only: a sign, a blank or an empty text fails. Eighteen digits reach at most
// 999999999999999999, which fits both int64_t and uint64_t, so the std::stoll and std::stoull
// calls that follow this check cannot throw.
bool isDecimal(const std::string& text)
{
    return !text.empty() && text.size() <= 18 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

// An endpoint ID as a line can hold it: some text, no control character.
bool fitsInLine(const std::string& utf8)
{
    if (utf8.empty() || utf8.size() > kMaxEndpointIdBytes) {
        return false;
    }
    // The bytes must be read as unsigned: those of a multi-byte character are 0x80 or more, and as
    // negative signed values they would fall below 0x20 and be refused. Blanks pass, because the
    // ID is the last thing on its line.
    for (unsigned char c : utf8) {
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// Shortest text that reads back as the same float, in any locale.
std::string formatLevel(float level)
{
    char text[32];
    // The general to_chars form does not add a terminating zero, so the string is built from the
    // range up to end. 0.5f becomes "0.5".
    auto [end, error] = std::to_chars(text, text + sizeof text, level);
    return error == std::errc() ? std::string(text, end) : std::string("1");
}

bool parseLevel(const std::string& text, float& level)
{
    float value = 0.0f;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text: "0.5x" stops at the x. The range is written as a
    // negated "inside" test because from_chars accepts "nan", and a NaN fails both comparisons, so
    // it is refused too.
    if (error != std::errc() || end != text.data() + text.size() || !(value >= 0.0f && value <= 1.0f)) {
        return false;
    }
    level = value;
    return true;
}

}  // namespace

std::string formatIdentity(const ProcessIdentity& process)
{
    return std::to_string(process.pid) + " " + std::to_string(process.startTime);
}

bool parseIdentity(const std::string& text, ProcessIdentity& process)
{
    // Splits at the first blank only. "4242 98765" gives id 4242 and start 98765; with two blanks
    // the second part begins with a blank and isDecimal refuses it.
    const size_t blank = text.find(' ');
    if (blank == std::string::npos) {
        return false;
    }
    const std::string pid = text.substr(0, blank);
    const std::string start = text.substr(blank + 1);
    if (!isDecimal(pid) || !isDecimal(start)) {
        return false;
    }
    ProcessIdentity parsed{std::stoll(pid), std::stoull(start)};
    // isDecimal lets "0" through, but 0 is not the id of a process that could own a record.
    if (parsed.pid <= 0) {
        return false;
    }
    process = parsed;
    return true;
}

// Builds the text in a local string, so the caller's text is untouched when an entry is refused.
// The lines come out as header, owner, default if there is one, then the volumes in their order.
bool formatRecord(const RestoreRecord& record, std::string& text)
{
    std::string out = std::string(kHeader) + "\n";
    out += "owner " + formatIdentity(record.owner) + "\n";
    // No line stands for "not switched": a default line with an empty value would be refused on
    // reading.
    if (!record.previousDefault.empty()) {
        const std::string id = toUtf8(record.previousDefault);
        if (!fitsInLine(id)) {
            return false;
        }
        out += "default " + id + "\n";
    }
    for (const RestoreRecord::Volume& volume : record.volumes) {
        const std::string id = toUtf8(volume.endpointId);
        // Applies the same range as parseLevel, NaN included, so a level that could not be read
        // back is not written.
        if (!fitsInLine(id) || !(volume.level >= 0.0f && volume.level <= 1.0f)) {
            return false;
        }
        // The level comes before the ID because the ID may hold blanks. Level 0.5 on "out a" gives
        // "volume 0.5 out a", which still splits correctly at the first blank after the level.
        out += "volume " + formatLevel(volume.level) + " " + id + "\n";
    }
    text = std::move(out);
    return true;
}

bool parseRecord(const std::string& text, RestoreRecord& record, std::string& error)
{
    if (text.size() > kMaxRecordBytes) {
        error = "longer than any record";
        return false;
    }
    // formatRecord ends each line with a line end, so a missing last one shows a cut. Without this
    // check "volume 0.5 spea" would pass as a complete line with a shorter ID.
    if (text.empty() || text.back() != '\n') {
        error = "cut short (no line end at the end)";
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    if (line != kHeader) {
        error = "not a restore record (first line)";
        return false;
    }
    RestoreRecord parsed;
    bool hasOwner = false;
    for (int number = 2; std::getline(lines, line); ++number) {
        // Without a blank, find returns npos: the whole line becomes the key and the value is
        // empty. An empty line therefore has an empty key and is refused by the last branch.
        const size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        const std::string where = "line " + std::to_string(number) + ": ";
        // hasOwner is part of the condition, so a second owner line falls through to the refusal
        // at the end instead of replacing the first.
        if (key == "owner" && !hasOwner) {
            if (!parseIdentity(value, parsed.owner)) {
                error = where + "the owner is not a process id and start time";
                return false;
            }
            hasOwner = true;
        } else if (key == "default" && parsed.previousDefault.empty()) {
            // This branch is entered only while previousDefault is empty, so a repeated default
            // line is refused rather than overwriting the first.
            if (!fitsInLine(value)) {
                error = where + "the default output is not an endpoint ID";
                return false;
            }
            parsed.previousDefault = toUtf16(value);
        } else if (key == "volume" && parsed.volumes.size() < kMaxVolumes) {
            const size_t idAt = value.find(' ');
            RestoreRecord::Volume volume;
            // For "0.25 a b" idAt is 4: the level is 0.25 and the ID is "a b", blank included.
            if (idAt == std::string::npos || !parseLevel(value.substr(0, idAt), volume.level) ||
                !fitsInLine(value.substr(idAt + 1))) {
                error = where + "a volume is not a level from 0 to 1 and an endpoint ID";
                return false;
            }
            volume.endpointId = toUtf16(value.substr(idAt + 1));
            parsed.volumes.push_back(std::move(volume));
        } else {
            // The key is cut to 40 characters, since a line of a foreign file may be one very long
            // word.
            error = where + "'" + key.substr(0, 40) + "' is not expected here";
            return false;
        }
    }
    if (!hasOwner) {
        error = "names no owner";
        return false;
    }
    // The caller's record changes here and nowhere earlier, so a refusal on the last line leaves
    // it whole.
    record = std::move(parsed);
    return true;
}

std::string restoreRecordFile()
{
    std::string path;
    return restoreRecordPath(path) == Status::ok ? path : std::string();
}

#if !defined(_WIN32)

namespace {

// The kernel's start time of a process (field 22 of /proc/PID/stat) and
// whether it has ended but not been reaped; false when there is no such
// process or the file cannot be read.
bool readProcessStat(int64_t pid, uint64_t& startTime, bool& isZombie)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!file || !std::getline(file, stat)) {
        return false;
    }
    // The command name in parentheses may hold blanks and parentheses of
    // its own: the fields after it start behind the last ')'.
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) {
        return false;
    }
    // After the last ')' the next word is the state, field 3, so the loop numbers the following
    // words from 4. For "42 (a) b) S 1 ..." searching for the first ')' would take "b)" as the
    // state and shift the rest.
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string state;
    fields >> state;
    std::string field;
    // The outputs are written only at field 22; a line with fewer fields leaves them as they were
    // and returns false.
    for (int number = 4; number <= 22 && fields >> field; ++number) {
        if (number == 22) {
            if (!isDecimal(field)) {
                return false;
            }
            startTime = std::stoull(field);
            isZombie = state == "Z" || state == "X";
            return true;
        }
    }
    return false;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // "/a/b/record" gives "/a/b". For "/record" the slash is at 0 and substr would give an empty
    // name, so the root is returned explicitly.
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string reasonOf(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

// The record's folder, made when missing: a folder (not a link to one) of
// ours that nobody else can read or write, since the record names what we
// will change on the next start.
bool privateFolder(const std::string& folder, std::string& error)
{
    // A folder that exists already is accepted here and judged by the checks below. Only the last
    // folder of the path is made; a missing parent is an error.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = reasonOf(("cannot make " + folder).c_str(), errno);
        return false;
    }
    struct stat info {};
    // lstat looks at the link itself where stat would follow it, so a link to a folder fails the
    // S_ISDIR test.
    if (::lstat(folder.c_str(), &info) != 0) {
        error = reasonOf(("cannot look at " + folder).c_str(), errno);
        return false;
    }
    // The mask 077 covers the rights of group and others: mode 0700 leaves 0 and passes, mode 0750
    // leaves 050 and is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        error = folder + " is not a private folder of this user";
        return false;
    }
    return true;
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than offered, so each round continues from done. An
        // interrupted call is repeated; a result of 0 counts as failure, or the loop might not
        // end.
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// Writes the record to a new file beside path, on disk before it is put in
// place; the temporary file's name, empty on failure.
std::string writeTemporary(const std::string& path, const RestoreRecord& record, std::string& error)
{
    std::string text;
    // Formatting comes first, so a record that cannot be written as text touches nothing on disk.
    if (!formatRecord(record, text)) {
        error = "an endpoint ID cannot be kept in the record";
        return "";
    }
    if (!privateFolder(folderOf(path), error)) {
        return "";
    }
    // The temporary file lies in the same folder as path because link and rename do not work
    // across file systems. The process id keeps two runs from writing to the same name.
    const std::string temporary = path + ".new." + std::to_string(::getpid());
    ::unlink(temporary.c_str());  // a leftover of an earlier process with our id
    // O_EXCL fails if the name exists again after the unlink, so the data goes to a newly made
    // file.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = reasonOf(("cannot write " + temporary).c_str(), errno);
        return "";
    }
    const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    // Saved at once, since close and unlink below may change errno before the message is made.
    const int writeError = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        error = reasonOf(("cannot write " + temporary).c_str(), writeError);
        return "";
    }
    return temporary;
}

// Syncing a file does not save its name in the folder, so the folder is synced as well. A failure
// is ignored: by then the change to the folder has been made.
void syncFolder(const std::string& path)
{
    const int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

ProcessIdentity processIdentity(int64_t pid)
{
    ProcessIdentity process{pid, 0};
    bool isZombie = false;
    // The result can be ignored because a failed read leaves startTime at the 0 set above.
    readProcessStat(pid, process.startTime, isZombie);
    return process;
}

ProcessIdentity thisProcess()
{
    return processIdentity(static_cast<int64_t>(::getpid()));
}

bool isRunning(const ProcessIdentity& process)
{
    // kill takes a 32-bit id, and a larger number would be cut to another process's: 4294967297
    // would become 1.
    if (process.pid <= 0 || process.pid > INT32_MAX) {
        return false;
    }
    uint64_t startTime = 0;
    bool isZombie = false;
    if (readProcessStat(process.pid, startTime, isZombie)) {
        // If the record says 500 started at 1000 and process 500 now reports 9000, the id was
        // reused and the owner is gone. A zombie has ended too, though its id is still listed.
        return startTime == process.startTime && !isZombie;
    }
    // No such process in /proc; without /proc, ask the kernel directly (a
    // process of another user still counts as running).
    bool hasProc = ::access("/proc/self/stat", R_OK) == 0;
    if (hasProc) {
        return false;
    }
    // Signal 0 sends nothing and only checks whether the process could be signalled. The start
    // time cannot be compared on this path, so the id alone decides.
    return ::kill(static_cast<pid_t>(process.pid), 0) == 0 || errno == EPERM;
}

RecordFile readRecordFile(const std::string& path, RestoreRecord& record, std::string& error)
{
    // O_NOFOLLOW makes a link fail with ELOOP. O_NONBLOCK keeps the open from waiting for a writer
    // if the path is a FIFO, which the S_ISREG test then refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int openError = errno;
        if (openError == ENOENT) {
            return RecordFile::none;
        }
        // A link where the record belongs is not one we made.
        error = reasonOf(("cannot read " + path).c_str(), openError);
        return openError == ELOOP ? RecordFile::unreadable : RecordFile::failed;
    }
    struct stat info {};
    std::string text;
    RecordFile result = RecordFile::ok;
    // fstat asks about the opened file itself, so the answer holds even if the path is given to
    // another file meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        static_cast<size_t>(info.st_size) > kMaxRecordBytes) {
        error = "not a file of this user's of a record's size";
        result = RecordFile::unreadable;
    } else {
        text.resize(static_cast<size_t>(info.st_size));
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        // Drops the unread tail if the file shrank after fstat; parseRecord then judges what was
        // really read. An empty file arrives there as empty text and is unreadable.
        text.resize(got);
    }
    ::close(fd);
    if (result == RecordFile::ok && !parseRecord(text, record, error)) {
        result = RecordFile::unreadable;
    }
    return result;
}

RecordFile claimRecordFile(const std::string& path, const RestoreRecord& record, std::string& error)
{
    const std::string temporary = writeTemporary(path, record, error);
    if (temporary.empty()) {
        return RecordFile::failed;
    }
    // link() never replaces: of two runs that start at once, one gets the name.
    const int linked = ::link(temporary.c_str(), path.c_str());
    // Kept before the unlink, which may change errno. Dropping the temporary name after a
    // successful link leaves the data in place under path.
    const int linkError = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) {
        if (linkError == EEXIST) {
            // This outcome leaves error alone: the result itself says that another record holds
            // the name.
            return RecordFile::taken;
        }
        error = reasonOf(("cannot put the record at " + path).c_str(), linkError);
        return RecordFile::failed;
    }
    syncFolder(path);
    return RecordFile::ok;
}

RecordFile replaceRecordFile(const std::string& path, const RestoreRecord& record, std::string& error)
{
    const std::string temporary = writeTemporary(path, record, error);
    if (temporary.empty()) {
        return RecordFile::failed;
    }
    // rename swaps the name in one step and uses up the temporary one, so only the failure path
    // has a file to delete.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = reasonOf(("cannot put the record at " + path).c_str(), errno);
        ::unlink(temporary.c_str());
        return RecordFile::failed;
    }
    syncFolder(path);
    return RecordFile::ok;
}

RecordFile removeRecordFile(const std::string& path)
{
    if (::unlink(path.c_str()) != 0) {
        return errno == ENOENT ? RecordFile::none : RecordFile::failed;
    }
    syncFolder(path);
    return RecordFile::ok;
}

RecordFile setAsideRecordFile(const std::string& path)
{
    // rename replaces an earlier file of that name, so only the record set aside last is kept.
    return ::rename(path.c_str(), (path + ".unreadable").c_str()) == 0 ? RecordFile::ok : RecordFile::failed;
}

#else  // _WIN32: no backend there keeps a record yet (restoreRecordFile is empty).

ProcessIdentity processIdentity(int64_t pid)
{
    return ProcessIdentity{pid, 0};
}

ProcessIdentity thisProcess()
{
    // Id 0 and start time 0: nothing is asked of the system here.
    return ProcessIdentity{};
}

bool isRunning(const ProcessIdentity&)
{
    // No process is looked up here, so each one counts as running.
    return true;
}

RecordFile readRecordFile(const std::string&, RestoreRecord&, std::string&)
{
    // Leaves record and error untouched; a caller sees the same result as for a missing file.
    return RecordFile::none;
}

RecordFile claimRecordFile(const std::string&, const RestoreRecord&, std::string& error)
{
    error = "no record on this system";
    return RecordFile::failed;
}

RecordFile replaceRecordFile(const std::string&, const RestoreRecord&, std::string& error)
{
    error = "no record on this system";
    return RecordFile::failed;
}

RecordFile removeRecordFile(const std::string&)
{
    return RecordFile::none;
}

RecordFile setAsideRecordFile(const std::string&)
{
    return RecordFile::failed;
}

#endif

}  // namespace platform
