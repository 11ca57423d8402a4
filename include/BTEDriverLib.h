/*
 * BTEDriverLib: the host's contract.
 *
 * The library enhances everything the system plays. The host creates one
 * engine, calls BTEDriverLib_ConfigureDrivers to route the system's sound
 * through the virtual device "Brisvane Tonal Engine", then drives the sound
 * with the parameter, preset, knob, limiter and spectrum calls below, and at
 * the end calls BTEDriverLib_RestoreDrivers and BTEDriverLib_Destroy.
 *
 * Threads: every call runs on the caller's thread; the library runs one audio
 * thread of its own while a stream is open. The lifecycle and routing calls on
 * one handle are made from one host thread at a time. Parameter calls may come
 * from any thread at any time; none of them blocks on the audio thread.
 *
 * Types: bool arguments are 8 bits (only that byte is read); int is 32-bit
 * signed; float is IEEE single; wide strings are NUL-terminated UTF-16; paths
 * are NUL-terminated narrow strings.
 */
#ifndef BTEDRIVERLIB_H
#define BTEDRIVERLIB_H

#include <stdint.h>

/* BTEDRIVERLIB_VERSION_MAJOR, _MINOR, _PATCH and _STRING. */
#include "BTEDriverLibVersion.h"

#if defined(_WIN32)
#  if defined(BTE_BUILDING_LIBRARY)
#    define BTE_API __declspec(dllexport)
#  else
#    define BTE_API __declspec(dllimport)
#  endif
#else
#  if defined(BTE_BUILDING_LIBRARY)
#    define BTE_API __attribute__((visibility("default")))
#  else
#    define BTE_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
typedef char16_t BTEWideChar;
#else
typedef uint16_t BTEWideChar;
#endif

typedef uint8_t BTEBool;
typedef struct EngineHandle EngineHandle;

/* Result codes of the device-side calls. 1002 is not used. */
enum {
    ResultOk = 0,                /* done */
    ResultUnchanged = 1,         /* SetOutputDevice: that device is already in use */
    ResultDriverNotFound = 1001, /* no output device carries the virtual device's name */
    ResultTransportFailed = 1003,/* the virtual driver's ring could not be reached */
    ResultOutputFailed = 1004    /* the output stream could not be opened */
};

/* ---- Lifecycle ---------------------------------------------------------- */

/* A new engine handle, all zero; touches no device. Null when memory is short. */
BTE_API EngineHandle* BTEDriverLib_Create(void);
/* Stops a running stream and frees the handle; null is ignored. Does not restore routing. */
BTE_API void BTEDriverLib_Destroy(EngineHandle* handle);
/* Makes the virtual device the default, resets the engine (switched off), starts the stream, moves the volume (non-zero flag: real device to full); 0, 1001, 1003 or 1004 (1004 for a null handle). */
BTE_API int32_t BTEDriverLib_ConfigureDrivers(EngineHandle* handle, BTEBool transferVolume);
/* Hands a moved volume back, stops the stream and makes the remembered endpoint the default again; null is ignored. */
BTE_API void BTEDriverLib_RestoreDrivers(EngineHandle* handle);

/* ---- Routing ------------------------------------------------------------ */

/* Output device index's name (at most 31 characters and a NUL) into a 40-character buffer; untouched for an index outside the list. */
BTE_API void BTEDriverLib_GetDeviceNameAtIndex(EngineHandle* handle, int32_t index, BTEWideChar* name);
/* Plays on the first device whose name contains name (device 0 when none; empty or null: automatic), restarting the stream; 1 when name is the one in use, else 0, 1003 or 1004 (1004 for a null handle). */
BTE_API int32_t BTEDriverLib_SetOutputDevice(EngineHandle* handle, const BTEWideChar* name);

/* ---- Engine switches ---------------------------------------------------- */

/* The engine switch as last stored (non-zero: on). */
BTE_API int32_t BTEDriverLib_BTEGetBTEEnabled(void);
/* Stores the switch as given and crossfades to it within the next block. */
BTE_API void BTEDriverLib_BTESetBTEEnabled(int32_t enabled);
/* The kid-safe switch as last stored. */
BTE_API int32_t BTEDriverLib_BTEGetKidSafeEnabled(void);
/* Stores the kid-safe switch as given (non-zero: quieter input, lower thresholds). */
BTE_API void BTEDriverLib_BTESetKidSafeEnabled(int32_t enabled);
/* 1 when the stereo widener runs, else 0. */
BTE_API int32_t BTEDriverLib_BTEGetStereoWidenEnabled(void);
/* Any non-zero value switches the stereo widener on, 0 switches it off. */
BTE_API void BTEDriverLib_BTESetStereoWidenEnabled(int32_t enabled);

/* ---- Stereo widen gain -------------------------------------------------- */

/* Side gain of the widener, linear 1.0 to 3.981072 (0 to +12 dB); others are ignored. */
BTE_API void BTEDriverLib_BTESetStereoWidenGain(float gain);
/* The same in dB (0 to +12). */
BTE_API void BTEDriverLib_BTESetStereoWidenGain_dB(float gainDb);
/* The side gain, linear. */
BTE_API float BTEDriverLib_BTEGetStereoWidenGain(void);
/* The side gain in dB. */
BTE_API float BTEDriverLib_BTEGetStereoWidenGain_dB(void);

/* ---- Presets ------------------------------------------------------------ */

