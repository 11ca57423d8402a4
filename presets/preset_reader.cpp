#include "presets/preset_reader.h"

#include "dsp/block.h"
#include "dsp/chain.h"
#include "dsp/compressor.h"
#include "dsp/filters.h"
#include "dsp/pitchshifter.h"
#include "dsp/settings_exchange.h"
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

// ---- The ranges the setters and the checks above accept, as a check of a
// file reports them. They decide nothing: whether a value was taken is read
// back from the record after the setter has run.

constexpr ValueRange kBellGainRange = {0.1, 10.0};
constexpr ValueRange kBandFrequencyRange = {28, 20000};
constexpr ValueRange kQRange = {0.4, 8.0};
constexpr ValueRange kShelfGainRange = {0.2511885, 3.9810718};
constexpr ValueRange kLowCutFrequencyRange = {20, 400};
constexpr ValueRange kUserGainRange = {0.0001, 10.0};
constexpr ValueRange kInputGainRange = {0.009999, 3.98107171};
constexpr ValueRange kOutputGainRange = {0.009999, 3.981072};
constexpr ValueRange kAttackMsRange = {0, 99};
constexpr ValueRange kReleaseMsRange = {0, 495};
constexpr ValueRange kMakeupGainRange = {0.009999, 14.9623566};
constexpr ValueRange kThresholdRange = {0.0025117, 1.0};
constexpr ValueRange kRatioRange = {1, 800};
constexpr ValueRange kLimiterInputGainRange = {0, 3.162278};
constexpr ValueRange kLimiterThresholdRange = {0.3162278, 1.0};
constexpr ValueRange kLimiterCeilingRange = {0.031623, 1.0};
constexpr ValueRange kLimiterReleaseMsRange = {1, 300};
constexpr ValueRange kPitchFactorRange = {0, 1};
constexpr ValueRange kPitchModeRange = {0, 2};
constexpr ValueRange kWidenBandGainRange = {0.398106, 2.511887};
constexpr ValueRange kWidenMGainRange = {0.251187, 3.981072};
constexpr ValueRange kWidenSideGainRange = {1.0, 3.981072};

// ---- Value lines, block by block ------------------------------------------

struct CompressorSetters {
    void (*attackTime)(EngineState&, int32_t, float);
    void (*releaseTime)(EngineState&, int32_t, float);
    void (*makeupGain)(EngineState&, int32_t, float);
    void (*threshold)(EngineState&, int32_t, float);
    void (*ratio)(EngineState&, int32_t, int32_t);
};

constexpr CompressorSetters kBandCompressorSetters = {
    setCompressorAttackTime, setCompressorReleaseTime, setCompressorMakeupGain,
    setCompressorThreshold, setCompressorRatio};

constexpr CompressorSetters kWidenCompressorSetters = {
    setWidenCompressorAttackTime, setWidenCompressorReleaseTime, setWidenCompressorMakeupGain,
    setWidenCompressorThreshold, setWidenCompressorRatio};

// Times in ms, makeup gain, threshold, ratio (at least 1), bypass.
void applyCompressorParameterLine(EngineState& record, const CompressorSetters& set, int32_t index,
                                  CompressorParams& compressor, int lineNumber, const ValueLine& line)
{
    switch (lineNumber) {
    case 1: {
        const float ms = line.real();
        set.attackTime(record, index, ms);
        line.taken("attack time (ms)", ms, sharedLoad(compressor.attackTime), kAttackMsRange);
        break;
    }
    case 2: {
        const float ms = line.real();
        set.releaseTime(record, index, ms);
        line.taken("release time (ms)", ms, sharedLoad(compressor.releaseTime), kReleaseMsRange);
        break;
    }
    case 3: {
        const float gain = line.real();
        set.makeupGain(record, index, gain);
        line.taken("makeup gain", gain, sharedLoad(compressor.makeupGain), kMakeupGainRange);
        break;
    }
    case 4: {
        const float threshold = line.real();
        set.threshold(record, index, threshold);
        line.taken("threshold", threshold, sharedLoad(compressor.threshold), kThresholdRange);
        break;
    }
    case 5: {
        const int32_t ratio = line.integer();
        if (ratio >= 1) {
            set.ratio(record, index, ratio);
        }
        line.taken("ratio", ratio, sharedLoad(compressor.ratio), kRatioRange);
        break;
    }
    case 6:
        sharedStore(compressor.bypass, line.integer());
        break;
    default:
        break;
    }
}

