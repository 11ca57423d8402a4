#pragma once

// The three filter sections the chain and the stereo widener are built from:
//
// - bell: a second-order peaking section in all-pass form, out = gp*x + gm*A(x);
// - shelf: a first-order shelf turning over near 1 kHz; it cuts with an
//   all-pass form and boosts with the exact inverse of the matching cut;
// - fourth-order section: one Butterworth low- or high-pass coefficient set
//   run twice in cascade, a Linkwitz-Riley crossover half (-6 dB at fc; the
//   low- and high-pass of one corner sum to an all-pass).
//
// Processing is single precision, one channel of an interleaved stereo block at
// a time: a channel is a pointer to its first sample, stepped by two floats.
// The designs mix double and single precision at fixed points; the stored
// coefficients are what the state dump prints, so each conversion is written
// where it happens.
//
// Threads: the setters and designs run on host threads and write their section
// field by field with sharedStore; the run routines run on the audio thread,
// read the section once per call with sharedLoad and write only their memory.
// Nothing here allocates, locks or logs.

#include <cstdint>

#include "dsp/state.h"

// ---- Settings (host thread; write the record given) -----------------------
// Each setter ignores a value outside its range and then changes nothing.
// Indexes are the caller's contract: bellFilter 0-9, shelfFilter and LRFilter
// 0-3, userEq bands 0 and 1.

// bellFilter[index] gain at the centre, 0.1 (compared in double) to 10; keeps b0, b1.
void setBellGain(EngineState& record, int32_t index, float g);
// userEq[band] gain as setBellGain; also forgets the band's gain knob position.
void setUserEqGain(EngineState& record, int32_t band, float g);
// userEq[band] redesigned at fc Hz (28-850 for band 0, 850-20000 for band 1),
// q 0.4 (compared in double) to 8; forgets the band's fc and q knob positions.
void setUserEqBand(EngineState& record, int32_t band, int32_t fc, float q);
// shelfFilter[index] gain, linear 0.2511885 to 3.9810718 (-12 to +12 dB, both compared in double).
void setShelfGain(EngineState& record, int32_t index, float gain);
// shelfFilter[index] type as given (non-zero: low shelf); a boosting shelf gets its gs for the new type.
void setShelfType(EngineState& record, int32_t index, int32_t isLowShelf);
// The stereo widener's detector shelves: gain as setShelfGain.
void setWidenShelfLOGain(EngineState& record, float gain);
void setWidenShelfHIGain(EngineState& record, float gain);
// Recomputes gs of a widener shelf from its current type and g, whether or not it boosts.
void updateWidenShelfLOBoost(EngineState& record);
void updateWidenShelfHIBoost(EngineState& record);
// LRFilter[index] redesigned at fc Hz (28-20000), keeping its type flag as it was.
void setLRFrequency(EngineState& record, int32_t index, int32_t fc);
// LRFilter[index] redesigned at its fc as a low-pass (non-zero) or high-pass;
// stores the flag as given. Ignored while the section's fc is outside 28-20000.
void setLRType(EngineState& record, int32_t index, int32_t isLowPass);

// ---- Design (any thread; writes only the section given) -------------------

// Bell at fc Hz and q for sampleRate: writes fc (truncated), q (narrowed so
// that the bandwidth stays below Nyquist), b0 and b1; g, gp, gm, bypass untouched.
void designBell(float fc, float q, float sampleRate, BellSection& section);
// Butterworth low-pass at fc Hz: writes b0..a2, fc and isLowPass = 1; bypass untouched.
void designLowPass(int32_t fc, float sampleRate, BiquadSection& section);
// Butterworth high-pass at fc Hz: writes b0..a2, fc and isLowPass = 0; bypass untouched.
void designHighPass(int32_t fc, float sampleRate, BiquadSection& section);
// designLowPass or designHighPass at fc Hz for sampleRate, by the flag.
void designLinkwitzRileyHalf(int32_t fc, bool isLowPass, float sampleRate, BiquadSection& section);

// ---- Process (audio thread) ----------------------------------------------
// Memory glossary, per channel (floats, the section's own units):
//   bell:   x1, x2  the last two inputs;  a1, a2  the last two all-pass outputs
//   shelf:  s       the state of the first-order recursion
//   fourth order: x1, x2, y1, y2 of the first pass, then w1, w2, z1, z2 of the
//           second (w is the second pass's input, z its output)
// A bypassed section returns at once: its memory stays frozen and resumes from
// there when the section is switched on again.