/* Every setting back to its default, the user EQ flat (its bypass switches kept), no fade. */
BTE_API void BTEDriverLib_BTEFlattenAll(void);
/* Loads a preset file (first 4000 bytes) with a fade; 0 done, 1 the file cannot be opened or read (nothing changed). */
BTE_API int32_t BTEDriverLib_BTELoadPreset(const char* path);
/* Loads a widener profile file (first 500 bytes), values unchecked, no fade; 0 done, 1 cannot be opened or read. */
BTE_API int32_t BTEDriverLib_BTELoadStereoWidenProfile(const char* path);

/* ---- User EQ knobs ------------------------------------------------------ */

/* Knob 0/10 (band 0) or 1/11 (band 1): frequency from the Fc table, position 0-57; needs a Q position; others ignored. */
BTE_API void BTEDriverLib_FcKnobMoved(int32_t knob, int32_t position);
/* Band Q from the Q table, position 0-15; redesigns the band when it has an Fc position; others ignored. */
BTE_API void BTEDriverLib_QKnobMoved(int32_t knob, int32_t position);
/* Band gain from the gain table, position 0-60 (-12 to +18 dB in 0.5 dB steps, 24 is 0 dB); others ignored. */
BTE_API void BTEDriverLib_GKnobMoved(int32_t knob, int32_t position);
/* The band's Fc position, -1 when the band was last set by other means or the knob is unknown. */
BTE_API int32_t BTEDriverLib_GetFcKnob(int32_t knob);
/* The band's Q position, -1 as for BTEDriverLib_GetFcKnob. */
BTE_API int32_t BTEDriverLib_GetQKnob(int32_t knob);
/* The band's gain position, -1 as for BTEDriverLib_GetFcKnob. */
BTE_API int32_t BTEDriverLib_GetGKnob(int32_t knob);

/* ---- Y limiter ---------------------------------------------------------- */

/* Any non-zero byte switches the smoothed limiter on, 0 switches it off. */
BTE_API void BTEDriverLib_YLimSetEnabled(BTEBool enabled);
/* Input gain, linear, 0 to 3.162278 (+10 dB); outside that, nothing changes. */
BTE_API void BTEDriverLib_YLimSetInputGain(float inputGain);
/* Threshold, linear, 0.3162278 to 1 (-10 to 0 dB); outside that, nothing changes. */
BTE_API void BTEDriverLib_YLimSetThreshold(float threshold);
/* Ceiling, linear, 0.031623 to 1 (-30 to 0 dB); outside that, nothing changes. */
BTE_API void BTEDriverLib_YLimSetCeiling(float ceiling);
/* Release time in milliseconds, 1 to 300; else ignored. */
BTE_API void BTEDriverLib_YLimSetReleaseTime(float releaseMs);
/* Stores the byte as the soft-clip flag (non-zero: soft clip after the limiter). */
BTE_API void BTEDriverLib_YLimEnableSoftClip(BTEBool enabled);

/* ---- W1 limiter --------------------------------------------------------- */

/* Any non-zero byte switches the look-ahead limiter on (64 frames of delay), 0 switches it off. */
BTE_API void BTEDriverLib_W1FastLimSetEnabled(BTEBool enabled);
/* Threshold, then ceiling, then release time (ms), each checked and applied on its own. */
BTE_API void BTEDriverLib_W1FastLimSetInputs(float threshold, float ceiling, float releaseMs);
/* Stores the bypass flag as given (non-zero: the look-ahead limiter is off). */
BTE_API void BTE_W1Limiter_SetBypass(int32_t bypass);
/* Input gain, linear, 0 to 3.162278 (+10 dB); outside that, nothing changes. */
BTE_API void BTE_W1Limiter_SetInputGain(float inputGain);
/* Input gain in dB, converted with 10^(dB/20), then as BTE_W1Limiter_SetInputGain. */
BTE_API void BTE_W1Limiter_SetInputGain_dB(float inputGainDb);
/* Threshold, linear, 0.3162278 to 1 (-10 to 0 dB); outside that, nothing changes. */
BTE_API void BTE_W1Limiter_SetThreshold(float threshold);
/* Threshold in dB, converted with 10^(dB/20), then as BTE_W1Limiter_SetThreshold. */
BTE_API void BTE_W1Limiter_SetThreshold_dB(float thresholdDb);
/* Ceiling, linear, 0.031623 to 1 (-30 to 0 dB); outside that, nothing changes. */
BTE_API void BTE_W1Limiter_SetCeiling(float ceiling);
/* Ceiling in dB, converted with 10^(dB/20), then as BTE_W1Limiter_SetCeiling. */
BTE_API void BTE_W1Limiter_SetCeiling_dB(float ceilingDb);
/* Release time in milliseconds, 1 to 300; else ignored. */
BTE_API void BTE_W1Limiter_SetReleaseTime(float releaseMs);

/* ---- Spectrum ----------------------------------------------------------- */

/* Non-zero: transform both channels of every processed block from the next one on; 0 keeps the last spectra. */
BTE_API void BTEDriverLib_SetFftEnabled(BTEBool enabled);
/* Copies the last captured block's raw complex bins 0..count-1 (never two blocks mixed) into four arrays (1024 doubles always suffice); returns count: 882 for 1764-frame blocks, 0 before any capture. */
BTE_API int32_t BTEDriverLib_GetFftValues(double* leftRe, double* leftIm, double* rightRe, double* rightIm);

#ifdef __cplusplus
}
#endif

#endif /* BTEDRIVERLIB_H */
