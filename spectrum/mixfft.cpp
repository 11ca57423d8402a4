#include "spectrum/mixfft.h"

#include <cmath>
#include <cstdio>
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Butterfly constants, to 14 significant digits: the transform's results are
// part of what a host sees, so they are fixed here rather than computed.
constexpr double c3 = 0.86602540378444;    // sin(2 pi / 3)
constexpr double c51 = -1.25;
constexpr double c52 = 0.55901699437495;   // sqrt(5) / 4
constexpr double c53 = -0.95105651629515;  // -sin(2 pi / 5)
constexpr double c54 = -1.5388417685876;   // -(sin(2 pi / 5) + sin(4 pi / 5))
constexpr double c55 = 0.36327126400268;   // sin(2 pi / 5) - sin(4 pi / 5)
constexpr double c8 = 0.70710678118655;    // sqrt(2) / 2

// Two or four doubles side by side: as many columns (or groups) of a pass
// transformed at once. Every operation acts on each lane alone with the same
// IEEE double rounding as on one double, so a lane computes bit for bit what
// the one-at-a-time code computes. Four lanes take AVX registers; the passes
// that use them are compiled for AVX alone (never FMA, which would fuse a
// product into a sum) and run only where the processor has it.
using Lanes = double __attribute__((vector_size(16)));
using Lanes4 = double __attribute__((vector_size(32)));
// Four-lane values never cross a call: the passes that use them are compiled
// flat, so the ABI of passing them (which the warning is about) never arises.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

template <class T>
constexpr int laneCount = 1;
template <>
constexpr int laneCount<Lanes> = 2;
template <>
constexpr int laneCount<Lanes4> = 4;

#if defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
// Not on Windows: its 64-bit ABI does not keep the stack aligned for the
// 32-byte spills that AVX code makes.
#define BTE_MIXFFT_AVX 1
#else
#define BTE_MIXFFT_AVX 0
#endif

// One complex value of the block under transformation; T is double or Lanes.
// Each operator is the textbook formula, one rounding per written operation,
// so a butterfly reads like its equation and computes exactly what it says.
template <class T>
struct Cx {
    T re;
    T im;
};

template <class T>
inline Cx<T> operator+(Cx<T> a, Cx<T> b)
{
    return {a.re + b.re, a.im + b.im};
}

template <class T>
inline Cx<T> operator-(Cx<T> a, Cx<T> b)
{
    return {a.re - b.re, a.im - b.im};
}

template <class T>
inline Cx<T> operator*(double k, Cx<T> a)
{
    return {k * a.re, k * a.im};
}

