#pragma once

// What the preset and profile readers tell an observer while they read: each
// place where a file may do something other than what it says. The readers
// decide exactly as they do without an observer; it only watches, so a check
// of a file can never disagree with what a load of it does. Every hook runs
// on the reading thread, in file order, before the reader moves on; the
// default of each is to do nothing. Readers never allocate; an observer may.

#include <cstddef>

#include "dsp/state.h"

// How a value line was read: as atoi, as atof kept in single or in double
// precision, or not at all (a line the block skips, or a block whose index
// is out of range).
enum class ValueKind {
    Integer,
    Float,
    Double,
    Ignored,
};

// An inclusive range of accepted values, for messages.
struct ValueRange {
    double low;
    double high;
};

class ReadObserver {
public:
    virtual ~ReadObserver() = default;

    // Each line, before the reader handles it: its physical line number in
    // the file (from 1), its text as the reader keeps it, and whether it is
    // the first part of a physical line longer than the reader keeps, whose
    // next character is lost (the part after that follows as its own line,
    // with the same number).
    virtual void line(int lineNumber, const char* text, bool isCutAtLength)
    {
        (void)lineNumber, (void)text, (void)isCutAtLength;
    }
    // The current line matches no key and is skipped.
    virtual void ignored() {}
    // The current line opens the block of key (as the key table spells it),
    // with valueLines value lines to follow, compared over matchedChars.
    virtual void blockOpened(const char* key, std::size_t matchedChars, int valueLines)
    {
        (void)key, (void)matchedChars, (void)valueLines;
    }
    // The block just opened needs an index from 1 to elementCount on its key
    // line and has none in range: its value lines are consumed, nothing applies.
    virtual void indexOutOfRange(int elementCount) { (void)elementCount; }
    // The current line is value valueNumber of the open block, read as kind.
    virtual void value(int valueNumber, ValueKind kind) { (void)valueNumber, (void)kind; }
    // The setting named setting was given `given`, and `stored` is what it holds
    // afterwards. isInRange: the value was within range, and the design stored
    // another value (a Q widened at the top of the band); otherwise the value
    // was dropped and `stored` stays in force.
    virtual void notTaken(const char* setting, double given, double stored, ValueRange range, bool isInRange)
    {
        (void)setting, (void)given, (void)stored, (void)range, (void)isInRange;
    }
    // The data ended with the block still missing valuesMissing value lines.
    virtual void blockCutShort(int valuesMissing) { (void)valuesMissing; }
    // The current line is the end marker: nothing after it is read.
    virtual void endMarker() {}
    // The file goes on beyond the keptBytes that the reader reads.
    virtual void textCut(std::size_t keptBytes) { (void)keptBytes; }

    // Raw coefficients that the block just ended (complete or cut short) has
    // stored into its section, so that they can be checked for finite values
    // and stable poles.
    virtual void stored(const BellSection& bell) { (void)bell; }
    virtual void stored(const ShelfSection& shelf) { (void)shelf; }
    virtual void stored(const BiquadSection& biquad) { (void)biquad; }
    virtual void stored(const CompressorParams& compressor) { (void)compressor; }
};

// A value line as the block handlers see it: its text, read through the
// file's number rules, remembering how it was read for the observer, and
// telling the observer (if any) when a setter kept its old value.
class ValueLine {
public:
    ValueLine(const char* text, ReadObserver* observer) : text_(text), observer_(observer) {}

    int32_t integer() const;
    float real() const;           // single precision, the form the setters take
    double realDouble() const;    // kept in double (compressor smoothing coefficients)
    ValueKind kind() const { return kind_; }

    // With an observer: given was handed to a setting with this range and
    // stored is what the setting holds now; tells the observer when they differ.
    void taken(const char* setting, double given, double stored, ValueRange range) const;

private:
    const char* text_;
    ReadObserver* observer_;
    mutable ValueKind kind_ = ValueKind::Ignored;
};
