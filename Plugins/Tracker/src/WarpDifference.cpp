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

// A sample list as runs of neighbouring samples in one row, in list order.
using SampleRun = HeldSamples::Run;

void findRuns(const SampleList& samples, std::vector<SampleRun>& runs)
{
    runs.clear();
    for (std::size_t i = 0; i < samples.size();) {
        const int y = samples[i].second;
        std::size_t j = i + 1;
        while (j < samples.size() && samples[j].second == y && samples[j].first == samples[j - 1].first + 1)
            ++j;
        runs.push_back({samples[i].first, y, static_cast<long>(j - i)});
        i = j;
    }
}

// The innermost held list of this thread.
thread_local const HeldSamples* gHeld = nullptr;

// The matchers measure the same few sample lists many times: their runs are
// kept per thread for the last few lists (found again by address, checked
// by content) or taken from a held list, within a few megabytes a thread. A list too big to keep
// (a pattern of about 500 x 500 pixels or more) has its runs made anew in
// `made` for each call; the runs are the same either way.
constexpr std::size_t kKeptListBytes = std::size_t(2) << 20, kKeptBytes = std::size_t(4) << 20;

const std::vector<SampleRun>& sampleRuns(const SampleList& samples, std::vector<SampleRun>& made)
{
    for (const HeldSamples* h = gHeld; h; h = h->outer)
        if (h->data == samples.data() && h->size == samples.size())
            return h->runs;
    struct Entry {
        const SamplePoint* data = nullptr;
        SampleList copy;
        std::vector<SampleRun> runs;
        std::size_t bytes() const
        {
            return copy.capacity() * sizeof(SamplePoint) + runs.capacity() * sizeof(SampleRun);
        }
        void release()
        {
            data = nullptr;
            SampleList().swap(copy);
            std::vector<SampleRun>().swap(runs);
        }
    };
    constexpr unsigned kEntries = 8;
    thread_local Entry cache[kEntries];
    thread_local unsigned next = 0;
    const std::size_t bytes = samples.size() * sizeof(SamplePoint);
    for (Entry& e : cache)
        if (e.data == samples.data() && e.copy.size() == samples.size() &&
            (bytes == 0 || std::memcmp(e.copy.data(), samples.data(), bytes) == 0))
            return e.runs;
    findRuns(samples, made);
    const std::size_t need = bytes + made.capacity() * sizeof(SampleRun);
    if (need > kKeptListBytes)
        return made;
    // The oldest lists go until the kept ones fit.
    const unsigned slot = next++ % kEntries;
    cache[slot].release();
    std::size_t total = need;
    for (const Entry& e : cache)
        total += e.bytes();
    for (unsigned k = 1; k < kEntries && total > kKeptBytes; ++k) {
        Entry& e = cache[(slot + k) % kEntries];
        total -= e.bytes();
        e.release();
    }
    Entry& e = cache[slot];
    e.data = samples.data();
    e.copy = samples;
    e.runs.swap(made);
    return e.runs;
}

// Squares of the error image over runs [r, the next run in another row); r is
// moved past them.
using RowSquaresFunction = double (*)(const ImageBuffer<float>&, const std::vector<SampleRun>&, std::size_t&);

// The eight lanes in double, added as a tree: (k, k + 4), then (k, k + 2), then the two left.
double laneSum(const float* acc)
{
    double four[4], two[2];
    for (int k = 0; k < 4; ++k)
        four[k] = static_cast<double>(acc[k]) + static_cast<double>(acc[k + 4]);
    for (int k = 0; k < 2; ++k)
        two[k] = four[k] + four[k + 2];
    return two[0] + two[1];
}

double rowSquaresPlain(const ImageBuffer<float>& error, const std::vector<SampleRun>& runs, std::size_t& r)
{
    const int d = error.depth, y = runs[r].y;
    const float* row = error.pixels + static_cast<long>(y) * error.rowStride;
    float acc[kLanes] = {};
    for (; r < runs.size() && runs[r].y == y; ++r) {
        const float* e = row + static_cast<long>(runs[r].x) * d;
        const long len = runs[r].count * d;
        long k = 0;
        for (; k + kLanes <= len; k += kLanes)
            for (int l = 0; l < kLanes; ++l)
                acc[l] += e[k + l] * e[k + l];
        for (int l = 0; k < len; ++k, ++l)
            acc[l] += e[k] * e[k];
    }
    return laneSum(acc);
}

