#pragma once

// Turning a headphone or speaker correction in the widely shared parametric-EQ
// text form ("Preamp: -6.2 dB", "Filter 1: ON PK Fc 105 Hz Gain 3.1 dB Q 0.70")
// into a preset of ours. Peaking filters become bell sections with the very
// same response; what the engine's sections cannot express exactly (shelves of
// second order, low- and high-pass, notches, peaks beyond ten) is fitted by
// least squares, in dB on a log-frequency grid, with the sections left over.
// Host threads; allocates. Only the final check of the result touches the
// engine (it loads the preset into thisBTE).

#include <string>
#include <vector>

// One filter line of the text form.
struct EqFilter {
    enum class Type { Peak, LowShelf, HighShelf, LowPass, HighPass, Notch };
    Type type = Type::Peak;
    double fcHz = 0;
    double gainDb = 0;
    double q = 0;
    int line = 0;  // where it stands in the file, for messages
};

struct EqCorrection {
    double preampDb = 0;
    std::vector<EqFilter> filters;  // the enabled ones, in file order
};

// Reads the text form. False with a message naming the line when a line is
// not of the form (filters switched OFF and comment lines are skipped).
bool parseEqCorrection(const std::string& text, EqCorrection& correction, std::string& error);

// The textbook (bilinear, "cookbook") response in dB of one filter at
// frequencyHz, for the engine's 44100 Hz.
double textbookResponseDb(const EqFilter& filter, double frequencyHz);

// The Q that the engine's bell (its all-pass form, whose bandwidth is w0 / q)
// needs for the textbook peaking response of this centre, gain and Q.
double bellQForPeak(double fcHz, double gainDb, double q);

struct EqImport {
    std::string presetText;      // a version-2 preset, header comments first
    double largestDeviationDb;   // |preset - correction| at most this, 20 Hz to 20 kHz
    int exactPeaks;              // peaking filters taken over exactly
    int fittedFilters;           // filters the fit stands in for
};

// Builds the preset: exact bells, then the fit, then the deviation of the
// preset as the library loads it (it is loaded into the engine, which must be
// initialised). sourceName goes into the header comment.
EqImport importEqCorrection(const EqCorrection& correction, const std::string& sourceName);

// The response in dB at frequencyHz of the engine as it stands (input gain,
// bells, shelves, low-cut; the user EQ flat), from its stored coefficients.
double engineResponseDb(double frequencyHz);

// The grid the fit and the deviation use: frequencies from 20 Hz to 20 kHz,
// pointsPerOctave to an octave, both ends included.
std::vector<double> logFrequencyGrid(int pointsPerOctave);
