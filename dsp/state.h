#pragma once

// The engine state record: every DSP setting, derived coefficient and piece of
// processing memory in one plain record. thisBTE is the record the host side
// sees: the setters, the loaders, the reset and the state dump work on it.
// The blocks run on runningState (dsp/block.h), whose settings are a set
// published whole from thisBTE (dsp/settings_exchange.h) and whose memories
// are the audio thread's alone.
//
// Who touches it, and why there is no lock the audio thread could wait on:
// - host threads (parameter exports, preset and profile loaders, the reset)
//   change thisBTE inside a SettingsEdit, which they take in turns; a host
//   call may be slow (a preset load), and the audio thread must never wait;
// - the audio thread takes the newest published set between blocks and runs
//   the chain on its own record; of thisBTE it reads and writes only the
//   three transition flags (crossfadePending, profileFadeState,
//   engineEnabled), which are atomics apart from the sets: read once per block
//   by the block processor and cleared with a compare-and-exchange, so that a
//   switch that lands during a transition block is never lost.
// Fields are read and written through the relaxed atomic helpers of
// shared_access.h, so that a getter on another host thread (or a flag read)
// always sees a field whole. The processors copy what they need into locals
// at the start of a block, work on the locals, and store their memories back
// at the end.
//
// All fields are 4 or 8 bytes and naturally aligned; the field order is the one
// the state dump prints.

#include <cstdint>

#include "base/shared_access.h"

constexpr int kGainTableSize = 65536;
constexpr int kScratchFloats = 4096;  // every DSP scratch buffer; a block holds at most 2048 frames
constexpr int kMaxBlockFrames = kScratchFloats / 2;

struct CompressorParams {
    float attackTime;              // ms
    float releaseTime;             // ms
    float makeupGain;              // linear
    float threshold;               // linear level, at most 1.0
    int32_t ratio;                 // 1 = no compression, 800 = limiting
    int32_t bypass;
    double release;                // exp(log10(0.01) / (sampleRate * 0.001 * releaseTime))
    double attack;                 // the same with attackTime
    double* gainTable;             // kGainTableSize entries: (i / 2048)^(1/ratio - 1), entry 0 is 0
    float inverseThreshold;        // 1 / threshold
    float kidsafe_inverseThreshold;// inverseThreshold * 14.285714
};

struct BellSection {
    float g;      // gain at the centre frequency
    int32_t fc;   // Hz
    float q;
    int32_t bypass;
    float gp;     // (1 + g) / 2
    float gm;     // (1 - g) / 2
    float b0;     // all-pass k2
    float b1;     // all-pass -cos(w0) * (1 + k2)
};

struct ShelfSection {
    float gain;   // as requested, -12 dB to +12 dB
    int32_t isLowShelf;
    int32_t bypass;
    float g;      // cut gain, never above 1
    float gp;
    float gm;
    float gs;     // boost normalisation, 0 while boost is 0
    int32_t boost;
};

// One normalised second-order set, run twice in cascade (fourth order).
struct BiquadSection {
    int32_t fc;   // Hz
    int32_t isLowPass;
    int32_t bypass;
    float b0, b1, b2;
    float a1, a2;
};

struct YLimiterParams {
    float inputGain;
    float threshold;
    float ceiling;
    float releaseTime;  // ms
    int32_t softClip;
    int32_t bypass;
    float fgain;        // inputGain / threshold
    float outgain;      // ceiling / threshold
    float coeff;        // 0.001^(1 / (sampleRate * releaseTime / 1000))
};

struct W1LimiterParams {
    float inputGain;
    float threshold;
    float ceiling;
    float releaseTime;  // ms
    int32_t bypass;
    float ingain;       // inputGain / threshold
    float outgain;      // ceiling / (threshold * 1026)
    float coeff;        // 0.1^(1 / (sampleRate * releaseTime / 1000))
};

