// What a log line costs the thread that logs it, with standard output on
// /dev/null: the audio thread's line (formatted into the queue, the writer
// thread woken), the same line when the queue is full (dropped and counted),
// and a host thread's line (four formatted writes to the stream). The
// yardstick is snprintf of the same line into a local buffer, the least any
// formatted line costs; compare the times as ratios to it. The results go
// to standard error, since standard output is where the lines go.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/log.h"

namespace {

struct QuietStdout {
    QuietStdout()
    {
        std::fflush(stdout);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            std::abort();
        }
    }
};

void logOneLine()
{
    logMessage(LogInfo, "quenfold", "PROFILE FADE OUT --  %d, END ...", 2);
}

void BM_Yardstick_SnprintfIntoABuffer(benchmark::State& state)
{
    char line[kAudioLogLineChars];
    for (auto _ : state) {
        const int n = std::snprintf(line, sizeof line, "%s[%s] PROFILE FADE OUT --  %d, END ...\n", "<INFO>    ",
                                    "quenfold", 2);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Yardstick_SnprintfIntoABuffer);

void BM_AudioThreadLine_QueuedForTheWriter(benchmark::State& state)
{
    static QuietStdout quiet;
    startLogWriter();
    // The loop on a thread of its own: a mark is for a thread's life.
    std::thread audio([&state] {
        markAudioThreadForLog();
        int sinceFlush = 0;
        for (auto _ : state) {
            logOneLine();
            // The writer keeps up in any real use (a few lines a second);
            // here it is given the time to, so that the queue never fills.
            if (++sinceFlush == kAudioLogQueueLines / 2) {
                state.PauseTiming();
                flushAudioThreadLog();
                state.ResumeTiming();
                sinceFlush = 0;
            }
        }
    });
    audio.join();
    stopLogWriter();
}
BENCHMARK(BM_AudioThreadLine_QueuedForTheWriter);

void BM_AudioThreadLine_DroppedWhenTheQueueIsFull(benchmark::State& state)
{
    static QuietStdout quiet;
    std::thread audio([&state] {
        markAudioThreadForLog();
        for (int i = 0; i < kAudioLogQueueLines; ++i) {
            logOneLine();  // no writer runs: the queue fills
        }
        for (auto _ : state) {
            logOneLine();
        }
    });
    audio.join();
    flushAudioThreadLog();
}
BENCHMARK(BM_AudioThreadLine_DroppedWhenTheQueueIsFull)->Iterations(1000000);

void BM_HostThreadLine_FourWritesToTheStream(benchmark::State& state)
{
    static QuietStdout quiet;
    for (auto _ : state) {
        logOneLine();
    }
}
BENCHMARK(BM_HostThreadLine_FourWritesToTheStream);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