void applyUserEqLine(EngineState& record, int32_t band, int lineNumber, const ValueLine& line)
{
    BellSection& section = record.userEq[band];
    switch (lineNumber) {
    case 1: {
        const float gain = line.real();
        setUserEqGain(record, band, gain);
        line.taken("gain", gain, sharedLoad(section.g), kBellGainRange);
        break;
    }
    case 2: {
        // The two bands meet at 850 Hz: the first ends there, the second starts.
        const int32_t fc = line.integer();
        setUserEqBand(record, band, fc, sharedLoad(section.q));
        const ValueRange range = band == 0 ? ValueRange{28, 850} : ValueRange{850, 20000};
        line.taken("frequency (Hz)", fc, sharedLoad(section.fc), range);
        break;
    }
    case 3: {
        const float q = line.real();
        setUserEqBand(record, band, sharedLoad(section.fc), q);
        line.taken("Q", q, sharedLoad(section.q), kQRange);
        break;
    }
    case 4:
        sharedStore(section.bypass, line.integer() != 0 ? 1 : 0);
        break;
    default:
        break;
    }
}

// Lines 1 to 3 of both limiters: input gain, threshold, ceiling, each set
// with the other two at their current values (the setter checks all three).
template <class LimiterParams>
void applyLimiterGainLine(EngineState& record, const LimiterParams& limiter,
                          void (*setGains)(EngineState&, float, float, float), int lineNumber, const ValueLine& line)
{
    const float inputGain = sharedLoad(limiter.inputGain);
    const float threshold = sharedLoad(limiter.threshold);
    const float ceiling = sharedLoad(limiter.ceiling);
    const float value = line.real();
    switch (lineNumber) {
    case 1:
        setGains(record, value, threshold, ceiling);
        line.taken("input gain", value, sharedLoad(limiter.inputGain), kLimiterInputGainRange);
        break;
    case 2:
        setGains(record, inputGain, value, ceiling);
        line.taken("threshold", value, sharedLoad(limiter.threshold), kLimiterThresholdRange);
        break;
    case 3:
        setGains(record, inputGain, threshold, value);
        line.taken("ceiling", value, sharedLoad(limiter.ceiling), kLimiterCeilingRange);
        break;
    default:
        break;
    }
}

void applyYLimiterLine(EngineState& record, int lineNumber, const ValueLine& line)
{
    YLimiterParams& y = record.ylimiter;
    switch (lineNumber) {
    case 4: {
        const float ms = line.real();
        setYLimiterReleaseTime(record, ms);
        line.taken("release time (ms)", ms, sharedLoad(y.releaseTime), kLimiterReleaseMsRange);
        break;
    }
    case 5:
        sharedStore(y.softClip, line.integer());
        break;
    case 6:
        sharedStore(y.bypass, line.integer());
        break;
    default:
        applyLimiterGainLine(record, y, setYLimiter, lineNumber, line);
        break;
    }
}

void applyW1LimiterLine(EngineState& record, int lineNumber, const ValueLine& line)
{
    W1LimiterParams& w = record.w1limiter;
    switch (lineNumber) {
    case 4: {
        const float ms = line.real();
        setW1LimiterReleaseTime(record, ms);
        line.taken("release time (ms)", ms, sharedLoad(w.releaseTime), kLimiterReleaseMsRange);
        break;
    }
    case 5:
        sharedStore(w.bypass, line.integer());
        break;
    default:
        applyLimiterGainLine(record, w, setW1Limiter, lineNumber, line);
        break;
    }
}

void applyPitchShifterLine(EngineState& record, int lineNumber, const ValueLine& line)
{
    PitchShifterParams& pitch = record.pitchShifter;
    switch (lineNumber) {
    case 1:
        if (const float factor = line.real(); factor >= 0.0f && factor <= 1.0f) {
            sharedStore(pitch.pitchFactor, factor);
        } else {
            line.taken("pitch factor", factor, sharedLoad(pitch.pitchFactor), kPitchFactorRange);
        }
        break;
    case 2: {
        // A mode is not stored as such: modes 0 to 2 set 8, 16 or 32 frames
        // of overlap, and another mode keeps the overlap there is.
        const int32_t mode = line.integer();
        pitchShifterSetMode(record, mode);
        if (mode < 0 || mode > 2) {
            const int32_t oversampling = sharedLoad(pitch.oversampling);
            const int32_t keptMode = oversampling == 8 ? 0 : oversampling == 16 ? 1 : 2;
            line.taken("mode", mode, keptMode, kPitchModeRange);
        }
        break;
    }
    case 3:
        sharedStore(record.pitchShifter.bypass, line.integer());
        break;
    default:
        break;
    }
}