struct StereoWidenerParams {
    CompressorParams compressor1;
    ShelfSection shelfFilterLO;
    ShelfSection shelfFilterHI;
    BiquadSection xover1LO;
    BiquadSection xover1HI;
    float loGain;
    float midGain;
    float mGain;
    float sGain;
    float grlimit;      // 1 / sGain
    int32_t bypass;
};

struct PitchShifterParams {
    float pitchFactor;          // 0 to 1
    int32_t bypass;
    int32_t frameSize;          // N, 1024 in every mode
    int32_t oversampling;       // 8, 16 or 32
    int32_t halfFrame;          // N / 2
    int32_t hopSize;            // N / oversampling
    double binWidth;            // sampleRate / N, Hz
    double expectedPhaseStep;   // 2 pi * hopSize / N
    int32_t inputLatency;       // N - hopSize
};

struct PitchShifterState {
    float inputFifo[2048];
    float outputFifo[2048];
    float previousPhase[1025];
    float phaseSum[1025];
    float overlapAccum[4096];
    int32_t fifoPos;            // 0: not started
};

struct YLimiterMemory {
    float s0, s1, s2, s3;       // the four cascaded smoothers
    float hold[4];              // staggered peak-hold accumulators
    int32_t holdIndex;          // next hold slot, 0 to 3
    float env1, env2;           // the two release envelopes
};

struct W1LimiterMemory {
    float peakStages[63];       // sliding-maximum cascade: stages of 1, 2, 4, 8, 16, 32 slots
    float boxRing[64][2];       // per frame: the gain value and the first-stage sum
    float delayRing[64][2];     // the last 64 input frames, left and right
    float sum1, sum2;           // running sums of the two smoothing stages
    float acc1, acc2;           // exact re-summation accumulators
    float gain;                 // gain after attack/release
    int32_t index;              // frame position 0 to 63, shared by all rings
};

struct EngineState {
    int32_t version;
    int32_t crossfadePending;
    int32_t profileFadeState;     // 0 idle, 1 fade-out pending, 2 fade-in pending
    float sampleRate;
    float shelfMemory[4][6][2];
    float lowCutMemory[6][8];
    float lrMemory[4][6][8];
    float bellMemory[10][6][4];
    float userEqMemory[2][6][4];
    double compressorEnvelope[3][2];
    float xover1LOMemory[2][8];
    float xover1HIMemory[2][8];
    float widenerShelfLOMemory[2];
    float widenerShelfHIMemory[2];
    double widenerCompressorEnvelope;
    YLimiterMemory yLimiterMemory;
    W1LimiterMemory w1LimiterMemory;
    PitchShifterState pitchShifterState;
    int32_t engineEnabled;
    BellSection userEq[2];
    float userGain;
    int32_t kidSafe;
    CompressorParams compressor[3];
    BellSection bellFilter[10];
    ShelfSection shelfFilter[4];
    BiquadSection lowCutFilter;
    BiquadSection LRFilter[4];
    YLimiterParams ylimiter;
    W1LimiterParams w1limiter;
    float global_input_gain;
    float global_output_gain;
    int32_t global_bypass_multiband;
    int32_t global_bypass_highband;
    int32_t global_bypass_midband;
    int32_t global_usereq_position;
    StereoWidenerParams stereoWidener;
    PitchShifterParams pitchShifter;
    float kidsafe_input_gain;     // 0.07 * global_input_gain
};

static_assert(sizeof(EngineState) % 8 == 0, "whole-record copies go in 8-byte words");

// The record host threads edit. Zero at load; filled by initEngine.
extern EngineState thisBTE;

// Copies the whole record (settings, coefficients, memories and gain-curve
// references) field by field whole. Host thread; allocates nothing.
void copyEngineState(EngineState& dst, const EngineState& src);

// User-EQ knob state and tables, beside the record. -1: no knob position.
// Written by host threads only (knob exports, flatten); read by host threads.
extern int32_t fcKnobIndex[2];
extern int32_t qKnobIndex[2];
extern int32_t gKnobIndex[2];
extern float fcKnobTable[58];
extern float qKnobTable[16];
extern float gKnobTable[61];
