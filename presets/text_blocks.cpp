#include "presets/text_blocks.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "presets/c_locale.h"

namespace {

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

}  // namespace

bool LineSplitter::next(char* line)
{
    if (position_ >= count_) {
        return false;
    }
    lineNumber_ = nextLineNumber_;
    std::size_t length = 0;
    while (position_ < count_ && length < maxLineChars_ && !isLineEnd(text_[position_])) {
        line[length++] = text_[position_++];
    }
    line[length] = '\0';
    isCutAtLength_ = position_ < count_ && !isLineEnd(text_[position_]);
    // One character goes with the line: its line end, or, on a line that is
    // too long, the first character beyond what it keeps. Then the rest of a
    // run of line ends, so that a run ends one line only.
    if (position_ < count_) {
        ++position_;
    }
    const std::size_t runStart = isCutAtLength_ || position_ == 0 ? position_ : position_ - 1;
    while (position_ < count_ && isLineEnd(text_[position_])) {
        ++position_;
    }
    // The numbering counts the physical lines the run ends, for messages
    // about the file: each LF, and each CR that no LF follows.
    for (std::size_t i = runStart; i < position_; ++i) {
        const bool isCrOfCrLf = text_[i] == '\r' && i + 1 < position_ && text_[i + 1] == '\n';
        if (isLineEnd(text_[i]) && !isCrOfCrLf) {
            ++nextLineNumber_;
        }
    }
    return true;
}

int32_t readInteger(const char* line)
{
    // A host that set a locale of its own might classify other blanks; the
    // file format knows only the "C" ones.
    const ScopedCLocale cNumbers;
    // atoi leaves a number outside the int range undefined; strtol reports
    // it as the nearest end of long, which is then held to our range.
    const long value = std::strtol(line, nullptr, 10);
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

std::size_t numberLength(const char* line, bool isInteger)
{
    const ScopedCLocale cNumbers;
    char* end = nullptr;
    if (isInteger) {
        (void)std::strtol(line, &end, 10);
    } else {
        (void)std::strtod(line, &end);
    }
    return static_cast<std::size_t>(end - line);
}

double readReal(const char* line)
{
    // Plain atof follows the host's locale: under a decimal-comma locale it
    // would read "0.5" as 0. Files are written with a decimal point.
    const ScopedCLocale cNumbers;
    return std::strtod(line, nullptr);
}

bool readFileStart(const char* path, char* buffer, std::size_t capacity, std::size_t& bytesRead,
                   bool* hasMoreText)
{
    bytesRead = 0;
    if (path == nullptr) {
        return false;
    }
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    bytesRead = std::fread(buffer, 1, capacity, file);
    if (hasMoreText != nullptr) {
        *hasMoreText = false;
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
            if (c != '\r' && c != '\n' && c != ' ' && c != '\t') {
                *hasMoreText = true;
                break;
            }
        }
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}

int32_t ValueLine::integer() const
{
    kind_ = ValueKind::Integer;
    return readInteger(text_);
}

float ValueLine::real() const
{
    kind_ = ValueKind::Float;
    return readFloat(text_);
}

double ValueLine::realDouble() const
{
    kind_ = ValueKind::Double;
    return readReal(text_);
}

void ValueLine::taken(const char* setting, double given, double stored, ValueRange range) const
{
    // A NaN given never equals what is stored, and is never in range.
    if (observer_ == nullptr || given == stored) {
        return;
    }
    observer_->notTaken(setting, given, stored, range, given >= range.low && given <= range.high);
}
