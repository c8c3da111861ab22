#include <Tracker/TemplateMatch.h>

#include "WarpModels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace Norv {
namespace Image {

namespace {

// The sums over the samples run along each row's runs of neighbouring
// samples: float lanes per row (element k of a run into lane k % lanes), the
// lanes added in double at the row's end. The wide path forms the same lane
// sums in the same order as the plain one.
constexpr int kLanes = 8;

void squaresPlain(const float* e, long len, float* acc)
{
    long k = 0;
    for (; k + kLanes <= len; k += kLanes)
        for (int l = 0; l < kLanes; ++l)
            acc[l] += e[k + l] * e[k + l];
    for (int l = 0; k < len; ++k, ++l)
        acc[l] += e[k] * e[k];
}

__attribute__((target("avx2"))) void squaresWide(const float* e, long len, float* acc)
{
    __m256 a = _mm256_loadu_ps(acc);
    long k = 0;
    for (; k + kLanes <= len; k += kLanes) {
        const __m256 v = _mm256_loadu_ps(e + k);
        a = _mm256_add_ps(a, _mm256_mul_ps(v, v));
    }
    _mm256_storeu_ps(acc, a);
    for (int l = 0; k < len; ++k, ++l)
        acc[l] += e[k] * e[k];
}

using SquaresFunction = void (*)(const float*, long, float*);

SquaresFunction squaresFunction() { return matchWideKernels() ? squaresWide : squaresPlain; }

// A sample list as runs of neighbouring samples in one row, in list order.
struct SampleRun {
    int x, y;
    long count;
};

// The matchers measure the same few sample lists many times: their runs are
// kept per thread for the last few lists (found again by address, checked
// by content).
const std::vector<SampleRun>& sampleRuns(const SampleList& samples)
{
    struct Entry {
        const SamplePoint* data = nullptr;
        SampleList copy;
        std::vector<SampleRun> runs;
    };
    constexpr unsigned kEntries = 8;
    thread_local Entry cache[kEntries];
    thread_local unsigned next = 0;
    const std::size_t bytes = samples.size() * sizeof(SamplePoint);
    for (Entry& e : cache)
        if (e.data == samples.data() && e.copy.size() == samples.size() &&
            (bytes == 0 || std::memcmp(e.copy.data(), samples.data(), bytes) == 0))
            return e.runs;
    Entry& e = cache[next++ % kEntries];
    e.data = samples.data();
    e.copy = samples;
    e.runs.clear();
    for (std::size_t i = 0; i < samples.size();) {
        const int y = samples[i].second;
        std::size_t j = i + 1;
        while (j < samples.size() && samples[j].second == y && samples[j].first == samples[j - 1].first + 1)
            ++j;
        e.runs.push_back({samples[i].first, y, static_cast<long>(j - i)});
        i = j;
    }
    return e.runs;
}

// Squares of the error image over runs [r, the next run in another row); r is
// moved past them.
double rowSquares(const ImageBuffer<float>& error, const std::vector<SampleRun>& runs, std::size_t& r,
                  SquaresFunction squares)
{
    const int d = error.depth, y = runs[r].y;
    const float* row = error.pixels + static_cast<long>(y) * error.rowStride;
    float acc[kLanes] = {};
    for (; r < runs.size() && runs[r].y == y; ++r)
        squares(row + static_cast<long>(runs[r].x) * d, runs[r].count * d, acc);
    double sum = 0.0;
    for (float a : acc)
        sum += a;
    return sum;
}

void differenceRows(const ImageBuffer<float>& pattern, const ImageBuffer<float>& warped, bool sign,
                    ImageBuffer<float>& error, long a, long b)
{
    const float* w = warped.pixels;
    const float* p = pattern.pixels;
    float* out = error.pixels;
    // The sign chosen once, so each loop vectorises.
    if (sign)
        for (long k = a; k < b; ++k)
            out[k] = w[k] - p[k];
    else
        for (long k = a; k < b; ++k)
            out[k] = p[k] - w[k];
}

// Difference image over all pixels; squares over the samples only.
ErrorAndCount differenceAndError(const ImageBuffer<float>& pattern, const ImageBuffer<float>& warped,
                                 const SampleList& samples, bool sign, ImageBuffer<float>& error)
{
    differenceRows(pattern, warped, sign, error, 0, pattern.elementCount());
    const SquaresFunction squares = squaresFunction();
    const std::vector<SampleRun>& runs = sampleRuns(samples);
    double sum = 0.0;
    for (std::size_t r = 0; r < runs.size();)
        sum += rowSquares(error, runs, r, squares);
    const double n = static_cast<double>(samples.size()) * pattern.depth;
    return {sum / n, n};
}

// Waking the host threads costs more than resampling a few thousand values:
// a warp below this many values per thread runs on the calling thread. Rows
// do not depend on the thread count, so the result is the same either way.
constexpr long kValuesPerThread = 8192;

unsigned warpThreadCount(const ImageBuffer<float>& source, const ImageBuffer<float>& destination)
{
    const long values =
        static_cast<long>(destination.width) * destination.height * std::min(source.depth, destination.depth);
    return parallelJobThreadsFor(values, kValuesPerThread);
}

} // namespace

template <class M>
ErrorAndCount warpAndDifference(const ImageBuffer<float>& pattern, const ImageBuffer<float>& search,
                                const int levelOrigin[2], const void* warpData, const LevelScale* levelScale,
                                bool byReference, const MatchVector& params, const SampleList& samples, bool sign,
                                ImageBuffer<float>& warped, ImageBuffer<float>& error)
{
    const LevelScale* held = levelScale;
    const void* slot = levelScale ? (byReference ? static_cast<const void*>(&held) : levelScale) : warpData;
    WarpJob job{search, {levelOrigin[0], levelOrigin[1]}, warped, slot, params};
    runParallelJob(levelScale ? (byReference ? M::ref : M::level) : M::unscaled, warpThreadCount(search, warped), &job);
    return differenceAndError(pattern, warped, samples, sign, error);
}

template <class M>
double warpAndDifferenceBelow(const ImageBuffer<float>& pattern, const ImageBuffer<float>& search,
                              const int levelOrigin[2], const void* warpData, const LevelScale* levelScale,
                              bool byReference, const MatchVector& params, const SampleList& samples, bool sign,
                              double bound, BoundTie tie, ImageBuffer<float>& warped, ImageBuffer<float>& error)
{
    // Where the threads would share the warp, or the images are not one
    // pattern's size, the whole measure.
    if (warpThreadCount(search, warped) > 1 || !warped.sameDimensions(pattern) || !error.sameDimensions(pattern) ||
        samples.empty() || pattern.depth <= 0)
        return warpAndDifference<M>(pattern, search, levelOrigin, warpData, levelScale, byReference, params, samples,
                                    sign, warped, error)
            .first;
    const LevelScale* held = levelScale;
    const void* slot = levelScale ? (byReference ? static_cast<const void*>(&held) : levelScale) : warpData;
    const WarpJob job{search, {levelOrigin[0], levelOrigin[1]}, warped, slot, params};
    const int h = pattern.height, d = pattern.depth;
    const long row = static_cast<long>(pattern.width) * d;
    const double n = static_cast<double>(samples.size()) * d;
    auto misses = [&](double mean) { return tie == BoundTie::Passes ? mean > bound : mean >= bound; };
    // Rows are resampled and differenced when a sample first needs them; the
    // bound is checked after each row's samples.
    int ready = 0;
    auto resampleTo = [&](int last) {
        if (levelScale)
            (byReference ? warpRowBand<M, WarpForm::Ref> : warpRowBand<M, WarpForm::Level>)(job, ready, last);
        else
            warpRowBand<M, WarpForm::Unscaled>(job, ready, last);
        differenceRows(pattern, warped, sign, error, ready * row, last * row);
        ready = last;
    };
    const SquaresFunction squares = squaresFunction();
    const std::vector<SampleRun>& runs = sampleRuns(samples);
    double sum = 0.0;
    for (std::size_t r = 0; r < runs.size();) {
        const int y = runs[r].y;
        if (y >= ready && ready < h)
            resampleTo(std::min(h, y + 1));
        sum += rowSquares(error, runs, r, squares);
        if (misses(sum / n))
            return sum / n;
    }
    // A measure that is kept leaves both images whole, as warpAndDifference does.
    if (ready < h)
        resampleTo(h);
    return sum / n;
}

#define TESSIM_INSTANTIATE(Model)                                                                                      \
    template ErrorAndCount warpAndDifference<Model>(                                                                   \
        const ImageBuffer<float>&, const ImageBuffer<float>&, const int[2], const void*, const LevelScale*, bool,      \
        const MatchVector&, const SampleList&, bool, ImageBuffer<float>&, ImageBuffer<float>&);                        \
    template double warpAndDifferenceBelow<Model>(                                                                     \
        const ImageBuffer<float>&, const ImageBuffer<float>&, const int[2], const void*, const LevelScale*, bool,      \
        const MatchVector&, const SampleList&, bool, double, BoundTie, ImageBuffer<float>&, ImageBuffer<float>&);
TESSIM_INSTANTIATE(TranslateWarp)
TESSIM_INSTANTIATE(TranslateRotateWarp)
TESSIM_INSTANTIATE(TranslateScaleWarp)
TESSIM_INSTANTIATE(TranslateRotateScaleWarp)
TESSIM_INSTANTIATE(AffineWarp)
#undef TESSIM_INSTANTIATE

#define TESSIM_NAMED(Name, Model)                                                                                      \
    ErrorAndCount warpAndDifference##Name(const ImageBuffer<float>& pattern, const ImageBuffer<float>& search,         \
                                          const int levelOrigin[2], const void* warpData, const MatchVector& params,   \
                                          const SampleList& samples, bool sign, ImageBuffer<float>& warped,            \
                                          ImageBuffer<float>& error)                                                   \
    {                                                                                                                  \
        return warpAndDifference<Model>(pattern, search, levelOrigin, warpData, nullptr, false, params, samples, sign, \
                                        warped, error);                                                                \
    }                                                                                                                  \
    ErrorAndCount warpAndDifference##Name##Level(const ImageBuffer<float>& pattern, const ImageBuffer<float>& search,  \
                                                 const int levelOrigin[2], const LevelScale& levelScale,               \
                                                 const MatchVector& params, const SampleList& samples, bool sign,      \
                                                 ImageBuffer<float>& warped, ImageBuffer<float>& error)                \
    {                                                                                                                  \
        return warpAndDifference<Model>(pattern, search, levelOrigin, nullptr, &levelScale, false, params, samples,    \
                                        sign, warped, error);                                                          \
    }
