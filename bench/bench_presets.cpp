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

// A whole load as the host asks for it, from text in memory: the fade-out
// snapshot, the reset (four gain curves rebuilt), every block of the file
// (each ratio line one more curve) and the dump of 263 lines.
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
        sharedStore(thisBTE.profileFadeState, 0);  // the fade has run: every load takes its snapshot
        benchmark::DoNotOptimize(parsePreset(text.data(), text.size()));
    }
}
BENCHMARK_CAPTURE(BM_PresetLoad, music, "music.txt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PresetLoad, movies, "movies.txt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PresetLoad, voice, "voice.txt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PresetLoad, bass, "bass.txt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PresetLoad, night, "night.txt")->Unit(benchmark::kMillisecond);

// The dearest text the loader can be given: 4000 bytes of coefficient-form
// compressor blocks, each with a ratio line that rebuilds a curve.
void BM_PresetLoadOfRatioLinesOnly(benchmark::State& st)
{
    std::string text;
    const std::string block = "compressor1\n0\n0\n1\n1\n4\n";
    while (text.size() + block.size() <= 4000) {
        text += block;
    }
    initEngine();
    const DiscardedStdout quiet;
    for (auto _ : st) {
        sharedStore(thisBTE.profileFadeState, 0);
        benchmark::DoNotOptimize(parsePreset(text.data(), text.size()));
    }
    st.counters["ratioLines"] = static_cast<double>(text.size() / block.size());
}
BENCHMARK(BM_PresetLoadOfRatioLinesOnly)->Unit(benchmark::kMillisecond);

// The parts of a load on their own.
void BM_ResetEngineState(benchmark::State& st)
{
    initEngine();
    for (auto _ : st) {
        resetEngineState();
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
        dumpEngineState();
    }
}
BENCHMARK(BM_DumpEngineState)->Unit(benchmark::kMillisecond);

}  // namespace
