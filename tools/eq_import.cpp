/*
 * Converts a parametric equaliser correction from its text form into a preset for the engine and
 * measures how closely the result follows it. The parsed filters are summed in dB on a logarithmic
 * frequency grid. Peaks that a bell can reproduce are taken over directly, and whatever remains is
 * fitted by least squares with the leftover bells, the shelves and, where it helps, the low-cut.
 * The finished text is loaded through parsePreset into the shared state thisBTE, from which
 * engineResponseDb computes the deviation, so an import replaces the sound settings held there.
 */
#include "tools/eq_import.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/shared_access.h"
#include "dsp/state.h"
#include "presets/preset_reader.h"

namespace {

using Complex = std::complex<double>;

constexpr double kPi = 3.14159265358979323846;
// Models and textbook filters alike are evaluated at this rate; half of it is the upper limit for
// Fc in the parser.
constexpr double kSampleRate = 44100.0;
// 1 / sqrt(2), the Q given to shelves and passes whose line names none.
constexpr double kButterworthQ = 0.70710678118654752;

// The engine's sections, as its setters and the preset reader accept them.
constexpr int kBellCount = 10;
constexpr int kShelfCount = 4;
constexpr double kBellLowestHz = 28;
constexpr double kBellHighestHz = 20000;
constexpr double kBellLowestQ = 0.4;
constexpr double kBellHighestQ = 8.0;
constexpr double kBellGainLimitDb = 19.999;   // setBellGain takes 0.1 to 10 (+-20 dB)
constexpr double kShelfGainLimitDb = 11.999;  // setShelfGain takes 0.2511885 to 3.9810718 (+-12 dB)
constexpr double kLowCutLowestHz = 20;
constexpr double kLowCutHighestHz = 400;
constexpr double kInputGainLowestDb = -40.0;  // globalInputGain takes 0.009999 to 3.98107171
constexpr double kInputGainHighestDb = 11.999;

// The shelf's first-order all-pass pole (turnover near 1 kHz).
constexpr double kShelfPole = 0.866f;

// A peak counts as taken over exactly when the bell's response is this close
// to the textbook one everywhere on the grid (float coefficients and whole
// hertz leave a few thousandths of a dB).
constexpr double kExactDb = 0.05;

// The fit and the deviation ignore depths below this: a notch's centre would
// otherwise weigh without bound.
constexpr double kFloorDb = -120.0;

// Above this the exact bells give up their exactness to the fit.
constexpr double kLargestWantedDb = 1.0;

Complex unitDelay(double frequencyHz)
{
    // A quarter of the sample rate, 11025 Hz, gives the angle -pi/2 and so the value -i.
    return std::polar(1.0, -2.0 * kPi * frequencyHz / kSampleRate);  // z^-1 on the unit circle
}

double toDb(Complex h)
{
    // A response of exactly zero has a logarithm of minus infinity, which the floor turns into
    // -120 dB, so sums and errors stay finite.
    return std::max(kFloorDb, 20.0 * std::log10(std::abs(h)));
}

double fromDb(double db)
{
    // An amplitude ratio: 20 dB is a factor of 10, 6 dB about 1.995.
    return std::pow(10.0, db / 20.0);
}

Complex biquad(double b0, double b1, double b2, double a0, double a1, double a2, Complex zi)
{
    // zi stands for z^-1. The coefficients need no normalising, as a0 takes part in the division.
    return (b0 + b1 * zi + b2 * zi * zi) / (a0 + a1 * zi + a2 * zi * zi);
}

// ---- The engine's sections, in double, from their stored form -------------

// H = gp + gm A(z), A the second-order all-pass with k2 = b0, k1 = b1.
Complex bellResponse(double gp, double gm, double k2, double k1, Complex zi)
{
    // Numerator and denominator have the same coefficients in reverse order, so the magnitude is 1
    // at each frequency and only the phase turns. A is 1 at 0 Hz and -1 at the centre, which makes
    // the bell's gain gp + gm far away and gp - gm at the centre.
    const Complex allPass = (k2 + k1 * zi + zi * zi) / (1.0 + k1 * zi + k2 * zi * zi);
    return gp + gm * allPass;
}

// The all-pass coefficients designBell stores for fc and q.
void bellAllPass(double fcHz, double q, double& k2, double& k1)
{
    const double w0 = 2.0 * kPi * fcHz / kSampleRate;
    double bandwidth = w0 / q;
    // At a bandwidth of pi the tangent below would be infinite, and past it negative, which would
    // push k2 beyond 1 in size and make the all-pass unstable.
    if (bandwidth >= kPi) {
        bandwidth = kPi / 1.05;  // the design narrows a band that would reach Nyquist
    }
    const double t = std::tan(0.5 * bandwidth);
    k2 = (1.0 - t) / (1.0 + t);
    k1 = -std::cos(w0) * (k2 + 1.0);
}

Complex bellModel(double fcHz, double gainDb, double q, Complex zi)
{
    double k2 = 0;
    double k1 = 0;
    bellAllPass(fcHz, q, k2, k1);
    // For 6 dB g is 1.995, so gp is about 1.498 and gm about -0.498: their sum is 1, the untouched
    // level, and their difference 1.995, the gain at the centre.
    const double g = fromDb(gainDb);
    return bellResponse((1.0 + g) * 0.5, (1.0 - g) * 0.5, k2, k1, zi);
}

// A cutting shelf gp + c A1(z), c = gm for a low shelf and -gm for a high
// one; a boosting shelf is the exact reciprocal of the cut by 1 / gain.
Complex shelfCut(double g, bool isLowShelf, Complex zi)
{
    // This all-pass is -1 at 0 Hz and 1 at Nyquist. With +gm the gain is therefore g at the bottom
    // and 1 at the top, a low shelf; with -gm the two ends change places.
    const Complex allPass = (kShelfPole - zi) / (1.0 - kShelfPole * zi);
    const double gm = (1.0 - g) * 0.5;
    return (1.0 + g) * 0.5 + (isLowShelf ? gm : -gm) * allPass;
}

Complex shelfModel(double gainDb, bool isLowShelf, Complex zi)
{
    // A gain of 0 dB takes the first branch with gm = 0 and gives exactly 1, so an idle shelf
    // leaves the product alone.
    return gainDb <= 0 ? shelfCut(fromDb(gainDb), isLowShelf, zi) : 1.0 / shelfCut(fromDb(-gainDb), isLowShelf, zi);
}

// The low-cut: a Butterworth high-pass run twice (fourth-order Linkwitz-Riley).
Complex lowCutModel(double fcHz, Complex zi)
{
    const double w = 2.0 * kPi * fcHz / kSampleRate;
    const double sigma = std::sin(w) * 0.7071067690849304;
    const double beta = 0.5 * (1.0 - sigma) / (1.0 + sigma);
    const double gamma = std::cos(w) * (beta + 0.5);
    const double alpha = ((beta + 0.5) + gamma) * 0.25;
    // The numerator is 2 alpha (1 - z^-1)^2, which blocks 0 Hz entirely. One pass is 3 dB down at
    // fc, so the squared result is 6 dB down there.
    const Complex once = biquad(2.0 * alpha, -4.0 * alpha, 2.0 * alpha, 1.0, -2.0 * gamma, 2.0 * beta, zi);
    return once * once;
}

// ---- The fit ----------------------------------------------------------------

// The free sections: bells as (log fc, gain dB, log q), the four shelves as
// gains in dB (types low, high, low, high, as the reset leaves them), and the
// low-cut as log fc when it is used.
struct FitModel {
    // The bell count fixes where the other parameters sit in p. With 2 bells and the low-cut,
    // entries 0 to 5 are the bells, 6 to 9 the shelves and 10 the low-cut, 11 in all.
    int bells = 0;
    bool hasLowCut = false;