TESSIM_FOR_EACH_WARP_MODEL(TESSIM_NAMED)
#undef TESSIM_NAMED

namespace {

// The normal equations' sums for n parameters take, per row, float lanes
// over each run of samples: value m of the run's steepest-descent values (a
// pixel's n x depth values in a row) goes to lane m % P, P a multiple of 8
// and of n, so that lane l holds parameter l % n.
constexpr int kMaxParams = 8;
constexpr int kMaxLaneCount = 8 * kMaxParams;

int laneCount(int n) { return 8 * n / std::gcd(n, 8); }

// The update: lane m % P gains error(m / n) times sd(m).
void updatePlain(const float* sd, const float* e, long len, int n, int P, float* acc)
{
    for (long m = 0; m < len; ++m)
        acc[m % P] += e[m / n] * sd[m];
}

__attribute__((target("avx2"))) void updateWide(const float* sd, const float* e, long len, int n, int P, float* acc)
{
    long m = 0;
    if (n == 3) {
        const __m256i i0 = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2);
        const __m256i i1 = _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5);
        const __m256i i2 = _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7);
        __m256 a0 = _mm256_loadu_ps(acc), a1 = _mm256_loadu_ps(acc + 8), a2 = _mm256_loadu_ps(acc + 16);
        for (; m + 24 <= len; m += 24) {
            const __m256 e8 = _mm256_loadu_ps(e + m / 3);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_permutevar8x32_ps(e8, i0), _mm256_loadu_ps(sd + m)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_permutevar8x32_ps(e8, i1), _mm256_loadu_ps(sd + m + 8)));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_permutevar8x32_ps(e8, i2), _mm256_loadu_ps(sd + m + 16)));
        }
        _mm256_storeu_ps(acc, a0);
        _mm256_storeu_ps(acc + 8, a1);
        _mm256_storeu_ps(acc + 16, a2);
    } else if (n == 2) {
        const __m256i i0 = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
        const __m256i i1 = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
        __m256 a = _mm256_loadu_ps(acc);
        for (; m + 16 <= len; m += 16) {
            const __m256 e8 = _mm256_loadu_ps(e + m / 2);
            a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_permutevar8x32_ps(e8, i0), _mm256_loadu_ps(sd + m)));
            a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_permutevar8x32_ps(e8, i1), _mm256_loadu_ps(sd + m + 8)));
        }
        _mm256_storeu_ps(acc, a);
    }
    for (; m < len; ++m)
        acc[m % P] += e[m / n] * sd[m];
}

