/*
 * Writes an engine record to the log as text, one field per line. dumpEngineState walks the record
 * group by group and hands each section with its path to a helper for that kind of section. The
 * helpers pass every field through fieldOf, which loads it and lets its type choose the integer or
 * floating format. The "C" number locale is held for the whole walk.
 */
#include "presets/dump.h"

#include <cstdio>

#include "base/log.h"
#include "dsp/state.h"
#include "presets/c_locale.h"

namespace {

constexpr const char* kTag = "quenfold";

// Every line is "<path>.<field>: <value>": integers as "%i", floats and
// doubles as "%f" (floats widened to double, as a variadic call does).
void field(const char* path, const char* name, int32_t value)
{
    // The cast makes the argument exactly the int that "%i" reads from a variadic call, whatever
    // type int32_t is on the platform.
    logMessage(LogDebug, kTag, "%s.%s: %i", path, name, static_cast<int>(value));
}

void field(const char* path, const char* name, float value)
{
    // "%f" keeps six decimals, so small values lose digits: the w1limiter's default outgain of
    // 0.0009746589 prints as 0.000975.
    logMessage(LogDebug, kTag, "%s.%s: %f", path, name, static_cast<double>(value));
}

void field(const char* path, const char* name, double value)
{
    logMessage(LogDebug, kTag, "%s.%s: %f", path, name, value);
}

// Loads the field once through sharedLoad and lets overload resolution pick the format, so a field
// that changes from int32_t to float needs no edit here.
template <class T>
void fieldOf(const char* path, const char* name, const T& value)
{
    field(path, name, sharedLoad(value));
}

// Holds the text of an array element's path, such as "thisBTE.shelfFilter[3]". The text lives
// inside the object, so a pointer to it is good only as long as the object is. snprintf cuts a
// path longer than 63 characters instead of overrunning.
struct IndexedPath {
    char text[64];
    IndexedPath(const char* group, int index) { std::snprintf(text, sizeof text, "%s[%i]", group, index); }
};

// bypassPath: the path of the bypass line, which for the widener's compressor
// is spelled "stereoWidener.compresso1" in the log, as readers expect it.
void dumpCompressor(const char* path, const char* bypassPath, const CompressorParams& c)
{
    fieldOf(path, "attackTime", c.attackTime);
    fieldOf(path, "releaseTime", c.releaseTime);
    fieldOf(path, "makeupGain", c.makeupGain);
    fieldOf(path, "threshold", c.threshold);
    fieldOf(path, "ratio", c.ratio);
    // The only line under bypassPath; the record's own compressors pass the same path twice, so
    // there it makes no difference.
    fieldOf(bypassPath, "bypass", c.bypass);
    // attack before release here, although the record holds release first
    fieldOf(path, "attack", c.attack);
    fieldOf(path, "release", c.release);
    fieldOf(path, "inverseThreshold", c.inverseThreshold);
    fieldOf(path, "kidsafe_inverseThreshold", c.kidsafe_inverseThreshold);
}

// Serves both the bellFilter array and the two user EQ bands, so a line added here shows up in
// both groups.
void dumpBell(const char* path, const BellSection& b)
{
    fieldOf(path, "g", b.g);
    fieldOf(path, "fc", b.fc);
    fieldOf(path, "q", b.q);
    fieldOf(path, "bypass", b.bypass);
    fieldOf(path, "gp", b.gp);
    fieldOf(path, "gm", b.gm);
    fieldOf(path, "b0", b.b0);
    fieldOf(path, "b1", b.b1);
}

// The requested gain is not printed: the cut gain g and the boost flag say it.
void dumpShelf(const char* path, const ShelfSection& h)
{
    fieldOf(path, "g", h.g);
    fieldOf(path, "isLowShelf", h.isLowShelf);
    fieldOf(path, "bypass", h.bypass);
    fieldOf(path, "gp", h.gp);
    fieldOf(path, "gm", h.gm);
    fieldOf(path, "gs", h.gs);
    fieldOf(path, "boost", h.boost);
}

// Shared by the low cut, the LRFilter array and the widener's two crossovers; isLowPass tells in
// the log which kind a section is.
void dumpBiquad(const char* path, const BiquadSection& q)
{
    fieldOf(path, "fc", q.fc);
    fieldOf(path, "isLowPass", q.isLowPass);
    fieldOf(path, "bypass", q.bypass);
    fieldOf(path, "b0", q.b0);
    fieldOf(path, "b1", q.b1);
    fieldOf(path, "b2", q.b2);
    fieldOf(path, "a1", q.a1);
    fieldOf(path, "a2", q.a2);
}

}  // namespace

