/*
 * Writes a small preset and a small widener profile to temporary files, loads them through the
 * exports and reads the values back through the getters. Loads that cannot open a file must return
 * 1 and leave the earlier values alone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "BTEDriverLib.h"
#include "dsp/state.h"
#include "presets/defaults.h"
#include "tests/support/capture_stdout.h"

namespace {

// The path comes back even when the file could not be opened; the caller gets no other sign of it.
std::string temporaryFile(const char* name, const std::string& bytes)
{
    const std::string path = std::string("/tmp/bte-loader-exports-") + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    return path;
}

TEST(LoaderExports, LoadAPresetAndAProfileAndReportAFileThatCannotBeOpened)
{
    initEngine();
    // A key stands on one line and its value on the next.
    const std::string preset = temporaryFile("preset.txt", "kidSafe\n1\nFixed-Point Preset\n");
    const std::string profile = temporaryFile("profile.txt", "sGain\n2.5\n");
    {
        // Keeps whatever the loaders print out of the test output, until the end of this block.
        StdoutCapture quiet;
        EXPECT_EQ(BTEDriverLib_BTELoadPreset(preset.c_str()), 0);
        EXPECT_EQ(BTEDriverLib_BTELoadStereoWidenProfile(profile.c_str()), 0);
    }
    EXPECT_EQ(BTEDriverLib_BTEGetKidSafeEnabled(), 1);
    EXPECT_EQ(BTEDriverLib_BTEGetStereoWidenGain(), 2.5f);
    EXPECT_EQ(BTEDriverLib_BTELoadPreset("/nonexistent/preset.txt"), 1);
    EXPECT_EQ(BTEDriverLib_BTELoadStereoWidenProfile("/nonexistent/profile.txt"), 1);
    EXPECT_EQ(BTEDriverLib_BTELoadPreset(nullptr), 1);
    // The failed loads above must not have reset the switch that the good preset turned on.
    EXPECT_EQ(BTEDriverLib_BTEGetKidSafeEnabled(), 1);
    std::remove(preset.c_str());
    std::remove(profile.c_str());
}

}  // namespace