struct WidenShelf {
    ShelfSection& section;
    void (*setGain)(EngineState&, float);
    void (*updateBoost)(EngineState&);
};

void applyWidenShelfLine(EngineState& record, const WidenShelf& shelf, int lineNumber, const ValueLine& line)
{
    switch (lineNumber) {
    case 1: {
        const float gain = line.real();
        shelf.setGain(record, gain);
        line.taken("gain", gain, sharedLoad(shelf.section.gain), kShelfGainRange);
        break;
    }
    case 2:
        sharedStore(shelf.section.isLowShelf, line.integer());
        if (sharedLoad(shelf.section.boost) != 0) {
            shelf.updateBoost(record);
        }
        break;
    case 3:
        sharedStore(shelf.section.bypass, line.integer());
        break;
    default:
        break;
    }
}

// The designs store 0 or 1 as the type; the flag a file gave is kept as given.
void applyWidenXoverLine(float sampleRate, BiquadSection& section, int lineNumber, const ValueLine& line)
{
    switch (lineNumber) {
    case 1: {
        // A real, truncated toward zero; the range is checked before the
        // conversion so that no value (huge, infinite, NaN) reaches it.
        const float frequency = line.real();
        if (frequency >= 28.0f && frequency < 20001.0f) {
            const int32_t isLowPass = sharedLoad(section.isLowPass);
            designLinkwitzRileyHalf(static_cast<int32_t>(frequency), isLowPass != 0, sampleRate, section);
            sharedStore(section.isLowPass, isLowPass);
            // The fraction a file may give is cut off, as it always has been.
            line.taken("frequency (Hz)", static_cast<int32_t>(frequency), sharedLoad(section.fc),
                       kBandFrequencyRange);
        } else {
            line.taken("frequency (Hz)", frequency, sharedLoad(section.fc), kBandFrequencyRange);
        }
        break;
    }
    case 2: {
        const int32_t isLowPass = line.integer();
        if (const int32_t fc = sharedLoad(section.fc); bandFrequencyInRange(fc)) {
            designLinkwitzRileyHalf(fc, isLowPass != 0, sampleRate, section);
            sharedStore(section.isLowPass, isLowPass);
        }
        break;
    }
    case 3:
        sharedStore(section.bypass, line.integer());
        break;
    default:
        break;
    }
}

void applyShelfParameterLine(EngineState& record, int32_t index, int lineNumber, const ValueLine& line)
{
    switch (lineNumber) {
    case 1: {
        const float gain = line.real();
        setShelfGain(record, index, gain);
        line.taken("gain", gain, sharedLoad(record.shelfFilter[index].gain), kShelfGainRange);
        break;
    }
    case 2:
        setShelfType(record, index, line.integer());
        break;
    case 3:
        sharedStore(record.shelfFilter[index].bypass, line.integer());
        break;
    default:
        break;
    }
}

// Redesigned with the type it has (frequency line) or is given (type line);
// either only while the corner is within 20 to 400 Hz.
void applyLowCutParameterLine(EngineState& record, int lineNumber, const ValueLine& line)
{
    BiquadSection& section = record.lowCutFilter;
    switch (lineNumber) {
    case 1: {
        const int32_t fc = line.integer();
        if (lowCutFrequencyInRange(fc)) {
            designLinkwitzRileyHalf(fc, sharedLoad(section.isLowPass) != 0, sharedLoad(record.sampleRate), section);
        }
        line.taken("frequency (Hz)", fc, sharedLoad(section.fc), kLowCutFrequencyRange);
        break;
    }
    case 2: {
        const int32_t isLowPass = line.integer();
        if (const int32_t fc = sharedLoad(section.fc); lowCutFrequencyInRange(fc)) {
            designLinkwitzRileyHalf(fc, isLowPass != 0, sharedLoad(record.sampleRate), section);
        }
        break;
    }
    case 3:
        sharedStore(section.bypass, line.integer());
        break;
    default:
        break;
    }
}