// A run's last part block is read masked: its lanes past the run add 0 to
// sums that are never -0, which leaves them as the plain path has them.
__attribute__((target("avx2"))) inline __m256i lanesBelow(long count)
{
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Eight float sums in double, as laneSum adds them: lanes k and k + 4, then
// those two apart, then the last two.
__attribute__((target("avx2"))) inline double laneSumWide(__m256 a)
{
    const __m256d four =
        _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(a)), _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)));
    const __m128d two = _mm_add_pd(_mm256_castpd256_pd128(four), _mm256_extractf128_pd(four, 1));
    return _mm_cvtsd_f64(_mm_add_sd(two, _mm_unpackhi_pd(two, two)));
}

__attribute__((target("avx2"))) double rowSquaresWide(const ImageBuffer<float>& error,
                                                      const std::vector<SampleRun>& runs, std::size_t& r)
{
    const int d = error.depth, y = runs[r].y;
    const float* row = error.pixels + static_cast<long>(y) * error.rowStride;
    __m256 a = _mm256_setzero_ps();
    for (; r < runs.size() && runs[r].y == y; ++r) {
        const float* e = row + static_cast<long>(runs[r].x) * d;
        const long len = runs[r].count * d;
        long k = 0;
        for (; k + kLanes <= len; k += kLanes) {
            const __m256 v = _mm256_loadu_ps(e + k);
            a = _mm256_add_ps(a, _mm256_mul_ps(v, v));
        }
        if (k < len) {
            const __m256 v = _mm256_maskload_ps(e + k, lanesBelow(len - k));
            a = _mm256_add_ps(a, _mm256_mul_ps(v, v));
        }
    }
    return laneSumWide(a);
}

// Row y's difference (warped - pattern with sign, else pattern - warped) into
// the error image and, as rowSquaresWide sums them, the squares of its values:
// for a row whose samples are the whole row in one run.
__attribute__((target("avx2"))) double rowDifferenceSquaresWide(const ImageBuffer<float>& pattern,
                                                                const ImageBuffer<float>& warped, bool sign,
                                                                ImageBuffer<float>& error, int y)
{
    const long len = static_cast<long>(pattern.width) * pattern.depth;
    const float* w = warped.pixels + static_cast<long>(y) * warped.rowStride;
    const float* p = pattern.pixels + static_cast<long>(y) * pattern.rowStride;
    float* e = error.pixels + static_cast<long>(y) * error.rowStride;
    const float* a = sign ? w : p;
    const float* b = sign ? p : w;
    __m256 acc = _mm256_setzero_ps();
    long k = 0;
    for (; k + kLanes <= len; k += kLanes) {
        const __m256 v = _mm256_sub_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k));
        _mm256_storeu_ps(e + k, v);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(v, v));
    }
    if (k < len) {
        const __m256i m = lanesBelow(len - k);
        const __m256 v = _mm256_sub_ps(_mm256_maskload_ps(a + k, m), _mm256_maskload_ps(b + k, m));
        _mm256_maskstore_ps(e + k, m, v);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(v, v));
    }
    return laneSumWide(acc);
}

RowSquaresFunction rowSquaresFunction() { return matchWideKernels() ? rowSquaresWide : rowSquaresPlain; }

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

// Whether run r is its row's only run and covers the row.
bool wholeRow(const std::vector<SampleRun>& runs, std::size_t r, int width)
{
    return runs[r].x == 0 && runs[r].count == width && (r + 1 == runs.size() || runs[r + 1].y != runs[r].y);
}

