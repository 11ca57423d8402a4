// Host threads load presets at random moments while blocks run. Every block
// must run on one whole set of settings (one preset's, or the start-up set),
// with gain curves that hold that set's ratios, and a block that runs on a
// different set than the block before must be a fade-in after a block that
// ended in silence: no block edge jumps from one sound to another unfaded.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsp/block.h"
#include "dsp/settings_exchange.h"
#include "dsp/state.h"
#include "presets/defaults.h"
#include "presets/preset_reader.h"
#include "tests/support/capture_stdout.h"

namespace {

constexpr int kFrames = 441;

// Presets that differ in many fields at once (and in every compressor's
// ratio, so that each load builds curves), so that a block on a mixture
// would match none of them.
std::string presetText(int k)
{
    const int ratios[] = {2, 3, 4, 6};
    std::string text = "version\n2\nglobalOutputGain\n" + std::to_string(0.5 + 0.25 * k) + "\n";
    text += "bypassMultiband\n0\nbypassHighband\n0\n";
    for (int c = 1; c <= 3; ++c) {
        text += "compressor" + std::to_string(c) + "\n10\n" + std::to_string(100 + 50 * k) + "\n1.0\n0.5\n" +
                std::to_string(ratios[(k + c) % 4]) + "\n0\n";
    }
    for (int b = 1; b <= 10; ++b) {
        text += "bellFilter" + std::to_string(b) + "\n" + std::to_string(0.5 + 0.1 * k) + "\n" +
                std::to_string(200 * b + 10 * k) + "\n1.0\n0\n";
    }
    text += "stereowiden.compressor\n10\n100\n1.0\n0.5\n" + std::to_string(ratios[k % 4]) + "\n0\n";
    return text;
}

// A record's settings with the curve references taken out (which of its pool
// a curve is does not matter; what it holds is checked on its own).
std::unique_ptr<EngineState> settingsOf(const EngineState& record)
{
    auto copy = std::make_unique<EngineState>();
    std::memset(copy.get(), 0, sizeof(EngineState));
    copyEngineSettings(*copy, record);
    for (int k = 0; k < kCompressorsPerRecord; ++k) {
        compressorOf(*copy, k).gainTable = nullptr;
    }
    return copy;
}

bool curvesHoldTheirRatios(EngineState& record)
{
    for (int k = 0; k < kCompressorsPerRecord; ++k) {
        const CompressorParams& c = compressorOf(record, k);
        const double expected = std::pow(4096.0 / 2048.0, 1.0 / c.ratio - 1.0);
        if (c.gainTable == nullptr || c.gainTable[4096] != expected) {
            return false;
        }
    }
    return true;
}

TEST(PresetStress, EveryBlockRunsOnOneWholeSetAndChangesOnlyThroughAFade)
{
    constexpr int kPresets = 4;
    StdoutCapture quiet;  // the state dump of every load, the fade lines of every block

    // The sets a block may run on: the start-up one and each preset's.
    std::vector<std::unique_ptr<EngineState>> known;
    std::vector<std::string> texts;
    for (int k = 0; k < kPresets; ++k) {
        texts.push_back(presetText(k));
        initEngine();
        ASSERT_EQ(parsePreset(texts.back().c_str(), texts.back().size()), 0);
        known.push_back(settingsOf(thisBTE));
    }
    // Last, since the reset keeps the version a preset gave.
    initEngine();
    known.insert(known.begin(), settingsOf(thisBTE));
    auto identify = [&](const EngineState& record) {
        const auto settings = settingsOf(record);
        for (size_t i = 0; i < known.size(); ++i) {
            if (std::memcmp(settings.get(), known[i].get(), sizeof(EngineState)) == 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };

    initEngine();
    std::atomic<bool> running{true};
    std::atomic<long> loads{0};
    auto host = [&](uint32_t seed) {
        std::mt19937 random(seed);
        while (running.load()) {
            const std::string& text = texts[random() % kPresets];
            parsePreset(text.c_str(), text.size());
            loads.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
        }
    };
    std::thread first(host, 1u), second(host, 2u);

    // Gtest's messages would go into the capture: the first fault is kept
    // and reported once the host threads have ended.
    std::string fault;
    std::vector<float> block(2 * kFrames);
    int previous = 0;
    float previousLast = 0.0f;
    long changes = 0;
    for (long b = 0; fault.empty() && b < 20000 && (b < 2000 || loads.load() < 200); ++b) {
        for (int i = 0; i < 2 * kFrames; ++i) {
            block[i] = 0.5f * static_cast<float>(std::sin(0.05 * static_cast<double>(i + 1))) + 0.25f;
        }
        processBlock(block.data(), kFrames);
        const EngineState* record = lastBlockRecord();
        const std::string at = "block " + std::to_string(b) + ": ";
        if (record == nullptr) {
            // Waiting for its fade-in: silence, after a block that ended in it.
            if (previousLast != 0.0f) {
                fault = at + "a silent block after one that did not fade out";
            }
            previousLast = 0.0f;
            continue;
        }
        const int set = identify(*record);
        if (set < 0) {
            fault = at + "ran on a mixture of settings";
            const auto settings = settingsOf(*record);
            for (size_t i = 0; i < known.size(); ++i) {
                const auto* x = reinterpret_cast<const unsigned char*>(settings.get());
                const auto* y = reinterpret_cast<const unsigned char*>(known[i].get());
                size_t first = 0;
                while (first < sizeof(EngineState) && x[first] == y[first]) ++first;
                fault += " vs" + std::to_string(i) + "@" + std::to_string(first);
            }
            fault += record == &fadeOutSnapshot ? " snapshot" : " running";
        } else if (record == &runningState && !curvesHoldTheirRatios(runningState)) {
            // (The snapshot's curves are free again once its block is over,
            // so only the running record's can be looked at here.)
            fault = at + "a gain curve does not hold its compressor's ratio";
        } else if (set != previous && block[0] != 0.0f) {
            fault = at + "changed the sound without fading in";
        } else if (set != previous && previousLast != 0.0f) {
            fault = at + "changed the sound after a block that did not fade out";
        }
        changes += set != previous ? 1 : 0;
        previous = set;
        previousLast = block[2 * kFrames - 1];
    }
    running.store(false);
    first.join();
    second.join();
    quiet.take();
    EXPECT_EQ(fault, "");
    EXPECT_GT(changes, 10) << "the loads came through";
}

}  // namespace