void applyLRParameterLine(EngineState& record, int32_t index, int lineNumber, const ValueLine& line)
{
    switch (lineNumber) {
    case 1: {
        const int32_t fc = line.integer();
        setLRFrequency(record, index, fc);
        line.taken("frequency (Hz)", fc, sharedLoad(record.LRFilter[index].fc), kBandFrequencyRange);
        break;
    }
    case 2:
        setLRType(record, index, line.integer());
        break;
    case 3:
        sharedStore(record.LRFilter[index].bypass, line.integer());
        break;
    default:
        break;
    }
}

void applyBellCoefficientLine(BellSection& bell, int lineNumber, const ValueLine& line)
{
    switch (lineNumber) {
    case 1:
        sharedStore(bell.gp, line.real());
        break;
    case 2:
        sharedStore(bell.gm, line.real());
        break;
    case 3:
        sharedStore(bell.b0, line.real());
        break;
    case 4:
        sharedStore(bell.b1, line.real());
        break;
    case 5:
        sharedStore(bell.bypass, line.integer());
        break;
    default:
        break;
    }
}

// Frequency and Q redesign the bell only when both, the new one and the one
// it keeps, are in range; a frequency of 25 Hz leaves the design as it was.
void applyBellParameterLine(EngineState& record, int32_t index, int lineNumber, const ValueLine& line)
{
    BellSection& bell = record.bellFilter[index];
    const float sampleRate = sharedLoad(record.sampleRate);
    switch (lineNumber) {
    case 1: {
        const float gain = line.real();
        setBellGain(record, index, gain);
        line.taken("gain", gain, sharedLoad(bell.g), kBellGainRange);
        break;
    }
    case 2: {
        const int32_t fc = line.integer();
        const float q = sharedLoad(bell.q);
        if (bandFrequencyInRange(fc) && qInRange(q)) {
            designBell(static_cast<float>(fc), q, sampleRate, bell);
        }
        line.taken("frequency (Hz)", fc, sharedLoad(bell.fc), kBandFrequencyRange);
        break;
    }
    case 3: {
        // The design may store another Q than it is given: one that would
        // reach past the Nyquist frequency is narrowed.
        const float q = line.real();
        const int32_t fc = sharedLoad(bell.fc);
        if (bandFrequencyInRange(fc) && qInRange(q)) {
            designBell(static_cast<float>(fc), q, sampleRate, bell);
        }
        line.taken("Q", q, sharedLoad(bell.q), kQRange);
        break;
    }
    case 4:
        sharedStore(bell.bypass, line.integer());
        break;
    default:
        break;
    }
}

// ---- The keys, one row each -------------------------------------------------

// One value line of a block, as a key's handler gets it: the record, the
// zero-based element of an indexed key (0 for the others), the form the file
// is in, and the line.
struct KeyLine {
    EngineState& record;
    int32_t element;
    bool isParameterForm;
    int lineNumber;
    const ValueLine& line;
};

struct PresetKey {
    KeyMatch match;
    int32_t elementCount;  // an indexed key addresses elements 1 to elementCount; 0: no index
    int coefficientLines;  // value lines in the coefficient form (version 1)
    int parameterLines;    // value lines in the parameter form (any other version)
    void (*apply)(const KeyLine& at);
    // For the observer, at the end of a coefficient-form block: the raw
    // coefficients it stored (null: a key without a section of its own).
    void (*reportStored)(ReadObserver& observer, const EngineState& record, int32_t element);
    bool isVersion;        // its value decides the form of the blocks after it
};

// A key whose one value line stores an integer flag as given.
template <int32_t EngineState::*field>
void storeFlag(const KeyLine& at)
{
    sharedStore(at.record.*field, at.line.integer());
}

template <class Section, Section EngineState::*section>
void reportSection(ReadObserver& observer, const EngineState& record, int32_t)
{
    observer.stored(record.*section);
}

template <class Section, std::size_t N, Section (EngineState::*sections)[N]>
void reportElement(ReadObserver& observer, const EngineState& record, int32_t element)
{
    observer.stored((record.*sections)[element]);
}

void applyVersion(const KeyLine& at)
{
    sharedStore(at.record.version, at.line.integer());
}

void applyUserEq(const KeyLine& at)
{
    applyUserEqLine(at.record, at.element, at.lineNumber, at.line);
}

