#include "presets/defaults.h"

#include "base/log.h"
#include "dsp/block.h"
#include "dsp/chain.h"
#include "dsp/compressor.h"
#include "dsp/filters.h"
#include "dsp/pitchshifter.h"
#include "dsp/settings_exchange.h"
#include "dsp/state.h"
#include "dsp/w1limiter.h"
#include "dsp/ylimiter.h"
#include "presets/knobs.h"

namespace {

constexpr float kSampleRate = 44100.0f;
// 30 ms attack, 150 ms release, unity makeup and threshold, ratio 1 (its
// curve follows as the edit closes).
void resetCompressor(CompressorParams& c, float sampleRate)
{
    sharedStore(c.attackTime, 30.0f);
    sharedStore(c.attack, smoothingCoefficient(30.0f, sampleRate));
    sharedStore(c.releaseTime, 150.0f);
    sharedStore(c.release, smoothingCoefficient(150.0f, sampleRate));
    sharedStore(c.makeupGain, 1.0f);
    sharedStore(c.threshold, 1.0f);
    sharedStore(c.inverseThreshold, 1.0f);
    sharedStore(c.kidsafe_inverseThreshold, 14.285714f);
    sharedStore(c.ratio, 1);
    sharedStore(c.bypass, 0);
}

void resetBell(BellSection& bell, float sampleRate)
{
    sharedStore(bell.g, 1.0f);
    sharedStore(bell.gp, 1.0f);
    sharedStore(bell.gm, 0.0f);
    designBell(850.0f, 1.8f, sampleRate, bell);
    sharedStore(bell.bypass, 0);
}

void resetLimiters(EngineState& s, float sampleRate)
{
    YLimiterParams& y = s.ylimiter;
    sharedStore(y.inputGain, 1.0f);
    sharedStore(y.threshold, 1.0f);
    sharedStore(y.ceiling, 1.0f);
    sharedStore(y.releaseTime, 150.0f);
    sharedStore(y.fgain, 1.0f);
    sharedStore(y.outgain, 1.0f);
    sharedStore(y.coeff, designYLimiterRelease(150.0f, sampleRate));
    sharedStore(y.softClip, 0);
    sharedStore(y.bypass, 1);

    W1LimiterParams& w = s.w1limiter;
    sharedStore(w.inputGain, 1.0f);
    sharedStore(w.threshold, 1.0f);
    sharedStore(w.ceiling, 1.0f);
    sharedStore(w.releaseTime, 150.0f);
    sharedStore(w.ingain, 1.0f);
    sharedStore(w.outgain, 0.0009746589f);  // 1 / 1026
    sharedStore(w.coeff, designW1LimiterRelease(150.0f, sampleRate));
    sharedStore(w.bypass, 1);
}

void resetPitchShifter(PitchShifterParams& p, float sampleRate)
{
    sharedStore(p.pitchFactor, 1.0f);
    sharedStore(p.bypass, 1);
    sharedStore(p.frameSize, 1024);
    sharedStore(p.oversampling, 8);
    sharedStore(p.halfFrame, 512);
    sharedStore(p.hopSize, 128);
    sharedStore(p.binWidth, static_cast<double>(sampleRate) * 0.0009765625);
    sharedStore(p.expectedPhaseStep, 0.7853981633974483);
    sharedStore(p.inputLatency, 896);
}

void resetWidener(EngineState& s, float sampleRate)
{
    StereoWidenerParams& w = s.stereoWidener;
    resetCompressor(w.compressor1, sampleRate);
    setWidenShelfLOGain(s, 1.0f);
    sharedStore(w.shelfFilterLO.isLowShelf, 1);
    sharedStore(w.shelfFilterLO.bypass, 0);
    setWidenShelfHIGain(s, 1.0f);
    sharedStore(w.shelfFilterHI.isLowShelf, 0);
    sharedStore(w.shelfFilterHI.bypass, 0);
    designLowPass(400, sampleRate, w.xover1LO);
    sharedStore(w.xover1LO.bypass, 0);
    designHighPass(400, sampleRate, w.xover1HI);
    sharedStore(w.xover1HI.bypass, 0);
    sharedStore(w.loGain, 1.0f);
    sharedStore(w.mGain, 1.0f);
    sharedStore(w.midGain, 1.58489f);
    sharedStore(w.bypass, 1);
}

}  // namespace