    int size() const { return 3 * bells + kShelfCount + (hasLowCut ? 1 : 0); }

    static bool isLowShelf(int shelf) { return shelf % 2 == 0; }

    int sections() const { return bells + kShelfCount + (hasLowCut ? 1 : 0); }

    // The section a parameter belongs to: a bell's three, a shelf's gain, the
    // low-cut's frequency.
    int sectionOf(int parameter) const
    {
        // With 2 bells, parameter 4 gives 4 / 3 = 1, the second bell; parameter 7 gives 2 + (7 -
        // 6) = 3, the second shelf; parameter 10 gives 6, the low-cut.
        return parameter < 3 * bells ? parameter / 3 : bells + (parameter - 3 * bells);
    }

    Complex sectionResponse(const std::vector<double>& p, int section, Complex zi) const
    {
        // The sections are numbered as sectionOf numbers them. Frequency and Q are stored as
        // logarithms, so the exponential keeps them positive whatever step the fit takes.
        if (section < bells) {
            return bellModel(std::exp(p[3 * section]), p[3 * section + 1], std::exp(p[3 * section + 2]), zi);
        }
        const int shelf = section - bells;
        if (shelf < kShelfCount) {
            return shelfModel(p[3 * bells + shelf], isLowShelf(shelf), zi);
        }
        return lowCutModel(std::exp(p[3 * bells + kShelfCount]), zi);
    }

    Complex response(const std::vector<double>& p, Complex zi) const
    {
        // The sections run in series, so their complex responses multiply. Bells come first, then
        // shelves, then the low-cut, the layout that p has to follow.
        Complex h = 1.0;
        for (int b = 0; b < bells; ++b) {
            h *= bellModel(std::exp(p[3 * b]), p[3 * b + 1], std::exp(p[3 * b + 2]), zi);
        }
        for (int s = 0; s < kShelfCount; ++s) {
            h *= shelfModel(p[3 * bells + s], isLowShelf(s), zi);
        }
        if (hasLowCut) {
            h *= lowCutModel(std::exp(p[3 * bells + kShelfCount]), zi);
        }
        return h;
    }

    void clamp(std::vector<double>& p) const
    {
        for (int b = 0; b < bells; ++b) {
            // The frequency is limited before the Q, because the lowest Q allowed is worked out
            // from it.
            p[3 * b] = std::clamp(p[3 * b], std::log(kBellLowestHz), std::log(kBellHighestHz));
            p[3 * b + 1] = std::clamp(p[3 * b + 1], -kBellGainLimitDb, kBellGainLimitDb);
            // No narrower than the design would make it (a band reaching
            // Nyquist), so that the file holds the Q the engine keeps.
            const double widestQ = std::max(kBellLowestQ, 2.0 * std::exp(p[3 * b]) / kSampleRate * 1.001);
            // A band stays below Nyquist while q is above 2 fc / 44100. At 20000 Hz that makes the
            // lower limit about 0.908; below roughly 8800 Hz the fixed 0.4 is the larger of the
            // two and applies.
            p[3 * b + 2] = std::clamp(p[3 * b + 2], std::log(widestQ), std::log(kBellHighestQ));
        }
        for (int s = 0; s < kShelfCount; ++s) {
            p[3 * bells + s] = std::clamp(p[3 * bells + s], -kShelfGainLimitDb, kShelfGainLimitDb);
        }
        if (hasLowCut) {
            double& fc = p[3 * bells + kShelfCount];
            fc = std::clamp(fc, std::log(kLowCutLowestHz), std::log(kLowCutHighestHz));
        }
    }
};

// The two lists run in parallel: zi[k] is the unit delay at hz[k], computed once because the fit
// evaluates the same points again and again.
struct Grid {
    std::vector<double> hz;
    std::vector<Complex> zi;
};

Grid makeGrid(int pointsPerOctave)
{
    Grid grid;
    grid.hz = logFrequencyGrid(pointsPerOctave);
    for (double f : grid.hz) {
        grid.zi.push_back(unitDelay(f));
    }
    return grid;
}

double sumOfSquares(const std::vector<double>& r)
{
    double sum = 0;
    for (double v : r) {
        sum += v * v;
    }
    return sum;
}

std::vector<double> fitErrors(const FitModel& model, const std::vector<double>& p, const Grid& grid,
                              const std::vector<double>& targetDb)
{
    std::vector<double> r(grid.hz.size());
    for (std::size_t k = 0; k < r.size(); ++k) {
        // Model minus target, so a negative error means the model is too quiet. fitResidual relies
        // on this sign when it picks the gain of a new bell.
        r[k] = toDb(model.response(p, grid.zi[k])) - targetDb[k];
    }
    return r;
}

// Solves a x = b in place (a is n x n, row-major) by elimination with partial
// pivoting; false when it is singular.
bool solve(std::vector<double>& a, std::vector<double>& b, int n)
{
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        for (int row = col + 1; row < n; ++row) {
            // Taking the largest entry of the column as the pivot keeps the factors at 1 or less
            // in size, which limits the growth of rounding errors.
            if (std::fabs(a[row * n + col]) > std::fabs(a[pivot * n + col])) {
                pivot = row;
            }
        }
        // On this return a and b are already partly changed, so a caller that wants to try again
        // has to fill them anew.
        if (std::fabs(a[pivot * n + col]) < 1e-300) {
            return false;
        }
        if (pivot != col) {
            for (int k = 0; k < n; ++k) {
                std::swap(a[col * n + k], a[pivot * n + k]);
            }
            std::swap(b[col], b[pivot]);
        }
        for (int row = col + 1; row < n; ++row) {
            const double factor = a[row * n + col] / a[col * n + col];
            for (int k = col; k < n; ++k) {
                a[row * n + k] -= factor * a[col * n + k];
            }
            b[row] -= factor * b[col];
        }
    }
    // The matrix is now upper triangular; the unknowns come out from the last to the first, each
    // overwriting its place in b.
    for (int row = n - 1; row >= 0; --row) {
        double sum = b[row];
        for (int k = row + 1; k < n; ++k) {
            sum -= a[row * n + k] * b[k];
        }
        b[row] = sum / a[row * n + row];
    }
    return true;
}

