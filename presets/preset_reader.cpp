#include "presets/preset_reader.h"

#include "dsp/block.h"
#include "dsp/chain.h"
#include "dsp/compressor.h"
#include "dsp/filters.h"
#include "dsp/pitchshifter.h"
#include "dsp/state.h"
#include "dsp/w1limiter.h"
#include "dsp/widener.h"
#include "dsp/ylimiter.h"
#include "presets/coefficient_lines.h"
#include "presets/defaults.h"
#include "presets/dump.h"
#include "presets/text_blocks.h"

namespace {

constexpr std::size_t kPresetBytes = 4000;
constexpr float kKidSafeInputFactor = 0.07f;

enum class PresetBlock {
    Version,
    UserEq,
    KidSafe,
    UserGain,
    GlobalInputGain,
    Compressor,
    ShelfFilter,
    LowCutFilter,
    LRFilter,
    BellFilter,
    GlobalOutputGain,
    BypassMultiband,
    BypassHighband,
    BypassMidband,
    UserEqPosition,
    YLimiter,
    W1Limiter,
    PitchShifter,
    WidenCompressor,
    WidenShelfLO,
    WidenShelfHI,
    WidenXoverLO,
    WidenXoverHI,
    WidenLoGain,
    WidenMidGain,
    WidenMGain,
    WidenSGain,
    WidenBypass,
};

struct PresetKey {
    KeyMatch match;
    int32_t elementCount;  // an indexed key addresses elements 1 to elementCount; 0: no index
    int coefficientLines;  // value lines in the coefficient form (version 1)
    int parameterLines;    // value lines in the parameter form (any other version)
    PresetBlock block;
};

// In the order a line is tested against them. Some keys are compared over
// fewer or more characters than they have, and files rely on it: "kidSafe"
// over 8 (the line must be exactly the key), "pitchShifter" over 9 and the
// widener shelves over all but their last character.
constexpr PresetKey kPresetKeys[] = {
    {{"version", 7}, 0, 1, 1, PresetBlock::Version},
    {{"userEq", 6}, 2, 4, 4, PresetBlock::UserEq},
    {{"kidSafe", 8}, 0, 1, 1, PresetBlock::KidSafe},
    {{"userGain", 8}, 0, 1, 1, PresetBlock::UserGain},
    {{"globalInputGain", 15}, 0, 1, 1, PresetBlock::GlobalInputGain},
    {{"compressor", 10}, 3, 5, 6, PresetBlock::Compressor},
    {{"shelfFilter", 11}, 4, 10, 3, PresetBlock::ShelfFilter},
    {{"lowCutFilter", 12}, 0, 6, 3, PresetBlock::LowCutFilter},
    {{"LRFilter", 8}, 4, 6, 3, PresetBlock::LRFilter},
    {{"bellFilter", 10}, 10, 5, 4, PresetBlock::BellFilter},
    {{"globalOutputGain", 16}, 0, 1, 1, PresetBlock::GlobalOutputGain},
    {{"bypassMultiband", 15}, 0, 1, 1, PresetBlock::BypassMultiband},
    {{"bypassHighband", 14}, 0, 1, 1, PresetBlock::BypassHighband},
    {{"bypassMidband", 13}, 0, 1, 1, PresetBlock::BypassMidband},
    {{"userEQPosition", 14}, 0, 1, 1, PresetBlock::UserEqPosition},
    {{"ylimiter", 8}, 0, 6, 6, PresetBlock::YLimiter},
    {{"w1limiter", 9}, 0, 5, 5, PresetBlock::W1Limiter},
    {{"pitchShifter", 9}, 0, 3, 3, PresetBlock::PitchShifter},
    {{"stereowiden.compressor", 22}, 1, 6, 6, PresetBlock::WidenCompressor},
    {{"stereowiden.shelfFilterLO", 24}, 0, 3, 3, PresetBlock::WidenShelfLO},
    {{"stereowiden.shelfFilterHI", 24}, 0, 3, 3, PresetBlock::WidenShelfHI},
    {{"stereowiden.xover1LO", 20}, 0, 3, 3, PresetBlock::WidenXoverLO},
    {{"stereowiden.xover1HI", 20}, 0, 3, 3, PresetBlock::WidenXoverHI},
    {{"stereowiden.loGain", 18}, 0, 1, 1, PresetBlock::WidenLoGain},
    {{"stereowiden.midGain", 19}, 0, 1, 1, PresetBlock::WidenMidGain},
    {{"stereowiden.mGain", 17}, 0, 1, 1, PresetBlock::WidenMGain},
    {{"stereowiden.sGain", 17}, 0, 1, 1, PresetBlock::WidenSGain},
    {{"stereowiden.bypass", 18}, 0, 1, 1, PresetBlock::WidenBypass},
};

constexpr KeyMatch kPresetEndMarker = {"Fixed-Point Preset", 18};

// ---- Range checks of the loader's own (the setters check theirs) ----------

bool qInRange(float q)
{
    return q >= 0.4f && q <= 8.0f;
}

bool bandFrequencyInRange(int32_t fc)
{
    return fc >= 28 && fc <= 20000;
}

bool lowCutFrequencyInRange(int32_t fc)
{
    return fc >= 20 && fc <= 400;
}

// ---- Value lines, block by block ------------------------------------------

struct CompressorSetters {
    void (*attackTime)(int32_t, float);
    void (*releaseTime)(int32_t, float);
    void (*makeupGain)(int32_t, float);
    void (*threshold)(int32_t, float);
    void (*ratio)(int32_t, int32_t);
};

constexpr CompressorSetters kBandCompressorSetters = {
    setCompressorAttackTime, setCompressorReleaseTime, setCompressorMakeupGain,
    setCompressorThreshold, setCompressorRatio};

constexpr CompressorSetters kWidenCompressorSetters = {
    setWidenCompressorAttackTime, setWidenCompressorReleaseTime, setWidenCompressorMakeupGain,
    setWidenCompressorThreshold, setWidenCompressorRatio};

// Times in ms, makeup gain, threshold, ratio (at least 1), bypass.
void applyCompressorParameterLine(const CompressorSetters& set, int32_t index,
                                  CompressorParams& compressor, int lineNumber, const char* line)
{
    switch (lineNumber) {
    case 1:
        set.attackTime(index, readFloat(line));
        break;
    case 2:
        set.releaseTime(index, readFloat(line));
        break;
    case 3:
        set.makeupGain(index, readFloat(line));
        break;
    case 4:
        set.threshold(index, readFloat(line));
        break;
    case 5:
        if (const int32_t ratio = readInteger(line); ratio >= 1) {
            set.ratio(index, ratio);
        }
        break;
    case 6:
        sharedStore(compressor.bypass, readInteger(line));
        break;
    default:
        break;
    }
}

void applyUserEqLine(int32_t band, int lineNumber, const char* line)
{
    BellSection& section = thisBTE.userEq[band];
    switch (lineNumber) {
    case 1:
        setUserEqGain(band, readFloat(line));
        break;
    case 2:
        setUserEqBand(band, readInteger(line), sharedLoad(section.q));
        break;
    case 3:
        setUserEqBand(band, sharedLoad(section.fc), readFloat(line));
        break;
    case 4:
        sharedStore(section.bypass, readInteger(line) != 0 ? 1 : 0);
        break;
    default:
        break;
    }
}

// Lines 1 to 3 of both limiters: input gain, threshold, ceiling, each set
// with the other two at their current values (the setter checks all three).
template <class LimiterParams>
void applyLimiterGainLine(const LimiterParams& limiter, void (*setGains)(float, float, float),
                          int lineNumber, const char* line)
{
    const float inputGain = sharedLoad(limiter.inputGain);
    const float threshold = sharedLoad(limiter.threshold);
    const float ceiling = sharedLoad(limiter.ceiling);
    const float value = readFloat(line);
    switch (lineNumber) {
    case 1:
        setGains(value, threshold, ceiling);
        break;
    case 2:
        setGains(inputGain, value, ceiling);
        break;
    case 3:
        setGains(inputGain, threshold, value);
        break;
    default:
        break;
    }
}

void applyYLimiterLine(int lineNumber, const char* line)
{
    YLimiterParams& y = thisBTE.ylimiter;
    switch (lineNumber) {
    case 4:
        setYLimiterReleaseTime(readFloat(line));
        break;
    case 5:
        sharedStore(y.softClip, readInteger(line));
        break;
    case 6:
        sharedStore(y.bypass, readInteger(line));
        break;
    default:
        applyLimiterGainLine(y, setYLimiter, lineNumber, line);
        break;
    }
}

void applyW1LimiterLine(int lineNumber, const char* line)
{
    W1LimiterParams& w = thisBTE.w1limiter;
    switch (lineNumber) {
    case 4:
        setW1LimiterReleaseTime(readFloat(line));
        break;
    case 5:
        sharedStore(w.bypass, readInteger(line));
        break;
    default:
        applyLimiterGainLine(w, setW1Limiter, lineNumber, line);
        break;
    }
}

void applyPitchShifterLine(int lineNumber, const char* line)
{
    switch (lineNumber) {
    case 1:
        if (const float factor = readFloat(line); factor >= 0.0f && factor <= 1.0f) {
            sharedStore(thisBTE.pitchShifter.pitchFactor, factor);
        }
        break;
    case 2:
        pitchShifterSetMode(readInteger(line));
        break;
    case 3:
        sharedStore(thisBTE.pitchShifter.bypass, readInteger(line));
        break;
    default:
        break;
    }
}

struct WidenShelf {
    ShelfSection& section;
    void (*setGain)(float);
    void (*updateBoost)();
};

void applyWidenShelfLine(const WidenShelf& shelf, int lineNumber, const char* line)
{
    switch (lineNumber) {
    case 1:
        shelf.setGain(readFloat(line));
        break;
    case 2:
        sharedStore(shelf.section.isLowShelf, readInteger(line));
        if (sharedLoad(shelf.section.boost) != 0) {
            shelf.updateBoost();
        }
        break;
    case 3:
        sharedStore(shelf.section.bypass, readInteger(line));
        break;
    default:
        break;
    }
}

// The designs store 0 or 1 as the type; the flag a file gave is kept as given.
void applyWidenXoverLine(BiquadSection& section, int lineNumber, const char* line)
{
    switch (lineNumber) {
    case 1: {
        // A real, truncated toward zero; the range is checked before the
        // conversion so that no value (huge, infinite, NaN) reaches it.
        const float frequency = readFloat(line);
        if (frequency >= 28.0f && frequency < 20001.0f) {
            const int32_t isLowPass = sharedLoad(section.isLowPass);
            designLinkwitzRileyHalf(static_cast<int32_t>(frequency), isLowPass != 0, section);
            sharedStore(section.isLowPass, isLowPass);
        }
        break;
    }
    case 2: {
        const int32_t isLowPass = readInteger(line);
        if (const int32_t fc = sharedLoad(section.fc); bandFrequencyInRange(fc)) {
            designLinkwitzRileyHalf(fc, isLowPass != 0, section);
            sharedStore(section.isLowPass, isLowPass);
        }
        break;
    }
    case 3:
        sharedStore(section.bypass, readInteger(line));
        break;
    default:
        break;
    }
}

void applyShelfParameterLine(int32_t index, int lineNumber, const char* line)
{
    switch (lineNumber) {
    case 1:
        setShelfGain(index, readFloat(line));
        break;
    case 2:
        setShelfType(index, readInteger(line));
        break;
    case 3:
        sharedStore(thisBTE.shelfFilter[index].bypass, readInteger(line));
        break;
    default:
        break;
    }
}

// Redesigned with the type it has (frequency line) or is given (type line);
// either only while the corner is within 20 to 400 Hz.
void applyLowCutParameterLine(int lineNumber, const char* line)
{
    BiquadSection& section = thisBTE.lowCutFilter;
    switch (lineNumber) {
    case 1:
        if (const int32_t fc = readInteger(line); lowCutFrequencyInRange(fc)) {
            designLinkwitzRileyHalf(fc, sharedLoad(section.isLowPass) != 0, section);
        }
        break;
    case 2: {
        const int32_t isLowPass = readInteger(line);
        if (const int32_t fc = sharedLoad(section.fc); lowCutFrequencyInRange(fc)) {
            designLinkwitzRileyHalf(fc, isLowPass != 0, section);
        }
        break;
    }
    case 3:
        sharedStore(section.bypass, readInteger(line));
        break;
    default:
        break;
    }
}

void applyLRParameterLine(int32_t index, int lineNumber, const char* line)
{
    switch (lineNumber) {
    case 1:
        setLRFrequency(index, readInteger(line));
        break;
    case 2:
        setLRType(index, readInteger(line));
        break;
    case 3:
        sharedStore(thisBTE.LRFilter[index].bypass, readInteger(line));
        break;
    default:
        break;
    }
}

void applyBellCoefficientLine(BellSection& bell, int lineNumber, const char* line)
{
    switch (lineNumber) {
    case 1:
        sharedStore(bell.gp, readFloat(line));
        break;
    case 2:
        sharedStore(bell.gm, readFloat(line));
        break;
    case 3:
        sharedStore(bell.b0, readFloat(line));
        break;
    case 4:
        sharedStore(bell.b1, readFloat(line));
        break;
    case 5:
        sharedStore(bell.bypass, readInteger(line));
        break;
    default:
        break;
    }
}

// Frequency and Q redesign the bell only when both, the new one and the one
// it keeps, are in range; a frequency of 25 Hz leaves the design as it was.
void applyBellParameterLine(int32_t index, int lineNumber, const char* line)
{
    BellSection& bell = thisBTE.bellFilter[index];
    const float sampleRate = sharedLoad(thisBTE.sampleRate);
    switch (lineNumber) {
    case 1:
        setBellGain(index, readFloat(line));
        break;
    case 2: {
        const int32_t fc = readInteger(line);
        const float q = sharedLoad(bell.q);
        if (bandFrequencyInRange(fc) && qInRange(q)) {
            designBell(static_cast<float>(fc), q, sampleRate, bell);
        }
        break;
    }
    case 3: {
        const float q = readFloat(line);
        const int32_t fc = sharedLoad(bell.fc);
        if (bandFrequencyInRange(fc) && qInRange(q)) {
            designBell(static_cast<float>(fc), q, sampleRate, bell);
        }
        break;
    }
    case 4:
        sharedStore(bell.bypass, readInteger(line));
        break;
    default:
        break;
    }
}

// ---- The reader ------------------------------------------------------------

class PresetReader {
public:
    static constexpr std::size_t kLineChars = 31;

