#pragma once

// What both loader fuzzers share: the engine initialised once, the dump's
// output discarded, and a check that a load left the record's gain-curve
// references where initialisation put them.

#include <cstdio>
#include <cstdlib>

#include "dsp/state.h"
#include "presets/defaults.h"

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

}  // namespace fuzz