// Levenberg-Marquardt on the squared dB errors, over the parameters whose
// isFree entry is set; each step is held to the sections' ranges.
void levenbergMarquardt(const FitModel& model, std::vector<double>& p, const std::vector<bool>& isFree,
                        const Grid& grid, const std::vector<double>& targetDb, int iterations)
{
    // Maps the columns of the reduced problem to positions in p. With only parameters 1 and 2
    // free, column 0 belongs to parameter 1.
    std::vector<int> free;
    for (int i = 0; i < model.size(); ++i) {
        if (isFree[i]) {
            free.push_back(i);
        }
    }
    const int n = static_cast<int>(free.size());
    if (n == 0) {
        return;
    }
    const std::size_t m = grid.hz.size();
    std::vector<double> r = fitErrors(model, p, grid, targetDb);
    double cost = sumOfSquares(r);
    // The damping: a small value gives nearly the full least-squares step, a large one a short
    // step downhill. It shrinks after a success and grows after a failure, and reaching 1e12 ends
    // the search.
    double lambda = 1e-3;
    std::vector<double> jacobian(m * n);
    for (int iteration = 0; iteration < iterations && lambda < 1e12; ++iteration) {
        // In dB the sections add, so a parameter's column needs only its own
        // section recomputed.
        for (int j = 0; j < n; ++j) {
            std::vector<double> moved = p;
            const double step = 1e-5;
            // A forward difference. For a gain the step is 0.00001 dB; for the logarithm of a
            // frequency or a Q it is a change of 0.001 percent.
            moved[free[j]] += step;
            const int section = model.sectionOf(free[j]);
            for (std::size_t k = 0; k < m; ++k) {
                // Taken without the floor of toDb: two values held at the floor would be equal and
                // show a slope of zero.
                const double before = 20.0 * std::log10(std::abs(model.sectionResponse(p, section, grid.zi[k])));
                const double after = 20.0 * std::log10(std::abs(model.sectionResponse(moved, section, grid.zi[k])));
                jacobian[k * n + j] = (after - before) / step;
            }
        }
        std::vector<double> jtj(n * n, 0.0);
        std::vector<double> jtr(n, 0.0);
        for (std::size_t k = 0; k < m; ++k) {
            for (int a = 0; a < n; ++a) {
                jtr[a] += jacobian[k * n + a] * r[k];
                // The matrix is symmetric, so only its upper half is summed over the grid; the
                // loop after this one mirrors it.
                for (int b = a; b < n; ++b) {
                    jtj[a * n + b] += jacobian[k * n + a] * jacobian[k * n + b];
                }
            }
        }
        for (int a = 0; a < n; ++a) {
            for (int b = 0; b < a; ++b) {
                jtj[a * n + b] = jtj[b * n + a];
            }
        }
        bool improved = false;
        // Tries the same slopes with rising damping until a step lowers the cost. The slopes are
        // computed again only after p has moved.
        while (!improved && lambda < 1e12) {
            std::vector<double> a = jtj;
            std::vector<double> delta(n);
            for (int i = 0; i < n; ++i) {
                // The damping is scaled by each parameter's own diagonal entry, since dB and
                // logarithms are not comparable. The small constant keeps an entry above zero when
                // a parameter has no effect for now, such as the frequency of a bell at 0 dB.
                a[i * n + i] += lambda * (jtj[i * n + i] + 1e-9);
                delta[i] = -jtr[i];
            }
            if (!solve(a, delta, n)) {
                lambda *= 10;
                continue;
            }
            std::vector<double> trial = p;
            for (int i = 0; i < n; ++i) {
                trial[free[i]] += delta[i];
            }
            // Limited before the cost is taken, so the cost belongs to the very values that may be
            // accepted.
            model.clamp(trial);
            const std::vector<double> rt = fitErrors(model, trial, grid, targetDb);
            const double trialCost = sumOfSquares(rt);
            // p changes only here, on a strictly lower cost, so a call never leaves the fit worse
            // than it found it.
            if (trialCost < cost) {
                // Judged before cost is overwritten. The bound follows the size of the cost: at a
                // cost of 3 an improvement below 4e-10 ends the fit.
                const bool converged = cost - trialCost < 1e-10 * (1.0 + cost);
                p = trial;
                r = rt;
                cost = trialCost;
                lambda = std::max(lambda * 0.3, 1e-9);
                improved = true;
                if (converged) {
                    return;
                }
            } else {
                lambda *= 10;
            }
        }
    }
}

