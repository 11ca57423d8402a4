#pragma once

// Test helpers for the loaders: a whole image of what a load may change (the
// live record, the contents of its four gain curves, the knob positions), so
// that a load can be compared bit for bit with a reference that applies the
// same settings through the setters by hand.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dsp/state.h"

struct EngineImage {
    std::unique_ptr<EngineState> record;
    std::vector<double> curves;  // the four live gain curves, one after the other
    int32_t knobs[6];            // fc, q, g positions of both bands

    // Of thisBTE and the knob globals now.
    static EngineImage take();
    // Puts everything back into thisBTE, its curves and the knob globals.
    void restore() const;
};

// Puts start back, runs run and returns the image it leaves.
EngineImage imageAfter(const EngineImage& start, const std::function<void()>& run);

// "" when both images are equal bit for bit, else where they first differ.
std::string describeDifference(const EngineImage& actual, const EngineImage& expected);

// The contents of one gain curve.
std::vector<double> curveOf(const CompressorParams& compressor);

// The state dump's text, without the level word and tag, one entry a line.
std::vector<std::string> dumpedLines(const std::string& output);

// Runs the parse with standard output captured; returns what it printed.
std::string capturedPresetParse(const std::string& text);
std::string capturedProfileParse(const std::string& text);

// A file of the given bytes in the test's temporary folder; returns its path.
std::string writeTemporaryFile(const std::string& name, const std::string& bytes);

// bytes of text that match no key: short lines, the last one unended.
std::string fillerText(std::size_t bytes);

// The folder of the shipped presets.
std::string presetDataPath(const std::string& fileName);

// Switches the whole process to a decimal-comma locale while alive, if one
// is installed (isActive() says).
class DecimalCommaLocale {
public:
    DecimalCommaLocale();
    ~DecimalCommaLocale();
    bool isActive() const { return active_; }

private:
    std::string saved_;
    bool active_ = false;
};
