#pragma once

#include <cmath>

// 10^(dB/20) in double, rounded once to the float the setters take: every
// setter and table that takes decibels lands on the same float for a value.
inline float decibelsToLinear(float dB)
{
    return static_cast<float>(std::pow(10.0, static_cast<double>(dB) / 20.0));
}

// 20 log10 of a linear gain, in float, as the getters report it.
inline float linearToDecibels(float gain)
{
    return 20.0f * std::log10(gain);
}
