#include "presets/profile_reader.h"

#include "dsp/compressor.h"
#include "dsp/state.h"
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

class ProfileReader {
public:
    static constexpr std::size_t kLineChars = 47;

    int openBlock(const char* line)
    {
        for (const ProfileKey& key : kProfileKeys) {
            if (lineMatches(line, key.match)) {
                block_ = key.block;
                return key.valueLines;
            }
        }
        return lineMatches(line, kProfileEndMarker) ? -1 : 0;
    }

    void value(int lineNumber, const char* line)
    {
        StereoWidenerParams& w = thisBTE.stereoWidener;
        switch (block_) {
        case ProfileBlock::Compressor:
            applyCompressorCoefficientLine(w.compressor1, setWidenCompressorRatio, 0, lineNumber, line);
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
            sharedStore(w.loGain, readFloat(line));
            break;
        case ProfileBlock::MidGain:
            sharedStore(w.midGain, readFloat(line));
            break;
        case ProfileBlock::MGain:
            sharedStore(w.mGain, readFloat(line));
            break;
        // A side gain on its own leaves its floor grlimit as it was: a
        // profile that changes both names both.
        case ProfileBlock::SGain:
            sharedStore(w.sGain, readFloat(line));
            break;
        case ProfileBlock::GrLimit:
            sharedStore(w.grlimit, readFloat(line));
            break;
        }
    }

private:
    ProfileBlock block_ = ProfileBlock::Compressor;
};

}  // namespace

int32_t parseWidenerProfile(const char* text, std::size_t count)
{
    ProfileReader reader;
    readBlocks(text, count, reader);
    dumpEngineState();
    return 0;
}

int32_t loadWidenerProfile(const char* path)
{
    return loadTextFile<kProfileBytes>(path, parseWidenerProfile);
}
