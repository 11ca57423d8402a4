// Host threads load presets and turn knobs at random moments while blocks
// run. Every block must run on one whole preset's settings (or the start-up
// set), with gain curves that hold that set's ratios, and a block that runs
// on another preset than the block before must be a fade-in after a block
// that ended in silence: no block edge jumps from one preset to another
// unfaded.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
#include "presets/knobs.h"
#include "presets/preset_reader.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/sanitizer_build.h"

namespace {

constexpr int kFrames = 441;
constexpr int kPresets = 4;

// Presets that differ in many fields at once (and in every compressor's
// ratio, so that each load needs other curves), so that a block on a mixture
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

// What a preset decides of a record: its settings without the curve
// references (which curve of the pool does not matter; what it holds is
// checked apart), the user EQ (the knobs' own) and the engine switch.
std::unique_ptr<EngineState> presetPartOf(const EngineState& record)
{
    auto copy = std::make_unique<EngineState>();
    std::memset(static_cast<void*>(copy.get()), 0, sizeof(EngineState));
    copyEngineSettings(*copy, record);
    for (int k = 0; k < kCompressorsPerRecord; ++k) {
        compressorOf(*copy, k).gainTable = nullptr;
    }
    std::memset(static_cast<void*>(copy->userEq), 0, sizeof copy->userEq);
    copy->engineEnabled = 0;
    return copy;
}

bool curvesHoldTheirRatios(EngineState& record)
{
    for (int k = 0; k < kCompressorsPerRecord; ++k) {
        const CompressorParams& c = compressorOf(record, k);
        if (c.gainTable == nullptr || c.gainTable[4096] != std::pow(2.0, 1.0 / c.ratio - 1.0)) {
            return false;
        }
    }
    return true;
}

TEST(PresetStress, EveryBlockRunsOnOneWholePresetAndChangesOnlyThroughAFade)
{
    StdoutCapture quiet;  // the state dump of every load, the fade lines of every block

    // The sets a block may run on: the start-up one and each preset's.
    std::vector<std::unique_ptr<EngineState>> known;
    std::vector<std::string> texts;
    for (int k = 0; k < kPresets; ++k) {
        texts.push_back(presetText(k));
        initEngine();
        parsePreset(texts.back().c_str(), texts.back().size());
        known.push_back(presetPartOf(thisBTE));
    }
    initEngine();  // last, since the reset keeps the version a preset gave
    known.insert(known.begin(), presetPartOf(thisBTE));
    auto identify = [&](const EngineState& record) {
        const auto part = presetPartOf(record);
        for (size_t i = 0; i < known.size(); ++i) {
            if (std::memcmp(part.get(), known[i].get(), sizeof(EngineState)) == 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };

    std::vector<float> block(2 * kFrames);
    processBlock(block.data(), kFrames);  // the blocks hold the start-up set
    std::atomic<bool> running{true};
    std::atomic<long> loads{0};
    std::atomic<long> turns{0};
    auto loader = [&](uint32_t seed) {
        std::mt19937 random(seed);
        while (running.load()) {
            const std::string& text = texts[random() % kPresets];
            parsePreset(text.c_str(), text.size());
            loads.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
        }
    };
    auto knobs = [&](uint32_t seed) {
        std::mt19937 random(seed);
        while (running.load()) {
            {
                SettingsEdit edit;  // as the knob exports do
                const auto band = static_cast<int32_t>(random() % 2);
                moveGKnob(thisBTE, band, static_cast<int32_t>(random() % kGKnobPositions));
                moveFcKnob(thisBTE, band, static_cast<int32_t>(random() % kFcKnobPositions));
            }
            turns.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        }
    };
    std::thread first(loader, 1u), second(loader, 2u), third(knobs, 3u);

    // Gtest's messages would go into the capture: the first fault is kept
    // and reported once the host threads have ended.
#ifdef BTE_TEST_UNDER_SANITIZER
    const long minimumLoads = 100;
#else
    const long minimumLoads = 300;
#endif
    std::string fault;
    int previous = 0;
    float previousLast = 0.0f;
    long changes = 0;
    for (long b = 0; fault.empty() && b < 40000 && (b < 2000 || loads.load() < minimumLoads); ++b) {
        for (int i = 0; i < 2 * kFrames; ++i) {
            block[i] = 0.5f * static_cast<float>(std::sin(0.05 * static_cast<double>(i + 1))) + 0.25f;
        }
        processBlock(block.data(), kFrames);
        const EngineState& record = lastBlockRecord();
        const std::string at = "block " + std::to_string(b) + ": ";
        const int set = identify(record);
        if (set < 0) {
            fault = at + "ran on a mixture of settings";
        } else if (!curvesHoldTheirRatios(const_cast<EngineState&>(record))) {
            fault = at + "a gain curve does not hold its compressor's ratio";
        } else if (set != previous && block[0] != 0.0f) {
            fault = at + "changed the preset without fading in";
        } else if (set != previous && previousLast != 0.0f) {
            fault = at + "changed the preset after a block that did not fade out";
        }
        changes += set != previous ? 1 : 0;
        previous = set;
        previousLast = block[2 * kFrames - 1];
    }
    running.store(false);
    first.join();
    second.join();
    third.join();
    quiet.take();
    EXPECT_EQ(fault, "");
    EXPECT_GT(changes, 10) << "the loads came through (" << loads.load() << " loads)";
    EXPECT_GT(turns.load(), 10) << "the knobs turned";
    EXPECT_LE(gainCurveCount(), kMaxGainCurves);
}

}  // namespace