void applyUserGain(const KeyLine& at)
{
    if (const float gain = at.line.real(); static_cast<double>(gain) >= 0.0001 && gain <= 10.0f) {
        sharedStore(at.record.userGain, gain);
    } else {
        at.line.taken("gain", gain, sharedLoad(at.record.userGain), kUserGainRange);
    }
}

void applyGlobalInputGain(const KeyLine& at)
{
    if (const float gain = at.line.real();
        static_cast<double>(gain) >= 0.009999 && static_cast<double>(gain) <= 3.98107171) {
        sharedStore(at.record.global_input_gain, gain);
        sharedStore(at.record.kidsafe_input_gain, gain * kKidSafeInputFactor);
    } else {
        at.line.taken("gain", gain, sharedLoad(at.record.global_input_gain), kInputGainRange);
    }
}

void applyCompressor(const KeyLine& at)
{
    CompressorParams& compressor = at.record.compressor[at.element];
    if (at.isParameterForm) {
        applyCompressorParameterLine(at.record, kBandCompressorSetters, at.element, compressor, at.lineNumber,
                                     at.line);
    } else {
        applyCompressorCoefficientLine(at.record, compressor, setCompressorRatio, at.element, at.lineNumber,
                                       at.line);
    }
}

void applyShelf(const KeyLine& at)
{
    if (at.isParameterForm) {
        applyShelfParameterLine(at.record, at.element, at.lineNumber, at.line);
    } else {
        applyShelfCoefficientLine(at.record.shelfFilter[at.element], at.lineNumber, at.line);
    }
}

void applyLowCut(const KeyLine& at)
{
    if (at.isParameterForm) {
        applyLowCutParameterLine(at.record, at.lineNumber, at.line);
    } else {
        applyBiquadCoefficientLine(at.record.lowCutFilter, at.lineNumber, at.line);
    }
}

void applyLR(const KeyLine& at)
{
    if (at.isParameterForm) {
        applyLRParameterLine(at.record, at.element, at.lineNumber, at.line);
    } else {
        applyBiquadCoefficientLine(at.record.LRFilter[at.element], at.lineNumber, at.line);
    }
}

void applyBell(const KeyLine& at)
{
    if (at.isParameterForm) {
        applyBellParameterLine(at.record, at.element, at.lineNumber, at.line);
    } else {
        applyBellCoefficientLine(at.record.bellFilter[at.element], at.lineNumber, at.line);
    }
}

void applyGlobalOutputGain(const KeyLine& at)
{
    const float gain = at.line.real();
    setGlobalOutputGain(at.record, gain);
    at.line.taken("gain", gain, sharedLoad(at.record.global_output_gain), kOutputGainRange);
}

void applyYLimiter(const KeyLine& at)
{
    applyYLimiterLine(at.record, at.lineNumber, at.line);
}

void applyW1Limiter(const KeyLine& at)
{
    applyW1LimiterLine(at.record, at.lineNumber, at.line);
}

void applyPitchShifter(const KeyLine& at)
{
    applyPitchShifterLine(at.record, at.lineNumber, at.line);
}

void applyWidenCompressor(const KeyLine& at)
{
    applyCompressorParameterLine(at.record, kWidenCompressorSetters, 0, at.record.stereoWidener.compressor1,
                                 at.lineNumber, at.line);
}

void applyWidenShelfLO(const KeyLine& at)
{
    applyWidenShelfLine(at.record,
                        {at.record.stereoWidener.shelfFilterLO, setWidenShelfLOGain, updateWidenShelfLOBoost},
                        at.lineNumber, at.line);
}

void applyWidenShelfHI(const KeyLine& at)
{
    applyWidenShelfLine(at.record,
                        {at.record.stereoWidener.shelfFilterHI, setWidenShelfHIGain, updateWidenShelfHIBoost},
                        at.lineNumber, at.line);
}

void applyWidenXoverLO(const KeyLine& at)
{
    applyWidenXoverLine(sharedLoad(at.record.sampleRate), at.record.stereoWidener.xover1LO, at.lineNumber, at.line);
}

void applyWidenXoverHI(const KeyLine& at)
{
    applyWidenXoverLine(sharedLoad(at.record.sampleRate), at.record.stereoWidener.xover1HI, at.lineNumber, at.line);
}

