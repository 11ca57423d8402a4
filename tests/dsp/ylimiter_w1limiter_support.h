#pragma once

// Signals and a block splitter shared by the two limiters' tests.

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <random>
#include <vector>

namespace limiter_test {

// Interleaved stereo: a sine of 100 samples per period on the left and its
// cosine on the right, with a level that steps every tenth of the length
// through `levels`, so a timing fault shows up as a level fault.
inline std::vector<float> steppedSine(int frames, std::initializer_list<float> levels)
{
    std::vector<float> block(2 * static_cast<size_t>(frames));
    const std::vector<float> steps(levels);
    for (int n = 0; n < frames; ++n) {
        const size_t step = std::min(steps.size() - 1, static_cast<size_t>(n) * 10 / frames);
        const double phase = 2.0 * std::numbers::pi * n / 100.0;
        block[2 * n] = static_cast<float>(steps[step] * std::sin(phase));
        block[2 * n + 1] = static_cast<float>(steps[step] * std::cos(phase));
    }
    return block;
}

// Interleaved stereo noise, uniform in -peak..peak, each channel on its own.
inline std::vector<float> randomStereo(int frames, float peak, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> sample(-peak, peak);
    std::vector<float> block(2 * static_cast<size_t>(frames));
    for (float& x : block) {
        x = sample(generator);
    }
    return block;
}

// Feeds the block to run(pointer, frames) in pieces of the given lengths,
// repeating the pattern until the block is used up.
template <class Run>
void runInPieces(Run run, std::vector<float>& block, std::initializer_list<int> pieces)
{
    const int frames = static_cast<int>(block.size() / 2);
    int done = 0;
    while (done < frames) {
        for (int piece : pieces) {
            const int length = std::min(piece, frames - done);
            if (length <= 0) {
                break;
            }
            run(block.data() + 2 * done, length);
            done += length;
        }
    }
}

}  // namespace limiter_test