template <class T>
inline Cx<T> operator*(Cx<T> a, Cx<T> b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

template <class T>
inline Cx<T> timesMinusJ(Cx<T> a)
{
    return {a.im, -a.re};
}

template <class T>
inline Cx<T> timesJ(Cx<T> a)
{
    return {-a.im, a.re};
}

// f(0), f(1), ... f(count - 1) in that order. With a radix known at compile
// time (N > 0) the calls are written out; the pass is compiled flat (every
// call inlined), so the block's indexes are constants and the compiler keeps
// the block in registers instead of a stack array.
template <int N, class F>
inline void forEachIndex(int count, F&& f)
{
    if constexpr (N > 0) {
        [&]<int... i>(std::integer_sequence<int, i...>) { (f(i), ...); }(std::make_integer_sequence<int, N>{});
    } else {
        for (int i = 0; i < count; ++i) {
            f(i);
        }
    }
}

template <class T>
inline void butterfly2(Cx<T>* z)
{
    const Cx<T> z0 = z[0];
    z[0] = z0 + z[1];
    z[1] = z0 - z[1];
}

template <class T>
inline void butterfly3(Cx<T>* z)
{
    const Cx<T> t = z[1] + z[2];
    const Cx<T> m = timesMinusJ(c3 * (z[1] - z[2]));
    z[0] = z[0] + t;
    const Cx<T> s = z[0] + -1.5 * t;
    z[1] = s + m;
    z[2] = s - m;
}

template <class T>
inline void butterfly4(Cx<T>* z)
{
    const Cx<T> t1 = z[0] + z[2];
    const Cx<T> t2 = z[1] + z[3];
    const Cx<T> m2 = z[0] - z[2];
    const Cx<T> m3 = timesMinusJ(z[1] - z[3]);
    z[0] = t1 + t2;
    z[2] = t1 - t2;
    z[1] = m2 + m3;
    z[3] = m2 - m3;
}

template <class T>
inline void butterfly5(Cx<T>* z)
{
    const Cx<T> t1 = z[1] + z[4];
    const Cx<T> t2 = z[2] + z[3];
    const Cx<T> t3 = z[1] - z[4];
    const Cx<T> t4 = z[3] - z[2];
    const Cx<T> t5 = t1 + t2;
    z[0] = z[0] + t5;
    const Cx<T> m1 = c51 * t5;
    const Cx<T> m2 = c52 * (t1 - t2);
    const Cx<T> m3 = timesJ(c53 * (t3 + t4));
    const Cx<T> m4 = timesJ(c54 * t4);
    const Cx<T> m5 = timesJ(c55 * t3);
    const Cx<T> s1 = z[0] + m1;
    const Cx<T> s2 = s1 + m2;
    const Cx<T> s4 = s1 - m2;
    const Cx<T> s3 = m3 - m4;
    const Cx<T> s5 = m3 + m5;
    z[1] = s2 + s3;
    z[2] = s4 + s5;
    z[3] = s4 - s5;
    z[4] = s2 - s3;
}

// Two radix-4 transforms of the even and the odd values, joined with the
// eighth roots of unity 1, c8 (1 - j), -j, -c8 (1 + j).
template <class T>
inline void butterfly8(Cx<T>* z)
{
    Cx<T> a[4] = {z[0], z[2], z[4], z[6]};
    Cx<T> b[4] = {z[1], z[3], z[5], z[7]};
    butterfly4(a);
    butterfly4(b);
    b[1] = c8 * (b[1] + timesMinusJ(b[1]));
    b[2] = timesMinusJ(b[2]);
    b[3] = -c8 * (b[3] + timesJ(b[3]));
    forEachIndex<4>(4, [&](int m) {
        z[m] = a[m] + b[m];
        z[m + 4] = a[m] - b[m];
    });
}

// 10 = 2 * 5 with coprime factors: two radix-5 transforms taken in Good-Thomas
// order need no twiddle factors between them.
template <class T>
inline void butterfly10(Cx<T>* z)
{
    Cx<T> a[5] = {z[0], z[2], z[4], z[6], z[8]};
    Cx<T> b[5] = {z[5], z[7], z[9], z[1], z[3]};
    butterfly5(a);
    butterfly5(b);
    constexpr int sumTo[5] = {0, 6, 2, 8, 4};
    constexpr int differenceTo[5] = {5, 1, 7, 3, 9};
    forEachIndex<5>(5, [&](int m) {
        z[sumTo[m]] = a[m] + b[m];
        z[differenceTo[m]] = a[m] - b[m];
    });
}

// The generic odd radix r. With v[q] = (Re z[q] + Re z[r-q], Im z[q] - Im z[r-q])
// and w[q] the other way round, outputs p and r-p share every product of
// root[p q mod r] with v[q] and w[q], so each pair of outputs costs (r - 1) / 2
// complex multiply-adds. Radix 1 leaves z alone. R is the radix when it is
// known at compile time, 0 otherwise.
template <int R, class T>
inline void butterflyOdd(int radix, const double* rootRe, const double* rootIm, Cx<T>* z)
{
    const int r = R > 0 ? R : radix;
    const int pairs = (r - 1) / 2;
    constexpr int kPairs = R > 0 ? (R - 1) / 2 : 0;
    Cx<T> v[maxOddHalf];
    Cx<T> w[maxOddHalf];
    forEachIndex<kPairs>(pairs, [&](int i) {
        const int q = i + 1;
        v[q] = {z[q].re + z[r - q].re, z[q].im - z[r - q].im};
        w[q] = {z[q].re - z[r - q].re, z[q].im + z[r - q].im};
    });
    forEachIndex<kPairs>(pairs, [&](int i) {
        const int p = i + 1;
        Cx<T> upper = z[0];  // becomes output r - p
        Cx<T> lower = z[0];  // becomes output p
        forEachIndex<kPairs>(pairs, [&](int j) {
            const int q = j + 1;
            const int k = (p * q) % r;
            const double c = rootRe[k];
            const double s = rootIm[k];
            const T rere = c * v[q].re;
            const T imim = s * v[q].im;
            const T reim = c * w[q].im;
            const T imre = s * w[q].re;
            upper.re = upper.re + (rere + imim);
            upper.im = upper.im + (reim - imre);
            lower.re = lower.re + (rere - imim);
            lower.im = lower.im + (reim + imre);
        });
        z[r - p] = upper;
        z[p] = lower;
    });
    forEachIndex<kPairs>(pairs, [&](int i) {
        const int q = i + 1;
        z[0].re = z[0].re + v[q].re;
        z[0].im = z[0].im + w[q].im;
    });
}

// A value of y, or two or four values laneOffset apart, as one T.
template <class T>
inline T loadLanes(const double* p, int laneOffset)
{
    if constexpr (std::is_same_v<T, Lanes4>) {
        return Lanes4{p[0], p[laneOffset], p[2 * laneOffset], p[3 * laneOffset]};
    } else if constexpr (std::is_same_v<T, Lanes>) {
        return Lanes{p[0], p[laneOffset]};
    } else {
        return *p;
    }
}

template <class T>
inline void storeLanes(double* p, int laneOffset, T value)
{
    if constexpr (std::is_same_v<T, Lanes4>) {
        p[0] = value[0];
        p[laneOffset] = value[1];
        p[2 * laneOffset] = value[2];
        p[3 * laneOffset] = value[3];
    } else if constexpr (std::is_same_v<T, Lanes>) {
        p[0] = value[0];
        p[laneOffset] = value[1];
    } else {
        *p = value;
    }
}

// One group of a pass: gather r values `stride` apart, multiply all but the
// first by the column's twiddle factors (none for a column whose factors are
// all 1), butterfly, scatter back. With T = Lanes the same is done for the
// group laneOffset further on, with that column's own factors.
template <int R, class T, class Butterfly>
inline void transformGroup(int r, int stride, double* gRe, double* gIm, int laneOffset,
                           const Cx<T>* twiddle, Butterfly& butterfly)
{
    Cx<T> z[R > 0 ? R : maxPrimeFactor];
    forEachIndex<R>(r, [&](int m) {
        z[m] = {loadLanes<T>(gRe + m * stride, laneOffset), loadLanes<T>(gIm + m * stride, laneOffset)};
    });
    if (twiddle != nullptr) {
        forEachIndex<R>(r, [&](int m) {
            if (m > 0) {
                z[m] = z[m] * twiddle[m];
            }
        });
    }
    butterfly(z);
    forEachIndex<R>(r, [&](int m) {
        storeLanes<T>(gRe + m * stride, laneOffset, z[m].re);
        storeLanes<T>(gIm + m * stride, laneOffset, z[m].im);
    });
}

// twiddle[t] = tw^t for t = 0 .. r-1, by repeated multiplication.
void buildTwiddles(Cx<double> tw, int r, Cx<double>* twiddle)
{
    twiddle[0] = {1.0, 0.0};
    twiddle[1] = tw;
    for (int t = 2; t < r; ++t) {
        twiddle[t] = tw * twiddle[t - 1];
    }
}

// The first twiddle factor of each column of a pass of span s (stride
// columns): tw_0 = 1, tw_1 = 1 * step, tw_(c+1) = tw_c * step with
// step = e^(-j 2 pi / s). Each factor waits for the one before it, so a pass
// with many columns spends most of its time on this chain; a table computed
// by the very same recurrence gives the very same factors without the wait.
Cx<double> columnStep(int span)
{
    const double omega = 2.0 * fftPi() / static_cast<double>(span);
    return {std::cos(omega), -std::sin(omega)};
}

// A pass's twiddle factors laid out for loading several columns at once:
// row t (1 .. r-1) holds tw_c^t of the columns c = 0 .. stride-1 side by
// side, rowLength apart, padded with zeros to a whole number of four-lane
// loads. Column 0's entries are 1 and never multiplied by.
struct PassTwiddles {
    const double* re;  // row t starts at re + (t - 1) * rowLength
    const double* im;
    int rowLength;
};

constexpr int fourLaneColumns(int columns)
{
    return (columns + 3) / 4 * 4;
}

// tw_c for c = 0 .. stride-1, from row 1 of the pass's table when the caller
// has one, from the recurrence otherwise; asked for in increasing c.
class ColumnFactors {
public:
    ColumnFactors(int span, const PassTwiddles* table) : table_(table)
    {
        if (table_ == nullptr) {
            step_ = columnStep(span);
            const Cx<double> one = {1.0, 0.0};
            next_ = one * step_;  // column 1's
        }
    }

    Cx<double> next(int column)
    {
        if (table_ != nullptr) {
            return {table_->re[column], table_->im[column]};
        }
        const Cx<double> factor = next_;
        next_ = next_ * step_;
        return factor;
    }

private:
    const PassTwiddles* table_;
    Cx<double> step_{};
    Cx<double> next_{};
};

// The twiddle factors of every pass after the first of the library's own
// length (40 ms at 44.1 kHz: 1764 = 7 * 7 * 3 * 3 * 4, passes of 7, 49, 147
// and 441 columns), from the very recurrence a pass without a table runs, so
// the factors are the same bits. Built by the static initialiser when the
// library loads, before any audio thread exists; read-only afterwards.
constexpr int kTabledLength = 1764;
constexpr int kTabledRadix[] = {7, 7, 3, 3, 4};  // in pass order
constexpr int kTabledPasses = sizeof kTabledRadix / sizeof kTabledRadix[0];

constexpr int tabledFactorCount()
{
    int count = 0;
    int stride = kTabledRadix[0];
    for (int i = 1; i < kTabledPasses; ++i) {
        count += (kTabledRadix[i] - 1) * fourLaneColumns(stride);
        stride *= kTabledRadix[i];
    }
    return count;
}

class TwiddleTables {
public:
    // The stage tables of the tabled length and the root table of its radix
    // 7, as fftStageTables and fftRootTable give them: a call need not
    // factorise the length or take a cosine and sine again.
    FftStages stages;
    double root7Re[8];
    double root7Im[8];

    TwiddleTables() : stages(fftStageTables(kTabledLength)), root7Re{}, root7Im{}, re_{}, im_{}
    {
        fftRootTable(7, root7Re, root7Im);
        int at = 0;
        int stride = kTabledRadix[0];
        for (int i = 1; i < kTabledPasses; ++i) {
            const int r = kTabledRadix[i];
            const int rowLength = fourLaneColumns(stride);
            pass_[i] = {re_ + at, im_ + at, rowLength};
            stride_[i] = stride;
            ColumnFactors live(stride * r, nullptr);
            Cx<double> column[maxPrimeFactor];
            for (int c = 0; c < stride; ++c) {
                buildTwiddles(c == 0 ? Cx<double>{1.0, 0.0} : live.next(c), r, column);
                for (int t = 1; t < r; ++t) {
                    re_[at + (t - 1) * rowLength + c] = column[t].re;
                    im_[at + (t - 1) * rowLength + c] = column[t].im;
                }
            }
            at += (r - 1) * rowLength;
            stride *= r;
        }
    }

    // The table of pass i (1-based, as the stage tables count) when n is the
    // tabled length and the pass is the one tabled, else nullptr.
    const PassTwiddles* forPass(int n, int i, int stride, int radix) const
    {
        if (n != kTabledLength || i < 2 || i > kTabledPasses) {
            return nullptr;
        }
        const int at = i - 1;
        return stride == stride_[at] && radix == kTabledRadix[at] ? &pass_[at] : nullptr;
    }

private:
    PassTwiddles pass_[kTabledPasses] = {};
    int stride_[kTabledPasses] = {};
    double re_[tabledFactorCount()];
    double im_[tabledFactorCount()];
};

const TwiddleTables twiddleTables;

#if BTE_MIXFFT_AVX
// The columns of a pass four at a time with full-width loads and stores:
// columns 0 .. 3 first, with lane 0 (column 0, whose factors are all 1) kept
// as loaded instead of multiplied, then 4 .. 7 and on; a last run of one to
// three columns is loaded and stored through a lane mask (the other lanes
// read as 0 and are never written). Each lane does exactly what its column
// does alone.
// These helpers take and give four-lane values by reference only: where a
// build does not inline them (a debug build), a caller compiled without AVX
// and a helper compiled with it would pass a value in different places.

// Lane 0 of value := lane 0 of from.
[[gnu::target("avx")]] inline void laneZeroFrom(const Lanes4& from, Lanes4& value)
{
    value = _mm256_blend_pd(value, from, 1);
}

template <bool Masked>
[[gnu::target("avx")]] inline void loadFourLanes(const double* p, const __m256i& mask, Lanes4& value)
{
    if constexpr (Masked) {
        value = _mm256_maskload_pd(p, mask);
    } else {
        value = _mm256_loadu_pd(p);
    }
}

template <bool Masked>
[[gnu::target("avx")]] inline void storeFourLanes(double* p, const __m256i& mask, const Lanes4& value)
{
    if constexpr (Masked) {
        _mm256_maskstore_pd(p, mask, value);
    } else {
        _mm256_storeu_pd(p, value);
    }
}

template <bool KeepLaneZero, bool Masked, int R, class Butterfly>
[[gnu::target("avx")]] inline void transformColumnsFourLanes(int r, int stride, double* gRe, double* gIm,
                                                             const __m256i& mask, const Cx<Lanes4>* twiddle,
                                                             Butterfly& butterfly)
{
    Cx<Lanes4> z[R > 0 ? R : maxPrimeFactor];
    forEachIndex<R>(r, [&](int m) {
        loadFourLanes<Masked>(gRe + m * stride, mask, z[m].re);
        loadFourLanes<Masked>(gIm + m * stride, mask, z[m].im);
    });
    forEachIndex<R>(r, [&](int m) {
        if (m > 0) {
            Cx<Lanes4> product = z[m] * twiddle[m];
            if constexpr (KeepLaneZero) {
                laneZeroFrom(z[m].re, product.re);
                laneZeroFrom(z[m].im, product.im);
            }
            z[m] = product;
        }
    });
    butterfly(z);
    forEachIndex<R>(r, [&](int m) {
        storeFourLanes<Masked>(gRe + m * stride, mask, z[m].re);
        storeFourLanes<Masked>(gIm + m * stride, mask, z[m].im);
    });
}

template <bool KeepLaneZero, bool Masked, int R, class Butterfly>
[[gnu::target("avx")]] inline void transformColumnGroupsFourLanes(int r, int stride, int remaining, double* yRe,
                                                                  double* yIm, const __m256i& mask,
                                                                  const Cx<Lanes4>* twiddle, Butterfly& butterfly)
{
    const int span = stride * r;
    for (int g = 0; g < remaining; ++g) {
        transformColumnsFourLanes<KeepLaneZero, Masked, R>(r, stride, yRe + g * span, yIm + g * span, mask,
                                                           twiddle, butterfly);
    }
}

template <int R, class Butterfly>
[[gnu::target("avx")]] inline void runColumnsFourLanes(int stride, int r, int remaining, double* yRe,
                                                       double* yIm, const PassTwiddles* table,
                                                       Butterfly& butterfly)
{
    ColumnFactors factors(stride * r, table);
    for (int c = 0; c < stride; c += 4) {
        const int lanes = stride - c < 4 ? stride - c : 4;
        Cx<Lanes4> wide[maxPrimeFactor];
        if (table != nullptr) {
            for (int t = 1; t < r; ++t) {
                const int at = (t - 1) * table->rowLength + c;
                loadFourLanes<false>(table->re + at, __m256i{}, wide[t].re);
                loadFourLanes<false>(table->im + at, __m256i{}, wide[t].im);
            }
        } else {
            Cx<double> column[4][maxPrimeFactor] = {};
            for (int l = 0; l < lanes; ++l) {
                if (c + l > 0) {
                    buildTwiddles(factors.next(c + l), r, column[l]);
                }
            }
            for (int t = 1; t < r; ++t) {
                wide[t] = {Lanes4{column[0][t].re, column[1][t].re, column[2][t].re, column[3][t].re},
                           Lanes4{column[0][t].im, column[1][t].im, column[2][t].im, column[3][t].im}};
            }
        }
        const __m256i mask = _mm256_setr_epi64x(0 < lanes ? -1 : 0, 1 < lanes ? -1 : 0, 2 < lanes ? -1 : 0,
                                                3 < lanes ? -1 : 0);
        double* gRe = yRe + c;
        double* gIm = yIm + c;
        if (c == 0 && lanes < 4) {
            transformColumnGroupsFourLanes<true, true, R>(r, stride, remaining, gRe, gIm, mask, wide, butterfly);
        } else if (c == 0) {
            transformColumnGroupsFourLanes<true, false, R>(r, stride, remaining, gRe, gIm, mask, wide, butterfly);
        } else if (lanes < 4) {
            transformColumnGroupsFourLanes<false, true, R>(r, stride, remaining, gRe, gIm, mask, wide, butterfly);
        } else {
            transformColumnGroupsFourLanes<false, false, R>(r, stride, remaining, gRe, gIm, mask, wide, butterfly);
        }
    }
}
#endif

// One pass over y. Column c (0 .. stride-1) has the twiddle factors
// tw_c^0 .. tw_c^(r-1), where tw_0 = 1 and tw_(c+1) = tw_c * step; the groups
// g (0 .. remaining-1) of a column share them. With four lanes the columns go
// four at a time from column 0 on (runColumnsFourLanes); with two, column 0
// goes alone, then two columns at a time, then one (groups, in the first
// pass, which has one column and no factors). Column 0, whose factors are all
// 1, is not multiplied at all. The factors still come from the one
// recurrence, column after column (or its table), so each column gets the
// very factors it would get alone. R as for butterflyOdd.
template <int R, class Wide, class Butterfly>
inline void runPassLanes(int stride, int radix, int remaining, double* yRe, double* yIm,
                         const PassTwiddles* columnTable, Butterfly& butterfly)
{
    constexpr int W = laneCount<Wide>;
    const int r = R > 0 ? R : radix;
    const int span = stride * r;

    if (stride == 1) {
        int g = 0;
        if constexpr (W == 4) {
            for (; g + W - 1 < remaining; g += W) {
                transformGroup<R, Wide>(r, 1, yRe + g * span, yIm + g * span, span, nullptr, butterfly);
            }
        }
        for (; g + 1 < remaining; g += 2) {
            transformGroup<R, Lanes>(r, 1, yRe + g * span, yIm + g * span, span, nullptr, butterfly);
        }
        if (g < remaining) {
            transformGroup<R, double>(r, 1, yRe + g * span, yIm + g * span, 0, nullptr, butterfly);
        }
        return;
    }

#if BTE_MIXFFT_AVX
    if constexpr (W == 4) {
        runColumnsFourLanes<R>(stride, r, remaining, yRe, yIm, columnTable, butterfly);
        return;
    }
#endif
    ColumnFactors factors(span, columnTable);
    for (int g = 0; g < remaining; ++g) {
        transformGroup<R, double>(r, stride, yRe + g * span, yIm + g * span, 0, nullptr, butterfly);
    }
    Cx<double> column[2][maxPrimeFactor];
    int c = 1;
    Cx<Lanes> both[maxPrimeFactor];
    for (; c + 1 < stride; c += 2) {
        buildTwiddles(factors.next(c), r, column[0]);
        buildTwiddles(factors.next(c + 1), r, column[1]);
        for (int t = 0; t < r; ++t) {
            both[t] = {Lanes{column[0][t].re, column[1][t].re}, Lanes{column[0][t].im, column[1][t].im}};
        }
        for (int g = 0; g < remaining; ++g) {
            transformGroup<R, Lanes>(r, stride, yRe + c + g * span, yIm + c + g * span, 1, both, butterfly);
        }
    }
    if (c < stride) {
        buildTwiddles(factors.next(c), r, column[0]);
        for (int g = 0; g < remaining; ++g) {
            transformGroup<R, double>(r, stride, yRe + c + g * span, yIm + c + g * span, 0, column[0], butterfly);
        }
    }
}

template <int R, class Butterfly>
[[gnu::flatten]] void runPassTwoLanes(int stride, int radix, int remaining, double* yRe, double* yIm,
                                      const PassTwiddles* columnTable, Butterfly butterfly)
{
    runPassLanes<R, Lanes>(stride, radix, remaining, yRe, yIm, columnTable, butterfly);
}

#if BTE_MIXFFT_AVX
template <int R, class Butterfly>
[[gnu::flatten, gnu::target("avx")]] void runPassFourLanes(int stride, int radix, int remaining, double* yRe,
                                                           double* yIm, const PassTwiddles* columnTable,
                                                           Butterfly butterfly)
{
    runPassLanes<R, Lanes4>(stride, radix, remaining, yRe, yIm, columnTable, butterfly);
}

bool processorHasAvx()
{
    // Read once: what the processor and the system offer does not change
    // while the library is loaded.
    static const bool hasAvx = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return hasAvx;
}
#endif

template <int R, class Butterfly>
void runPass(FftKernel kernel, int stride, int radix, int remaining, double* yRe, double* yIm,
             const PassTwiddles* columnTable, Butterfly butterfly)
{
#if BTE_MIXFFT_AVX
    if (kernel == FftKernel::fourLanes) {
        runPassFourLanes<R>(stride, radix, remaining, yRe, yIm, columnTable, butterfly);
        return;
    }
#else
    (void)kernel;
#endif
    runPassTwoLanes<R>(stride, radix, remaining, yRe, yIm, columnTable, butterfly);
}

// The public butterflies work on split arrays, as the callers keep them.
template <int R, class Butterfly>
[[gnu::flatten]] void onSplitArrays(int radix, double* zRe, double* zIm, Butterfly butterfly)
{
    Cx<double> z[R > 0 ? R : maxPrimeFactor];
    forEachIndex<R>(radix, [&](int m) { z[m] = {zRe[m], zIm[m]}; });
    butterfly(z);
    forEachIndex<R>(radix, [&](int m) {
        zRe[m] = z[m].re;
        zIm[m] = z[m].im;
    });
}

// run.operator()<R>(butterfly) with the butterfly of the radix: R is the
// radix where the pass knows it at compile time, 0 for the other odd radices.
template <class Run>
void withButterfly(int radix, Run&& run)
{
    switch (radix) {
    case 2: run.template operator()<2>([](auto* z) { butterfly2(z); }); return;
    case 3: run.template operator()<3>([](auto* z) { butterfly3(z); }); return;
    case 4: run.template operator()<4>([](auto* z) { butterfly4(z); }); return;
    case 5: run.template operator()<5>([](auto* z) { butterfly5(z); }); return;
    case 8: run.template operator()<8>([](auto* z) { butterfly8(z); }); return;
    case 10: run.template operator()<10>([](auto* z) { butterfly10(z); }); return;
    default: break;
    }
    if (radix == 7) {
        // The radix of the library's own 1764-point buffers (7 * 7 * 3 * 3 * 4).
        const double* rootRe = twiddleTables.root7Re;
        const double* rootIm = twiddleTables.root7Im;
        run.template operator()<7>([&](auto* z) { butterflyOdd<7>(7, rootRe, rootIm, z); });
        return;
    }
    double rootRe[maxPrimeFactor + 1];  // radix 1 still sets root[1]
    double rootIm[maxPrimeFactor + 1];
    fftRootTable(radix, rootRe, rootIm);
    run.template operator()<0>([&](auto* z) { butterflyOdd<0>(radix, rootRe, rootIm, z); });
}

#if BTE_MIXFFT_AVX
// Rows 0 .. 3 of p, rowStride apart, := the lanes 0 .. 3 of a, b, c, d side
// by side, their first count values (1 .. 4): a transpose in registers, so
// four values go out in one store instead of one at a time.
[[gnu::target("avx")]] inline void storeAsRows(double* p, int rowStride, int count, const Lanes4& a,
                                               const Lanes4& b, const Lanes4& c, const Lanes4& d)
{
    const Lanes4 ab02 = _mm256_unpacklo_pd(a, b);
    const Lanes4 ab13 = _mm256_unpackhi_pd(a, b);
    const Lanes4 cd02 = _mm256_unpacklo_pd(c, d);
    const Lanes4 cd13 = _mm256_unpackhi_pd(c, d);
    const Lanes4 rows[4] = {_mm256_permute2f128_pd(ab02, cd02, 0x20), _mm256_permute2f128_pd(ab13, cd13, 0x20),
                            _mm256_permute2f128_pd(ab02, cd02, 0x31), _mm256_permute2f128_pd(ab13, cd13, 0x31)};
    if (count == 4) {
        for (int l = 0; l < 4; ++l) {
            _mm256_storeu_pd(p + l * rowStride, rows[l]);
        }
        return;
    }
    const __m256i mask = _mm256_setr_epi64x(-1, 1 < count ? -1 : 0, 2 < count ? -1 : 0, 0);
    for (int l = 0; l < 4; ++l) {
        _mm256_maskstore_pd(p + l * rowStride, mask, rows[l]);
    }
}

// Four groups of the first pass (lane l the one whose outputs start at
// row l, rowStride apart) stored as z[m] of lane l to row l's value m.
template <int R>
[[gnu::target("avx")]] inline void storeGroupsAsRows(int r, double* toRe, double* toIm, int rowStride,
                                                     const Cx<Lanes4>* z)
{
    constexpr int kBlocks = R > 0 ? (R + 3) / 4 : 0;
    const Cx<Lanes4> unused = {};
    forEachIndex<kBlocks>((r + 3) / 4, [&](int block) {
        const int m = 4 * block;
        const int count = r - m < 4 ? r - m : 4;
        const Cx<Lanes4>& a = z[m];
        const Cx<Lanes4>& b = m + 1 < r ? z[m + 1] : unused;
        const Cx<Lanes4>& c = m + 2 < r ? z[m + 2] : unused;
        const Cx<Lanes4>& d = m + 3 < r ? z[m + 3] : unused;
        storeAsRows(toRe + m, rowStride, count, a.re, b.re, c.re, d.re);
        storeAsRows(toIm + m, rowStride, count, a.im, b.im, c.im, d.im);
    });
}
#endif

// The permutation and the first pass in one sweep, for two stages or more.
// Group g of the first pass is y[g r .. g r + r-1] after the permutation,
// that is x[k_g + m * stageRemaining[1]], where k_g sums the group's digits
// of stages 2 .. S, each times its stageRemaining; so the group is gathered
// straight from x and written to y once, with the same values and the same
// arithmetic as the two steps one after the other. The last stage's digit
// moves k by stageRemaining[S] = 1: T takes that many groups at once whose
// inputs lie side by side in x. It needs lastRadix to be a multiple of the
// lane count; the caller picks T so.
template <int R, class T, class Butterfly>
inline void runFirstPassFromInputAs(const FftStages& stages, const double* xRe, const double* xIm, double* yRe,
                                    double* yIm, Butterfly& butterfly)
{
    constexpr int W = laneCount<T>;
    const int r = R > 0 ? R : stages.stageRadix[1];
    const int last = stages.count;
    const int lastRadix = stages.stageRadix[last];
    const int inputStep = stages.stageRemaining[1];
    // groupSpan[d]: how far y moves per step of digit d (d = 2 .. last).
    int groupSpan[kFftStageTableSize + 1];
    groupSpan[2] = r;
    for (int d = 3; d <= last; ++d) {
        groupSpan[d] = groupSpan[d - 1] * stages.stageRadix[d - 1];
    }
    const int lastSpan = groupSpan[last];
    int digit[kFftStageTableSize + 1] = {};
    int k = 0;         // x offset of the digits 2 .. last-1
    int position = 0;  // y offset of the same
    for (;;) {
        for (int c = 0; c < lastRadix; c += W) {
            Cx<T> z[R > 0 ? R : maxPrimeFactor];
            forEachIndex<R>(r, [&](int m) {
                const int from = k + c + m * inputStep;
                z[m] = {loadLanes<T>(xRe + from, 1), loadLanes<T>(xIm + from, 1)};
            });
            butterfly(z);
#if BTE_MIXFFT_AVX
            if constexpr (std::is_same_v<T, Lanes4>) {
                storeGroupsAsRows<R>(r, yRe + position + c * lastSpan, yIm + position + c * lastSpan, lastSpan, z);
                continue;
            }
#endif
            forEachIndex<R>(r, [&](int m) {
                const int to = position + c * lastSpan + m;
                storeLanes<T>(yRe + to, lastSpan, z[m].re);
                storeLanes<T>(yIm + to, lastSpan, z[m].im);
            });
        }
        int d = 2;
        for (; d < last; ++d) {
            k += stages.stageRemaining[d];
            position += groupSpan[d];
            if (++digit[d] < stages.stageRadix[d]) {
                break;
            }
            digit[d] = 0;
            k -= stages.stageRadix[d] * stages.stageRemaining[d];
            position -= stages.stageRadix[d] * groupSpan[d];
        }
        if (d >= last) {
            return;
        }
    }
}

template <int R, class Wide, class Butterfly>
inline void runFirstPassFromInput(const FftStages& stages, const double* xRe, const double* xIm, double* yRe,
                                  double* yIm, Butterfly& butterfly)
{
    const int lastRadix = stages.stageRadix[stages.count];
    if (lastRadix % laneCount<Wide> == 0) {
        runFirstPassFromInputAs<R, Wide>(stages, xRe, xIm, yRe, yIm, butterfly);
    } else if (lastRadix % 2 == 0) {
        runFirstPassFromInputAs<R, Lanes>(stages, xRe, xIm, yRe, yIm, butterfly);
    } else {
        runFirstPassFromInputAs<R, double>(stages, xRe, xIm, yRe, yIm, butterfly);
    }
}

template <int R, class Butterfly>
[[gnu::flatten]] void runFirstPassTwoLanes(const FftStages& stages, const double* xRe, const double* xIm,
                                           double* yRe, double* yIm, Butterfly butterfly)
{
    runFirstPassFromInput<R, Lanes>(stages, xRe, xIm, yRe, yIm, butterfly);
}

#if BTE_MIXFFT_AVX
template <int R, class Butterfly>
[[gnu::flatten, gnu::target("avx")]] void runFirstPassFourLanes(const FftStages& stages, const double* xRe,
                                                                const double* xIm, double* yRe, double* yIm,
                                                                Butterfly butterfly)
{
    runFirstPassFromInput<R, Lanes4>(stages, xRe, xIm, yRe, yIm, butterfly);
}
#endif

void runFirstPass(FftKernel kernel, const FftStages& stages, const double* xRe, const double* xIm, double* yRe,
                  double* yIm)
{
    withButterfly(stages.stageRadix[1], [&]<int R>(auto butterfly) {
#if BTE_MIXFFT_AVX
        if (kernel == FftKernel::fourLanes) {
            runFirstPassFourLanes<R>(stages, xRe, xIm, yRe, yIm, butterfly);
            return;
        }
#else
        (void)kernel;
#endif
        runFirstPassTwoLanes<R>(stages, xRe, xIm, yRe, yIm, butterfly);
    });
}

}  // namespace