// A widener gain through its setter, with the range it keeps.
template <void (*set)(EngineState&, float), float StereoWidenerParams::*field, const ValueRange* range>
void applyWidenGain(const KeyLine& at)
{
    const float gain = at.line.real();
    set(at.record, gain);  // the side gain sets its floor grlimit too
    at.line.taken("gain", gain, sharedLoad(at.record.stereoWidener.*field), *range);
}

void applyWidenBypass(const KeyLine& at)
{
    sharedStore(at.record.stereoWidener.bypass, at.line.integer());
}

// In the order a line is tested against them. Some keys are compared over
// fewer or more characters than they have, and files rely on it: "kidSafe"
// over 8 (the line must be exactly the key), "pitchShifter" over 9 and the
// widener shelves over all but their last character.
constexpr PresetKey kPresetKeys[] = {
    {{"version", 7}, 0, 1, 1, applyVersion, nullptr, true},
    {{"userEq", 6}, 2, 4, 4, applyUserEq, nullptr, false},
    {{"kidSafe", 8}, 0, 1, 1, storeFlag<&EngineState::kidSafe>, nullptr, false},
    {{"userGain", 8}, 0, 1, 1, applyUserGain, nullptr, false},
    {{"globalInputGain", 15}, 0, 1, 1, applyGlobalInputGain, nullptr, false},
    {{"compressor", 10}, 3, 5, 6, applyCompressor, reportElement<CompressorParams, 3, &EngineState::compressor>, false},
    {{"shelfFilter", 11}, 4, 10, 3, applyShelf, reportElement<ShelfSection, 4, &EngineState::shelfFilter>, false},
    {{"lowCutFilter", 12}, 0, 6, 3, applyLowCut, reportSection<BiquadSection, &EngineState::lowCutFilter>, false},
    {{"LRFilter", 8}, 4, 6, 3, applyLR, reportElement<BiquadSection, 4, &EngineState::LRFilter>, false},
    {{"bellFilter", 10}, 10, 5, 4, applyBell, reportElement<BellSection, 10, &EngineState::bellFilter>, false},
    {{"globalOutputGain", 16}, 0, 1, 1, applyGlobalOutputGain, nullptr, false},
    {{"bypassMultiband", 15}, 0, 1, 1, storeFlag<&EngineState::global_bypass_multiband>, nullptr, false},
    {{"bypassHighband", 14}, 0, 1, 1, storeFlag<&EngineState::global_bypass_highband>, nullptr, false},
    {{"bypassMidband", 13}, 0, 1, 1, storeFlag<&EngineState::global_bypass_midband>, nullptr, false},
    {{"userEQPosition", 14}, 0, 1, 1, storeFlag<&EngineState::global_usereq_position>, nullptr, false},
    {{"ylimiter", 8}, 0, 6, 6, applyYLimiter, nullptr, false},
    {{"w1limiter", 9}, 0, 5, 5, applyW1Limiter, nullptr, false},
    {{"pitchShifter", 9}, 0, 3, 3, applyPitchShifter, nullptr, false},
    {{"stereowiden.compressor", 22}, 1, 6, 6, applyWidenCompressor, nullptr, false},
    {{"stereowiden.shelfFilterLO", 24}, 0, 3, 3, applyWidenShelfLO, nullptr, false},
    {{"stereowiden.shelfFilterHI", 24}, 0, 3, 3, applyWidenShelfHI, nullptr, false},
    {{"stereowiden.xover1LO", 20}, 0, 3, 3, applyWidenXoverLO, nullptr, false},
    {{"stereowiden.xover1HI", 20}, 0, 3, 3, applyWidenXoverHI, nullptr, false},
    {{"stereowiden.loGain", 18}, 0, 1, 1,
     applyWidenGain<setWidenLoGain, &StereoWidenerParams::loGain, &kWidenBandGainRange>, nullptr, false},
    {{"stereowiden.midGain", 19}, 0, 1, 1,
     applyWidenGain<setWidenMidGain, &StereoWidenerParams::midGain, &kWidenBandGainRange>, nullptr, false},
    {{"stereowiden.mGain", 17}, 0, 1, 1,
     applyWidenGain<setWidenMGain, &StereoWidenerParams::mGain, &kWidenMGainRange>, nullptr, false},
    {{"stereowiden.sGain", 17}, 0, 1, 1,
     applyWidenGain<setWidenSideGain, &StereoWidenerParams::sGain, &kWidenSideGainRange>, nullptr, false},
    {{"stereowiden.bypass", 18}, 0, 1, 1, applyWidenBypass, nullptr, false},
};

