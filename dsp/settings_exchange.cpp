#include "dsp/settings_exchange.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include "dsp/compressor.h"

namespace {

// Even: no edit open. Written only under editLock; read by the audio thread.
std::atomic<uint64_t> editSequence{0};
std::atomic<uint64_t> resetRequests{0};
std::mutex editLock;
thread_local int openEdits = 0;  // this thread's nesting depth
thread_local void (*closingStep)() = nullptr;  // run as the outermost edit closes

// The settings as the last edit left them: what a block takes while the next
// edit is open. Written only while an edit closes (publishedSequence odd for
// that copy alone), so it is almost always there to take.
std::atomic<uint64_t> publishedSequence{0};
alignas(8) EngineState published;
std::atomic<uint64_t> publishedResets{0};

// The pool, and the ratio each curve holds (0: none yet). Host side: made
// once under allocationLock, then changed only under editLock.
double* curvePool[kCompressorsPerRecord][kCurvesPerCompressor];
int32_t curveRatio[kCompressorsPerRecord][kCurvesPerCompressor];
// The curve each compressor of the audio thread's copy refers to, stored by
// takeSettings after every copy it takes.
std::atomic<const double*> curveInUse[kCompressorsPerRecord];

// The settings part beside the three small leading fields: from userEq to the
// end, in whole 8-byte words.
constexpr std::size_t kSettingsStart = offsetof(EngineState, userEq);
constexpr std::size_t kMemoriesStart = offsetof(EngineState, shelfMemory);
constexpr std::size_t kMemoriesEnd = offsetof(EngineState, engineEnabled);
static_assert(kSettingsStart % 8 == 0 && sizeof(EngineState) % 8 == 0, "settings copy in whole words");
static_assert(offsetof(EngineState, engineEnabled) + sizeof(int32_t) == kSettingsStart,
              "engineEnabled alone sits between the memories and the rest of the settings");

int poolIndexOf(int k, const double* curve)
{
    for (int j = 0; j < kCurvesPerCompressor; ++j) {
        if (curvePool[k][j] == curve) {
            return j;
        }
    }
    return -1;
}

}  // namespace

void bringCurvesInLineWithRatios()
{
    const bool isFadeOutPending =
        (std::atomic_ref<int32_t>(thisBTE.profileFadeState).load(std::memory_order_acquire) & 3) == 1;
    for (int k = 0; k < kCompressorsPerRecord; ++k) {
        CompressorParams& c = compressorOf(thisBTE, k);
        double* current = sharedLoad(c.gainTable);
        const int32_t ratio = sharedLoad(c.ratio);
        const int j = poolIndexOf(k, current);
        if (current == nullptr || ratio < 1 || (j >= 0 && curveRatio[k][j] == ratio)) {
            continue;
        }
        if (j < 0) {
            // A curve of the caller's own (a test's), which no block of ours
            // shares: it is rebuilt where it is.
            fillGainTable(current, ratio);
            continue;
        }
        // The audio thread may be reading the curve of its last copy, and a
        // pending fade-out block the snapshot's; any other one is free. Of
        // the four at most three are taken, so one is always left.
        const double* inUse = curveInUse[k].load(std::memory_order_acquire);
        const double* fadingOut = isFadeOutPending ? sharedLoad(compressorOf(fadeOutSnapshot, k).gainTable) : nullptr;
        for (int free = 0; free < kCurvesPerCompressor; ++free) {
            double* curve = curvePool[k][free];
            if (curve == current || curve == inUse || curve == fadingOut) {
                continue;
            }
            if (curveRatio[k][free] != ratio) {
                fillGainTable(curve, ratio);
                curveRatio[k][free] = ratio;
            }
            sharedStore(c.gainTable, curve);
            break;
        }
    }
}

CompressorParams& compressorOf(EngineState& record, int k)
{
    return k < 3 ? record.compressor[k] : record.stereoWidener.compressor1;
}

