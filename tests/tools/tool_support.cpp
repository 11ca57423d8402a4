#include "tests/tools/tool_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

std::string temp(const std::string& name)
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return ::testing::TempDir() + "bte_tool_" + (test ? test->name() : "") + "_" + name;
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