// Fields are loaded one at a time and no edit is opened here, so the lines describe a single state
// only if nothing sets the record meanwhile. The pitch shifter, the user gain and the kid-safe
// settings outside the compressors are not among the lines.
void dumpEngineState(const EngineState& s)
{
    // Needs a name: an unnamed temporary would give the old locale back at the end of this
    // statement, and under a decimal-comma locale 0.5 could then print as 0,500000.
    ScopedCLocale numbersWithAPoint;
    // The prefix is fixed text, so another record passed in is logged under thisBTE as well.
    const char* top = "thisBTE";

    fieldOf(top, "version", s.version);
    fieldOf(top, "global_input_gain", s.global_input_gain);
    fieldOf(top, "global_output_gain", s.global_output_gain);
    fieldOf(top, "global_bypass_multiband", s.global_bypass_multiband);
    fieldOf(top, "global_bypass_highband", s.global_bypass_highband);
    fieldOf(top, "global_bypass_midband", s.global_bypass_midband);
    fieldOf(top, "global_usereq_position", s.global_usereq_position);

    // The counts in these loops are written out and have to change together with the record's
    // arrays.
    for (int i = 0; i < 3; ++i) {
        IndexedPath path("thisBTE.compressor", i);
        dumpCompressor(path.text, path.text, s.compressor[i]);
    }
    for (int i = 0; i < 10; ++i) {
        // The temporary path lasts until the end of the full expression, thus through the whole
        // dumpBell call.
        dumpBell(IndexedPath("thisBTE.bellFilter", i).text, s.bellFilter[i]);
    }
    for (int i = 0; i < 2; ++i) {
        dumpBell(IndexedPath("thisBTE.userEq", i).text, s.userEq[i]);
    }
    for (int i = 0; i < 4; ++i) {
        dumpShelf(IndexedPath("thisBTE.shelfFilter", i).text, s.shelfFilter[i]);
    }
    dumpBiquad("thisBTE.lowCutFilter", s.lowCutFilter);
    for (int i = 0; i < 4; ++i) {
        dumpBiquad(IndexedPath("thisBTE.LRFilter", i).text, s.LRFilter[i]);
    }

    const StereoWidenerParams& w = s.stereoWidener;
    // The widener's paths start at stereoWidener, without the thisBTE prefix that the limiters
    // below carry; a search of the log has to allow for both.
    dumpCompressor("stereoWidener.compressor1", "stereoWidener.compresso1", w.compressor1);
    dumpShelf("stereoWidener.shelfFilterLO", w.shelfFilterLO);
    dumpShelf("stereoWidener.shelfFilterHI", w.shelfFilterHI);
    dumpBiquad("stereoWidener.xover1LO", w.xover1LO);
    dumpBiquad("stereoWidener.xover1HI", w.xover1HI);
    const char* widener = "stereoWidener";
    fieldOf(widener, "loGain", w.loGain);
    fieldOf(widener, "midGain", w.midGain);
    fieldOf(widener, "mGain", w.mGain);
    fieldOf(widener, "sGain", w.sGain);
    fieldOf(widener, "grlimit", w.grlimit);
    fieldOf(widener, "bypass", w.bypass);

    const YLimiterParams& y = s.ylimiter;
    const char* ylim = "thisBTE.ylimiter";
    fieldOf(ylim, "inputGain", y.inputGain);
    fieldOf(ylim, "threshold", y.threshold);
    fieldOf(ylim, "ceiling", y.ceiling);
    fieldOf(ylim, "releaseTime", y.releaseTime);
    fieldOf(ylim, "softClip", y.softClip);
    fieldOf(ylim, "bypass", y.bypass);
    fieldOf(ylim, "fgain", y.fgain);
    fieldOf(ylim, "coeff", y.coeff);

    const W1LimiterParams& l = s.w1limiter;
    const char* w1 = "thisBTE.w1limiter";
    fieldOf(w1, "inputGain", l.inputGain);
    fieldOf(w1, "threshold", l.threshold);
    fieldOf(w1, "ceiling", l.ceiling);
    fieldOf(w1, "releaseTime", l.releaseTime);
    fieldOf(w1, "bypass", l.bypass);
    fieldOf(w1, "ingain", l.ingain);
    fieldOf(w1, "outgain", l.outgain);
    fieldOf(w1, "coeff", l.coeff);
}
