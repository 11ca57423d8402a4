/*
 * Loads a preset or a widener profile and explains, line by line, what the reader made of it. The
 * load runs with an observer attached: the reader announces each line, then says whether it opened
 * a block, served as a value or was ignored, and the observer compares that decision with the text
 * it kept. State carries over from call to call, so the current line and the open block must be
 * announced before anything is reported about them. Findings gather during the load and are sorted
 * by line once it ends. A load that returns nonzero yields no findings, only its result.
 */
#include "tools/preset_check.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/shared_access.h"
#include "presets/preset_reader.h"
#include "presets/profile_reader.h"
#include "presets/text_blocks.h"

namespace {

// The two lengths appear only in the message about an overlong line; the splitting is done by the
// reader and arrives as isCutAtLength. They have to agree with the reader's limits for that
// message to be true.
constexpr std::size_t kPresetLineChars = 31;
constexpr std::size_t kProfileLineChars = 47;

// The shelf's fixed all-pass pole and the boost's feedback factor, as the
// shelf runs them: a boosting shelf's recursion is
// s <- (0.866 + 0.250044 c gs) s + gs x, with c = gm for a low shelf and
// -gm for a high one.
constexpr double kShelfPole = 0.866f;
// The f suffix rounds each constant to single precision before it is widened, so the pole is
// worked out from the float values although the arithmetic is in double.
constexpr double kShelfBoostFeedback = 0.250044f;

// The shortest text that reads back as the same single-precision value (the
// settings are floats or integers), so that 1.8 shows as 1.8.
std::string number(double value)
{
    char text[32];
    // Whole numbers take this path to avoid an exponent: 1000000 would come out of %.6g as 1e+06.
    // The 1e15 limit keeps the text well within the buffer.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    // Precision grows until the text reads back as the same float. The float nearest 1.8 is about
    // 1.79999995 as a double; six digits already give 1.8, which reads back equal, so the loop
    // stops there. A NaN never compares equal, so it runs through every precision and keeps the
    // last text.
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (static_cast<float>(std::strtod(text, nullptr)) == static_cast<float>(value)) {
            break;
        }
    }
    return text;
}

