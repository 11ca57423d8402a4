#pragma once

// What both loader fuzzers share: the engine initialised once, the dump's
// output discarded, and a check that a load left the record's gain-curve
// references where initialisation put them.

#include <cstdio>
#include <cstdlib>

#include "dsp/state.h"
#include "presets/defaults.h"
#include "presets/read_observer.h"

namespace fuzz {

struct CurveReferences {
    const double* tables[4];

    static CurveReferences ofLiveRecord()
    {
        return {{thisBTE.compressor[0].gainTable, thisBTE.compressor[1].gainTable,
                 thisBTE.compressor[2].gainTable, thisBTE.stereoWidener.compressor1.gainTable}};
    }

    bool operator==(const CurveReferences&) const = default;
};

inline CurveReferences& initialReferences()
{
    static CurveReferences references{};
    return references;
}

// The state dump writes 263 lines a run; the fuzzer reports on standard error.
inline void initialiseEngine()
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    initEngine();
    initialReferences() = CurveReferences::ofLiveRecord();
}

// No value from a file may land on a gain-curve reference: the chain reads
// the curves through them.
inline void checkCurveReferences()
{
    if (!(CurveReferences::ofLiveRecord() == initialReferences())) {
        std::abort();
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