double largestError(const std::vector<double>& r)
{
    // Both directions count alike: errors of -1.4 and 0.9 dB give 1.4.
    double largest = 0;
    for (double v : r) {
        largest = std::max(largest, std::fabs(v));
    }
    return largest;
}

struct Fit {
    FitModel model;
    std::vector<double> p;
    // Measured against the target this fit was given; two costs compare only when they share a
    // target and a grid.
    double cost = 0;
};

// Bells placed one at a time where the error is largest, everything refitted
// after each; then the bell frequencies are made whole hertz, as the engine
// keeps them, and the rest refitted around them.
Fit fitResidual(int bells, bool hasLowCut, double lowCutStartHz, const Grid& grid, const std::vector<double>& residualDb)
{
    Fit fit;
    fit.model.hasLowCut = hasLowCut;
    std::vector<double> shelvesAndCut(kShelfCount, 0.0);
    if (hasLowCut) {
        shelvesAndCut.push_back(std::log(lowCutStartHz));
    }
    // The shelves and the low-cut are fitted alone first, so that they take up the broad shape and
    // the bells are left for what remains.
    fit.p = shelvesAndCut;
    levenbergMarquardt(fit.model, fit.p, std::vector<bool>(fit.p.size(), true), grid, residualDb, 100);
    for (int b = 0; b < bells; ++b) {
        const std::vector<double> r = fitErrors(fit.model, fit.p, grid, residualDb);
        std::size_t worst = 0;
        for (std::size_t k = 1; k < r.size(); ++k) {
            if (std::fabs(r[k]) > std::fabs(r[worst])) {
                worst = k;
            }
        }
        // The new bell starts out opposing the error: if the model is 4 dB too quiet at 3000 Hz, r
        // is -4 and the bell begins at 3000 Hz with +4 dB and a Q of 1.
        const double bellStart[3] = {std::log(std::clamp(grid.hz[worst], kBellLowestHz, kBellHighestHz)),
                                     std::clamp(-r[worst], -kBellGainLimitDb, kBellGainLimitDb), std::log(1.0)};
        // The bell goes behind the earlier bells and before the shelves, where FitModel looks for
        // it. The count is raised afterwards, as the position depends on the old one.
        fit.p.insert(fit.p.begin() + 3 * fit.model.bells, bellStart, bellStart + 3);
        ++fit.model.bells;
        // The rounds in between only need a fair start for the next bell; the last one gets more
        // iterations.
        levenbergMarquardt(fit.model, fit.p, std::vector<bool>(fit.p.size(), true), grid, residualDb,
                           b + 1 < bells ? 60 : 200);
    }
    std::vector<bool> isFree(fit.p.size(), true);
    for (int b = 0; b < fit.model.bells; ++b) {
        // Rounding moves a bell slightly off its optimum, so its frequency is then held fixed
        // while gains and Q values are fitted once more.
        fit.p[3 * b] = std::log(std::round(std::exp(fit.p[3 * b])));
        isFree[3 * b] = false;
    }
    if (hasLowCut) {
        double& fc = fit.p[3 * fit.model.bells + kShelfCount];
        fc = std::log(std::round(std::exp(fc)));
        isFree[3 * fit.model.bells + kShelfCount] = false;
    }
    levenbergMarquardt(fit.model, fit.p, isFree, grid, residualDb, 200);
    fit.cost = sumOfSquares(fitErrors(fit.model, fit.p, grid, residualDb));
    return fit;
}

// Every bell free, the exact ones included, from where they stand: for a
// correction whose rest the leftover sections cannot follow within 1 dB (more
// than ten peaks, say), an inexact bell may serve it better.
Fit refitAll(const Fit& rest, const std::vector<double>& exactBells, const Grid& grid, const std::vector<double>& targetDb)
{
    Fit fit;
    fit.model = rest.model;
    // exactBells holds three numbers per bell: 18 of them are 6 bells, and with 4 from the rest
    // the model has 10.
    fit.model.bells += static_cast<int>(exactBells.size() / 3);
    fit.p = exactBells;
    // rest.p begins with its own bells, so putting the exact ones in front keeps the bells
    // together and the shelves behind them.
    fit.p.insert(fit.p.end(), rest.p.begin(), rest.p.end());
    // From here on the errors are taken against the whole target, since the bells that had been
    // subtracted from it are now part of the model.
    levenbergMarquardt(fit.model, fit.p, std::vector<bool>(fit.p.size(), true), grid, targetDb, 300);
    std::vector<bool> isFree(fit.p.size(), true);
    for (int b = 0; b < fit.model.bells; ++b) {
        fit.p[3 * b] = std::log(std::round(std::exp(fit.p[3 * b])));
        isFree[3 * b] = false;
    }
    if (fit.model.hasLowCut) {
        isFree[3 * fit.model.bells + kShelfCount] = false;
    }
    levenbergMarquardt(fit.model, fit.p, isFree, grid, targetDb, 200);
    fit.cost = sumOfSquares(fitErrors(fit.model, fit.p, grid, targetDb));
    return fit;
}

// ---- Reading the text form --------------------------------------------------

bool readNumber(const std::string& word, double& value)
{
    if (word.empty()) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(word.c_str(), &end);
    // The word has to be used up entirely: "3.1" passes, "3.1dB" does not, so a unit must stand
    // apart. Words such as "inf" and "nan", which strtod accepts, are refused as well.
    return end == word.c_str() + word.size() && std::isfinite(value);
}