// A range's bound as the setter compares it (some bounds are decimals in double).
std::string bound(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// An empty string counts as blank, which lets callers pass the tail after a key or number and
// learn in one test that nothing follows it.
bool isBlankText(const char* text)
{
    for (; *text != '\0'; ++text) {
        if (!isBlank(*text)) {
            return false;
        }
    }
    return true;
}

// Text made only of blanks gives an empty string: begin reaches end in the first loop and the
// second then has nothing to do.
std::string trimmed(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::string lowered(std::string text)
{
    for (char& c : text) {
        // The cast to unsigned char is required: tolower is undefined for negative values, which
        // bytes above 127 become where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::size_t editDistance(const std::string& a, const std::string& b)
{
    // Levenshtein distance kept in a single row: after pass i, row[j] is the cost of turning the
    // first i characters of a into the first j of b. Two swapped letters cost 2, since a swap
    // counts as two edits.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diagonal holds the previous pass's value at j - 1, which has already been overwritten in
        // the row by the time it is needed.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// A key the reader knows; an elementCount of 0 marks one that takes no index.
struct KeyName {
    std::string name;
    int32_t elementCount;
};

std::vector<KeyName> keyNames(SettingsFileKind kind)
{
    std::vector<KeyName> keys;
    if (kind == SettingsFileKind::Preset) {
        for (std::size_t i = 0; presetKeyName(i) != nullptr; ++i) {
            keys.push_back({presetKeyName(i), presetKeyElementCount(i)});
        }
    } else {
        // Profile keys get an elementCount of 0, so the checks below treat them as keys without an
        // index.
        for (std::size_t i = 0; profileKeyName(i) != nullptr; ++i) {
            keys.push_back({profileKeyName(i), 0});
        }
    }
    return keys;
}

// The observer: it follows the reader line by line and turns each surprising
// decision into a finding about the line it was made on.
class SettingsChecker : public ReadObserver {
public:
    explicit SettingsChecker(SettingsFileKind kind)
        : kind_(kind), keys_(keyNames(kind)),
          lineChars_(kind == SettingsFileKind::Preset ? kPresetLineChars : kProfileLineChars)
    {
    }

    // To be called once the reader has returned: the last line has no successor to close it, so it
    // is closed here.
    std::vector<SettingsFinding> finish()
    {
        closePhysicalLine();
        if (!anyBlock_ && !otherKindLine_) {
            add(0, std::string("no line of it is a ") + (isPreset() ? "preset" : "widener profile") +
                       " key, so it sets nothing");
        }
        // Findings are not made in line order: a block cut short or an unstable section is noticed
        // after its values but reported on its key line. The stable sort keeps findings on the
        // same line in the order they were made.
        std::stable_sort(findings_.begin(), findings_.end(),
                         [](const SettingsFinding& a, const SettingsFinding& b) { return a.line < b.line; });
        return findings_;
    }

    void line(int lineNumber, const char* text, bool isCutAtLength) override
    {
        // The pieces of a split line share one number, so the flags are reset only when the number
        // changes. The previous line must be closed before lineNumber_ is overwritten, as its
        // finding uses the old number.
        if (lineNumber != lineNumber_) {
            closePhysicalLine();
            lineNumber_ = lineNumber;
            physicalLineCut_ = false;
            physicalLineUsed_ = false;
        }
        text_ = text;
        physicalLineCut_ = physicalLineCut_ || isCutAtLength;
    }

    void ignored() override
    {
        if (noteOtherKind()) {
            return;
        }
        const std::string text = text_;
        // nearestKey rejects text that does not start with a letter, so an indented line is
        // trimmed before it is compared. Indented prose and empty lines pass without a finding.
        if (text.empty() || isBlank(text[0])) {
            const std::string rest = trimmed(text);
            if (!rest.empty() && nearestKey(rest) != nullptr) {
                add(lineNumber_, quoted(rest) + " starts with a blank; a key must start its line, so the line is ignored");
            }
            return;
        }
        if (const KeyName* key = nearestKey(text)) {
            add(lineNumber_, describeNearMiss(text, *key));
        }
    }

    void blockOpened(const char* key, std::size_t matchedChars, int valueLines) override
    {
        physicalLineUsed_ = true;
        anyBlock_ = true;
        const std::string text = text_;
        const std::string name = key;
        const bool isIndexed = elementCount(name) > 0;
        // The whole trimmed line serves as the name of an indexed block until its index has been
        // parsed below; if no number follows the key, that name stays.
        block_ = isIndexed ? trimmed(text) : name;
        blockLine_ = lineNumber_;
        blockValueLines_ = valueLines;

        if (text.compare(0, name.size(), name) != 0) {
            add(lineNumber_, quoted(block_) + " is read as the key " + quoted(name));
        }
        if (isIndexed) {
            // The index is looked for where the reader stopped matching, not at name.size(),
            // because the line may differ from the key's own spelling. For "bellFilter3 x" the
            // block becomes "bellFilter3" and "x" is reported as not read.
            const char* index = text_.c_str() + matchedChars;
            const std::size_t length = numberLength(index, true);
            if (length > 0 && !isBlankText(index + length)) {
                block_ = name + std::to_string(readInteger(index));
                add(lineNumber_, quoted(trimmed(text)) + " addresses " + quoted(block_) + "; " +
                                     quoted(trimmed(index + length)) + " after the index is not read");
            } else if (length > 0) {
                block_ = name + std::to_string(readInteger(index));
            }
        } else if (text.size() > name.size() && text.compare(0, name.size(), name) == 0 &&
                   !isBlankText(text.c_str() + name.size())) {
            add(lineNumber_, quoted(trimmed(text.substr(name.size()))) + " after the key " + quoted(name) +
                                 " is not read; its value goes on the next line");
        }
    }

    void indexOutOfRange(int elementCount) override
    {
        // text_ is still the key line here, so it can be tested against the other kind's keys
        // first. The message below relies on blockOpened having set block_ and blockValueLines_.
        if (noteOtherKind()) {
            return;
        }
        add(lineNumber_, quoted(block_) + " has no index from 1 to " + std::to_string(elementCount) +
                             ": its " + std::to_string(blockValueLines_) + " value lines are read and not applied");
    }

    void value(int valueNumber, ValueKind kind) override
    {
        // Set before the early return, so that an overlong line is reported even when the value it
        // supplies is one the reader ignores.
        physicalLineUsed_ = true;
        if (kind == ValueKind::Ignored) {
            return;
        }
        const char* text = text_.c_str();
        const char* otherKey = isPreset() ? presetKeyOfLine(text) : profileKeyOfLine(text);
        if (otherKey != nullptr) {
            add(lineNumber_, "the key line " + quoted(trimmed(text_)) + " is taken as value " +
                                 std::to_string(valueNumber) + " of " + quoted(block_) + " (line " +
                                 std::to_string(blockLine_) + "), which needs " +
                                 std::to_string(blockValueLines_) + " value lines; it opens no block");
        } else {
            checkNumber(text, kind);
        }
    }

    void notTaken(const char* setting, double given, double stored, ValueRange range, bool isInRange) override
    {
        // stored means two things: for a value within range it is what the given number became,
        // for one outside it is the earlier setting that was kept.
        if (isInRange) {
            add(lineNumber_, quoted(block_) + " " + setting + " " + number(given) + " is stored as " + number(stored));
            return;
        }
        add(lineNumber_, quoted(block_) + " " + setting + " " + number(given) + " is outside " +
                             bound(range.low) + " to " + bound(range.high) + " and is dropped; " +
                             number(stored) + " stays in force");
    }

    void blockCutShort(int valuesMissing) override
    {
        // Reported on the key line, since the current line is merely where the text ran out.
        add(blockLine_, quoted(block_) + " is cut short: the text read ends " + std::to_string(valuesMissing) +
                            " of its " + std::to_string(blockValueLines_) + " value lines early");
    }

    void endMarker() override
    {
        physicalLineUsed_ = true;
        sawEndMarker_ = true;
    }

    void textCut(std::size_t keptBytes) override
    {
        // Once the end marker has been seen, the length limit takes away nothing that matters, so
        // there is nothing to report.
        if (sawEndMarker_) {
            return;
        }
        add(lineNumber_, "the file is longer than the " + std::to_string(keptBytes) +
                             " bytes that are read; nothing after them (from within this line on) is read");
    }

    void stored(const BellSection& bell) override
    {
        if (sharedLoad(bell.bypass) != 0) {
            return;
        }
        // The indices cross over: b0 is the z^-2 coefficient and b1 the z^-1 one. Swapping them
        // would test a different polynomial.
        const double k2 = sharedLoad(bell.b0);
        const double k1 = sharedLoad(bell.b1);
        // gp and gm do not move the poles but must still be finite; allFinite records its own
        // finding, so returning here avoids a second one.
        if (!allFinite({sharedLoad(bell.gp), sharedLoad(bell.gm), k2, k1})) {
            return;
        }
        // The all-pass denominator 1 + k1 z^-1 + k2 z^-2 has both roots
        // inside the unit circle exactly when |k2| < 1 and |k1| < 1 + k2.
        if (!(std::fabs(k2) < 1.0 && std::fabs(k1) < 1.0 + k2)) {
            // For example, k2 = 0.9 with k1 = -1.95 fails, as 1.95 is not below 1.9. A pole
            // exactly on the unit circle is also reported.
            addUnstable("b0 " + number(k2) + ", b1 " + number(k1));
        }
    }

    void stored(const ShelfSection& shelf) override
    {
        const double gm = sharedLoad(shelf.gm);
        const double gs = sharedLoad(shelf.gs);
        // The finite test comes first, so a cutting shelf is still checked for bad numbers before
        // its pole is passed over.
        if (!allFinite({sharedLoad(shelf.gp), gm, gs}) || sharedLoad(shelf.boost) == 0) {
            return;  // a cutting shelf's pole is the fixed 0.866
        }
        const double c = sharedLoad(shelf.isLowShelf) != 0 ? gm : -gm;
        // With gm = 2 and gs = 0.3 a low shelf gets 0.866 + 0.250044 * 0.6, about 1.016, and is
        // reported; a high shelf with the same numbers gets about 0.716 and is not.
        const double pole = kShelfPole + kShelfBoostFeedback * c * gs;
        if (!(std::fabs(pole) < 1.0)) {
            addUnstable("boost pole " + number(pole) + " from gm " + number(gm) + ", gs " + number(gs));
        }
    }

    void stored(const BiquadSection& biquad) override
    {
        if (sharedLoad(biquad.bypass) != 0) {
            return;
        }
        const double a1 = sharedLoad(biquad.a1);
        const double a2 = sharedLoad(biquad.a2);
        if (!allFinite({sharedLoad(biquad.b0), sharedLoad(biquad.b1), sharedLoad(biquad.b2), a1, a2})) {
            return;
        }
        // 1 + a1 z^-1 + a2 z^-2: roots inside the unit circle exactly when
        // |a2| < 1 and |a1| < 1 + a2.
        if (!(std::fabs(a2) < 1.0 && std::fabs(a1) < 1.0 + a2)) {
            addUnstable("a1 " + number(a1) + ", a2 " + number(a2));
        }
    }

    void stored(const CompressorParams& compressor) override
    {
        const double attack = sharedLoad(compressor.attack);
        const double release = sharedLoad(compressor.release);
        if (!allFinite({attack, release, sharedLoad(compressor.makeupGain), sharedLoad(compressor.inverseThreshold)})) {
            return;
        }
        // The envelope E = (E - a) c + a settles only for |c| < 1.
        if (!(std::fabs(attack) < 1.0 && std::fabs(release) < 1.0)) {
            // At a coefficient of exactly 1 the envelope reduces to E = E and never moves, so the
            // bound itself is reported too.
            addUnstable("attack " + number(attack) + ", release " + number(release));
        }
    }

private:
    bool isPreset() const { return kind_ == SettingsFileKind::Preset; }

    void add(int line, std::string message) { findings_.push_back({line, std::move(message)}); }

    int32_t elementCount(const std::string& name) const
    {
        for (const KeyName& key : keys_) {
            if (key.name == name) {
                return key.elementCount;
            }
        }
        // An unknown name gives the same answer as a key without an index.
        return 0;
    }

    // A line whose first word is a key but for its case or a typing slip or
    // two; lines of prose and numbers are far from every key.
    const KeyName* nearestKey(const std::string& text) const
    {
        std::size_t wordEnd = 0;
        while (wordEnd < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[wordEnd])) != 0 || text[wordEnd] == '.' ||
                text[wordEnd] == '_' || text[wordEnd] == '-')) {
            ++wordEnd;
        }
        // A first character that is not a letter rules the line out before any distance is
        // computed, which disposes of value lines such as "-3.5" cheaply.
        if (wordEnd == 0 || std::isalpha(static_cast<unsigned char>(text[0])) == 0) {
            return nullptr;
        }
        const std::string word = lowered(text.substr(0, wordEnd));
        // Trailing digits are set aside so that an index does not count as typing errors; only
        // keys that take an index are compared with this stem.
        std::size_t stemEnd = word.size();
        while (stemEnd > 0 && std::isdigit(static_cast<unsigned char>(word[stemEnd - 1])) != 0) {
            --stemEnd;
        }
        const KeyName* best = nullptr;
        std::size_t bestDistance = 0;
        for (const KeyName& key : keys_) {
            const std::string name = lowered(key.name);
            const std::size_t distance = editDistance(key.elementCount > 0 ? word.substr(0, stemEnd) : word, name);
            // On a tie the earlier key in the reader's order wins.
            if (best == nullptr || distance < bestDistance) {
                best = &key;
                bestDistance = distance;
            }
        }
        // The tolerance grows with the key's length: three edits from 12 characters, two from 5,
        // and none below that, where a couple of edits would match unrelated words. "BellFiter3"
        // has the stem "bellfiter", one edit from "bellfilter", and so matches. best is set as
        // long as keys_ is not empty.
        const std::size_t allowed = best->name.size() >= 12 ? 3 : best->name.size() >= 5 ? 2 : 0;
        return bestDistance <= allowed ? best : nullptr;
    }

    std::string describeNearMiss(const std::string& text, const KeyName& key) const
    {
        std::string word = text.substr(0, text.find_first_of(" \t"));
        std::string suggestion = key.name;
        if (key.elementCount > 0) {
            std::size_t digits = word.size();
            while (digits > 0 && std::isdigit(static_cast<unsigned char>(word[digits - 1])) != 0) {
                --digits;
            }
            // The suggestion keeps the index that was typed, so "BellFiter3" leads to
            // "bellFilter3"; without digits it shows index 1 as an example.
            suggestion += digits < word.size() ? word.substr(digits) : std::string("1");
        }
        // The key is spelled correctly here, so whatever else is on the line, or a missing index,
        // is what made the reader refuse it.
        if (word == key.name || (key.elementCount > 0 && word == suggestion)) {
            return quoted(trimmed(text)) + " is ignored: the key " + quoted(key.name) +
                   (key.elementCount > 0 ? " takes its index right after it and nothing else on its line"
                                         : " must stand alone on its line");
        }
        return quoted(trimmed(text)) + " is not a key and is ignored; the nearest key is " + quoted(suggestion) +
               (lowered(word) == lowered(suggestion) ? " (keys are case-sensitive)" : "");
    }

    // A line of the other kind of file. One finding says so, at the first.
    bool noteOtherKind()
    {
        const char* text = text_.c_str();
        // Called only for lines this kind's reader ignores or cannot apply
        // (an index out of range), so a key both readers know ("compressor1")
        // never counts.
        const bool isOther = isPreset() ? profileKeyOfLine(text) != nullptr : presetKeyOfLine(text) != nullptr;
        if (!isOther) {
            return false;
        }
        if (!otherKindLine_) {
            otherKindLine_ = true;
            add(lineNumber_, std::string("this reads like a ") + (isPreset() ? "widener profile" : "preset") +
                                 " (" + quoted(trimmed(text_)) + "), not a " +
                                 (isPreset() ? "preset" : "widener profile") + "; load it as one");
        }
        // Later lines of the other kind also return true without a new finding, so the callers
        // stay silent and a wrongly chosen file does not produce one warning per line.
        return true;
    }

    void checkNumber(const char* text, ValueKind kind)
    {
        const bool isInteger = kind == ValueKind::Integer;
        // length is how much of the text forms the number. Zero means there is none, and anything
        // but blanks beyond it is reported as unread: "12 dB" reads as 12 with "dB" left over.
        const std::size_t length = numberLength(text, isInteger);
        const std::string shown = quoted(trimmed(text));
        const std::string value = isInteger ? std::to_string(readInteger(text))
                                            : number(kind == ValueKind::Float ? readFloat(text) : readReal(text));
        const std::string where = "value " + shown + " of " + quoted(block_);
        if (length == 0) {
            add(lineNumber_, where + " is not a number and reads as 0");
        } else if (!isBlankText(text + length)) {
            add(lineNumber_, where + " reads as " + value + "; " + quoted(trimmed(text + length)) + " is not read");
        } else if (!isInteger && !std::isfinite(kind == ValueKind::Float ? readFloat(text) : readReal(text))) {
            add(lineNumber_, where + " reads as " + value);
        }
    }

    // Not a pure test: the first value that is not finite adds a finding for the block, and the
    // callers then skip their stability check.
    bool allFinite(std::initializer_list<double> values)
    {
        for (double v : values) {
            if (!std::isfinite(v)) {
                add(blockLine_, quoted(block_) + " stores coefficients that are not finite numbers");
                return false;
            }
        }
        return true;
    }

    void addUnstable(const std::string& detail)
    {
        // Placed on the key line because the poles depend on several values together, not on one
        // value line.
        add(blockLine_, quoted(block_) + " stores coefficients with poles not inside the unit circle (" + detail +
                            "): the section is unstable");
    }

    // A split line matters only when a piece of it is read as a key or a value.
    void closePhysicalLine()
    {
        // A preset line of 40 characters is read as characters 1 to 31, character 32 is dropped,
        // and 33 to 40 arrive as another line. Clearing the flags afterwards keeps a second call
        // from repeating the finding.
        if (physicalLineCut_ && physicalLineUsed_) {
            add(lineNumber_, "the line is longer than " + std::to_string(lineChars_) +
                                 " characters: it is read as a line of the first " + std::to_string(lineChars_) +
                                 ", the next character is lost, and the rest is read as the next line");
        }
        physicalLineCut_ = false;
        physicalLineUsed_ = false;
    }

    SettingsFileKind kind_;
    std::vector<KeyName> keys_;
    std::size_t lineChars_;
    std::vector<SettingsFinding> findings_;

    int lineNumber_ = 0;
    // The piece last handed to line(), copied because the later callbacks judge it without
    // receiving it again.
    std::string text_;
    bool physicalLineCut_ = false;
    bool physicalLineUsed_ = false;

    std::string block_;  // the open block as its key line names it ("bellFilter3")
    int blockLine_ = 0;
    int blockValueLines_ = 0;

    bool anyBlock_ = false;
    bool sawEndMarker_ = false;
    bool otherKindLine_ = false;
};

}  // namespace

SettingsLoad loadSettingsFile(const std::string& path, SettingsFileKind kind)
{
    SettingsChecker checker(kind);
    SettingsLoad load;
    load.result = kind == SettingsFileKind::Preset ? loadPreset(path.c_str(), &checker)
                                                   : loadWidenerProfile(path.c_str(), &checker);
    // Findings are collected only for a result of 0; otherwise the list stays empty and the result
    // alone tells of the failure.
    if (load.result == 0) {
        load.findings = checker.finish();
    }
    return load;
}

std::string formatFinding(const std::string& path, const SettingsFinding& finding)
{
    std::string text = path;
    if (finding.line > 0) {
        text += ":" + std::to_string(finding.line);
    }
    return text + ": " + finding.message;
}

std::string formatFindings(const std::string& path, const std::vector<SettingsFinding>& findings)
{
    std::string text;
    for (const SettingsFinding& finding : findings) {
        text += formatFinding(path, finding) + "\n";
    }
    return text;
}

int loadWithWarnings(const std::string& path, SettingsFileKind kind)
{
    const SettingsLoad load = loadSettingsFile(path, kind);
    // The library's own lines about the load come first.
    std::fflush(stdout);
    for (const SettingsFinding& finding : load.findings) {
        std::fprintf(stderr, "bte: warning: %s\n", formatFinding(path, finding).c_str());
    }
    // Warnings do not alter the result: a file with findings still returns 0, and a failed load
    // returns its code with no warning printed here.
    return load.result;
}