// Filters frames samples of one channel in place (memory: 4 floats).
void runBell(float* memory, const BellSection& section, float* samples, int frames);
// Filters frames samples of one channel in place (memory: 1 float).
void runShelf(float* memory, const ShelfSection& section, float* samples, int frames);
// Reads one channel of input and writes the same channel of output (memory:
// 8 floats); input and output may be the same. Bypassed: output not written.
void runBiquad(float* memory, const BiquadSection& section, const float* input, float* output,
               int frames);

// Both channels of an interleaved block in one pass (frames points at the left
// sample of frame 0). The two recursions are independent, so every output bit
// and every memory value is the one the single-channel routine gives for that
// channel; only the time taken differs.
void runBellStereo(float* memoryLeft, float* memoryRight, const BellSection& section,
                   float* frames, int frameCount);
void runShelfStereo(float* memoryLeft, float* memoryRight, const ShelfSection& section,
                    float* frames, int frameCount);
void runBiquadStereo(float* memoryLeft, float* memoryRight, const BiquadSection& section,
                     const float* inputFrames, float* outputFrames, int frameCount);

// Shelves and bells one after another on both channels of a block, in
// place, with the bits of one runBiquadStereo, runShelfStereo or
// runBellStereo call per section: first a fourth-order section if one is
// given (then no bells), then the shelves, then the bells, each in the order
// added, and last a band compressor if one is given, with the bits of
// runCompressorStereo. They
// run as a lagged pipeline: while one section works on frame n, the next
// works on a frame a few frames earlier, so the sections' recursions overlap
// in time instead of waiting on one another; each one's arithmetic is that of
// its own run routine, on the same values. A bypassed section is left out.
// The record only points at the sections and memories; it is read when the
// cascade runs.
constexpr int kMaxCascadeShelves = 2;
constexpr int kMaxCascadeBells = 12;
struct StereoCascade {
    struct Member {
        const void* section;  // a ShelfSection or a BellSection
        float* memory[2];     // left, right
    };
    struct FourthOrderMember {
        const BiquadSection* section = nullptr;
        float* memory[2] = {nullptr, nullptr};
    };
    FourthOrderMember fourthOrder;
    int shelfCount = 0;
    Member shelves[kMaxCascadeShelves];
    int bellCount = 0;
    Member bells[kMaxCascadeBells];
    struct CompressorMember {
        const CompressorParams* params = nullptr;
        double* envelope[2] = {nullptr, nullptr};  // left, right
        int32_t kidSafe = 0;
    };
    CompressorMember compressor;

    void addFourthOrder(const BiquadSection& section, float* memoryLeft, float* memoryRight);
    void addShelf(const ShelfSection& section, float* memoryLeft, float* memoryRight);
    void addBell(const BellSection& section, float* memoryLeft, float* memoryRight);
    void addCompressor(const CompressorParams& params, double& envelopeLeft, double& envelopeRight,
                       int32_t kidSafe);
};
void runCascadeStereo(const StereoCascade& cascade, float* frames, int frameCount);

// The cascade of the bells given (bell i's memory in memoryLeft[i], memoryRight[i]).
void runBellsStereo(float* const* memoryLeft, float* const* memoryRight, const BellSection* sections,
                    int sectionCount, float* frames, int frameCount);

// Up to four fourth-order sections on both channels, each from its own input
// block into its own output block, with the bits of one runBiquadStereo call
// per section in the order given: a section may read the block an earlier
// one writes (it then runs a few frames behind it), or the same input as
// another. Blocks are the same or do not overlap. None may be bypassed (a
// bypassed section writes nothing; the caller runs those one by one).
constexpr int kMaxBiquadRoutes = 4;
struct StereoBiquadRoute {
    const BiquadSection* section;
    float* memory[2];  // left, right
    const float* input;
    float* output;
};
// After the sections, up to two band compressors may run in place on blocks
// the sections write, with the bits of one runCompressorStereo call each, in
// the order given.
constexpr int kMaxBandCompressors = 2;
struct StereoBandCompressor {
    const CompressorParams* params;
    double* envelope[2];  // left, right
    int32_t kidSafe;
    float* frames;
};
void runBiquadsStereo(const StereoBiquadRoute* routes, int count, int frameCount,
                      const StereoBandCompressor* compressors = nullptr, int compressorCount = 0);

// ---- Channel utilities (audio thread; scratch buffers only) ---------------

// Copies 2 * frames samples (both channels).
void copyStereo(const float* source, float* destination, int frames);
// Multiplies frames samples of one channel by gain, in place.
void scaleChannel(float gain, float* channel, int frames);
// out = a + b for one channel; out may be a or b.
void sumChannels2(const float* a, const float* b, float* out, int frames);
// out = (a + b) + c for one channel; out may be any of the inputs.
void sumChannels3(const float* a, const float* b, const float* c, float* out, int frames);