std::string upper(std::string text)
{
    for (char& c : text) {
        // toupper is undefined for negative values other than EOF, and a plain char may be
        // negative for a byte outside ASCII; hence the cast.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string describe(const EqFilter& f)
{
    // Indexed by the number of the type, so the order has to match the enumerators of
    // EqFilter::Type, and a type added there needs a name here.
    static const char* const kNames[] = {"PK", "LSC", "HSC", "LP", "HP", "NO"};
    char text[96];
    std::snprintf(text, sizeof text, "%s %g Hz", kNames[static_cast<int>(f.type)], f.fcHz);
    return text;
}

// Everything a file name may bring into a comment line: letters, digits and
// a few marks, no line ends; at most maxChars of it.
std::string plainName(const std::string& name, std::size_t maxChars)
{
    std::string plain;
    // Drops the folders, with either kind of slash: "eq/My#1.txt" becomes "My_1.txt".
    for (char c : name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1)) {
        const bool isPlain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_' ||
                             c == ' ' || c == '(' || c == ')';
        plain += isPlain ? c : '_';
    }
    // With a limit of 24, a longer name keeps 21 characters and gets three dots. The limit must be
    // at least 3, or the subtraction wraps around.
    return plain.size() > maxChars ? plain.substr(0, maxChars - 3) + "..." : plain;
}

std::string fixed(double value, int decimals)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string real(double value)
{
    char text[48];
    // Narrowed to float before printing; nine significant digits are enough to tell any two floats
    // apart, so reading the text back as a float gives the same value.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(static_cast<float>(value)));
    return text;
}

struct Bell {
    int fcHz;
    double gainDb;
    double q;
};

}  // namespace

std::vector<double> logFrequencyGrid(int pointsPerOctave)
{
    const double octaves = std::log2(20000.0 / 20.0);
    // From 20 Hz to 20 kHz is about 9.97 octaves. At 24 points per octave that is 239.2, rounded
    // up to 240 steps and so 241 points, with both ends included and equal ratios between
    // neighbours.
    const int steps = static_cast<int>(std::ceil(octaves * pointsPerOctave));
    std::vector<double> hz;
    for (int i = 0; i <= steps; ++i) {
        hz.push_back(20.0 * std::pow(20000.0 / 20.0, static_cast<double>(i) / steps));
    }
    return hz;
}

bool parseEqCorrection(const std::string& text, EqCorrection& correction, std::string& error)
{
    // Old contents are dropped first. After a failure correction still holds what the lines before
    // the bad one gave, so it is of use only when the result is true.
    correction = EqCorrection{};
    std::istringstream lines(text);
    std::string line;
    for (int lineNumber = 1; std::getline(lines, line); ++lineNumber) {
        // getline removes only the line feed; this takes off the carriage return of a text with
        // Windows line ends.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        };
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) {
            w.push_back(word);
        }
        if (w.empty() || w[0][0] == '#') {
            continue;
        }
        const std::string head = upper(w[0]);
        if (head == "PREAMP:") {
            double db = 0;
            if (w.size() < 2 || !readNumber(w[1], db) || (w.size() > 2 && upper(w[2]) != "DB") || w.size() > 3) {
                return fail("a preamp line reads \"Preamp: -6.2 dB\"");
            }
            // Several preamp lines add up: -6.2 and -1 give -7.2 dB.
            correction.preampDb += db;
            continue;
        }
        // "Filter 1:", "Filter1:" or "Filter:".
        if (head.rfind("FILTER", 0) != 0) {
            return fail("not a preamp or filter line: \"" + line + "\"");
        }
        if (head.back() != ':') {
            if (w.size() < 2 || w[1].back() != ':') {
                return fail("not a preamp or filter line: \"" + line + "\"");
            }
            // "Filter 1:" arrives as two words. Dropping the first leaves the state at w[1] and
            // the type at w[2] for each of the spellings.
            w.erase(w.begin());
        }
        if (w.size() < 2) {
            return fail("a filter line says ON or OFF");
        }
        const std::string state = upper(w[1]);
        // A filter that is off is skipped before its type is looked at, so an unknown type there
        // is no error.
        if (state == "OFF") {
            continue;
        }
        if (state != "ON" || w.size() < 3) {
            return fail("a filter line reads \"Filter 1: ON PK Fc 105 Hz Gain 3.1 dB Q 0.70\"");
        }
        EqFilter f;
        f.line = lineNumber;
        const std::string type = upper(w[2]);
        // The defaults suit the shelves: a gain is required, a Q is not. The branches below change
        // this for the other types.
        bool needsGain = true;
        bool needsQ = false;
        if (type == "PK" || type == "PEQ") {
            f.type = EqFilter::Type::Peak;
            needsQ = true;
        } else if (type == "LSC" || type == "LS") {
            f.type = EqFilter::Type::LowShelf;
        } else if (type == "HSC" || type == "HS") {
            f.type = EqFilter::Type::HighShelf;
        } else if (type == "LP" || type == "LPQ") {
            f.type = EqFilter::Type::LowPass;
            needsGain = false;
        } else if (type == "HP" || type == "HPQ") {
            f.type = EqFilter::Type::HighPass;
            needsGain = false;
        } else if (type == "NO") {
            f.type = EqFilter::Type::Notch;
            needsGain = false;
            needsQ = true;
        } else {
            return fail("filter type \"" + w[2] + "\" is not one of PK, LSC, HSC, LS, HS, LP, HP, NO");
        }
        bool hasFc = false;
        bool hasGain = false;
        bool hasQ = false;
        // The keys may come in any order, and a repeated key overrides the earlier one. A key
        // whose number is missing or unreadable matches no branch above the last and is reported
        // there.
        for (std::size_t i = 3; i < w.size(); ++i) {
            const std::string key = upper(w[i]);
            double value = 0;
            if (key == "FC" && i + 1 < w.size() && readNumber(w[i + 1], value)) {
                f.fcHz = value;
                hasFc = true;
                // Skips the number and, if present, the unit; the loop's own increment then passes
                // the key, so "Fc 105 Hz" moves on by three words.
                i += i + 2 < w.size() && upper(w[i + 2]) == "HZ" ? 2 : 1;
            } else if (key == "GAIN" && i + 1 < w.size() && readNumber(w[i + 1], value)) {
                f.gainDb = value;
                hasGain = true;
                i += i + 2 < w.size() && upper(w[i + 2]) == "DB" ? 2 : 1;
            } else if (key == "Q" && i + 1 < w.size() && readNumber(w[i + 1], value)) {
                f.q = value;
                hasQ = true;
                ++i;
            } else if (key == "BW") {
                // Bandwidth in octaves N: Q = sqrt(2^N) / (2^N - 1).
                std::size_t at = i + 1;
                if (at < w.size() && upper(w[at]) == "OCT") {
                    ++at;
                }
                if (at >= w.size() || !readNumber(w[at], value) || value <= 0) {
                    return fail("BW takes a bandwidth in octaves");
                }
                // One octave gives sqrt(2) / 1 = 1.414, two octaves 2 / 3 = 0.667.
                f.q = std::sqrt(std::pow(2.0, value)) / (std::pow(2.0, value) - 1.0);
                hasQ = true;
                i = at;
            } else if ((key == "12DB" || key == "6DB") && (type == "LS" || type == "HS")) {
                // The shelves' slope word of some writers; the slope is that of Q 0.71.
            } else {
                return fail("\"" + w[i] + "\" is not Fc, Gain, Q or BW with a number");
            }
        }
        // At half the sample rate and above, the textbook formulas have no meaningful corner, so
        // 22050 itself is refused.
        if (!hasFc || !(f.fcHz > 0 && f.fcHz < kSampleRate / 2)) {
            return fail("a filter needs Fc between 0 and 22050 Hz");
        }
        if (needsGain && !hasGain) {
            return fail("this filter needs a Gain");
        }
        if (needsQ && !hasQ) {
            return fail("this filter needs a Q or a BW");
        }
        // Only shelves and passes get here without a Q; one that was written on their line is
        // kept.
        if (!hasQ) {
            f.q = kButterworthQ;
        }
        if (!(f.q > 0)) {
            return fail("Q must be above 0");
        }
        correction.filters.push_back(f);
    }
    return true;
}

