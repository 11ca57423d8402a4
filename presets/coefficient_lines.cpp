#include "presets/coefficient_lines.h"

#include "presets/text_blocks.h"

namespace {

constexpr float kKidSafeInverseFactor = 14.285714f;  // 1 / 0.07, the kid-safe attenuation

}  // namespace

int32_t ratioForCode(int32_t code)
{
    static constexpr int32_t kRatios[] = {1, 2, 3, 4, 6, 800};
    if (code < 0 || code >= static_cast<int32_t>(sizeof kRatios / sizeof kRatios[0])) {
        return 1;
    }
    return kRatios[code];
}

void applyCompressorCoefficientLine(CompressorParams& compressor, RatioSetter setRatio,
                                    int32_t index, int lineNumber, const char* line)
{
    switch (lineNumber) {
    case 1:
        sharedStore(compressor.attack, readReal(line));
        break;
    case 2:
        sharedStore(compressor.release, readReal(line));
        break;
    case 3:
        sharedStore(compressor.makeupGain, readFloat(line));
        break;
    case 4: {
        const float inverse = readFloat(line);
        sharedStore(compressor.inverseThreshold, inverse);
        sharedStore(compressor.kidsafe_inverseThreshold, inverse * kKidSafeInverseFactor);
        break;
    }
    case 5:
        setRatio(index, ratioForCode(readInteger(line)));
        break;
    default:
        break;
    }
}

void applyShelfCoefficientLine(ShelfSection& shelf, int lineNumber, const char* line)
{
    switch (lineNumber) {
    case 1:
        sharedStore(shelf.gp, readFloat(line));
        break;
    case 2:
        sharedStore(shelf.gm, readFloat(line));
        break;
    case 4:
        sharedStore(shelf.gs, readFloat(line));
        break;
    case 9:
        sharedStore(shelf.boost, readInteger(line));
        break;
    case 10:
        sharedStore(shelf.isLowShelf, readInteger(line));
        break;
    default:
        break;  // lines 3 and 5 to 8 hold values the section derives itself
    }
}

void applyBiquadCoefficientLine(BiquadSection& section, int lineNumber, const char* line)
{
    switch (lineNumber) {
    case 1:
        sharedStore(section.b0, readFloat(line));
        break;
    case 2:
        sharedStore(section.b1, readFloat(line));
        break;
    case 3:
        sharedStore(section.b2, readFloat(line));
        break;
    case 4:
        sharedStore(section.a1, readFloat(line));
        break;
    case 5:
        sharedStore(section.a2, readFloat(line));
        break;
    case 6:
        sharedStore(section.bypass, readInteger(line));
        break;
    default:
        break;
    }
}
