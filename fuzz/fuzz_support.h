#pragma once

// What both loader fuzzers share: the engine initialised once, the dump's
// output discarded, and a check that a load left every gain-curve reference
// on a curve of the pool that holds its compressor's ratio.

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "dsp/settings_exchange.h"
#include "dsp/state.h"
#include "presets/defaults.h"
#include "presets/read_observer.h"

namespace fuzz {

// The state dump writes 263 lines a run; the fuzzer reports on standard error.
inline void initialiseEngine()
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    initEngine();
}

// No value from a file may land on a gain-curve reference: the chain reads
// the curves through them. Each compressor refers to a curve of the pool,
// and that curve holds its ratio (entry 4096 is 2^(1/ratio - 1)).
inline void checkCurveReferences()
{
    for (int k = 0; k < kCompressorsPerRecord; ++k) {
        const CompressorParams& c = compressorOf(thisBTE, k);
        if (!isGainCurveOfThePool(c.gainTable) || c.ratio < 1 ||
            c.gainTable[4096] != std::pow(2.0, 1.0 / c.ratio - 1.0)) {
            std::abort();
        }
    }
}

// An observer that holds the reader to what it promises: line numbers that
// never go back, value lines counted from 1 up to the block's own count, and
// nothing reported before the first line. A broken promise aborts the run.
class ObserverChecks : public ReadObserver {
public:
    void line(int lineNumber, const char*, bool) override
    {
        expect(lineNumber >= 1 && lineNumber >= line_);
        line_ = lineNumber;
    }
    void blockOpened(const char* key, std::size_t, int valueLines) override
    {
        expect(key != nullptr && valueLines > 0 && line_ > 0);
        valueLines_ = valueLines;
    }
    void value(int valueNumber, ValueKind) override { expect(valueNumber >= 1 && valueNumber <= valueLines_); }
    void blockCutShort(int valuesMissing) override { expect(valuesMissing >= 1 && valuesMissing < valueLines_ + 1); }

private:
    static void expect(bool promise)
    {
        if (!promise) {
            std::abort();
        }
    }
    int line_ = 0;
    int valueLines_ = 0;
};

}  // namespace fuzz
