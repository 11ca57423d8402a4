#include "dsp/settings_exchange.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include "base/log.h"
#include "dsp/chain.h"
#include "dsp/compressor.h"

namespace {

// The middle word: the index of the middle slot, whether the set there is
// fresh (published and not taken yet) and whether it asks for a fade.
constexpr uint32_t kSlotMask = 3;
constexpr uint32_t kFresh = 4;
constexpr uint32_t kAsksForFade = 8;

// The three sets. A slot is written only by the side that holds it: the
// host's slot under the edit lock, the audio thread's own never (it only
// copies out of it). The middle one belongs to nobody until an exchange.
alignas(64) EngineState slots[3];
// The memory resets requested up to each slot's set; written with the set.
uint64_t slotMemoryResets[3];
std::atomic<uint32_t> middle{1};

// ---- Host side: everything here is written only under editLock -----------

std::mutex editLock;
thread_local int openEdits = 0;  // this thread's nesting depth

uint32_t hostSlot = 0;
// The curves each slot's set refers to, as the host published them.
const double* slotCurves[3][kCompressorsPerRecord];
uint64_t memoryResets = 1;  // the audio thread starts at 0: its first set clears the memories
bool isFadeAsked = false;
bool isFadeDropped = false;

struct GainCurve {
    double* table;
    int32_t ratio;  // what the table holds; 0 while it holds nothing yet
};
GainCurve pool[kMaxGainCurves];
int poolSize = 0;

// ---- Audio side ---------------------------------------------------------------

uint32_t audioSlot = 2;
uint64_t appliedMemoryResets = 0;
bool hasTakenASet = false;

// The settings part: version and sampleRate, then everything after
// engineEnabled (a flag, kept apart) to the end.
constexpr std::size_t kWordsStart = offsetof(EngineState, engineEnabled) + 4;
static_assert(kWordsStart % 8 == 0 && sizeof(EngineState) % 8 == 0, "settings copy in whole words");
static_assert(offsetof(EngineState, userEq) == kWordsStart, "engineEnabled alone before the 8-aligned rest");

GainCurve* poolEntryOf(const double* table)
{
    for (int i = 0; i < poolSize; ++i) {
        if (pool[i].table == table) {
            return &pool[i];
        }
    }
    return nullptr;
}

bool refersTo(EngineState& record, const double* table)
{
    for (int k = 0; k < kCompressorsPerRecord; ++k) {
        if (sharedLoad(compressorOf(record, k).gainTable) == table) {
            return true;
        }
    }
    return false;
}

// See the header: the audio thread can only ever read a curve that the two
// slots beside the host's refer to, and the records being edited may yet
// publish theirs.
bool isInUse(const double* table, EngineState& record)
{
    for (uint32_t s = 0; s < 3; ++s) {
        if (s == hostSlot) {
            continue;
        }
        for (const double* curve : slotCurves[s]) {
            if (curve == table) {
                return true;
            }
        }
    }
    return refersTo(thisBTE, table) || refersTo(record, table);
}

double* curveForRatio(int32_t ratio, EngineState& record)
{
    for (int i = 0; i < poolSize; ++i) {
        if (pool[i].ratio == ratio) {
            return pool[i].table;  // never refilled while anything refers to it
        }
    }
    GainCurve* spare = nullptr;
    for (int i = 0; i < poolSize && spare == nullptr; ++i) {
        if (!isInUse(pool[i].table, record)) {
            spare = &pool[i];
        }
    }
    if (spare == nullptr) {
        if (poolSize == kMaxGainCurves) {
            return nullptr;  // cannot happen: at most twelve are in use
        }
        double* table = new (std::nothrow) double[kGainTableSize];
        if (table == nullptr) {
            return nullptr;
        }
        pool[poolSize] = {table, 0};
        spare = &pool[poolSize++];
    }
    fillGainTable(spare->table, ratio);
    spare->ratio = ratio;
    return spare->table;
}

void publish()
{
    const bool areCurvesInLine = bringGainCurvesInLine(thisBTE);
    if (!areCurvesInLine) {
        logMessage(LogDebug, "bteDriverLib", "Compressor gain curves could not be allocated!");
    }
    EngineState& set = slots[hostSlot];
    copyEngineSettings(set, thisBTE);
    slotMemoryResets[hostSlot] = memoryResets;
    for (int k = 0; k < kCompressorsPerRecord; ++k) {
        slotCurves[hostSlot][k] = compressorOf(set, k).gainTable;
    }
    const bool asksForFade = isFadeAsked;
    const bool dropsFade = isFadeDropped;
    isFadeAsked = false;
    isFadeDropped = false;

    // Release: the set, its reset count and its curves are complete for the
    // audio thread that takes it. Acquire: the slot we get back was let go
    // of by the audio thread after the block that ran on it.
    uint32_t before = middle.load(std::memory_order_relaxed);
    uint32_t word = 0;
    do {
        const bool carriesFade = (before & kFresh) != 0 && (before & kAsksForFade) != 0 && !dropsFade;
        word = hostSlot | kFresh | (asksForFade || carriesFade ? kAsksForFade : 0);
    } while (!middle.compare_exchange_weak(before, word, std::memory_order_acq_rel, std::memory_order_relaxed));
    hostSlot = before & kSlotMask;
}

}  // namespace

