/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, and replaces what cannot be
 * decoded instead of failing. toUtf16 decodes a sequence, validates it and emits one unit or a
 * surrogate pair. In the other direction toUtf8 only sizes a string for the worst case and trims
 * it; encodeUtf8 does the work for it and for callers with a fixed buffer. No state is kept
 * between calls.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace platform {

std::u16string toUtf16(const std::string& text)
{
    std::u16string out;
    // Enough for any input: one to three bytes give one unit, four bytes give two, and a rejected
    // byte gives one.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        uint32_t codePoint;
        size_t length;
        if (byte < 0x80) {
            codePoint = byte;
            length = 1;
        } else if ((byte & 0xE0) == 0xC0) {
            codePoint = byte & 0x1F;
            length = 2;
        } else if ((byte & 0xF0) == 0xE0) {
            codePoint = byte & 0x0F;
            length = 3;
        } else if ((byte & 0xF8) == 0xF0) {
            codePoint = byte & 0x07;
            length = 4;
        } else {
            // A continuation byte with no lead before it, or 0xF8 and above, cannot start a
            // sequence.
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // Tested first so that the loop never reads past the end when the text stops inside a
        // sequence.
        bool wellFormed = i + length <= text.size();
        for (size_t k = 1; wellFormed && k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            wellFormed = (next & 0xC0) == 0x80;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are malformed too.
        static constexpr uint32_t kSmallestOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
        // For example C0 80 decodes to 0, below the 0x80 that two bytes must reach, so it is
        // rejected.
        wellFormed = wellFormed && codePoint >= kSmallestOfLength[length] && codePoint <= 0x10FFFF &&
                     !(codePoint >= 0xD800 && codePoint <= 0xDFFF);
        if (!wellFormed) {
            out.push_back(u'\uFFFD');
            // Skips only the lead byte, so the bytes after it are examined afresh: E2 82 41 gives
            // U+FFFD twice, then 'A'.
            ++i;
            continue;
        }
        if (codePoint >= 0x10000) {
            // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200,
            // give DE00.
            codePoint -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(codePoint));
        }
        i += length;
    }
    return out;
}

size_t encodeUtf8(const char16_t* text, size_t length, char* out, size_t capacity)
{
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        uint32_t codePoint = text[i];
        size_t units = 1;
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            units = 2;
        } else if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
            codePoint = 0xFFFD;  // a lone surrogate
        }
        char bytes[4];
        size_t count;
        if (codePoint < 0x80) {
            bytes[0] = static_cast<char>(codePoint);
            count = 1;
        } else if (codePoint < 0x800) {
            bytes[0] = static_cast<char>(0xC0 | (codePoint >> 6));
            bytes[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
            count = 2;
        } else if (codePoint < 0x10000) {
            bytes[0] = static_cast<char>(0xE0 | (codePoint >> 12));
            bytes[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
            count = 3;
        } else {
            bytes[0] = static_cast<char>(0xF0 | (codePoint >> 18));
            bytes[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            bytes[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
            count = 4;
        }
        // Stops at the first character that does not fit, even if a later, shorter one would. No
        // terminator is written.
        if (used + count > capacity) {
            break;  // never half a character
        }
        std::memcpy(out + used, bytes, count);
        used += count;
        // The loop's own increment steps over the first unit, this over the second of a pair.
        i += units - 1;
    }
    return used;
}

std::string toUtf8(const std::u16string& text)
{
    // At most three bytes per UTF-16 unit: a pair of two makes four.
    std::string out(3 * text.size(), '\0');
    out.resize(encodeUtf8(text.data(), text.size(), out.data(), out.size()));
    return out;
}

}  // namespace platform