bool allocateGainTables()
{
    SettingsEdit edit;
    return allocateGainCurves(thisBTE);
}

void resetEngineState(EngineState& s)
{
    // The reset is the first thing a flatten or a preset load does; before the
    // first initialisation it brings the curves along, so no setter meets a
    // compressor without one.
    SettingsEdit edit;
    allocateGainCurves(s);

    // The blocks' memories are cleared before the first block on the
    // settings this edit publishes; the record's own are never run, and stay
    // as initialised.
    askForMemoryReset();
    clearChainMemories(s);
    sharedStore(s.sampleRate, kSampleRate);
    const float sampleRate = kSampleRate;

    for (CompressorParams& c : s.compressor) {
        resetCompressor(c, sampleRate);
    }
    for (BellSection& bell : s.bellFilter) {
        resetBell(bell, sampleRate);
    }
    for (int i = 0; i < 4; ++i) {
        setShelfGain(s, i, 1.0f);
        sharedStore(s.shelfFilter[i].bypass, 0);
        sharedStore(s.shelfFilter[i].isLowShelf, (i == 0 || i == 2) ? 1 : 0);
    }
    designHighPass(20, sampleRate, s.lowCutFilter);
    sharedStore(s.lowCutFilter.bypass, 0);
    for (int i = 0; i < 4; ++i) {
        if (i == 0 || i == 2) {
            designLowPass(850, sampleRate, s.LRFilter[i]);
        } else {
            designHighPass(850, sampleRate, s.LRFilter[i]);
        }
        sharedStore(s.LRFilter[i].bypass, 0);
    }
    resetLimiters(s, sampleRate);
    resetPitchShifter(s.pitchShifter, sampleRate);

    sharedStore(s.global_input_gain, 1.0f);
    sharedStore(s.global_output_gain, 1.0f);
    sharedStore(s.kidsafe_input_gain, 0.07f);
    sharedStore(s.global_bypass_multiband, 1);
    sharedStore(s.global_bypass_highband, 1);
    sharedStore(s.global_bypass_midband, 1);
    sharedStore(s.global_usereq_position, 0);

    resetWidener(s, sampleRate);
}

void flattenAll(EngineState& s)
{
    SettingsEdit edit;
    resetEngineState(s);
    ensureGKnobTable();
    sharedStore(s.stereoWidener.sGain, 1.0f);
    sharedStore(s.stereoWidener.grlimit, 1.0f);
    sharedStore(s.userGain, 1.0f);

    // The positions stored are those of the values just set: fcKnobTable[0]
    // is 28 Hz, [30] 900 Hz, qKnobTable[4] 0.8. The setters clear them first.
    setUserEqGain(s, 0, sharedLoad(gKnobTable[kGKnobUnityPosition]));
    sharedStore(gKnobIndex[0], kGKnobUnityPosition);
    setUserEqBand(s, 0, 28, 0.8f);
    sharedStore(fcKnobIndex[0], 0);
    sharedStore(qKnobIndex[0], 4);
    setUserEqGain(s, 1, sharedLoad(gKnobTable[kGKnobUnityPosition]));
    sharedStore(gKnobIndex[1], kGKnobUnityPosition);
    setUserEqBand(s, 1, 900, 0.8f);
    sharedStore(fcKnobIndex[1], 30);
    sharedStore(qKnobIndex[1], 4);
}

void initEngine()
{
    SettingsEdit edit;
    // What a load before left waiting comes in without its fade: the engine
    // starts from its defaults.
    dropProfileFade();
    if (!allocateGainCurves(thisBTE)) {
        // The compressors then pass their signal through unchanged, which is
        // the sound of the default curve; the rest of the engine works.
        logMessage(LogDebug, "bteDriverLib", "Compressor gain curves could not be allocated!");
    }
    sharedStore(thisBTE.crossfadePending, 0);
    sharedStore(thisBTE.profileFadeState, 0);
    buildGKnobTable();
    flattenAll(thisBTE);
    // On, with a pending crossfade from the unprocessed sound.
    requestEngineSwitch(1);
    sharedStore(thisBTE.kidSafe, 0);
    sharedStore(thisBTE.userEq[0].bypass, 0);
    sharedStore(thisBTE.userEq[1].bypass, 0);
    sharedStore(thisBTE.stereoWidener.bypass, 1);
}