// ---- The reader ------------------------------------------------------------

const PresetKey* keyOfLine(const char* line)
{
    for (const PresetKey& key : kPresetKeys) {
        if (lineMatches(line, key.match)) {
            return &key;
        }
    }
    return nullptr;
}

class PresetReader {
public:
    static constexpr std::size_t kLineChars = 31;

    PresetReader(EngineState& record, ReadObserver* observer) : record_(record), observer_(observer) {}

    int openBlock(const char* line)
    {
        const PresetKey* key = keyOfLine(line);
        if (key == nullptr) {
            return lineMatches(line, kPresetEndMarker) ? -1 : 0;
        }
        key_ = key;
        element_ = 0;
        const int valueLines = isParameterForm_ ? key->parameterLines : key->coefficientLines;
        if (observer_ != nullptr) {
            observer_->blockOpened(key->match.key, key->match.compared, valueLines);
        }
        if (key->elementCount > 0) {
            // One-based on the key line. An index that is missing or out
            // of range still opens the block, so its value lines are
            // consumed, but nothing is applied.
            const int32_t index = readInteger(line + key->match.compared);
            element_ = index >= 1 && index <= key->elementCount ? index - 1 : kNoElement;
            if (element_ == kNoElement && observer_ != nullptr) {
                observer_->indexOutOfRange(key->elementCount);
            }
        }
        return valueLines;
    }

    // The raw coefficients a coefficient-form block stored, for the observer.
    void blockEnded()
    {
        if (isParameterForm_ || element_ == kNoElement || key_->reportStored == nullptr) {
            return;
        }
        key_->reportStored(*observer_, record_, element_);
    }

    void value(int lineNumber, const ValueLine& line)
    {
        if (element_ == kNoElement) {
            return;
        }
        key_->apply({record_, element_, isParameterForm_, lineNumber, line});
        if (key_->isVersion) {
            isParameterForm_ = sharedLoad(record_.version) != 1;
        }
    }

private:
    static constexpr int32_t kNoElement = -1;

    EngineState& record_;
    ReadObserver* observer_;
    bool isParameterForm_ = false;  // before any "version" line: the coefficient form
    const PresetKey* key_ = &kPresetKeys[0];
    int32_t element_ = 0;           // zero-based element of an indexed block, or kNoElement
};

// Where a load is applied before it becomes thisBTE: host side, used only
// under the edit lock.
EngineState stagingRecord;

}  // namespace

int32_t parsePreset(const char* text, std::size_t count, ReadObserver* observer)
{
    // One edit from the reset to the last line: the blocks go on with the
    // settings before it, however long it takes, and take all of it at once
    // as it closes. With the engine on, that set asks for a fade: the block
    // that finds it fades out the set it ran on before, the next one fades in.
    // The file is applied to a staging record that starts as a copy of
    // thisBTE (for what the reset keeps), so that thisBTE goes from the old
    // settings to the new ones in one copy.
    SettingsEdit edit;
    askForProfileFade();
    copyEngineSettings(stagingRecord, thisBTE);
    resetEngineState(stagingRecord);
    PresetReader reader(stagingRecord, observer);
    readBlocks(text, count, reader, observer);
    copyEngineSettings(thisBTE, stagingRecord);
    dumpEngineState(thisBTE);
    return 0;
}

int32_t loadPreset(const char* path, ReadObserver* observer)
{
    return loadTextFile<kPresetBytes>(path, observer, parsePreset);
}

const char* presetKeyName(std::size_t i)
{
    constexpr std::size_t kKeyCount = sizeof kPresetKeys / sizeof kPresetKeys[0];
    return i < kKeyCount ? kPresetKeys[i].match.key : nullptr;
}

int32_t presetKeyElementCount(std::size_t i)
{
    constexpr std::size_t kKeyCount = sizeof kPresetKeys / sizeof kPresetKeys[0];
    return i < kKeyCount ? kPresetKeys[i].elementCount : 0;
}

const char* presetKeyOfLine(const char* line)
{
    if (const PresetKey* key = keyOfLine(line)) {
        return key->match.key;
    }
    return lineMatches(line, kPresetEndMarker) ? kPresetEndMarker.key : nullptr;
}
