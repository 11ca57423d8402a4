/*
 * Applies a stereo widener profile, given as text, to the widener settings in thisBTE.
 * parseWidenerProfile opens one edit and passes a ProfileReader to readBlocks. The reader's
 * openBlock finds the key a line names and remembers its block, and value then sends each value
 * line to the section or gain chosen. Nothing is reset first, so settings the text does not name
 * keep their values. An observer may watch, and the two lookup functions at the end use the same
 * key table as the reader.
 */
#include "presets/profile_reader.h"

#include "dsp/compressor.h"
#include "dsp/state.h"
#include "dsp/settings_exchange.h"
#include "presets/coefficient_lines.h"
#include "presets/dump.h"
#include "presets/text_blocks.h"

namespace {

constexpr std::size_t kProfileBytes = 500;

enum class ProfileBlock {
    Compressor,
    ShelfLO,
    ShelfHI,
    XoverLO,
    XoverHI,
    LoGain,
    MidGain,
    MGain,
    SGain,
    GrLimit,
};

struct ProfileKey {
    KeyMatch match;
    // What openBlock returns for this key. The sections use their coefficient form only, so a
    // shelf takes 10 lines here, not the 3 of a preset's parameter form.
    int valueLines;
    ProfileBlock block;
};

// In the order a line is tested against them.
constexpr ProfileKey kProfileKeys[] = {
    {{"compressor1", 11}, 5, ProfileBlock::Compressor},
    {{"shelfFilterLO", 13}, 10, ProfileBlock::ShelfLO},
    {{"shelfFilterHI", 13}, 10, ProfileBlock::ShelfHI},
    {{"xover1LO", 8}, 6, ProfileBlock::XoverLO},
    {{"xover1HI", 8}, 6, ProfileBlock::XoverHI},
    {{"loGain", 6}, 1, ProfileBlock::LoGain},
    {{"midGain", 7}, 1, ProfileBlock::MidGain},
    {{"mGain", 5}, 1, ProfileBlock::MGain},
    {{"sGain", 5}, 1, ProfileBlock::SGain},
    {{"grlimit", 7}, 1, ProfileBlock::GrLimit},
};

// Lower-case p, unlike the preset's marker.
constexpr KeyMatch kProfileEndMarker = {"Fixed-point Stereo Widening Coefficients:", 41};

// The first row that matches wins, so a key that begins with another key's compared characters
// would have to stand before it.
const ProfileKey* keyOfLine(const char* line)
{
    for (const ProfileKey& key : kProfileKeys) {
        if (lineMatches(line, key.match)) {
            return &key;
        }
    }
    return nullptr;
}

class ProfileReader {
public:
    static constexpr std::size_t kLineChars = 47;

    ProfileReader(EngineState& record, ReadObserver* observer) : record_(record), observer_(observer) {}

    // Returns the number of value lines for a known key, -1 for the end marker and 0 for any other
    // line. Only a known key changes block_.
    int openBlock(const char* line)
    {
        const ProfileKey* key = keyOfLine(line);
        if (key == nullptr) {
            return lineMatches(line, kProfileEndMarker) ? -1 : 0;
        }
        block_ = key->block;
        if (observer_ != nullptr) {
            observer_->blockOpened(key->match.key, key->match.compared, key->valueLines);
        }
        return key->valueLines;
    }

    // The sections' raw coefficients, for the observer.
    void blockEnded()
    {
        // Needs an observer: observer_ is used below without a null test, unlike in openBlock.
        const StereoWidenerParams& w = record_.stereoWidener;
        switch (block_) {
        case ProfileBlock::Compressor:
            observer_->stored(w.compressor1);
            break;
        case ProfileBlock::ShelfLO:
            observer_->stored(w.shelfFilterLO);
            break;
        case ProfileBlock::ShelfHI:
            observer_->stored(w.shelfFilterHI);
            break;
        case ProfileBlock::XoverLO:
            observer_->stored(w.xover1LO);
            break;
        case ProfileBlock::XoverHI:
            observer_->stored(w.xover1HI);
            break;
        // The four gains and grlimit have no section to report.
        default:
            break;
        }
    }

    void value(int lineNumber, const ValueLine& line)
    {
        StereoWidenerParams& w = record_.stereoWidener;
        switch (block_) {
        case ProfileBlock::Compressor:
            // The ratio goes through the widener's own setter, not the band compressors' one, with
            // index 0.
            applyCompressorCoefficientLine(record_, w.compressor1, setWidenCompressorRatio, 0, lineNumber, line);
            break;
        case ProfileBlock::ShelfLO:
            applyShelfCoefficientLine(w.shelfFilterLO, lineNumber, line);
            break;
        case ProfileBlock::ShelfHI:
            applyShelfCoefficientLine(w.shelfFilterHI, lineNumber, line);
            break;
        case ProfileBlock::XoverLO:
            applyBiquadCoefficientLine(w.xover1LO, lineNumber, line);
            break;
        case ProfileBlock::XoverHI:
            applyBiquadCoefficientLine(w.xover1HI, lineNumber, line);
            break;
        case ProfileBlock::LoGain:
            // The gains are stored directly as read; a preset sends the same gains through setters
            // such as setWidenLoGain.
            sharedStore(w.loGain, line.real());
            break;
        case ProfileBlock::MidGain:
            sharedStore(w.midGain, line.real());
            break;
        case ProfileBlock::MGain:
            sharedStore(w.mGain, line.real());
            break;
        // A side gain on its own leaves its floor grlimit as it was: a
        // profile that changes both names both.
        case ProfileBlock::SGain:
            sharedStore(w.sGain, line.real());
            break;
        case ProfileBlock::GrLimit:
            sharedStore(w.grlimit, line.real());
            break;
        }
    }

private:
    EngineState& record_;
    ReadObserver* observer_;
    // Only a starting value: openBlock replaces it at the first known key.
    ProfileBlock block_ = ProfileBlock::Compressor;
};

}  // namespace

int32_t parseWidenerProfile(const char* text, std::size_t count, ReadObserver* observer)
{
    // Held until the return, so the value lines and the dump all fall within one edit. Unlike a
    // preset load, this writes to thisBTE itself, with no staging record and no request for a
    // fade.
    SettingsEdit edit;
    ProfileReader reader(thisBTE, observer);
    readBlocks(text, count, reader, observer);
    dumpEngineState(thisBTE);
    return 0;
}

int32_t loadWidenerProfile(const char* path, ReadObserver* observer)
{
    return loadTextFile<kProfileBytes>(path, observer, parseWidenerProfile);
}

const char* profileKeyName(std::size_t i)
{
    constexpr std::size_t kKeyCount = sizeof kProfileKeys / sizeof kProfileKeys[0];
    // Null past the last key lets a caller count up until it ends: 9 gives "grlimit", 10 gives
    // null.
    return i < kKeyCount ? kProfileKeys[i].match.key : nullptr;
}

const char* profileKeyOfLine(const char* line)
{
    if (const ProfileKey* key = keyOfLine(line)) {
        // Gives the table's spelling of the key, not the caller's line, so the result does not
        // depend on that buffer.
        return key->match.key;
    }
    return lineMatches(line, kProfileEndMarker) ? kProfileEndMarker.key : nullptr;
}
