#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "dsp/compressor.h"
#include "dsp/state.h"
#include "presets/defaults.h"
#include "presets/dump.h"
#include "presets/preset_reader.h"

namespace {

// Standard output goes to /dev/null while alive, so that the dump is formatted
// and written as in a load but the benchmark's own report stays readable.
class DiscardedStdout {
public:
    DiscardedStdout()
    {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~DiscardedStdout()
    {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_ = -1;
};

std::string shippedPreset(const char* name)
{
    std::ifstream file(std::string(BTE_PRESET_DATA_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A whole load as the host asks for it, from text in memory: the reset, every
// block of the file, the dump of 263 lines and the publication, with the
// curves its ratios need (the pool holds them after the first load).
void BM_PresetLoad(benchmark::State& st, const char* name)
{
    const std::string text = shippedPreset(name);
    if (text.empty()) {
        st.SkipWithError("preset file not found");
        return;
    }
    initEngine();
    const DiscardedStdout quiet;
    for (auto _ : st) {
        benchmark::DoNotOptimize(parsePreset(text.data(), text.size()));
    }
}
BENCHMARK_CAPTURE(BM_PresetLoad, music, "music.txt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PresetLoad, movies, "movies.txt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PresetLoad, voice, "voice.txt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PresetLoad, bass, "bass.txt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PresetLoad, night, "night.txt")->Unit(benchmark::kMillisecond);

// The dearest text the loader can be given: 4000 bytes of compressor blocks,
// each with a ratio line, over all four compressors. Text k ends each
// compressor on a ratio the texts before it did not use, so a load fills four
// curves: the most any load fills, one per compressor however many ratio
// lines it has.
std::vector<std::string> ratioLineTexts()
{
    const char* keys[] = {"compressor1", "compressor2", "compressor3", "stereowiden.compressor"};
    std::vector<std::string> texts;
    for (int k = 0; k < 190; ++k) {
        std::string text = "version\n2\n";
        for (int line = 0;; ++line) {
            const int c = line % 4;
            const int ratio = 2 + (4 * k + c + 4 * line) % 796;
            const std::string block = std::string(keys[c]) + "\n10\n100\n1\n1\n" + std::to_string(ratio) + "\n0\n";
            if (text.size() + block.size() > 4000) {
                break;
            }
            text += block;
        }
        texts.push_back(text);
    }
    return texts;
}

// Each text once (four curves to fill), or, with curvesAtHand, each text
// twice in a row with only the second load timed: the difference is the fills.
void loadRatioLineTexts(benchmark::State& st, bool curvesAtHand)
{
    const std::vector<std::string> texts = ratioLineTexts();
    initEngine();
    const DiscardedStdout quiet;
    std::size_t k = 0;
    for (auto _ : st) {
        const std::string& text = texts[k++ % texts.size()];
        if (curvesAtHand) {
            st.PauseTiming();
            parsePreset(text.data(), text.size());
            st.ResumeTiming();
        }
        benchmark::DoNotOptimize(parsePreset(text.data(), text.size()));
    }
}

void BM_PresetLoadOfRatioLinesOnly(benchmark::State& st)
{
    loadRatioLineTexts(st, false);
}
BENCHMARK(BM_PresetLoadOfRatioLinesOnly)->Unit(benchmark::kMillisecond);

// Its peer: the same texts with every curve at hand.
void BM_PresetLoadOfRatioLinesCurvesAtHand(benchmark::State& st)
{
    loadRatioLineTexts(st, true);
}
BENCHMARK(BM_PresetLoadOfRatioLinesCurvesAtHand)->Unit(benchmark::kMillisecond);

// The parts of a load on their own.
void BM_ResetEngineState(benchmark::State& st)
{
    initEngine();
    for (auto _ : st) {
        resetEngineState(thisBTE);
    }
}
BENCHMARK(BM_ResetEngineState)->Unit(benchmark::kMillisecond);

void BM_FillGainTable(benchmark::State& st)
{
    std::vector<double> table(kGainTableSize);
    const auto ratio = static_cast<int32_t>(st.range(0));
    for (auto _ : st) {
        fillGainTable(table.data(), ratio);
        benchmark::DoNotOptimize(table.data());
    }
}
BENCHMARK(BM_FillGainTable)->Arg(1)->Arg(2)->Arg(4)->Arg(800)->Unit(benchmark::kMillisecond);

void BM_DumpEngineState(benchmark::State& st)
{
    initEngine();
    const DiscardedStdout quiet;
    for (auto _ : st) {
        dumpEngineState(thisBTE);
    }
}
BENCHMARK(BM_DumpEngineState)->Unit(benchmark::kMillisecond);

}  // namespace