// The Hessian: lanes[delta] of lane m % P gains sd(m) sd(m + delta) where the
// pair is within one pixel's channel, (m % n) + delta < n; that is H(a, a + delta).
void hessianFrom(const float* sd, long len, int n, int P, float (*acc)[kMaxLaneCount], long from)
{
    for (long m = from; m < len; ++m) {
        const int a = static_cast<int>(m % n), l = static_cast<int>(m % P);
        for (int delta = 0; a + delta < n; ++delta)
            acc[delta][l] += sd[m] * sd[m + delta];
    }
}

void hessianPlain(const float* sd, long len, int n, int P, float (*acc)[kMaxLaneCount])
{
    hessianFrom(sd, len, n, P, acc, 0);
}

// Lanes whose pair leaves the channel take products that are never read; the
// last block, whose pairs could read past the run, is left to the plain loop.
__attribute__((target("avx2"))) void hessianWide(const float* sd, long len, int n, int P, float (*acc)[kMaxLaneCount])
{
    long m = 0;
    if (n == 2 || n == 3) {
        // Blocks whose values and pairs all lie within the run.
        const long blocks = len >= n - 1 ? (len - (n - 1)) / P : 0;
        for (int delta = 0; delta < n; ++delta)
            for (int v = 0; v < P; v += 8) {
                __m256 a = _mm256_loadu_ps(acc[delta] + v);
                for (long q = 0; q < blocks; ++q) {
                    const float* k = sd + q * P + v;
                    a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(k), _mm256_loadu_ps(k + delta)));
                }
                _mm256_storeu_ps(acc[delta] + v, a);
            }
        m = blocks * P;
    }
    hessianFrom(sd, len, n, P, acc, m);
}

