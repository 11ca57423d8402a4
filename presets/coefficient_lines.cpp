/*
 * Puts the numbers of value lines into the fields of a compressor, shelf or biquad section. Each
 * apply function chooses the field by line number, has the line read as the field's type and
 * stores the result at once. A number without a case changes nothing. Only the compressor's ratio
 * takes another way: its code goes through ratioForCode to the caller's setter.
 */
#include "presets/coefficient_lines.h"

#include "presets/text_blocks.h"

namespace {

// resetCompressor writes the same factor as a literal, and resetEngineState sets
// kidsafe_input_gain to 0.07, so a change to one has to reach all three.
constexpr float kKidSafeInverseFactor = 14.285714f;  // 1 / 0.07, the kid-safe attenuation

}  // namespace

int32_t ratioForCode(int32_t code)
{
    static constexpr int32_t kRatios[] = {1, 2, 3, 4, 6, 800};
    // The bound follows the table's length: code 5 gives 800, while -1 and 6 both fall back to 1.
    if (code < 0 || code >= static_cast<int32_t>(sizeof kRatios / sizeof kRatios[0])) {
        return 1;
    }
    return kRatios[code];
}

void applyCompressorCoefficientLine(EngineState& record, CompressorParams& compressor, RatioSetter setRatio,
                                    int32_t index, int lineNumber, const ValueLine& line)
{
    switch (lineNumber) {
    case 1:
        sharedStore(compressor.attack, line.realDouble());
        break;
    case 2:
        sharedStore(compressor.release, line.realDouble());
        break;
    case 3:
        sharedStore(compressor.makeupGain, line.real());
        break;
    case 4: {
        const float inverse = line.real();
        sharedStore(compressor.inverseThreshold, inverse);
        // One line sets both fields so that they cannot drift apart: an inverse of 2 stores 2 and
        // about 28.57.
        sharedStore(compressor.kidsafe_inverseThreshold, inverse * kKidSafeInverseFactor);
        break;
    }
    case 5:
        // setRatio is called without a null test, so the caller must supply one.
        setRatio(record, index, ratioForCode(line.integer()));
        break;
    default:
        break;
    }
}

void applyShelfCoefficientLine(ShelfSection& shelf, int lineNumber, const ValueLine& line)
{
    switch (lineNumber) {
    case 1:
        sharedStore(shelf.gp, line.real());
        break;
    case 2:
        sharedStore(shelf.gm, line.real());
        break;
    case 4:
        sharedStore(shelf.gs, line.real());
        break;
    case 9:
        sharedStore(shelf.boost, line.integer());
        break;
    case 10:
        sharedStore(shelf.isLowShelf, line.integer());
        break;
    default:
        break;  // lines 3 and 5 to 8 hold values the section derives itself
    }
}

void applyBiquadCoefficientLine(BiquadSection& section, int lineNumber, const ValueLine& line)
{
    switch (lineNumber) {
    case 1:
        sharedStore(section.b0, line.real());
        break;
    case 2:
        sharedStore(section.b1, line.real());
        break;
    case 3:
        sharedStore(section.b2, line.real());
        break;
    case 4:
        sharedStore(section.a1, line.real());
        break;
    case 5:
        sharedStore(section.a2, line.real());
        break;
    case 6:
        sharedStore(section.bypass, line.integer());
        break;
    default:
        break;
    }
}