CompressorParams& compressorOf(EngineState& record, int k)
{
    return k < 3 ? record.compressor[k] : record.stereoWidener.compressor1;
}

SettingsEdit::SettingsEdit()
{
    if (openEdits++ == 0) {
        editLock.lock();
    }
}

SettingsEdit::~SettingsEdit()
{
    if (--openEdits > 0) {
        return;
    }
    publish();
    editLock.unlock();
}

void publishSettings()
{
    SettingsEdit edit;
}

bool askForProfileFade()
{
    std::atomic_ref<int32_t> enabled(thisBTE.engineEnabled);
    if (enabled.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    isFadeAsked = true;
    isFadeDropped = false;
    // For hosts and the log: a fade is pending. The block processor moves it
    // on; a fade-in that is pending already (2) takes this set in.
    int32_t idle = 0;
    std::atomic_ref<int32_t>(thisBTE.profileFadeState).compare_exchange_strong(idle, 1, std::memory_order_relaxed);
    return true;
}

void dropProfileFade()
{
    isFadeAsked = false;
    isFadeDropped = true;
}

void askForMemoryReset()
{
    ++memoryResets;
}

bool bringGainCurvesInLine(EngineState& record)
{
    bool isWhole = true;
    for (int k = 0; k < kCompressorsPerRecord; ++k) {
        CompressorParams& c = compressorOf(record, k);
        double* table = sharedLoad(c.gainTable);
        const int32_t ratio = sharedLoad(c.ratio);
        if (table == nullptr || ratio < 1) {
            continue;  // no curves yet, or a record zeroed by hand: nothing to hold
        }
        const GainCurve* entry = poolEntryOf(table);
        if (entry == nullptr) {
            fillGainTable(table, ratio);  // a caller's own curve, which no block of ours reads
            continue;
        }
        if (entry->ratio == ratio) {
            continue;
        }
        if (double* curve = curveForRatio(ratio, record)) {
            sharedStore(c.gainTable, curve);
        } else {
            isWhole = false;
        }
    }
    return isWhole;
}

bool allocateGainCurves(EngineState& record)
{
    // The first call fills the pool's first curve; later ones find it (or
    // another ratio-1 curve) there.
    double* unity = curveForRatio(1, record);
    if (unity == nullptr) {
        return false;
    }
    for (int k = 0; k < kCompressorsPerRecord; ++k) {
        CompressorParams& c = compressorOf(record, k);
        if (sharedLoad(c.gainTable) == nullptr) {
            sharedStore(c.gainTable, unity);
        }
    }
    return true;
}

int gainCurveCount()
{
    return poolSize;
}

bool isGainCurveOfThePool(const double* table)
{
    return table != nullptr && poolEntryOf(table) != nullptr;
}

WaitingSettings waitingSettings()
{
    const uint32_t word = middle.load(std::memory_order_relaxed);
    // Before the first set there is no sound to fade out from.
    return {(word & kFresh) != 0, (word & kAsksForFade) != 0 && hasTakenASet};
}

bool takeSettings(EngineState& running, bool takesAFadeRequest)
{
    uint32_t word = middle.load(std::memory_order_relaxed);
    // Release: the block before, which read the curves of the slot we hand
    // back, is over. Acquire: the set the host published is whole. Only this
    // thread clears the fresh mark, so a fresh set stays there to take; a
    // compare-and-exchange fails only when a host has just published a newer
    // one, which we then look at again. A few tries, so that a host
    // publishing without pause cannot hold the block up: a block that gives
    // up runs on the set it holds, and the next one tries again.
    for (int tries = 0; tries < 4; ++tries) {
        const bool isFresh = (word & kFresh) != 0;
        const bool asksForFade = (word & kAsksForFade) != 0 && hasTakenASet;
        if (!isFresh || (asksForFade && !takesAFadeRequest)) {
            return false;  // a set that asks for a fade waits for its fade-out block
        }
        if (middle.compare_exchange_strong(word, audioSlot, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            audioSlot = word & kSlotMask;
            copyEngineSettings(running, slots[audioSlot]);
            hasTakenASet = true;
            if (slotMemoryResets[audioSlot] != appliedMemoryResets) {
                appliedMemoryResets = slotMemoryResets[audioSlot];
                clearChainMemories(running);
            }
            return true;
        }
    }
    return false;
}

void copyEngineSettings(EngineState& dst, const EngineState& src)
{
    sharedStore(dst.version, sharedLoad(src.version));
    sharedStore(dst.sampleRate, sharedLoad(src.sampleRate));
    sharedCopyWords(reinterpret_cast<unsigned char*>(&dst) + kWordsStart,
                    reinterpret_cast<const unsigned char*>(&src) + kWordsStart, sizeof(EngineState) - kWordsStart);
}
