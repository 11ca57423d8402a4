#pragma once

// The feed-forward band compressor behind compressor[0..2] and the stereo
// widener's side compressor: a one-pole attack/release envelope of the
// detector's magnitude (double), a level relative to the threshold, a gain read
// from a table built for the ratio, then gain and makeup gain on one channel
// of an interleaved block, in place.
//
// Threads: the setters run on host threads, inside a SettingsEdit, and write
// the record given with sharedStore; the ratio setter stores only the ratio, and the
// edit gives the compressor a curve for it as it closes (a curve a block may be
// reading is never written). runCompressor runs on the audio thread. Nothing
// here allocates, locks or logs.

#include <cstdint>

#include "dsp/state.h"

// ---- Settings (host thread; write the record given) -----------------------
// Each setter ignores a value outside its range and then changes nothing. The
// band setters address compressor[index], index 0 to 2 (the caller's
// contract). The widener setters address stereoWidener.compressor1; their
// index is always 0 and is taken only to match the band setters.

// Attack time, 0 to 99 ms; also its smoothing coefficient.
void setCompressorAttackTime(EngineState& record, int32_t index, float ms);
// Release time, 0 to 495 ms; also its smoothing coefficient.
void setCompressorReleaseTime(EngineState& record, int32_t index, float ms);
// Makeup gain, linear 0.009999 to 14.9623566 (-40 to +23.5 dB, compared in double).
void setCompressorMakeupGain(EngineState& record, int32_t index, float g);
// Threshold, linear 0.0025117 (compared in double) to 1.0; also both inverse thresholds.
void setCompressorThreshold(EngineState& record, int32_t index, float t);
// Ratio 1 to 800; the gain table follows as the edit closes (65535 powers,
// about a millisecond, unless a curve for the ratio is at hand). A ratio of 0
// or below is refused (the curve's exponent 1/r - 1 needs r >= 1), and so is
// any ratio while the compressor has no gain table yet.
void setCompressorRatio(EngineState& record, int32_t index, int32_t ratio);

void setWidenCompressorAttackTime(EngineState& record, int32_t index, float ms);
void setWidenCompressorReleaseTime(EngineState& record, int32_t index, float ms);
void setWidenCompressorMakeupGain(EngineState& record, int32_t index, float g);
void setWidenCompressorThreshold(EngineState& record, int32_t index, float t);
void setWidenCompressorRatio(EngineState& record, int32_t index, int32_t ratio);

// ---- Design (any thread) --------------------------------------------------

// The per-sample smoothing coefficient for timeMs: exp(log10(0.01) / samples)
// with samples = sampleRate * 0.001 * timeMs, in double; 0 for a time of 0.
double smoothingCoefficient(float timeMs, float sampleRate);
// Fills the kGainTableSize entries of table for ratio (>= 1): entry 0 is 0,
// entry k is (k / 2048)^(1/ratio - 1) in double. Only into a curve that no
// block reads (dsp/settings_exchange.h).
void fillGainTable(double* table, int32_t ratio);

// ---- Process (audio thread) -----------------------------------------------
// Glossary:
//   E      detector envelope, linear magnitude, double; the only state kept
//          between blocks. A bypassed compressor leaves it (and the samples)
//          unchanged and resumes from it when switched on again.
//   lvl    E over the threshold (1.0 = at the threshold); only lvl > 1 is
//          compressed.
//   g      the gain read from the table for lvl; g >= gainFloor in side-chain mode.

// Compresses frameCount samples of one channel in place (samples stepped by
// two). The detector listens to the channel itself, or, when useSideChain is
// non-zero, to sideChain (stepped by two; the channel itself if null), and the
// gain is then held at or above gainFloor. kidSafe non-zero selects the
// kid-safe inverse threshold; the chain passes the kidSafe flag of the record
// it runs on. Audio thread; allocates nothing.
void runCompressor(float* samples, const float* sideChain, const CompressorParams& params,
                   double& envelope, float gainFloor, int frameCount, int32_t useSideChain,
                   int32_t kidSafe);

// Both channels of an interleaved block in one pass, each with its own
// envelope, no side-chain (the band compressors' use). Every output bit and
// both envelopes are those that runCompressor gives for each channel alone.
void runCompressorStereo(float* frames, const CompressorParams& params, double& envelopeLeft,
                         double& envelopeRight, int frameCount, int32_t kidSafe);
