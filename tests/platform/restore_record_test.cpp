// The restore record: its text reads back as written and refuses anything
// else whole; its file is private, replaced atomically, claimed by one run
// only; and a process is told apart from a later one with the same id.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/restore_record.h"

namespace {

using platform::RecordFile;
using platform::RestoreRecord;

// A folder of the test's own, removed at the end.
class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/bte-record-test.XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string readText(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}


RestoreRecord sampleRecord()
{
    RestoreRecord record;
    record.owner = {4242, 987654321};
    record.previousDefault = u"alsa_output.usb-Headset_\u00e9-00.analog-stereo";
    record.volumes = {{u"alsa_output.pci-0000_00_1f.3.analog-stereo", 0.4f}, {u"{0.0.0.00000000}.{a b}", 0.1f},
                      {u"muted", 0.0f}, {u"full", 1.0f}};
    return record;
}

TEST(RestoreRecordText, ReadsBackExactlyWhatWasWritten)
{
    const RestoreRecord cases[] = {
        sampleRecord(),
        RestoreRecord{{1, 0}, u"only-the-default", {}},
        RestoreRecord{{99999, 5}, u"", {{u"only-a-volume", 0.123456789f}}},
    };
    for (const RestoreRecord& written : cases) {
        std::string text;
        ASSERT_TRUE(platform::formatRecord(written, text));
        SCOPED_TRACE(text);
        RestoreRecord read;
        std::string error;
        ASSERT_TRUE(platform::parseRecord(text, read, error)) << error;
        EXPECT_EQ(read, written);  // levels bit for bit: the text is the float's shortest exact form
    }
}

TEST(RestoreRecordText, RefusesEveryLineThatIsNotOurs)
{
    const std::string header = "brisvane-tonal-engine restore record 1\n";
    const std::string owner = "owner 12 34\n";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"another header", "restore record 1\n" + owner},
        {"no owner", header + "default speakers\n"},
        {"cut short", header + owner + "default speak"},
        {"an owner of letters", header + "owner twelve 34\n"},
        {"an owner of pid 0", header + "owner 0 34\n"},
        {"a negative owner", header + "owner -12 34\n"},
        {"an owner too large", header + "owner 1234567890123456789012 1\n"},
        {"two owners", header + owner + owner},
        {"two defaults", header + owner + "default a\ndefault b\n"},
        {"an empty default", header + owner + "default \n"},
        {"a control character", header + owner + "default a\tb\n"},
        {"a volume above 1", header + owner + "volume 1.5 speakers\n"},
        {"a negative volume", header + owner + "volume -0.1 speakers\n"},
        {"a volume that is no number", header + owner + "volume nan speakers\n"},
        {"a decimal comma", header + owner + "volume 0,4 speakers\n"},
        {"a volume without a device", header + owner + "volume 0.4\n"},
        {"an unknown key", header + owner + "exec rm -rf /\n"},
        {"a blank line", header + owner + "\n"},
        {"longer than any record", header + owner + std::string(70000, 'x') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreRecord record = sampleRecord();
        std::string error;
        EXPECT_FALSE(platform::parseRecord(c.text, record, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(record, sampleRecord()) << "a refused record changed the caller's";
    }
    // What the system may hand us and a line cannot hold is refused on the
    // way in, never written half.
    std::string text;
    EXPECT_FALSE(platform::formatRecord(RestoreRecord{{1, 1}, u"two\nlines", {}}, text));
    EXPECT_FALSE(platform::formatRecord(RestoreRecord{{1, 1}, u"", {{u"x", 2.0f}}}, text));
}

TEST(RestoreRecordFile, IsPrivateClaimedOnceAndReplacedWhole)
{
    TempFolder temp;
    const std::string folder = temp.path() + "/brisvane-tonal-engine";
    const std::string path = folder + "/restore-record";
    RestoreRecord read;
    std::string error;
    EXPECT_EQ(platform::readRecordFile(path, read, error), RecordFile::none);

    const RestoreRecord first = sampleRecord();
    ASSERT_EQ(platform::claimRecordFile(path, first, error), RecordFile::ok) << error;
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(platform::readRecordFile(path, read, error), RecordFile::ok) << error;
    EXPECT_EQ(read, first);

    // A second run cannot claim it, and changes nothing.
    RestoreRecord second = first;
    second.owner.pid = 7;
    EXPECT_EQ(platform::claimRecordFile(path, second, error), RecordFile::taken);
    ASSERT_EQ(platform::readRecordFile(path, read, error), RecordFile::ok);
    EXPECT_EQ(read, first);

    // The owner replaces it; nothing is left beside it.
    second.owner = first.owner;
    second.volumes.clear();
    ASSERT_EQ(platform::replaceRecordFile(path, second, error), RecordFile::ok) << error;
    ASSERT_EQ(platform::readRecordFile(path, read, error), RecordFile::ok);
    EXPECT_EQ(read, second);
    EXPECT_EQ(std::system(("test $(ls -A '" + folder + "' | wc -l) = 1").c_str()), 0);

    EXPECT_EQ(platform::removeRecordFile(path), RecordFile::ok);
    EXPECT_EQ(platform::readRecordFile(path, read, error), RecordFile::none);
    EXPECT_EQ(platform::removeRecordFile(path), RecordFile::none);
}

TEST(RestoreRecordFile, RefusesWhatItDidNotMake)
{
    TempFolder temp;
    const std::string folder = temp.path() + "/brisvane-tonal-engine";
    const std::string path = folder + "/restore-record";
    std::string text;
    ASSERT_TRUE(platform::formatRecord(sampleRecord(), text));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

    struct Case {
        const char* name;
        std::string setUp;  // shell commands in the folder
        RecordFile expected;
    };
    const Case cases[] = {
        {"a link to a record elsewhere", "printf '%s' \"$RECORD\" > ../elsewhere && ln -s ../elsewhere restore-record",
         RecordFile::unreadable},
        {"a folder in its place", "mkdir restore-record", RecordFile::unreadable},
        {"a damaged record", "printf 'brisvane-tonal-engine restore record 1\\nowner 1' > restore-record",
         RecordFile::unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system(("cd '" + folder + "' && rm -rf restore-record ../elsewhere && RECORD='" + text + "' && " +
                               c.setUp)
                                  .c_str()),
                  0);
        RestoreRecord read;
        std::string error;
        EXPECT_EQ(platform::readRecordFile(path, read, error), c.expected);
        EXPECT_FALSE(error.empty());
    }
    // A damaged record goes aside, where it stops nothing.
    EXPECT_EQ(platform::setAsideRecordFile(path), RecordFile::ok);
    RestoreRecord read;
    std::string error;
    EXPECT_EQ(platform::readRecordFile(path, read, error), RecordFile::none);
    EXPECT_NE(readText(path + ".unreadable").find("owner 1"), std::string::npos);

    // A folder that others may write to is not where we keep what we will
    // change on the next start.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(platform::claimRecordFile(path, sampleRecord(), error), RecordFile::failed);
    EXPECT_NE(error.find("private"), std::string::npos) << error;
    EXPECT_EQ(platform::readRecordFile(path, read, error), RecordFile::none);
}

TEST(ProcessIdentity, TellsARunningProcessFromAnEndedOneWithTheSameId)
{
    const platform::ProcessIdentity self = platform::thisProcess();
    EXPECT_EQ(self.pid, static_cast<int64_t>(::getpid()));
    EXPECT_NE(self.startTime, 0u);
    EXPECT_TRUE(platform::isRunning(self));

    // The same id with another start time: a process that has ended, whose
    // id the system gave to us.
    platform::ProcessIdentity earlier = self;
    earlier.startTime -= 1;
    EXPECT_FALSE(platform::isRunning(earlier));

    // A child that has ended: first not yet reaped (a zombie), then gone.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    platform::ProcessIdentity ended{child, 0};
    for (int tries = 0; tries < 2000; ++tries) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        std::getline(stat, line);
        if (line.find(") Z ") != std::string::npos) {
            break;
        }
        ::usleep(1000);
    }
    {
        // Its start time, as the record would have kept it.
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int number = 3; number <= 22 && fields >> field; ++number) {
            if (number == 22) {
                ended.startTime = std::stoull(field);
            }
        }
    }
    EXPECT_FALSE(platform::isRunning(ended)) << "a zombie counts as running";
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(platform::isRunning(ended));

    platform::ProcessIdentity parsed;
    EXPECT_TRUE(platform::parseIdentity(platform::formatIdentity(self), parsed));
    EXPECT_EQ(parsed, self);
}

}  // namespace