// Rows of samples, each row's runs summed in lanes by `run`, the lanes of
// each row handed to `rowDone`.
template <class Run, class RowDone>
void forEachRowRun(const SampleList& samples, float (*lanes)[kMaxLaneCount], int laneRows, Run run, RowDone rowDone)
{
    const std::vector<SampleRun>& runs = sampleRuns(samples);
    for (std::size_t r = 0; r < runs.size();) {
        const int y = runs[r].y;
        for (int k = 0; k < laneRows; ++k)
            std::fill(lanes[k], lanes[k] + kMaxLaneCount, 0.0f);
        for (; r < runs.size() && runs[r].y == y; ++r)
            run(runs[r].x, y, runs[r].count);
        rowDone();
    }
}

} // namespace

void accumulateHessian(const ImageBuffer<float>& sd, const SampleList& samples, int n, int depth, MatchMatrix& H)
{
    H.resize(n, n, false);
    H.clear();
    if (n <= 0)
        return;
    if (n > kMaxParams) {
        for (const SamplePoint& p : samples)
            for (int k = 0; k < depth; ++k) {
                const float* s = &sd.at(p.first, p.second, n * k);
                for (int a = 0; a < n; ++a)
                    for (int b = a; b < n; ++b)
                        H(a, b) += static_cast<float>(s[a] * s[b]);
            }
    } else {
        const int P = laneCount(n);
        const bool wide = matchWideKernels();
        float lanes[kMaxParams][kMaxLaneCount];
        const long per = static_cast<long>(n) * depth;
        forEachRowRun(
            samples, lanes, n,
            [&](int x, int y, long count) {
                const float* s = sd.pixels + static_cast<long>(y) * sd.rowStride + x * per;
                (wide ? hessianWide : hessianPlain)(s, count * per, n, P, lanes);
            },
            [&] {
                for (int delta = 0; delta < n; ++delta)
                    for (int l = 0; l < P; ++l)
                        if (l % n + delta < n)
                            H(l % n, l % n + delta) += lanes[delta][l];
            });
    }
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < a; ++b)
            H(a, b) = H(b, a);
}

void accumulateHessianAndDiagonal(const ImageBuffer<float>& sd, const SampleList& samples, int n, int depth,
                                  MatchMatrix& H, MatchMatrix& D)
{
    accumulateHessian(sd, samples, n, depth, H);
    // The diagonal's sums are the Hessian's own.
    D.resize(n, n, false);
    D.clear();
    for (int j = 0; j < n; ++j)
        D(j, j) = H(j, j);
}

void accumulateSteepestDescentUpdate(const ImageBuffer<float>& sd, const SampleList& samples, int n,
                                     const ImageBuffer<float>& error, MatchVector& b)
{
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = 0.0;
    if (n <= 0)
        return;
    const int depth = error.depth;
    if (n > kMaxParams) {
        std::vector<double> sums(static_cast<std::size_t>(n), 0.0);
        for (const SamplePoint& p : samples) {
            const float* e = &error.at(p.first, p.second, 0);
            const float* s = &sd.at(p.first, p.second, 0);
            for (int k = 0; k < depth; ++k, s += n)
                for (int j = 0; j < n; ++j)
                    sums[j] += static_cast<float>(e[k] * s[j]);
        }
        for (int j = 0; j < n; ++j)
            b[j] = sums[j];
        return;
    }
    const int P = laneCount(n);
    const bool wide = matchWideKernels();
    float lanes[1][kMaxLaneCount];
    double sums[kMaxParams] = {};
    const long per = static_cast<long>(n) * depth;
    forEachRowRun(
        samples, lanes, 1,
        [&](int x, int y, long count) {
            const float* s = sd.pixels + static_cast<long>(y) * sd.rowStride + x * per;
            const float* e = error.pixels + static_cast<long>(y) * error.rowStride + static_cast<long>(x) * depth;
            (wide ? updateWide : updatePlain)(s, e, count * per, n, P, lanes[0]);
        },
        [&] {
            for (int l = 0; l < P; ++l)
                sums[l % n] += lanes[0][l];
        });
    for (int j = 0; j < n; ++j)
        b[j] = sums[j];
}

} // namespace Image
} // namespace Norv
