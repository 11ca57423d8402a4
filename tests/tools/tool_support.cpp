#include "tests/tools/tool_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// The files of one test process, in a folder of its own: the same tests may
// run at the same moment from another build tree on this machine, and a
// shared name would mix their files. The folder goes when the tests end.
class ProcessFolder : public ::testing::Environment {
public:
    static const std::string& path()
    {
        static const std::string folder = [] {
            const std::string made = ::testing::TempDir() + "bte_tool_" + std::to_string(getpid()) + "/";
            mkdir(made.c_str(), 0700);
            return made;
        }();
        return folder;
    }
    void TearDown() override { std::system(("rm -rf '" + path() + "'").c_str()); }
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new ProcessFolder);

}  // namespace

std::string temp(const std::string& name)
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return ProcessFolder::path() + (test ? test->name() : "") + "_" + name;
}

int runTool(const std::string& arguments, std::string* errors, const std::string& environment)
{
    const std::string errPath = temp("stderr.txt");
    const std::string command =
        environment + BTE_TOOL_PATH + " " + arguments + " >" + temp("stdout.txt") + " 2>" + errPath;
    const int status = std::system(command.c_str());
    if (errors != nullptr) {
        *errors = readText(errPath);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeWav(const std::string& path, const std::vector<int16_t>& samples)
{
    WavWriter w;
    ASSERT_TRUE(w.open(path, 2, 44100) && w.writeFrames(samples.data(), samples.size() / 2) && w.close()) << path;
}

std::vector<int16_t> readWav(const std::string& path, WavFormat* format)
{
    WavReader r;
    EXPECT_TRUE(r.open(path)) << r.error();
    if (format != nullptr) {
        *format = r.format();
    }
    std::vector<int16_t> s(2 * r.frameCount());
    EXPECT_EQ(r.readFrames(s.data(), r.frameCount()), r.frameCount());
    return s;
}
