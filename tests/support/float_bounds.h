#pragma once

// The floats on either side of a range bound written as a decimal. A setter
// that compares a float argument with such a bound in double accepts exactly
// the floats on its side of the decimal value; these are the last float it
// must accept and the first it must refuse.

#include <cmath>

struct BoundFloats {
    float inside;
    float outside;
};

// Lower bound: inside is the smallest float >= bound, outside the float below it.
inline BoundFloats lowerBound(double bound)
{
    float f = static_cast<float>(bound);
    if (static_cast<double>(f) < bound) {
        f = std::nextafter(f, INFINITY);
    }
    return {f, std::nextafter(f, -INFINITY)};
}

// Upper bound: inside is the largest float <= bound, outside the float above it.
inline BoundFloats upperBound(double bound)
{
    float f = static_cast<float>(bound);
    if (static_cast<double>(f) > bound) {
        f = std::nextafter(f, -INFINITY);
    }
    return {f, std::nextafter(f, INFINITY)};
}