SettingsEdit::SettingsEdit()
{
    if (openEdits++ > 0) {
        return;
    }
    editLock.lock();
    editSequence.store(editSequence.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // Every store of the edit comes after the odd value for a reader that
    // sees one of them.
    std::atomic_thread_fence(std::memory_order_release);
}

SettingsEdit::~SettingsEdit()
{
    if (--openEdits > 0) {
        return;
    }
    bringCurvesInLineWithRatios();
    publishedSequence.store(publishedSequence.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    copyEngineSettings(published, thisBTE);
    publishedResets.store(resetRequests.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // A preset load's request for its fade comes here, in the same window as
    // the settings it belongs to: no block can take these settings without
    // seeing the request too.
    if (closingStep != nullptr) {
        void (*step)() = closingStep;
        closingStep = nullptr;
        step();
    }
    publishedSequence.store(publishedSequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    editSequence.store(editSequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    editLock.unlock();
}

void runAsTheEditCloses(void (*step)())
{
    closingStep = step;
}

void requestMemoryReset()
{
    resetRequests.fetch_add(1, std::memory_order_relaxed);
}

uint64_t memoryResetRequests()
{
    return resetRequests.load(std::memory_order_relaxed);
}

bool allocateGainCurves()
{
    // Its own lock: the reset that calls this may already hold the edit lock.
    static std::mutex allocationLock;
    std::lock_guard<std::mutex> guard(allocationLock);
    if (curvePool[0][0] == nullptr) {
        double* fresh[kCompressorsPerRecord][kCurvesPerCompressor] = {};
        for (auto& curves : fresh) {
            for (double*& curve : curves) {
                curve = new (std::nothrow) double[kGainTableSize];
                if (curve == nullptr) {
                    for (auto& allocated : fresh) {
                        for (double* a : allocated) {
                            delete[] a;
                        }
                    }
                    return false;
                }
            }
        }
        // Ratio 1 until a ratio says otherwise, so that no compressor ever
        // reads an unfilled curve.
        for (int k = 0; k < kCompressorsPerRecord; ++k) {
            for (int j = 0; j < kCurvesPerCompressor; ++j) {
                fillGainTable(fresh[k][j], 1);
                curveRatio[k][j] = 1;
                curvePool[k][j] = fresh[k][j];
            }
        }
    }
    // A record that has lost its curve (zeroed by hand) gets its first one
    // back; a curve that is there is kept.
    for (int k = 0; k < kCompressorsPerRecord; ++k) {
        CompressorParams& c = compressorOf(thisBTE, k);
        if (sharedLoad(c.gainTable) == nullptr) {
            sharedStore(c.gainTable, curvePool[k][0]);
        }
    }
    return true;
}

SettingsTake takeSettings(EngineState& running)
{
    // Audio thread only: the copy is made here first, so that a copy that
    // turns out torn never reaches the record the chain runs on.
    alignas(8) static EngineState candidate;

    SettingsTake take{};
    // thisBTE itself while no edit is open (so that a change made without an
    // edit, as tests make them, is seen too), else the last published set.
    const EngineState* source = &thisBTE;
    std::atomic<uint64_t>* sequence = &editSequence;
    uint64_t before = sequence->load(std::memory_order_acquire);
    if (before % 2 != 0) {
        source = &published;
        sequence = &publishedSequence;
        before = sequence->load(std::memory_order_acquire);
        if (before % 2 != 0) {
            return take;
        }
    }
    const int32_t fade = std::atomic_ref<int32_t>(thisBTE.profileFadeState).load(std::memory_order_acquire);
    const uint64_t resets = source == &thisBTE ? resetRequests.load(std::memory_order_relaxed)
                                               : publishedResets.load(std::memory_order_relaxed);
    copyEngineSettings(candidate, *source);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence->load(std::memory_order_relaxed) != before) {
        return take;
    }
    copyEngineSettings(running, candidate);
    for (int k = 0; k < kCompressorsPerRecord; ++k) {
        curveInUse[k].store(compressorOf(running, k).gainTable, std::memory_order_release);
    }
    take.isTaken = true;
    take.profileFade = fade;
    take.memoryResets = resets;
    return take;
}

void copyEngineSettings(EngineState& dst, const EngineState& src)
{
    sharedStore(dst.version, sharedLoad(src.version));
    sharedStore(dst.sampleRate, sharedLoad(src.sampleRate));
    sharedStore(dst.engineEnabled, sharedLoad(src.engineEnabled));
    sharedCopyWords(reinterpret_cast<unsigned char*>(&dst) + kSettingsStart,
                    reinterpret_cast<const unsigned char*>(&src) + kSettingsStart, sizeof(EngineState) - kSettingsStart);
}

void copyEngineMemories(EngineState& dst, const EngineState& src)
{
    std::memcpy(reinterpret_cast<unsigned char*>(&dst) + kMemoriesStart,
                reinterpret_cast<const unsigned char*>(&src) + kMemoriesStart, kMemoriesEnd - kMemoriesStart);
}