// Difference image over all pixels; squares over the samples only. Rows are
// differenced when a run first needs them (a wholly sampled row next in turn
// with its squares, on the wide path), the rest at the end.
ErrorAndCount differenceAndError(const ImageBuffer<float>& pattern, const ImageBuffer<float>& warped,
                                 const SampleList& samples, bool sign, ImageBuffer<float>& error)
{
    const RowSquaresFunction rowSquares = rowSquaresFunction();
    std::vector<SampleRun> made;
    const bool wide = matchWideKernels();
    const std::vector<SampleRun>& runs = sampleRuns(samples, made);
    const int h = pattern.height;
    const long row = static_cast<long>(pattern.width) * pattern.depth;
    int ready = 0;
    double sum = 0.0;
    for (std::size_t r = 0; r < runs.size();) {
        const int y = runs[r].y;
        if (wide && y == ready && y < h && wholeRow(runs, r, pattern.width)) {
            sum += rowDifferenceSquaresWide(pattern, warped, sign, error, y);
            ready = y + 1;
            ++r;
            continue;
        }
        if (y >= ready && ready < h) {
            const int last = std::min(h, y + 1);
            differenceRows(pattern, warped, sign, error, ready * row, last * row);
            ready = last;
        }
        sum += rowSquares(error, runs, r);
    }
    if (ready < h)
        differenceRows(pattern, warped, sign, error, ready * row, h * row);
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

HeldSamples::HeldSamples(const SampleList& samples) : data(samples.data()), size(samples.size()), outer(gHeld)
{
    findRuns(samples, runs);
    gHeld = this;
}

HeldSamples::~HeldSamples() { gHeld = outer; }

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
    // The map (its sine and cosine) made once, not once per row.
    const LevelMap<M> map(params, levelScale ? nullptr : warpData, levelScale);
    const int h = pattern.height, d = pattern.depth;
    const long row = static_cast<long>(pattern.width) * d;
    const double n = static_cast<double>(samples.size()) * d;
    auto misses = [&](double mean) { return tie == BoundTie::Passes ? mean > bound : mean >= bound; };
    // Rows are resampled and differenced when a sample first needs them; the
    // bound is checked after each row's samples.
    int ready = 0;
    auto resampleTo = [&](int last) {
        warpRowBand<M>(job, map, ready, last);
        differenceRows(pattern, warped, sign, error, ready * row, last * row);
        ready = last;
    };
    const RowSquaresFunction rowSquares = rowSquaresFunction();
    std::vector<SampleRun> made;
    const bool wide = matchWideKernels();
    const std::vector<SampleRun>& runs = sampleRuns(samples, made);
    double sum = 0.0;
    for (std::size_t r = 0; r < runs.size();) {
        const int y = runs[r].y;
        // A row sampled whole, next to be resampled: its difference and
        // squares in one pass.
        if (wide && y == ready && y < h && wholeRow(runs, r, pattern.width)) {
            warpRowBand<M>(job, map, y, y + 1);
            ready = y + 1;
            sum += rowDifferenceSquaresWide(pattern, warped, sign, error, y);
            ++r;
            if (misses(sum / n))
                return sum / n;
            continue;
        }
        if (y >= ready && ready < h)
            resampleTo(std::min(h, y + 1));
        sum += rowSquares(error, runs, r);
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

// The runs of row r's samples summed in the update's lanes, the lanes added
// to the sums in double; r moved past them.
using RowUpdateFunction = void (*)(const ImageBuffer<float>&, const ImageBuffer<float>&, const std::vector<SampleRun>&,
                                   std::size_t&, int, int, double*);

void rowUpdatePlain(const ImageBuffer<float>& sd, const ImageBuffer<float>& error, const std::vector<SampleRun>& runs,
                    std::size_t& r, int n, int P, double* sums)
{
    const int y = runs[r].y, depth = error.depth;
    const long per = static_cast<long>(n) * depth;
    float acc[kMaxLaneCount] = {};
    for (; r < runs.size() && runs[r].y == y; ++r) {
        const float* s = sd.pixels + static_cast<long>(y) * sd.rowStride + runs[r].x * per;
        const float* e = error.pixels + static_cast<long>(y) * error.rowStride + static_cast<long>(runs[r].x) * depth;
        updatePlain(s, e, runs[r].count * per, n, P, acc);
    }
    // Parameter j's lanes j, j + n, ... in order.
    for (int l = 0; l < P; l += n)
        for (int j = 0; j < n; ++j)
            sums[j] += acc[l + j];
}

// One block of update values (e8: their eight errors) into the lanes: 24 of
// three parameters into a0, a1, a2, or 16 of two into a0.
template <int N>
__attribute__((target("avx2"))) inline void addUpdate(__m256& a0, __m256& a1, __m256& a2, __m256 e8, __m256 s0,
                                                      __m256 s1, __m256 s2)
{
    if constexpr (N == 3) {
        const __m256i i0 = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2);
        const __m256i i1 = _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5);
        const __m256i i2 = _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_permutevar8x32_ps(e8, i0), s0));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_permutevar8x32_ps(e8, i1), s1));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_permutevar8x32_ps(e8, i2), s2));
    } else {
        const __m256i i0 = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
        const __m256i i1 = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_permutevar8x32_ps(e8, i0), s0));
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_permutevar8x32_ps(e8, i1), s1));
    }
}