double textbookResponseDb(const EqFilter& f, double frequencyHz)
{
    const Complex zi = unitDelay(frequencyHz);
    const double w0 = 2.0 * kPi * f.fcHz / kSampleRate;
    const double cosW0 = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * f.q);
    // Divided by 40, not 20: A is the square root of the gain, and the peak reaches A squared at
    // its centre. For 6 dB A is 1.413 and its square 1.995. The passes and the notch do not use
    // it.
    const double A = std::pow(10.0, f.gainDb / 40.0);
    const double sqrtA2Alpha = 2.0 * std::sqrt(A) * alpha;
    switch (f.type) {
    case EqFilter::Type::Peak:
        return toDb(biquad(1.0 + alpha * A, -2.0 * cosW0, 1.0 - alpha * A, 1.0 + alpha / A, -2.0 * cosW0,
                           1.0 - alpha / A, zi));
    case EqFilter::Type::LowShelf:
        return toDb(biquad(A * ((A + 1.0) - (A - 1.0) * cosW0 + sqrtA2Alpha), 2.0 * A * ((A - 1.0) - (A + 1.0) * cosW0),
                           A * ((A + 1.0) - (A - 1.0) * cosW0 - sqrtA2Alpha), (A + 1.0) + (A - 1.0) * cosW0 + sqrtA2Alpha,
                           -2.0 * ((A - 1.0) + (A + 1.0) * cosW0), (A + 1.0) + (A - 1.0) * cosW0 - sqrtA2Alpha, zi));
    case EqFilter::Type::HighShelf:
        return toDb(biquad(A * ((A + 1.0) + (A - 1.0) * cosW0 + sqrtA2Alpha), -2.0 * A * ((A - 1.0) + (A + 1.0) * cosW0),
                           A * ((A + 1.0) + (A - 1.0) * cosW0 - sqrtA2Alpha), (A + 1.0) - (A - 1.0) * cosW0 + sqrtA2Alpha,
                           2.0 * ((A - 1.0) - (A + 1.0) * cosW0), (A + 1.0) - (A - 1.0) * cosW0 - sqrtA2Alpha, zi));
    case EqFilter::Type::LowPass:
        return toDb(biquad((1.0 - cosW0) / 2.0, 1.0 - cosW0, (1.0 - cosW0) / 2.0, 1.0 + alpha, -2.0 * cosW0, 1.0 - alpha, zi));
    case EqFilter::Type::HighPass:
        return toDb(biquad((1.0 + cosW0) / 2.0, -(1.0 + cosW0), (1.0 + cosW0) / 2.0, 1.0 + alpha, -2.0 * cosW0,
                           1.0 - alpha, zi));
    case EqFilter::Type::Notch:
        return toDb(biquad(1.0, -2.0 * cosW0, 1.0, 1.0 + alpha, -2.0 * cosW0, 1.0 - alpha, zi));
    }
    return 0;
}

// The textbook peak, normalised, has the all-pass denominator
// 1 - 2 cos w0 / (1 + a/A) z^-1 + (1 - a/A) / (1 + a/A) z^-2 (a = sin w0 / 2Q,
// A = 10^(dB/40)) and equals gp + gm A(z) with g = A^2: so the bell's
// tan(w0 / 2q) is a/A, and q = w0 / (2 atan(sin w0 / (2 Q A))).
double bellQForPeak(double fcHz, double gainDb, double q)
{
    const double w0 = 2.0 * kPi * fcHz / kSampleRate;
    const double A = std::pow(10.0, gainDb / 40.0);
    // A peak at 1000 Hz with 6 dB and Q 1 has w0 = 0.1425 and A = 1.413, which gives the bell a Q
    // of about 1.42. The same peak at -6 dB gives about 0.71, so the sign of the gain matters.
    return w0 / (2.0 * std::atan(std::sin(w0) / (2.0 * q * A)));
}

