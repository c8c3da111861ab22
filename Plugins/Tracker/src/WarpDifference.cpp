#include <Tracker/TemplateMatch.h>

#include "WarpModels.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace Norv {
namespace Image {

namespace {

// Difference image over all pixels; squares over the samples only.
ErrorAndCount differenceAndError(const ImageBuffer<float>& pattern, const ImageBuffer<float>& warped,
                                 const SampleList& samples, bool sign, ImageBuffer<float>& error)
{
    const long count = pattern.elementCount();
    const float* w = warped.pixels;
    const float* p = pattern.pixels;
    float* out = error.pixels;
    // The sign chosen once, so each loop vectorises.
    if (sign)
        for (long i = 0; i < count; ++i)
            out[i] = w[i] - p[i];
    else
        for (long i = 0; i < count; ++i)
            out[i] = p[i] - w[i];
    double sum = 0.0;
    const int d = pattern.depth;
    for (const SamplePoint& s : samples) {
        const float* e = &error.at(s.first, s.second, 0);
        for (int c = 0; c < d; ++c)
            sum += static_cast<float>(e[c] * e[c]);
    }
    const double n = static_cast<double>(samples.size()) * d;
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
    // Rows are resampled and differenced when a sample first needs them, a
    // few at a time; the sum runs in sample order as warpAndDifference's.
    constexpr int kBand = 2;
    constexpr std::size_t kCheck = 32;
    int ready = 0;
    auto resampleTo = [&](int last) {
        if (levelScale)
            (byReference ? warpRowBand<M, WarpForm::Ref> : warpRowBand<M, WarpForm::Level>)(job, ready, last);
        else
            warpRowBand<M, WarpForm::Unscaled>(job, ready, last);
        const float* w = warped.pixels;
        const float* p = pattern.pixels;
        float* out = error.pixels;
        const long a = ready * row, b = last * row;
        if (sign)
            for (long k = a; k < b; ++k)
                out[k] = w[k] - p[k];
        else
            for (long k = a; k < b; ++k)
                out[k] = p[k] - w[k];
        ready = last;
    };
    double sum = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const SamplePoint& s = samples[i];
        if (s.second >= ready && ready < h)
            resampleTo(std::min(h, std::max(s.second + 1, ready + kBand)));
        const float* e = &error.at(s.first, s.second, 0);
        for (int c = 0; c < d; ++c)
            sum += static_cast<float>(e[c] * e[c]);
        if (i % kCheck == kCheck - 1 && misses(sum / n))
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

void accumulateHessian(const ImageBuffer<float>& sd, const SampleList& samples, int n, int depth, MatchMatrix& H)
{
    H.resize(n, n, false);
    H.clear();
    for (const SamplePoint& p : samples)
        for (int k = 0; k < depth; ++k) {
            const float* s = &sd.at(p.first, p.second, n * k);
            for (int a = 0; a < n; ++a)
                for (int b = a; b < n; ++b)
                    H(a, b) += static_cast<float>(s[a] * s[b]);
        }
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < a; ++b)
            H(a, b) = H(b, a);
}

void accumulateHessianAndDiagonal(const ImageBuffer<float>& sd, const SampleList& samples, int n, int depth,
                                  MatchMatrix& H, MatchMatrix& D)
{
    accumulateHessian(sd, samples, n, depth, H);
    D.resize(n, n, false);
    D.clear();
    for (const SamplePoint& p : samples)
        for (int k = 0; k < depth; ++k) {
            const float* s = &sd.at(p.first, p.second, n * k);
            for (int j = 0; j < n; ++j)
                D(j, j) += static_cast<float>(s[j] * s[j]);
        }
}

namespace {

// The update's sums for N parameters (0: n of them); a known count keeps the
// sums in registers. Each sum takes its products in sample order, as before.
template <int N>
void steepestDescentSums(const ImageBuffer<float>& sd, const SampleList& samples, int n,
                         const ImageBuffer<float>& error, double* sums)
{
    const int count = N > 0 ? N : n;
    const int depth = error.depth;
    double held[N > 0 ? N : 1] = {};
    double* acc = N > 0 ? held : sums;
    for (const SamplePoint& p : samples) {
        const float* e = &error.at(p.first, p.second, 0);
        const float* s = &sd.at(p.first, p.second, 0);
        for (int k = 0; k < depth; ++k, s += count) {
            const float ek = e[k];
            for (int j = 0; j < count; ++j)
                acc[j] += static_cast<float>(ek * s[j]);
        }
    }
    if (N > 0)
        std::copy(held, held + count, sums);
}

} // namespace

void accumulateSteepestDescentUpdate(const ImageBuffer<float>& sd, const SampleList& samples, int n,
                                     const ImageBuffer<float>& error, MatchVector& b)
{
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = 0.0;
    // The sums held locally rather than in b: the same additions in the same order.
    constexpr int kHeld = 8;
    double held[kHeld] = {};
    std::vector<double> more;
    if (n > kHeld)
        more.assign(static_cast<std::size_t>(n), 0.0);
    double* sums = n > kHeld ? more.data() : held;
    switch (n) {
    case 2:
        steepestDescentSums<2>(sd, samples, n, error, sums);
        break;
    case 3:
        steepestDescentSums<3>(sd, samples, n, error, sums);
        break;
    case 4:
        steepestDescentSums<4>(sd, samples, n, error, sums);
        break;
    case 6:
        steepestDescentSums<6>(sd, samples, n, error, sums);
        break;
    default:
        steepestDescentSums<0>(sd, samples, n, error, sums);
    }
    for (int j = 0; j < n; ++j)
        b[j] = sums[j];
}

} // namespace Image
} // namespace Norv