// Blocks of 24 (three parameters) or 16 (two) values, the errors spread to
// their parameters' lanes; a run's last part block read masked.
template <int N>
__attribute__((target("avx2"))) inline void rowUpdateWideOf(const float* sdRow, const float* errorRow,
                                                            const std::vector<SampleRun>& runs, std::size_t& r,
                                                            int depth, double* sums)
{
    const int y = runs[r].y;
    const long per = static_cast<long>(N) * depth;
    constexpr long kBlock = 8L * N;
    // Two parameters use a0 only, three all three.
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0;
    for (; r < runs.size() && runs[r].y == y; ++r) {
        const float* s = sdRow + runs[r].x * per;
        const float* e = errorRow + static_cast<long>(runs[r].x) * depth;
        const long len = runs[r].count * per;
        long m = 0;
        for (; m + kBlock <= len; m += kBlock)
            addUpdate<N>(a0, a1, a2, _mm256_loadu_ps(e + m / N), _mm256_loadu_ps(s + m), _mm256_loadu_ps(s + m + 8),
                         N == 3 ? _mm256_loadu_ps(s + m + 16) : a2);
        if (m < len) {
            const long rest = len - m;
            addUpdate<N>(a0, a1, a2, _mm256_maskload_ps(e + m / N, lanesBelow((rest + N - 1) / N)),
                         _mm256_maskload_ps(s + m, lanesBelow(rest)),
                         _mm256_maskload_ps(s + m + 8, lanesBelow(rest - 8)),
                         N == 3 ? _mm256_maskload_ps(s + m + 16, lanesBelow(rest - 16)) : a2);
        }
    }
    // rowUpdatePlain's order: parameter j's lanes j, j + N, ... one after
    // another, all N parameters side by side (sums[N] for three is scratch).
    float acc[32];
    _mm256_storeu_ps(acc, a0);
    _mm256_storeu_ps(acc + 8, a1);
    _mm256_storeu_ps(acc + 16, a2);
    _mm256_storeu_ps(acc + 24, _mm256_setzero_ps());
    if constexpr (N == 3) {
        __m256d t = _mm256_loadu_pd(sums);
        for (int l = 0; l < 24; l += 3)
            t = _mm256_add_pd(t, _mm256_cvtps_pd(_mm_loadu_ps(acc + l)));
        _mm256_storeu_pd(sums, t);
    } else {
        __m128d t = _mm_loadu_pd(sums);
        for (int l = 0; l < 8; l += 2)
            t = _mm_add_pd(t, _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(acc + l)))));
        _mm_storeu_pd(sums, t);
    }
}

__attribute__((target("avx2"))) void rowUpdateWide(const ImageBuffer<float>& sd, const ImageBuffer<float>& error,
                                                   const std::vector<SampleRun>& runs, std::size_t& r, int n, int P,
                                                   double* sums)
{
    const int y = runs[r].y;
    const float* sdRow = sd.pixels + static_cast<long>(y) * sd.rowStride;
    const float* errorRow = error.pixels + static_cast<long>(y) * error.rowStride;
    if (n == 3)
        rowUpdateWideOf<3>(sdRow, errorRow, runs, r, error.depth, sums);
    else if (n == 2)
        rowUpdateWideOf<2>(sdRow, errorRow, runs, r, error.depth, sums);
    else
        rowUpdatePlain(sd, error, runs, r, n, P, sums);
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
    std::vector<SampleRun> made;
    const std::vector<SampleRun>& runs = sampleRuns(samples, made);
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
    const RowUpdateFunction rowUpdate = matchWideKernels() ? rowUpdateWide : rowUpdatePlain;
    std::vector<SampleRun> made;
    const std::vector<SampleRun>& runs = sampleRuns(samples, made);
    double sums[kMaxParams] = {};
    for (std::size_t r = 0; r < runs.size();)
        rowUpdate(sd, error, runs, r, n, P, sums);
    for (int j = 0; j < n; ++j)
        b[j] = sums[j];
}

} // namespace Image
} // namespace Norv