double engineResponseDb(double frequencyHz)
{
    const Complex zi = unitDelay(frequencyHz);
    // Works on the coefficients as they stand in the shared state, not on a preset's numbers, so
    // it shows what was really loaded. Sections that are bypassed add nothing.
    Complex h = static_cast<double>(sharedLoad(thisBTE.global_input_gain)) * sharedLoad(thisBTE.global_output_gain);
    for (const BellSection& bell : thisBTE.bellFilter) {
        if (sharedLoad(bell.bypass) == 0) {
            h *= bellResponse(sharedLoad(bell.gp), sharedLoad(bell.gm), sharedLoad(bell.b0), sharedLoad(bell.b1), zi);
        }
    }
    for (const ShelfSection& shelf : thisBTE.shelfFilter) {
        if (sharedLoad(shelf.bypass) != 0) {
            continue;
        }
        // Boost: the recursion y = gs (x + 0.250044 c s), s <- 0.866 s + y,
        // whose response is gs (1 - 0.866 z^-1) / (1 - (0.866 + 0.250044 c gs) z^-1).
        const double gm = sharedLoad(shelf.gm);
        // The sign of c decides the side: positive for a low shelf, negative for a high one, in
        // the cut and the boost alike.
        const double c = sharedLoad(shelf.isLowShelf) != 0 ? gm : -gm;
        if (sharedLoad(shelf.boost) != 0) {
            const double gs = sharedLoad(shelf.gs);
            h *= gs * (1.0 - kShelfPole * zi) / (1.0 - (kShelfPole + static_cast<double>(0.250044f) * c * gs) * zi);
        } else {
            h *= static_cast<double>(sharedLoad(shelf.gp)) + c * (kShelfPole - zi) / (1.0 - kShelfPole * zi);
        }
    }
    const BiquadSection& cut = thisBTE.lowCutFilter;
    if (sharedLoad(cut.bypass) == 0) {
        // The stored coefficients are already divided by a0, hence the 1.0; the section runs
        // twice, hence the square.
        const Complex once = biquad(sharedLoad(cut.b0), sharedLoad(cut.b1), sharedLoad(cut.b2), 1.0, sharedLoad(cut.a1),
                                    sharedLoad(cut.a2), zi);
        h *= once * once;
    }
    return toDb(h);
}

