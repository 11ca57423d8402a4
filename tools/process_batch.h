#pragma once

// `bte process` for one file, and for a batch of them. The engine is one per
// process, so a batch runs each file whole in a worker process of its own
// (at most N at once: a fork on POSIX, the program started again on Windows)
// and the first process only schedules, shows one progress bar and sums up.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr uint32_t kRateOfInput = 0;  // ProcessSettings::outputRate: the input's own

struct ProcessSettings {
    std::string preset;
    std::string widenerProfile;
    bool kidSafe = false;
    bool engineOn = true;
    std::string fftOut;            // empty: no spectra
    uint32_t outputRate = 44100;   // or kRateOfInput
};

// How a run tells a batch how it goes; empty functions for a single run,
// which draws its own progress bar.
struct ProcessReporter {
    std::function<void(uint64_t framesDone, uint64_t framesExpected)> onProgress;
};

// Processes one file into one output. Returns the exit status (0, 1, 2);
// failure says why when it is not 0. Nothing is left under outputPath
// (nor under the CSV's name) unless it succeeds.
int processFile(const ProcessSettings& settings, const std::string& inputPath, const std::string& outputPath,
                const ProcessReporter& reporter, std::string& failure);

// Each input to outputFolder/NAME+extension (NAME: the input's file name
// without its extension) in at most workers processes. Exit status 0 when
// every file was done, else 1, with a summary of what failed and why.
int runBatch(const ProcessSettings& settings, const std::vector<std::string>& inputs,
             const std::string& outputFolder, int workers, const std::string& extension);

// "\r[#####    ]  20%" and a note after it, on standard error.
void drawProgressBar(int percent, const std::string& note);
// Whether SIGINT, SIGTERM or SIGHUP came during the run.
bool interruptionSeen();
