/*
 * Checks which folders presetFolders() lists for given values of XDG_DATA_HOME and HOME, and which
 * names findPreset() turns into a path. The tests set the variables and then call in, so the
 * functions must read the environment at the time of the call. The last test builds a real folder
 * tree under /tmp, points XDG_DATA_HOME at it, and takes it down again at the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools/preset_folders.h"

// Each case runs in a process of its own, so the environment it sets is its own.
namespace {

std::string makeTempFolder()
{
    // mkdtemp() writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/bte-presets-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made != nullptr ? made : "";
}

void writeFile(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs("version\n2\n", f);
    std::fclose(f);
}

}  // namespace

TEST(PresetFolders, TheListenersOwnComeFirstThenTheShippedOnesBesideTheTool)
{
    setenv("XDG_DATA_HOME", "/data/of/listener", 1);
    const std::vector<std::string> folders = presetFolders();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0], "/data/of/listener/bte/presets");
    // readlink() adds no terminator; the zeroed buffer and the byte held back supply it.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string selfFolder = std::string(self).substr(0, std::string(self).rfind('/'));
    // rfind() from position 0 can match only at the start, so this asks whether the path begins
    // with the executable's folder.
    EXPECT_EQ(folders[1].rfind(selfFolder + "/", 0), 0u) << folders[1];
}

TEST(PresetFolders, ARelativeDataHomeIsIgnoredForTheOneUnderHome)
{
    const struct {
        const char* name;
        const char* dataHome;  // null: unset
        const char* home;
        const char* expected;  // null: no listener's folder
    } cases[] = {
        {"relative data home", "relative/data", "/home/listener", "/home/listener/.local/share/bte/presets"},
        {"empty data home", "", "/home/listener", "/home/listener/.local/share/bte/presets"},
        {"unset data home", nullptr, "/home/listener", "/home/listener/.local/share/bte/presets"},
        {"relative home too", "relative/data", "home", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unset and empty are different states of the environment, and both must fall back to
        // HOME.
        if (c.dataHome != nullptr) {
            setenv("XDG_DATA_HOME", c.dataHome, 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
        setenv("HOME", c.home, 1);
        const std::vector<std::string> folders = presetFolders();
        if (c.expected != nullptr) {
            ASSERT_EQ(folders.size(), 2u);
            EXPECT_EQ(folders[0], c.expected);
        } else {
            EXPECT_EQ(folders.size(), 1u);  // the shipped folder only
        }
    }
}

TEST(PresetFolders, ANameFindsAFileInTheFoldersAndNothingOutsideThem)
{
    const std::string data = makeTempFolder();
    ASSERT_FALSE(data.empty());
    const std::string presets = data + "/bte/presets";
    ASSERT_EQ(mkdir((data + "/bte").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(presets.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((presets + "/folder.txt").c_str(), 0700), 0);
    writeFile(presets + "/mine.txt");
    writeFile(presets + "/.hidden.txt");
    // A real file exactly where "../../outside.txt" leads from the presets folder, so that name
    // must be refused for its form, not for a missing file.
    writeFile(data + "/outside.txt");
    setenv("XDG_DATA_HOME", data.c_str(), 1);

    EXPECT_EQ(findPreset("mine.txt"), presets + "/mine.txt");
    const char* const refused[] = {"", "../../outside.txt", "..", ".hidden.txt", "sub/mine.txt",
                                   "/etc/passwd", "folder.txt", "absent.txt", "..\\..\\outside.txt"};
    for (const char* name : refused) {
        EXPECT_EQ(findPreset(name), "") << "name: " << name;
    }

    // rmdir() takes only empty folders, so the files go first and then the folders from the inside
    // out.
    for (const char* path : {"/bte/presets/mine.txt", "/bte/presets/.hidden.txt", "/outside.txt"}) {
        std::remove((data + path).c_str());
    }
    rmdir((presets + "/folder.txt").c_str());
    rmdir(presets.c_str());
    rmdir((data + "/bte").c_str());
    rmdir(data.c_str());
}