    int openBlock(const char* line)
    {
        for (const PresetKey& key : kPresetKeys) {
            if (!lineMatches(line, key.match)) {
                continue;
            }
            block_ = key.block;
            element_ = 0;
            if (key.elementCount > 0) {
                // One-based on the key line. An index that is missing or out
                // of range still opens the block, so its value lines are
                // consumed, but nothing is applied.
                const int32_t index = readInteger(line + key.match.compared);
                element_ = index >= 1 && index <= key.elementCount ? index - 1 : kNoElement;
            }
            return isParameterForm_ ? key.parameterLines : key.coefficientLines;
        }
        return lineMatches(line, kPresetEndMarker) ? -1 : 0;
    }

    void value(int lineNumber, const char* line)
    {
        if (element_ == kNoElement) {
            return;
        }
        const int32_t i = element_;
        switch (block_) {
        case PresetBlock::Version: {
            const int32_t version = readInteger(line);
            sharedStore(thisBTE.version, version);
            isParameterForm_ = version != 1;
            break;
        }
        case PresetBlock::UserEq:
            applyUserEqLine(i, lineNumber, line);
            break;
        case PresetBlock::KidSafe:
            sharedStore(thisBTE.kidSafe, readInteger(line));
            break;
        case PresetBlock::UserGain:
            if (const float gain = readFloat(line);
                static_cast<double>(gain) >= 0.0001 && gain <= 10.0f) {
                sharedStore(thisBTE.userGain, gain);
            }
            break;
        case PresetBlock::GlobalInputGain:
            if (const float gain = readFloat(line);
                static_cast<double>(gain) >= 0.009999 && static_cast<double>(gain) <= 3.98107171) {
                sharedStore(thisBTE.global_input_gain, gain);
                sharedStore(thisBTE.kidsafe_input_gain, gain * kKidSafeInputFactor);
            }
            break;
        case PresetBlock::Compressor:
            if (isParameterForm_) {
                applyCompressorParameterLine(kBandCompressorSetters, i, thisBTE.compressor[i],
                                             lineNumber, line);
            } else {
                applyCompressorCoefficientLine(thisBTE.compressor[i], setCompressorRatio, i,
                                               lineNumber, line);
            }
            break;
        case PresetBlock::ShelfFilter:
            if (isParameterForm_) {
                applyShelfParameterLine(i, lineNumber, line);
            } else {
                applyShelfCoefficientLine(thisBTE.shelfFilter[i], lineNumber, line);
            }
            break;
        case PresetBlock::LowCutFilter:
            if (isParameterForm_) {
                applyLowCutParameterLine(lineNumber, line);
            } else {
                applyBiquadCoefficientLine(thisBTE.lowCutFilter, lineNumber, line);
            }
            break;
        case PresetBlock::LRFilter:
            if (isParameterForm_) {
                applyLRParameterLine(i, lineNumber, line);
            } else {
                applyBiquadCoefficientLine(thisBTE.LRFilter[i], lineNumber, line);
            }
            break;
        case PresetBlock::BellFilter:
            if (isParameterForm_) {
                applyBellParameterLine(i, lineNumber, line);
            } else {
                applyBellCoefficientLine(thisBTE.bellFilter[i], lineNumber, line);
            }
            break;
        case PresetBlock::GlobalOutputGain:
            setGlobalOutputGain(readFloat(line));
            break;
        case PresetBlock::BypassMultiband:
            sharedStore(thisBTE.global_bypass_multiband, readInteger(line));
            break;
        case PresetBlock::BypassHighband:
            sharedStore(thisBTE.global_bypass_highband, readInteger(line));
            break;
        case PresetBlock::BypassMidband:
            sharedStore(thisBTE.global_bypass_midband, readInteger(line));
            break;
        case PresetBlock::UserEqPosition:
            sharedStore(thisBTE.global_usereq_position, readInteger(line));
            break;
        case PresetBlock::YLimiter:
            applyYLimiterLine(lineNumber, line);
            break;
        case PresetBlock::W1Limiter:
            applyW1LimiterLine(lineNumber, line);
            break;
        case PresetBlock::PitchShifter:
            applyPitchShifterLine(lineNumber, line);
            break;
        case PresetBlock::WidenCompressor:
            applyCompressorParameterLine(kWidenCompressorSetters, 0, thisBTE.stereoWidener.compressor1,
                                         lineNumber, line);
            break;
        case PresetBlock::WidenShelfLO:
            applyWidenShelfLine({thisBTE.stereoWidener.shelfFilterLO, setWidenShelfLOGain,
                                 updateWidenShelfLOBoost},
                                lineNumber, line);
            break;
        case PresetBlock::WidenShelfHI:
            applyWidenShelfLine({thisBTE.stereoWidener.shelfFilterHI, setWidenShelfHIGain,
                                 updateWidenShelfHIBoost},
                                lineNumber, line);
            break;
        case PresetBlock::WidenXoverLO:
            applyWidenXoverLine(thisBTE.stereoWidener.xover1LO, lineNumber, line);
            break;
        case PresetBlock::WidenXoverHI:
            applyWidenXoverLine(thisBTE.stereoWidener.xover1HI, lineNumber, line);
            break;
        case PresetBlock::WidenLoGain:
            setWidenLoGain(readFloat(line));
            break;
        case PresetBlock::WidenMidGain:
            setWidenMidGain(readFloat(line));
            break;
        case PresetBlock::WidenMGain:
            setWidenMGain(readFloat(line));
            break;
        case PresetBlock::WidenSGain:
            setWidenSideGain(readFloat(line));  // the side gain and its floor grlimit
            break;
        case PresetBlock::WidenBypass:
            sharedStore(thisBTE.stereoWidener.bypass, readInteger(line));
            break;
        }
    }

private:
    static constexpr int32_t kNoElement = -1;

    bool isParameterForm_ = false;  // before any "version" line: the coefficient form
    PresetBlock block_ = PresetBlock::Version;
    int32_t element_ = 0;           // zero-based element of an indexed block, or kNoElement
};

}  // namespace

int32_t parsePreset(const char* text, std::size_t count)
{
    // With the engine on, the running sound is copied for the fade-out block
    // before anything changes, and published with a release store of
    // profileFadeState = 1 after the copy. While a fade-out is still pending
    // from an earlier load, its snapshot is what the listener last heard, and
    // it is kept.
    startProfileFade();
    resetEngineState();
    PresetReader reader;
    readBlocks(text, count, reader);
    dumpEngineState();
    return 0;
}

int32_t loadPreset(const char* path)
{
    return loadTextFile<kPresetBytes>(path, parsePreset);
}
