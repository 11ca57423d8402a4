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

// The frame's two floats move as one 8-byte word in the low half of the
// register (a single load or store, upper half cleared on load).
typedef double StereoWord __attribute__((vector_size(16)));

inline StereoLanes loadFrame(const float* frame)
{
    double word;
    std::memcpy(&word, frame, sizeof word);
    return reinterpret_cast<StereoLanes>(StereoWord{word, 0.0});
}

inline void storeFrame(float* frame, StereoLanes v)
{
    const double word = reinterpret_cast<StereoWord>(v)[0];
    std::memcpy(frame, &word, sizeof word);
}

inline float leftLane(StereoLanes v)
{
    return v[0];
}

inline float rightLane(StereoLanes v)
{
    return v[1];
}

// Two detector envelopes, left and right, in double.
typedef double EnvelopeLanes __attribute__((vector_size(16)));

// Two sections' stereo pairs in one register: the first section's left and
// right in lanes 0 and 1, the second's in lanes 2 and 3. Each lane is its own
// recursion, so lane operations give each section the bits of its scalar code.
typedef float PairLanes __attribute__((vector_size(16)));

// Two frames (one 8-byte word each) into the low and high halves.
inline PairLanes loadTwoFrames(const float* low, const float* high)
{
    double lowWord;
    double highWord;
    std::memcpy(&lowWord, low, sizeof lowWord);
    std::memcpy(&highWord, high, sizeof highWord);
    return reinterpret_cast<PairLanes>(StereoWord{lowWord, highWord});
}

inline void storeLowFrame(float* frame, PairLanes v)
{
    const double word = reinterpret_cast<StereoWord>(v)[0];
    std::memcpy(frame, &word, sizeof word);
}

inline void storeHighFrame(float* frame, PairLanes v)
{
    const double word = reinterpret_cast<StereoWord>(v)[1];
    std::memcpy(frame, &word, sizeof word);
}