EqImport importEqCorrection(const EqCorrection& correction, const std::string& sourceName)
{
    const Grid grid = makeGrid(24);
    std::vector<double> targetDb(grid.hz.size(), 0.0);
    for (const EqFilter& f : correction.filters) {
        for (std::size_t k = 0; k < grid.hz.size(); ++k) {
            // Filters in series multiply, so their values in dB add. The preamp is left out,
            // because the input gain carries it.
            targetDb[k] += textbookResponseDb(f, grid.hz[k]);
        }
    }

    // Peaks the bells take over exactly, the largest first, ten at most.
    std::vector<std::pair<double, std::size_t>> peaks;
    for (std::size_t i = 0; i < correction.filters.size(); ++i) {
        const EqFilter& f = correction.filters[i];
        if (f.type != EqFilter::Type::Peak) {
            continue;
        }
        // Rounded before the Q is derived, so that the Q belongs to the whole-hertz frequency the
        // preset will hold.
        const double fc = std::round(f.fcHz);
        const double q = bellQForPeak(fc, f.gainDb, f.q);
        if (fc < kBellLowestHz || fc > kBellHighestHz || std::fabs(f.gainDb) > kBellGainLimitDb ||
            q < kBellLowestQ || q > kBellHighestQ) {
            continue;
        }
        double worst = 0;
        double weight = 0;
        for (std::size_t k = 0; k < grid.hz.size(); ++k) {
            const double want = textbookResponseDb(f, grid.hz[k]);
            // Compared with the peak at its original frequency, so the error from rounding to
            // whole hertz counts against the limit as well.
            worst = std::max(worst, std::fabs(toDb(bellModel(fc, f.gainDb, q, grid.zi[k])) - want));
            // The sum over the grid ranks the peaks: a wide one of 4 dB can come before a narrow
            // one of 8 dB when more than ten qualify.
            weight += std::fabs(want);
        }
        if (worst <= kExactDb) {
            peaks.push_back({weight, i});
        }
    }
    // A stable sort keeps peaks of equal weight in the order of the text, so the same input gives
    // the same choice.
    std::stable_sort(peaks.begin(), peaks.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (peaks.size() > kBellCount) {
        peaks.resize(kBellCount);
    }
    std::vector<Bell> bells;
    std::vector<double> residualDb = targetDb;
    std::vector<bool> isExact(correction.filters.size(), false);
    for (const auto& peak : peaks) {
        const EqFilter& f = correction.filters[peak.second];
        isExact[peak.second] = true;
        const Bell bell{static_cast<int>(std::round(f.fcHz)), f.gainDb, bellQForPeak(std::round(f.fcHz), f.gainDb, f.q)};
        bells.push_back(bell);
        for (std::size_t k = 0; k < grid.hz.size(); ++k) {
            // The bell's own response is subtracted, not the textbook one, so the small difference
            // between them stays in the residual for the fit to even out.
            residualDb[k] -= toDb(bellModel(bell.fcHz, bell.gainDb, bell.q, grid.zi[k]));
        }
    }
    // Counts the filters of other types, the peaks no bell could match closely, and those beyond
    // the tenth.
    const int fitted = static_cast<int>(correction.filters.size() - peaks.size());

    // The rest, when there is any, by the fit; the low-cut is tried when the
    // correction cuts the bass.
    double shelfDb[kShelfCount] = {0, 0, 0, 0};
    int refittedPeaks = 0;
    bool useLowCut = false;
    int lowCutHz = 20;
    if (fitted > 0) {
        // With 3 exact peaks 7 bells are free. With 10 there are none, and the shelves and the
        // low-cut have to do the work.
        const int freeBells = kBellCount - static_cast<int>(bells.size());
        Fit best = fitResidual(freeBells, false, 0, grid, residualDb);
        double highPassHz = 0;
        for (const EqFilter& f : correction.filters) {
            if (f.type == EqFilter::Type::HighPass) {
                // With several high-passes the highest one shapes the bass most, so the low-cut
                // starts from it.
                highPassHz = std::max(highPassHz, f.fcHz);
            }
        }
        if (highPassHz > 0 || residualDb.front() < -3.0) {
            // Without a high-pass the start is 20 Hz. One at 500 Hz starts at 400, the highest the
            // section takes.
            const double startHz = std::clamp(highPassHz > 0 ? highPassHz : 20.0, kLowCutLowestHz, kLowCutHighestHz);
            const Fit withCut = fitResidual(freeBells, true, startHz, grid, residualDb);
            // Both fits had the same residual and the same grid, so their costs compare directly;
            // on a tie the low-cut stays off.
            if (withCut.cost < best.cost) {
                best = withCut;
            }
        }
        if (largestError(fitErrors(best.model, best.p, grid, residualDb)) > kLargestWantedDb && !bells.empty()) {
            std::vector<double> exactParameters;
            for (const Bell& bell : bells) {
                exactParameters.insert(exactParameters.end(), {std::log(bell.fcHz), bell.gainDb, std::log(bell.q)});
            }
            const Fit all = refitAll(best, exactParameters, grid, targetDb);
            // The two errors are measured against different targets but mean the same: the
            // residual is the target less the exact bells, and the refit includes those bells in
            // its model.
            if (largestError(fitErrors(all.model, all.p, grid, targetDb)) <
                largestError(fitErrors(best.model, best.p, grid, residualDb))) {
                best = all;
                // The refit already contains the exact bells, so they are removed here, or the
                // loop below would add them a second time.
                bells.clear();
                refittedPeaks = static_cast<int>(peaks.size());
            }
        }
        for (int b = 0; b < best.model.bells; ++b) {
            // exp(log(105)) may come out a hair below 105, which a plain cast would cut to 104;
            // lround restores the whole number.
            bells.push_back({static_cast<int>(std::lround(std::exp(best.p[3 * b]))), best.p[3 * b + 1],
                             std::exp(best.p[3 * b + 2])});
        }
        for (int s = 0; s < kShelfCount; ++s) {
            shelfDb[s] = best.p[3 * best.model.bells + s];
        }
        if (best.model.hasLowCut) {
            useLowCut = true;
            lowCutHz = static_cast<int>(std::lround(std::exp(best.p[3 * best.model.bells + kShelfCount])));
        }
    }

    // The preset. Comment lines stay within the 31 characters a preset line
    // keeps, so that none is split and no piece of one can read as a key.
    const double preampDb = std::clamp(correction.preampDb, kInputGainLowestDb, kInputGainHighestDb);
    std::string body = "version\n2\nglobalInputGain\n" + real(fromDb(preampDb)) + "\n";
    // The low-cut is written in either case; its last value is 0 when it is used and 1 when it is
    // not.
    body += "lowCutFilter\n" + std::to_string(lowCutHz) + "\n0\n" + (useLowCut ? "0" : "1") + "\n";
    for (std::size_t b = 0; b < bells.size(); ++b) {
        body += "bellFilter" + std::to_string(b + 1) + "\n" + real(fromDb(bells[b].gainDb)) + "\n" +
                std::to_string(bells[b].fcHz) + "\n" + real(bells[b].q) + "\n0\n";
    }
    for (int s = 0; s < kShelfCount; ++s) {
        // A shelf at exactly 0 dB is left out. The others keep their own numbers, since the type
        // alternates with the position.
        if (shelfDb[s] != 0.0) {
            body += "shelfFilter" + std::to_string(s + 1) + "\n" + real(fromDb(shelfDb[s])) + "\n" +
                    (FitModel::isLowShelf(s) ? "1" : "0") + "\n0\n";
        }
    }

    // The deviation of what the library loads from this text, on a finer grid.
    parsePreset(body.data(), body.size());
    // The sections now come from the text itself, so the figure includes the rounding of its
    // numbers and anything the reader made of them.
    double largest = 0;
    for (double f : logFrequencyGrid(96)) {
        double want = correction.preampDb;
        for (const EqFilter& filter : correction.filters) {
            want += textbookResponseDb(filter, f);
        }
        // engineResponseDb never returns less than the floor, so the wanted value is held to it
        // too; a notch centre would otherwise count as a huge error.
        largest = std::max(largest, std::fabs(engineResponseDb(f) - std::max(want, kFloorDb)));
    }

    EqImport result;
    result.largestDeviationDb = largest;
    // After a full refit no peak is exact any longer: refittedPeaks equals the number of peaks and
    // this becomes 0.
    result.exactPeaks = static_cast<int>(peaks.size()) - refittedPeaks;
    result.fittedFilters = fitted + refittedPeaks;
    // "# from " takes 7 characters, which leaves 24 of the 31 for the name.
    std::string header = "# Parametric EQ import\n# from " + plainName(sourceName, 24) + "\n";
    header += "# preamp " + fixed(correction.preampDb, 1) + " dB: input gain\n";
    header += "# " + std::to_string(result.exactPeaks) + (result.exactPeaks == 1 ? " peak as an exact bell\n" : " peaks as exact bells\n");
    if (result.fittedFilters > 0) {
        header += "# " + std::to_string(result.fittedFilters) + (result.fittedFilters == 1 ? " filter" : " filters") +
                  " fitted by least\n# squares, log-frequency grid\n";
    }
    header += "# largest deviation " + fixed(largest, 2) + " dB\n# over 20 Hz-20 kHz\n";
    for (std::size_t i = 0; i < correction.filters.size() && result.fittedFilters > 0; ++i) {
        // After a full refit the peaks that had been exact are listed too, because their bells
        // were moved along with the rest.
        if (!isExact[i] || refittedPeaks > 0) {
            const std::string line = "# fitted: " + describe(correction.filters[i]);
            header += line.substr(0, 31) + "\n";
        }
    }
    // Whatever the figures, no comment line runs past what a line keeps.
    std::string shortHeader;
    // Each header line was built with its line feed, so find always succeeds and end + 1 is the
    // start of the next line.
    for (std::size_t start = 0; start < header.size();) {
        const std::size_t end = header.find('\n', start);
        shortHeader += header.substr(start, std::min<std::size_t>(end - start, 31)) + "\n";
        start = end + 1;
    }
    // The header is put in front only now, because it quotes the deviation measured from the body.
    result.presetText = shortHeader + body;
    return result;
}
