#pragma once

// Two channels of one interleaved frame in the two low lanes of one vector
// register. The channels' recursions are independent, and every lane
// operation is the IEEE single operation the scalar code does, so running both
// channels this way gives the scalar code's bits for each channel in half the
// time. The two upper lanes are held at zero (loads clear them and every
// constant's upper lanes meet only zeros), so they never hold a NaN or a
// denormal that could slow the arithmetic down.

#include <cstring>

typedef float StereoLanes __attribute__((vector_size(16)));

inline StereoLanes lanesOf(float left, float right)
{
    return StereoLanes{left, right, 0.0f, 0.0f};
}

inline StereoLanes loadFrame(const float* frame)
{
    StereoLanes v = {0.0f, 0.0f, 0.0f, 0.0f};
    std::memcpy(&v, frame, 2 * sizeof(float));
    return v;
}

inline void storeFrame(float* frame, StereoLanes v)
{
    std::memcpy(frame, &v, 2 * sizeof(float));
}

inline float leftLane(StereoLanes v)
{
    return v[0];
}

inline float rightLane(StereoLanes v)
{
    return v[1];
}