double fftPi()
{
    return static_cast<double>(4.0f * std::atan(1.0f));
}

void fftButterfly2(double* zRe, double* zIm) { onSplitArrays<2>(2, zRe, zIm, [](Cx<double>* z) { butterfly2(z); }); }
void fftButterfly3(double* zRe, double* zIm) { onSplitArrays<3>(3, zRe, zIm, [](Cx<double>* z) { butterfly3(z); }); }
void fftButterfly4(double* zRe, double* zIm) { onSplitArrays<4>(4, zRe, zIm, [](Cx<double>* z) { butterfly4(z); }); }
void fftButterfly5(double* zRe, double* zIm) { onSplitArrays<5>(5, zRe, zIm, [](Cx<double>* z) { butterfly5(z); }); }
void fftButterfly8(double* zRe, double* zIm) { onSplitArrays<8>(8, zRe, zIm, [](Cx<double>* z) { butterfly8(z); }); }
void fftButterfly10(double* zRe, double* zIm) { onSplitArrays<10>(10, zRe, zIm, [](Cx<double>* z) { butterfly10(z); }); }

void fftButterflyOdd(int radix, const double* rootRe, const double* rootIm, double* zRe, double* zIm)
{
    onSplitArrays<0>(radix, zRe, zIm, [&](auto* z) { butterflyOdd<0>(radix, rootRe, rootIm, z); });
}

