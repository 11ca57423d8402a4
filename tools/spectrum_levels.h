#pragma once

// What a host reads off the spectra that BTEDriverLib_GetFftValues hands out:
// the level of the block they came from and the magnitude of each bin. Both
// the run command's meter and the live-control answers use them.

#include <cstdint>

// Bin spacing of the engine's 1764-frame blocks at 44100 Hz.
constexpr double kSpectrumBinHz = 25.0;
// The floor of spectrumBinDb: a bin holding nothing reads this.
constexpr double kSpectrumFloorDb = -150.0;

// The level of the block whose spectrum this is, in dBFS as meters show it
// (a full-scale sine reads 0); -HUGE_VAL for a block of zeros.
double levelDbfs(const double* re, const double* im, int32_t bins);

// One bin's magnitude in dB against a full-scale sine on that bin, floored
// at kSpectrumFloorDb.
double spectrumBinDb(double re, double im, int32_t bins);
