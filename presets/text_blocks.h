#pragma once

// The line and block syntax that presets and widener profiles share.
//
// A file is a run of lines. Any run of CR and LF characters ends one line, so
// blank lines do not exist (only a run at the very start yields one empty
// line). A line keeps a fixed number of characters; from a longer physical
// line the character after them is lost and the rest is read as the next
// line. A key line opens a block of a fixed number of value lines; while a
// block is open every line is its next value, whatever it holds; outside a
// block a line that matches no key is ignored.
//
// Everything here works on the caller's buffers and on fixed line buffers;
// nothing is allocated. Host threads only.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "presets/read_observer.h"

// Cuts text (count bytes, any content) into lines of at most maxLineChars.
class LineSplitter {
public:
    LineSplitter(const char* text, std::size_t count, std::size_t maxLineChars)
        : text_(text), count_(text != nullptr ? count : 0), maxLineChars_(maxLineChars)
    {
    }

    // Copies the next line into line (room for maxLineChars + 1 characters)
    // and ends it with a NUL. False once the data is used up.
    bool next(char* line);

    // Of the line last returned: its physical line number in the text (from
    // 1; a run of line ends counts each LF, CR LF or lone CR in it, so blank
    // lines are counted although they are never returned), and whether it was
    // cut at the length limit, losing the character after it.
    int lineNumber() const { return lineNumber_; }
    bool isCutAtLength() const { return isCutAtLength_; }

private:
    const char* text_;
    std::size_t count_;
    std::size_t maxLineChars_;
    std::size_t position_ = 0;
    int lineNumber_ = 0;
    int nextLineNumber_ = 1;
    bool isCutAtLength_ = false;
};

// A key and the number of leading characters of a line compared with it. A
// count one longer than the key includes its terminator: the line must then
// be exactly the key.
struct KeyMatch {
    const char* key;
    std::size_t compared;
};

inline bool lineMatches(const char* line, const KeyMatch& match)
{
    return std::strncmp(line, match.key, match.compared) == 0;
}

// Reads a line as atoi does in the "C" locale, whatever locale the host set:
// blanks, an optional sign, decimal digits, then anything; no number reads 0.
// A number beyond the 32-bit range reads as the nearest end of it.
int32_t readInteger(const char* line);

// Reads a line as atof does in the "C" locale (a decimal point, never a comma);
// no number reads 0.
double readReal(const char* line);

// The same, rounded to single precision (the form the setters take).
inline float readFloat(const char* line)
{
    return static_cast<float>(readReal(line));
}

// How many characters of line readInteger (isInteger) or readReal takes as
// its number, leading blanks included; 0 when the line holds no number.
std::size_t numberLength(const char* line, bool isInteger);

// Opens the file at path as text (mode "r"), reads at most capacity bytes of
// it into buffer and closes it. False when it cannot be opened or a read fails
// (a directory, for one), so that the caller changes nothing. With
// hasMoreText, it also tells whether anything but line ends and blanks
// follows what was read.
bool readFileStart(const char* path, char* buffer, std::size_t capacity, std::size_t& bytesRead,
                   bool* hasMoreText = nullptr);

// The loaders' common form: at most Capacity bytes of the file (in a fixed
// buffer on the caller's stack) handed to parse; 1 without parsing when the
// file cannot be opened or read. An observer hears of text past Capacity
// after the parse.
template <std::size_t Capacity>
int32_t loadTextFile(const char* path, ReadObserver* observer,
                     int32_t (*parse)(const char* text, std::size_t count, ReadObserver* observer))
{
    char buffer[Capacity];
    std::size_t bytes = 0;
    bool hasMoreText = false;
    if (!readFileStart(path, buffer, Capacity, bytes, observer != nullptr ? &hasMoreText : nullptr)) {
        return 1;
    }
    const int32_t result = parse(buffer, bytes, observer);
    if (hasMoreText) {
        observer->textCut(bytes);
    }
    return result;
}

// Reads text block by block. Reader provides:
//   static constexpr std::size_t kLineChars;  the characters a line keeps
//   int openBlock(const char* line);  for a line outside a block: the number
//       of value lines of the block it opens, 0 when it opens none, or a
//       negative number when it is the end marker;
//   void value(int lineNumber, const ValueLine& line);  the lineNumber-th
//       value line (from 1) of the block opened last;
//   void blockEnded();  with an observer only: the block opened last has had
//       its last value line, or the data ended while it was open.
// A block still open at the end of the data simply ends. The observer, when
// not null, hears of every line and of every decision that may surprise.
template <class Reader>
void readBlocks(const char* text, std::size_t count, Reader& reader, ReadObserver* observer)
{
    LineSplitter lines(text, count, Reader::kLineChars);
    char line[Reader::kLineChars + 1];
    int valuesLeft = 0;
    int lineNumber = 0;
    while (lines.next(line)) {
        if (observer != nullptr) {
            observer->line(lines.lineNumber(), line, lines.isCutAtLength());
        }
        if (valuesLeft > 0) {
            --valuesLeft;
            const ValueLine value(line, observer);
            reader.value(++lineNumber, value);
            if (observer != nullptr) {
                observer->value(lineNumber, value.kind());
                if (valuesLeft == 0) {
                    reader.blockEnded();
                }
            }
            continue;
        }
        const int opened = reader.openBlock(line);
        if (opened < 0) {
            if (observer != nullptr) {
                observer->endMarker();
            }
            return;
        }
        if (opened == 0 && observer != nullptr) {
            observer->ignored();
        }
        valuesLeft = opened;
        lineNumber = 0;
    }
    if (observer != nullptr && valuesLeft > 0) {
        observer->blockCutShort(valuesLeft);
        reader.blockEnded();
    }
}
