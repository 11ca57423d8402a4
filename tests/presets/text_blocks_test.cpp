/*
 * Checks how LineSplitter cuts text into lines and how readInteger, readReal and readFloat turn
 * text into numbers. The table of splitter cases goes through splitLines, which collects lines
 * until next returns false. The number readers are compared with the C library in the "C" locale,
 * and with spelled-out values where the library's answer is undefined or varies with platform or
 * locale.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "presets/text_blocks.h"
#include "tests/presets/engine_image.h"

namespace {

// maxChars counts text only, so the buffer has one more place for the NUL. emplace_back copies
// each line before the next call overwrites the buffer.
std::vector<std::string> splitLines(const std::string& text, std::size_t maxChars)
{
    LineSplitter splitter(text.data(), text.size(), maxChars);
    std::vector<std::string> lines;
    std::vector<char> line(maxChars + 1);
    while (splitter.next(line.data())) {
        lines.emplace_back(line.data());
    }
    return lines;
}

const std::string k31 = "abcdefghijklmnopqrstuvwxyz01234";  // 31 characters

TEST(LineSplitter, CutsLinesAtRunsOfLineEndsAndAtTheLineLength)
{
    ASSERT_EQ(k31.size(), 31u);
    const std::string k47 = k31 + "ABCDEFGHIJKLMNOP";
    ASSERT_EQ(k47.size(), 47u);
    // The NUL case passes its length of 8 explicitly, since the string constructor would otherwise
    // stop after "ab". Its "cd" is lost because a line is read back as a C string.
    const struct {
        const char* name;
        std::string text;
        std::size_t maxChars;
        std::vector<std::string> lines;
    } cases[] = {
        {"LF", "ab\ncd\n", 31, {"ab", "cd"}},
        {"CR", "ab\rcd\r", 31, {"ab", "cd"}},
        {"CR LF", "ab\r\ncd\r\n", 31, {"ab", "cd"}},
        {"a run of line ends ends one line", "ab\r\n\r\n\n\rcd", 31, {"ab", "cd"}},
        {"a run at the start gives one empty line", "\n\r\nab", 31, {"", "ab"}},
        {"no line end after the last line", "ab\ncd", 31, {"ab", "cd"}},
        {"no data, no line", "", 31, {}},
        {"only line ends", "\r\n\r\n", 31, {""}},
        {"a 31-character line keeps all of them", k31 + "\nab", 31, {k31, "ab"}},
        {"a 31-character line before CR LF", k31 + "\r\nab", 31, {k31, "ab"}},
        {"40 characters: the 32nd is lost, 33 to 40 the next line", k31 + "#" + "ABCDEFGH", 31,
         {k31, "ABCDEFGH"}},
        {"32 characters and a line end give no empty line", k31 + "#\nab", 31, {k31, "ab"}},
        {"95 characters make three lines", k31 + "#" + k31 + "#" + k31, 31, {k31, k31, k31}},
        {"a profile line of 50: 47, the 48th lost, then 49 and 50", k47 + "#" + "yz", 47, {k47, "yz"}},
        {"a NUL ends the line's text", std::string("ab\0cd\nef", 8), 31, {"ab", "ef"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(splitLines(c.text, c.maxChars), c.lines);
    }
}

TEST(LineSplitter, ReadsNothingFromANullText)
{
    // The length of 100 is deliberate: the null pointer alone must end the reading.
    LineSplitter splitter(nullptr, 100, 31);
    char line[32];
    EXPECT_FALSE(splitter.next(line));
}

// The C library in the "C" locale (the test's own) is the oracle.
TEST(NumberReading, ReadsAsAtoiAndAtofDoInTheCLocale)
{
    // atof takes its decimal separator from LC_NUMERIC, so in another locale it would be no
    // oracle.
    ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    for (const char* text : {"42", "  -17", "\t+5", "3.75", "1e3", "-0.5e-2x", "abc", "",
                             " 12abc", ".5", "5.", "-", "1e400", "2147483647", "-2147483648"}) {
        SCOPED_TRACE(text);
        // The same text can give different numbers: "1e3" is 1 as an integer, where reading stops
        // at the e, and 1000 as a real.
        EXPECT_EQ(readInteger(text), std::atoi(text));
        EXPECT_EQ(readReal(text), std::atof(text));
        EXPECT_EQ(readFloat(text), static_cast<float>(std::atof(text)));
    }
    // Hexadecimal and infinity are read as C99 reads them, on every platform
    // (an older Windows run-time's atof reads both as 0, so they are spelled out).
    EXPECT_EQ(readInteger("0x1A"), 0);
    // As a real, 1 * 16 + 10; as an integer above, base ten stops at the x and gives 0.
    EXPECT_EQ(readReal("0x1A"), 26.0);
    EXPECT_EQ(readReal("inf"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(readReal("-Infinity"), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(readReal("nan")));
}

// atoi leaves these undefined; they read as the nearest end of the range.
TEST(NumberReading, HoldsIntegersBeyondThirtyTwoBitsAtTheEnds)
{
    EXPECT_EQ(readInteger("99999999999"), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(readInteger("-99999999999"), std::numeric_limits<int32_t>::min());
    // This is 2^32 + 1, which would wrap to 1 if cut to 32 bits, so it tells holding at the end
    // from wrapping.
    EXPECT_EQ(readInteger("4294967297"), std::numeric_limits<int32_t>::max());
}

TEST(NumberReading, ReadsADecimalPointUnderADecimalCommaLocale)
{
    DecimalCommaLocale comma;
    if (!comma.isActive()) {
        GTEST_SKIP() << "no decimal-comma locale installed";
    }
    // The instrument first: plain atof stops at the point here.
    ASSERT_EQ(std::atof("0.5"), 0.0);
    // atof has just given 0 for the same text, so 0.5 here shows that readReal does not follow the
    // locale.
    EXPECT_EQ(readReal("0.5"), 0.5);
    EXPECT_EQ(readReal("-1.25e1"), -12.5);
    EXPECT_EQ(readReal("0,5"), 0.0);  // a comma is no decimal separator in a file
    EXPECT_EQ(readInteger(" 12"), 12);
}

}  // namespace