int fftFactorize(int n, int stageRadix[kFftStageTableSize])
{
    // Collected in the order found, reversed at the end: stage 1 takes the
    // factor found last, the largest prime when there is one beyond 5.
    int found[kFftStageTableSize];
    int count = 0;
    if (n == 1) {
        found[count++] = 1;
    } else {
        int rest = n;
        constexpr int preferred[] = {10, 8, 5, 4, 3, 2};
        for (int radix : preferred) {
            while (rest > 1 && rest % radix == 0) {
                found[count++] = radix;
                rest /= radix;
            }
        }
        // 8 * 2 costs more than 4 * 4.
        if (count > 0 && found[count - 1] == 2) {
            for (int i = count - 2; i >= 0; --i) {
                if (found[i] == 8) {
                    found[i] = 4;
                    found[count - 1] = 4;
                    break;
                }
            }
        }
        if (rest > 1) {
            int k = 2;
            while (static_cast<float>(k) < std::sqrt(static_cast<float>(rest)) + 1.0f) {
                if (rest % k == 0) {
                    found[count++] = k;
                    rest /= k;
                } else {
                    ++k;
                }
            }
            if (rest > 1) {
                found[count++] = rest;
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        stageRadix[i + 1] = found[count - 1 - i];
    }
    return count;
}

FftStages fftStageTables(int n)
{
    FftStages stages{};
    stages.count = fftFactorize(n, stages.stageRadix);
    stages.stageRemaining[0] = n;
    stages.stageStride[1] = 1;
    stages.stageRemaining[1] = n / stages.stageRadix[1];
    for (int i = 2; i <= stages.count; ++i) {
        stages.stageStride[i] = stages.stageStride[i - 1] * stages.stageRadix[i - 1];
        stages.stageRemaining[i] = stages.stageRemaining[i - 1] / stages.stageRadix[i];
    }
    return stages;
}

void fftPermute(int n, int stageCount, const int* stageRadix, const int* stageRemaining,
                const double* xRe, const double* xIm, double* yRe, double* yIm)
{
    // A mixed-radix counter over x whose digit d steps by stageRemaining[d]
    // and runs up to stageRadix[d]. Digit 1 is the inner loop: each run of
    // stageRadix[1] outputs reads x stageRemaining[1] apart. Its carry takes
    // back the n steps it made and moves one step of digit 2, a carry out of
    // digit d >= 2 likewise. The run that ends at position n-1 stops before any
    // carry, so the counter never runs past the last digit.
    const int innerRadix = stageRadix[1];
    const int innerStep = stageRemaining[1];
    int digit[kFftStageTableSize + 1] = {};
    int k = 0;
    for (int i = 0;; i += innerRadix) {
        for (int m = 0; m < innerRadix; ++m) {
            yRe[i + m] = xRe[k + m * innerStep];
            yIm[i + m] = xIm[k + m * innerStep];
        }
        if (i + innerRadix >= n) {
            break;
        }
        k += stageRemaining[2];
        for (int d = 2; d < stageCount && ++digit[d] >= stageRadix[d]; ++d) {
            digit[d] = 0;
            k += stageRemaining[d + 1] - stageRemaining[d - 1];
        }
    }
}

void fftRootTable(int radix, double* rootRe, double* rootIm)
{
    const double w = 2.0 * fftPi() / static_cast<double>(radix);
    rootRe[0] = 1.0;
    rootIm[0] = 0.0;
    rootRe[1] = std::cos(w);
    rootIm[1] = -std::sin(w);
    for (int i = 2; i < radix; ++i) {
        rootRe[i] = rootRe[1] * rootRe[i - 1] - rootIm[1] * rootIm[i - 1];
        rootIm[i] = rootRe[1] * rootIm[i - 1] + rootIm[1] * rootRe[i - 1];
    }
}

void fftRadixPass(int stride, int radix, int remaining, double* yRe, double* yIm)
{
    fftRadixPass(fftNativeKernel(), stride, radix, remaining, yRe, yIm);
}

void fftRadixPass(FftKernel kernel, int stride, int radix, int remaining, double* yRe, double* yIm)
{
    withButterfly(radix, [&]<int R>(auto butterfly) {
        runPass<R>(kernel, stride, radix, remaining, yRe, yIm, nullptr, butterfly);
    });
}

FftKernel fftNativeKernel()
{
#if BTE_MIXFFT_AVX
    if (processorHasAvx()) {
        return FftKernel::fourLanes;
    }
#endif
    return FftKernel::twoLanes;
}

bool fftHasKernel(FftKernel kernel)
{
#if BTE_MIXFFT_AVX
    return kernel == FftKernel::twoLanes || processorHasAvx();
#else
    return kernel == FftKernel::twoLanes;
#endif
}

bool fftMixedRadix(int n, const double* xRe, const double* xIm, double* yRe, double* yIm)
{
    return fftMixedRadix(fftNativeKernel(), n, xRe, xIm, yRe, yIm);
}

bool fftMixedRadix(FftKernel kernel, int n, const double* xRe, const double* xIm, double* yRe, double* yIm)
{
    if (!fftHasKernel(kernel)) {
        kernel = FftKernel::twoLanes;
    }
    if (n < 1) {
        return false;
    }
    const FftStages stages = n == kTabledLength ? twiddleTables.stages : fftStageTables(n);
    // The largest prime comes first in pass order; checking every stage also
    // keeps any radix the block tables cannot hold away from them.
    int largestRadix = 0;
    for (int i = 1; i <= stages.count; ++i) {
        if (stages.stageRadix[i] > largestRadix) {
            largestRadix = stages.stageRadix[i];
        }
    }
    if (largestRadix > maxPrimeFactor) {
        // Reported, then handed back to the caller: a library must not end its host.
        std::printf("\nPrime factor of FFT length too large : %6d", largestRadix);
        std::printf("\nPlease modify the value of maxPrimeFactor in mixfft");
        std::fflush(stdout);
        return false;
    }
    int firstPass = 1;
    if (stages.count >= 2) {
        runFirstPass(kernel, stages, xRe, xIm, yRe, yIm);
        firstPass = 2;
    } else {
        fftPermute(n, stages.count, stages.stageRadix, stages.stageRemaining, xRe, xIm, yRe, yIm);
    }
    for (int i = firstPass; i <= stages.count; ++i) {
        const int stride = stages.stageStride[i];
        const int radix = stages.stageRadix[i];
        const int remaining = stages.stageRemaining[i];
        const PassTwiddles* columnTable = twiddleTables.forPass(n, i, stride, radix);
        withButterfly(radix, [&]<int R>(auto butterfly) {
            runPass<R>(kernel, stride, radix, remaining, yRe, yIm, columnTable, butterfly);
        });
    }
    return true;
}
