/*
 * Aligns a pattern image with a search image by refining the parameters of a warp, from the
 * coarsest pyramid level to the finest. walkPattern places the pattern by gridSearch on the
 * coarsest level, then passes each level through matchLevel to one of three iterative optimisers;
 * state.params carries the estimate from level to level. A null LevelScale means full resolution
 * with all of the model's parameters, a non-null one means a reduced level where just the two
 * translations move. Between these layers a non-empty message is the sign of a failed run, so it
 * has to be tested before the returned error is used. The templates are instantiated here for five
 * warp models and wrapped in named entry points.
 */
#include <Tracker/TemplateMatch.h>

#include <Tracker/Convolution.h>
#include <Tracker/ImageGradients.h>
#include <Tracker/LinearSolvers.h>

#include "WarpModels.h"

#include <Norv/Image/HostServices.h>

#include <boost/numeric/ublas/vector_expression.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <type_traits>
#include <utility>

namespace Norv {
namespace Image {

namespace {

// Number of parameters solved for. With a level scale these are the first two, the translation; a
// model with four parameters thus solves a 2 x 2 system on a reduced level and a 4 x 4 one at full
// resolution.
int stepCount(const LevelScale* ls, int modelCount) { return ls ? 2 : modelCount; }

// Euclidean length over all entries, which the optimisers compare with epsilon. Translations and
// the other parameters count with equal weight.
double stepLength(const MatchVector& v) { return boost::numeric::ublas::norm_2(v); }

// The format must take exactly two ints. Text beyond 511 characters is cut, since snprintf stays
// within the buffer and ends it with a null.
std::string printfText(const char* format, int a, int b)
{
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, format, a, b);
    return buffer;
}

// The prefix becomes part of the format string, so it must not contain a percent sign.
std::string depthText(const char* prefix, int patternDepth, int searchDepth)
{
    return printfText((std::string(prefix) + "The pattern depth (%d) is not equal to the search depth (%d). Track "
                                             "aborted.")
                          .c_str(),
                      patternDepth, searchDepth);
}

// Width and height are templated because the LM matcher reports the float extent of the warped
// pattern, while the other two report whole pixel sizes.
template <class W, class H> std::string areaText(const char* prefix, const char* what, W w, H h, int sw, int sh)
{
    std::ostringstream out;
    out << prefix << "The " << what << " area (" << w << " x " << h << ") is bigger than the search area (" << sw
        << " x " << sh << "). This won't work. Track aborted.";
    return out.str();
}

// The size labelled warp_img is read from the pattern; the matchers allocate the warped image with
// the same width and height.
std::string offsetLines(const int origin[2], const ImageBuffer<float>& search, const ImageBuffer<float>& pattern)
{
    std::ostringstream out;
    out << "         src_offset x, y: " << origin[0] << ", " << origin[1] << " src_img w, h = " << search.width << ", "
        << search.height << "\n"
        << "         warp_img w, h = " << pattern.width << ", " << pattern.height << "\n";
    return out.str();
}

// n counts the finished iterations: the step that left the search area is not yet included when
// the LM loop calls this.
std::string lostStepText(int n, const int origin[2], const ImageBuffer<float>& search,
                         const ImageBuffer<float>& pattern)
{
    std::ostringstream out;
    out << "On iteration " << n << " the pattern got "
        << "lost and ended off the search area.\n"
        << offsetLines(origin, search, pattern);
    return out.str();
}

// Also used with n = 0, when the error at the starting position is NaN and no iteration has run.
std::string noBetterText(int n, const int origin[2], const ImageBuffer<float>& search,
                         const ImageBuffer<float>& pattern)
{
    std::ostringstream out;
    out << "After " << n << " iterations, we "
        << "couldn't find a position with a better "
        << "error than our starting position.\n"
        << offsetLines(origin, search, pattern);
    return out.str();
}

// corner and position must be as checkPatternInside left them on returning false, which is the
// first corner that fell outside. The range printed is the whole search area, one pixel wider on
// each side than the range the check accepts: with origin 10 and width 100 it prints 10 to 109,
// while the check takes 11 to 108.
std::string initialCheckText(const int origin[2], const ImageBuffer<float>& search, const ImageBuffer<float>& warped,
                             const float corner[2], const float position[2], const MatchVector& params)
{
    std::ostringstream out;
    out << "Initial check problem. The pattern is starting "
        << "in a lost position. \n"
        << "      src_offset x, y = " << origin[0] << ", " << origin[1]
        << " to r, t = " << (origin[0] + search.width - 1) << ", " << (origin[1] + search.height - 1)
        << " src_img w, h = " << search.width << ", " << search.height << "\n"
        << "      warp_img w, h = " << warped.width << ", " << warped.height << "\n"
        << "      Offending pattern pix = " << corner[0] << ", " << corner[1] << " warped to = " << position[0] << ", "
        << position[1] << "\n";
    for (std::size_t i = 0; i < params.size(); ++i)
        out << "param[ " << i << " ] = " << params[i] << "\n";
    return out.str();
}

// The matchers' notes go to the host's diagnostic lines (which -q silences),
// never straight onto a stream of the process.
void printLine(const char* text) { Norv::Image::hostServices().diagnostic(std::string(text) + "\n"); }

// The pattern's own gradients, or the small-pattern differences when asked.
void patternGradients(const ImageBuffer<float>& pattern, bool smallDifferences, ImageBuffer<float>& gx,
                      ImageBuffer<float>& gy)
{
    if (smallDifferences) {
        computeImageGradients(pattern, gx, gy, 3.0f, 1.0f);
    } else {
        gaussFilter(pattern, gx, 1, 3, 1.0);
        gaussFilter(pattern, gy, 2, 3, 1.0);
    }
}

// Inverse-compositional update: p <- compose(p, invert(dp)).
template <class M> void inverseStep(const void* wd, const LevelScale* ls, MatchVector& params, const MatchVector& dp)
{
    // The step was solved for the pattern's side of the alignment, so it is inverted before being
    // applied to the parameters. params is both input and output of compose, so compose has to
    // finish reading it before writing; the scaled branch does this through a copy.
    MatchVector inverse;
    invert<M>(wd, ls, dp, inverse);
    compose<M>(wd, ls, params, inverse, params);
}

// One tag per model, for the level preparation's key.
template <class M> const void* modelTag()
{
    // Each instantiation has its own static, so the address identifies the model and the value is
    // never read. It cannot be null, which leaves null free to mean that a preparation is not
    // valid.
    static const char tag = 0;
    return &tag;
}

// The inputs a level preparation depends on besides the pattern: the level
// scale, or at level 0 the warp centre of the models that read one.
template <class M> void prepKey(const void* warpData, const LevelScale* ls, float key[4])
{
    // Cleared first because prepareLevel compares all four floats bytewise, including those a
    // branch leaves unset. For the translate and affine models at level 0 the key stays zero, so a
    // changed warpData does not force a new preparation.
    key[0] = key[1] = key[2] = key[3] = 0;
    if (ls) {
        key[0] = ls->scaleX, key[1] = ls->scaleY, key[2] = ls->invScaleX, key[3] = ls->invScaleY;
    } else if (!std::is_same<M, TranslateWarp>::value && !std::is_same<M, AffineWarp>::value && warpData) {
        // For the remaining models warpData must point to at least two floats, the centre.
        const float* c = static_cast<const float*>(warpData);
        key[0] = c[0], key[1] = c[1];
    }
}

// Compares bits, not values: identical NaNs count as equal, while 0.0 and -0.0 differ, which costs
// no more than a needless rebuild. Empty images skip memcmp, so their pixel pointers are not
// passed to it.
bool samePixels(const ImageBuffer<float>& a, const ImageBuffer<float>& b)
{
    return a.sameDimensions(b) && a.depth == b.depth &&
           (a.elementCount() == 0 ||
            std::memcmp(a.pixels, b.pixels, sizeof(float) * static_cast<std::size_t>(a.elementCount())) == 0);
}

// Keeps the existing buffer when the dimensions already agree, so repeated runs need no new
// allocation. The old pixels stay in it; callers must overwrite them.
void sizeLike(const ImageBuffer<float>& from, ImageBuffer<float>& to)
{
    if (!to.sameDimensions(from))
        to.allocate(from.width, from.height, from.depth);
}

// A deep copy, needed because the preparation compares later patterns with it after the caller's
// image may have changed.
void copyPixels(const ImageBuffer<float>& from, ImageBuffer<float>& to)
{
    sizeLike(from, to);
    std::copy(from.pixels, from.pixels + from.elementCount(), to.pixels);
}

// The steepest-descent images, Hessian and diagonal of an LM level run, made
// anew only when the pattern, its samples, the model or the key differ.
template <class M>
void prepareLevel(LevelPrep& prep, const ImageBuffer<float>& pattern, const SampleList& samples, const void* warpData,
                  const LevelScale* ls)
{
    float key[4];
    prepKey<M>(warpData, ls, key);
    // prep.gradients tells whether prep.pattern holds a finished copy, so it is tested before the
    // pixels are compared. The result is used twice: for the full match below and for keeping the
    // gradients alone.
    const bool samePattern = prep.gradients && samePixels(pattern, prep.pattern);
    if (prep.model == modelTag<M>() && prep.scaled == (ls != nullptr) && std::memcmp(key, prep.key, sizeof key) == 0 &&
        prep.samples == samples && samePattern)
        return;
    // The preparation is marked invalid before anything in it changes and gets its model back as
    // the very last step. If an allocation throws in between, the next call finds no matching
    // model and rebuilds instead of using half-made matrices.
    prep.model = nullptr;
    const int w = pattern.width, h = pattern.height, d = pattern.depth;
    // The gradients depend on the pattern alone: a new warp centre keeps them.
    if (!samePattern) {
        // Same order as for the model: the flag is down while the gradients and the pattern copy
        // are out of step, and goes up once both are written.
        prep.gradients = false;
        // Small differences are chosen as soon as one side is 5 pixels or less: a 6 x 6 pattern
        // takes the Gaussian filters, a 5 x 40 one does not.
        patternGradients(pattern, !(w > 5 && h > 5), prep.gx, prep.gy);
        copyPixels(pattern, prep.pattern);
        prep.gradients = true;
    }
    const int n = stepCount(ls, M::kParams);
    // One image per parameter and colour channel: 2 parameters and 3 channels make 6 channels.
    prep.sd.allocate(w, h, n * d);
    // Evaluated at zero parameters, not at the current estimate. Because the result does not
    // depend on the estimate, it can serve all iterations of a run and later runs with the same
    // key.
    steepestDescent<M>(prep.gx, prep.gy, warpData, ls, MatchVector(M::kParams, 0.0), prep.sd);
    accumulateHessianAndDiagonal(prep.sd, samples, n, d, prep.H, prep.D);
    prep.samples = samples;
    std::copy(key, key + 4, prep.key);
    prep.scaled = ls != nullptr;
    prep.model = modelTag<M>();
}

} // namespace

// ---- Warp operations

template <class M>
void warpedBounds(int w, int h, Box2f& box, const void* warpData, const LevelScale* ls, const MatchVector& params)
{
    // The corners are the outer edges, so a pattern 10 wide spans 0 to 10, unlike
    // checkPatternInside, which tests pixel positions 0 to 9. The box is extended and not reset:
    // what it already holds stays in the result, so a caller who wants the bounds of this pattern
    // alone must pass an empty box.
    const float corners[4][2] = {{0, 0}, {float(w), 0}, {float(w), float(h)}, {0, float(h)}};
    const LevelMap<M> map(params, warpData, ls);
    for (const auto& c : corners) {
        float x, y;
        map(c[0], c[1], x, y);
        box.extend(x, y);
    }
}

template <class M>
bool checkPatternInside(const ImageBuffer<float>& search, const int origin[2], const ImageBuffer<float>& warped,
                        const void* warpData, const LevelScale* ls, const MatchVector& params, float corner[2],
                        float position[2])
{
    // The accepted region leaves out a one-pixel border of the search image: with origin 0 and
    // width 100, x runs from 1 to 98. Positions are in the coordinates of the whole image, hence
    // the added origin.
    const Box2f inside(float(origin[0] + 1), float(origin[1] + 1), float(origin[0] + search.width - 2),
                       float(origin[1] + search.height - 2));
    const int w = warped.width, h = warped.height;
    // Just the size of warped is read, not its pixels, so it must be allocated before this call
    // but need not be filled. Testing four corners is enough for an affine map, since the region
    // is a rectangle and the other pixels land between the corners.
    const float corners[4][2] = {{0, 0}, {float(w - 1), 0}, {float(w - 1), float(h - 1)}, {0, float(h - 1)}};
    const LevelMap<M> map(params, warpData, ls);
    for (const auto& c : corners) {
        // Written before the test, so that on a false return corner and position describe the
        // corner that failed.
        corner[0] = c[0];
        corner[1] = c[1];
        map(c[0], c[1], position[0], position[1]);
        if (!inside.contains(position[0], position[1]))
            return false;
    }
    return true;
}

template <class M>
void compose(const void*, const LevelScale* ls, const MatchVector& p, const MatchVector& q, MatchVector& out)
{
    if (!ls) {
        M::compose(p, q, out);
        return;
    }
    // On a reduced level translations simply add and the other entries keep p's values: p = (5, 2,
    // 0.1) with q = (1, -1, 0.3) gives (6, 1, 0.1). Working in a copy lets out be the same vector
    // as p or q.
    MatchVector r = p;
    r[0] += q[0];
    r[1] += q[1];
    out = r;
}

template <class M> void invert(const void*, const LevelScale* ls, const MatchVector& dp, MatchVector& out)
{
    if (!ls) {
        M::invert(dp, out);
        return;
    }
    // The inverse of a pure shift is its negation. Entries after the first two pass through
    // unchanged, which does no harm because the scaled compose does not read them from the
    // increment.
    MatchVector r = dp;
    r[0] = -r[0];
    r[1] = -r[1];
    out = r;
}

// Multiplies the gradients at each pixel by the Jacobian of the warp. The result tells how each
// pixel's value changes per unit of each parameter, and the Hessian and the right-hand side are
// both summed from it. The caller must have allocated sd with n channels per gradient channel.
template <class M>
void steepestDescent(const ImageBuffer<float>& gx, const ImageBuffer<float>& gy, const void* warpData,
                     const LevelScale* ls, const MatchVector& params, ImageBuffer<float>& sd)
{
    const int n = stepCount(ls, M::kParams);
    // Room for up to six parameters; entries that are not set stay zero.
    double J[2][6] = {};
    if (ls) {
        // Parameters are in full-resolution pixels, so on a level of half the size a parameter
        // step of 1 moves the pattern by 0.5 level pixels. This Jacobian is the same everywhere
        // and is set once, outside the pixel loop.
        J[0][0] = ls->invScaleX;
        J[1][1] = ls->invScaleY;
    }
    const JacobianOf<M> jacobian(params, warpData);
    for (int y = 0; y < gx.height; ++y)
        for (int x = 0; x < gx.width; ++x) {
            // At full resolution the Jacobian may vary with the position and is evaluated per
            // pixel.
            if (!ls)
                jacobian(x, y, J);
            for (int k = 0; k < gx.depth; ++k) {
                const double ga = gx.at(x, y, k), gb = gy.at(x, y, k);
                // The n values of channel k lie next to each other from channel n * k on: with n =
                // 2, channel 1 fills 2 and 3. Writing through the pointer relies on the channels
                // of a pixel being adjacent in memory.
                float* out = &sd.at(x, y, n * k);
                for (int j = 0; j < n; ++j)
                    out[j] = static_cast<float>(J[0][j] * ga + J[1][j] * gb);
            }
        }
}

template <class M>
void warpImage(const ImageBuffer<float>& source, const int origin[2], ImageBuffer<float>& destination,
               const void* warpData, const LevelScale* ls, const MatchVector& params)
{
    // The job has one untyped slot for both cases: M::level receives the LevelScale in it,
    // M::unscaled the model's warpData. The choice here must agree with the function picked on the
    // next line, or the slot is read as the wrong type.
    WarpJob job{source, {origin[0], origin[1]}, destination, ls ? static_cast<const void*>(ls) : warpData, params};
    (ls ? M::level : M::unscaled)(0, 1, &job);
}

// ---- Level algorithms

template <class M>
double inverseCompositionalLMTemplateMatch(const ImageBuffer<float>& pattern, const SampleList& samples,
                                           const ImageBuffer<float>& search, const int origin[2], const void* warpData,
                                           const LevelScale* ls, MatchVector& params, double epsilon, double lambda,
                                           ImageBuffer<float>& warped, std::string& message, int& iterations,
                                           bool& improved, int maxIter, LevelPrep* prep)
{
    // Damped variant: each pass solves for a step with the current lambda, tries it, and keeps it
    // if the error does not rise. An accepted step divides lambda by 10; a rejected one multiplies
    // it by 10 and leaves the parameters as they were. Failures return 1.0 with a message, which
    // must start out empty because callers test it.
    message.clear();
    improved = false;
    const char* prefix = "inverseCompositionalLMTemplateMatch: ";
    const int w = pattern.width, h = pattern.height, d = pattern.depth;
    if (d != search.depth) {
        message = depthText(prefix, d, search.depth);
        return 1.0;
    }
    // Measures the warped pattern, so a scaled-up pattern is refused here even when its own pixel
    // size would fit.
    Box2f bounds;
    warpedBounds<M>(w, h, bounds, warpData, ls, params);
    const float bw = bounds.x1 - bounds.x0, bh = bounds.y1 - bounds.y0;
    if (bw > search.width || bh > search.height) {
        message = areaText(prefix, "warped pattern", bw, bh, search.width, search.height);
        return 1.0;
    }
    // Has to come before the inside check, which takes the corner positions from the size of
    // warped.
    warped.allocate(w, h, d);
    float corner[2], position[2];
    if (!checkPatternInside<M>(search, origin, warped, warpData, ls, params, corner, position)) {
        message = initialCheckText(origin, search, warped, corner, position, params);
        return 1.0;
    }
    // Owns the preparation when the caller supplies none, and frees it on every return. A supplied
    // one stays with the caller, so that further runs on the same level can reuse its matrices and
    // buffers.
    std::unique_ptr<LevelPrep> own;
    if (!prep)
        own.reset(prep = new LevelPrep);
    LevelPrep& level = *prep;
    ImageBuffer<float>& error = level.error;
    sizeLike(pattern, error);
    double err =
        warpAndDifference<M>(pattern, search, origin, warpData, ls, true, params, samples, true, warped, error).first;
    iterations = 0;
    // With a NaN err the test newErr > err is false for every step, so steps would be accepted
    // without anything to measure them against.
    if (std::isnan(err)) { // nothing to improve on
        message = noBetterText(iterations, origin, search, pattern);
        return 1.0;
    }
    // Done after the early returns, so unusable input does not pay for gradients and a Hessian.
    prepareLevel<M>(level, pattern, samples, warpData, ls);
    const int n = stepCount(ls, M::kParams);
    const ImageBuffer<float>& sd = level.sd;
    const MatchMatrix& H = level.H;
    const MatchMatrix& D = level.D;
    MatchVector b(M::kParams), rhs(M::kParams), saved;
    // Solver scratch lives in the preparation, where its storage can be reused by the next run.
    MatchVector &work = level.work, &s = level.s;
    MatchMatrix& A = level.A;
    // The right-hand side changes only with the error image, that is after an
    // accepted step; a rejected one leaves (or restores) the image bit for bit.
    bool rhsCurrent = false;
    // One pass is one attempted step, accepted or not; rejected attempts count towards maxIter as
    // well.
    for (;;) {
        if (!rhsCurrent) {
            accumulateSteepestDescentUpdate(sd, samples, n, error, rhs);
            rhsCurrent = true;
        }
        // The solver replaces b with the solution. rhs is kept apart so that a retry with a larger
        // lambda can start from it again without summing over the samples.
        b = rhs;
        // Rebuilt in each pass because lambda has changed. Damping is relative to D: where D holds
        // 100, a lambda of 0.01 adds 1 and one of 10 adds 1000. Large values shorten the step,
        // small ones approach the undamped solution. The resize need not preserve contents, as
        // every entry is assigned below.
        A.resize(H.size1(), H.size2(), false);
        for (std::size_t i = 0; i < H.size1(); ++i)
            for (std::size_t j = 0; j < H.size2(); ++j)
                A(i, j) = H(i, j) + lambda * D(i, j);
        int rank = 0;
        const bool solved = solveLinearSystemSVD(A, b, work, s, rank, 1e-6) == 0;
        // Kept so that a step that worsens the error or leaves the search area can be undone
        // exactly, without composing with an inverse.
        saved = params;
        if (!solved) {
            // A failed solve is a rejected step, not a step by whatever b holds.
            printLine("invCompLM: ERROR: solveLinearSystemSVD failed.");
            // The parameters have not moved yet, so there is nothing to restore. Stronger damping
            // may make the next system solvable.
            lambda *= 10.0;
            if (lambda > 1e6) {
                message = noBetterText(iterations, origin, search, pattern);
                return 1.0;
            }
        } else {
            inverseStep<M>(warpData, ls, params, b);
            // Tested before warping, so that the search image is not sampled for a step that has
            // left the area.
            if (checkPatternInside<M>(search, origin, warped, warpData, ls, params, corner, position)) {
                // The step is warped into the spare images, so that a rejected
                // one leaves the saved parameters' warp and error as they were
                // and an accepted one swaps its own in; a rejected step's sum
                // may stop once it is above err.
                sizeLike(warped, level.trialWarped);
                sizeLike(error, level.trialError);
                // A sum equal to err is accepted below, so the bound is passed with
                // BoundTie::Passes. With the other tie rule the early stop and the acceptance test
                // would disagree on equal errors.
                const double newErr =
                    warpAndDifferenceBelow<M>(pattern, search, origin, warpData, ls, true, params, samples, true, err,
                                              BoundTie::Passes, level.trialWarped, level.trialError);
                // NaN needs its own test, since it compares false with everything and would
                // otherwise be accepted.
                if (newErr > err || std::isnan(newErr)) {
                    lambda *= 10.0;
                    params = saved;
                    // Starting from 0.01, eight rejections in a row bring lambda to 1e6, which is
                    // still allowed; the ninth makes it 1e7 and ends the run, unless maxIter is
                    // reached first.
                    if (lambda > 1e6) {
                        message = noBetterText(iterations, origin, search, pattern);
                        return 1.0;
                    }
                } else {
                    // Exchanging the pixel pointers replaces a copy of both images. It is valid
                    // because the sizeLike calls above gave each pair equal dimensions. The old
                    // images become the next trial's scratch.
                    std::swap(warped.pixels, level.trialWarped.pixels);
                    std::swap(error.pixels, level.trialError.pixels);
                    err = newErr;
                    // The floor keeps some damping: from 0.01, four accepted steps reach 1e-6 and
                    // later ones stay there. From zero, multiplying by 10 could never raise it
                    // again.
                    lambda = std::max(lambda / 10.0, 1e-6);
                    improved = true;
                    // The error image is a different one now, so the right-hand side has to be
                    // summed anew.
                    rhsCurrent = false;
                }
            } else {
                // Handled like a worse error, as a smaller step may stay inside, but giving up
                // here reports the pattern as lost.
                lambda *= 10.0;
                params = saved;
                if (lambda > 1e6) {
                    message = lostStepText(iterations, origin, search, pattern);
                    return 1.0;
                }
            }
        }
        ++iterations;
        // Written as a negated comparison so that a NaN step length also ends the loop. After a
        // failed solve b is no step, so its length is ignored and just maxIter can stop the run
        // here. The length is tested for rejected steps too: once the steps are this small, more
        // damping would make them smaller still.
        if ((solved && !(stepLength(b) > epsilon)) || iterations >= maxIter)
            break;
    }
    // err, warped and params all belong to the last accepted step, or to the start if none was
    // accepted.
    return err;
}

template <class M>
double inverseCompositionalTemplateMatch(const ImageBuffer<float>& pattern, const SampleList& samples,
                                         const ImageBuffer<float>& search, const int origin[2], const void* warpData,
                                         const LevelScale* ls, MatchVector& params, double epsilon,
                                         ImageBuffer<float>& warped, std::string& message, int& iterations,
                                         bool& improved, int maxIter)
{
    // Undamped variant: the Hessian is built once from the pattern, and each step is applied
    // without asking whether the error fell. The comparison with the starting error is made once,
    // at the end.
    message.clear();
    improved = false;
    const char* prefix = "inverseCompositionalTemplateMatch: ";
    const int w = pattern.width, h = pattern.height, d = pattern.depth;
    // Returned together with a message, for example 200 for a 20 x 10 pattern. The LM matcher
    // returns 1.0 in the same situation, so failure values are not comparable between algorithms.
    const double failure = static_cast<double>(w) * h;
    if (d != search.depth) {
        message = depthText(prefix, d, search.depth);
        return failure;
    }
    if (search.width < w || search.height < h) {
        message = areaText(prefix, "pattern", w, h, search.width, search.height);
        return failure;
    }
    warped.allocate(w, h, d);
    // The fallback for a run that ends with a larger error than it began with.
    const MatchVector start = params;
    ImageBuffer<float> gx, gy;
    patternGradients(pattern, false, gx, gy);
    const int n = stepCount(ls, M::kParams);
    ImageBuffer<float> sd(w, h, n * d), error(w, h, d);
    // Taken at zero parameters, so this and the Hessian stay outside the loop; each pass needs
    // just a new error image and right-hand side.
    steepestDescent<M>(gx, gy, warpData, ls, MatchVector(M::kParams, 0.0), sd);
    MatchMatrix H;
    accumulateHessian(sd, samples, n, d, H);
    MatchVector b(M::kParams);
    float corner[2], position[2];
    bool first = true;
    double startErr = 0.0;
    iterations = 0;
    // Guards the warp at the top of each pass, including the first. Leaving the loop by this
    // condition means that the pattern is lost.
    while (checkPatternInside<M>(search, origin, warped, warpData, ls, params, corner, position)) {
        double err =
            warpAndDifference<M>(pattern, search, origin, warpData, ls, true, params, samples, true, warped, error)
                .first;
        // The first pass measures the unmodified starting parameters.
        if (first) {
            startErr = err;
            first = false;
        }
        accumulateSteepestDescentUpdate(sd, samples, n, error, b);
        // Solved on a copy, so that the one Hessian is intact for the next pass whatever the
        // solver does with its matrix.
        MatchMatrix A = H;
        if (solveLinearSystemCholesky(A, b) != 0) {
            printLine("invComp: ERROR: solveLinearSystemCholesky failed.");
            b.clear(); // a zero step ends the loop rather than stepping by b
        }
        inverseStep<M>(warpData, ls, params, b);
        ++iterations;
        // The step has already been applied, so the final position is checked again before it is
        // warped.
        if (stepLength(b) <= epsilon || iterations >= maxIter) {
            if (!checkPatternInside<M>(search, origin, warped, warpData, ls, params, corner, position))
                break;
            // The earlier err was measured before the last step; this one belongs to the final
            // parameters.
            err =
                warpAndDifference<M>(pattern, search, origin, warpData, ls, true, params, samples, true, warped, error)
                    .first;
            if (err > startErr) {
                params = start;
                printLine("ic:   Warning: Computed location not better "
                          "error than original location.");
                // Warps again with the restored parameters, since warped still shows the rejected
                // position.
                warpImage<M>(search, origin, warped, warpData, ls, params);
            } else {
                improved = true;
            }
            return err;
        }
    }
    // Reached from the loop condition or the break. params is left at the position outside the
    // search area, so the caller has to restore a usable one.
    message = "The pattern got lost and went off the search area.";
    return failure;
}

template <class M>
double lucasKanadeTemplateMatch(const ImageBuffer<float>& pattern, const SampleList& samples,
                                const ImageBuffer<float>& search, const int origin[2], const void* warpData,
                                const LevelScale* ls, MatchVector& params, double epsilon, ImageBuffer<float>& warped,
                                std::string& message, int& iterations, bool& improved, int maxIter)
{
    // Forward additive variant: the gradients come from the search image and are warped with the
    // current estimate, so the steepest-descent images and the Hessian are rebuilt in each pass.
    // That costs more per step than the inverse variants, whose gradients come from the unchanging
    // pattern.
    message.clear();
    improved = false;
    const int w = pattern.width, h = pattern.height, d = pattern.depth;
    const double failure = static_cast<double>(w) * h;
    if (d != search.depth) {
        message = depthText("", d, search.depth);
        return failure;
    }
    if (search.width < w || search.height < h) {
        message = areaText("", "pattern", w, h, search.width, search.height);
        return failure;
    }
    warped.allocate(w, h, d);
    const MatchVector start = params;
    float corner[2], position[2];
    const char* lost = "The pattern got lost and went off the search area.";
    // Checked before the gradients of the whole search image are computed, which would be wasted
    // on a lost start.
    if (!checkPatternInside<M>(search, origin, warped, warpData, ls, params, corner, position)) {
        message = lost;
        return failure;
    }
    ImageBuffer<float> sgx, sgy;
    // The unwarped gradients do not depend on the parameters, so once per run is enough.
    computeImageGradients(search, sgx, sgy, 3.0f, 1.0f);
    const int n = stepCount(ls, M::kParams);
    ImageBuffer<float> wgx(w, h, d), wgy(w, h, d), sd(w, h, n * d), error(w, h, d);
    MatchMatrix H;
    MatchVector dp(M::kParams, 0.0), trial;
    bool first = true;
    double startErr = 0.0, previous = 0.0;
    iterations = 0;
    do {
        // Measures the position reached by the previous step and takes part of the step back if
        // the error rose. For a step of 8 it measures at +8, then at +4, then at +2, and goes on
        // from +2 whatever its error. The first pass has no step behind it and just records the
        // starting error.
        for (int evaluation = 0;; ++evaluation) {
            const double err =
                warpAndDifference<M>(pattern, search, origin, warpData, ls, true, params, samples, false, warped, error)
                    .first;
            if (first) {
                startErr = previous = err;
                first = false;
                break;
            }
            if (err <= previous || evaluation == 2) {
                previous = err;
                break;
            }
            // After halving, dp is both the part to take back and the part still applied, so the
            // same rule works again: 8 becomes 4 and params drops by 4, then 2 and params drops by
            // 2.
            dp *= 0.5;
            params -= dp;
        }
        // The gradients have to be sampled where the pattern now lies, and the Jacobian is taken
        // at params too, not at zero as in the inverse variants.
        warpImage<M>(sgx, origin, wgx, warpData, ls, params);
        warpImage<M>(sgy, origin, wgy, warpData, ls, params);
        steepestDescent<M>(wgx, wgy, warpData, ls, params, sd);
        accumulateHessian(sd, samples, n, d, H);
        // dp holds the right-hand side here and the solved step after the call below. H can be
        // given to the solver directly because the next pass rebuilds it.
        accumulateSteepestDescentUpdate(sd, samples, n, error, dp);
        if (solveLinearSystemCholesky(H, dp) != 0) {
            printLine("lk: ERROR: solveLinearSystemCholesky failed.");
            dp.clear(); // a zero step ends the loop rather than stepping by b
        }
        // The step is added, not composed with an inverse. It goes into trial first, so that on a
        // lost pattern params keeps the last position that was inside.
        trial = params + dp;
        if (!checkPatternInside<M>(search, origin, warped, warpData, ls, trial, corner, position)) {
            message = lost;
            return failure;
        }
        params = trial;
        ++iterations;
    } while (stepLength(dp) > epsilon && iterations < maxIter);
    // The loop measures a step at the top of the following pass, so the last one has not been
    // measured yet.
    const double err =
        warpAndDifference<M>(pattern, search, origin, warpData, ls, true, params, samples, false, warped, error).first;
    if (err > startErr) {
        params = start;
        printLine("lk:   Warning: Computed location not better "
                  "error than original location.");
        // Brings warped back in line with the restored starting parameters.
        warpImage<M>(search, origin, warped, warpData, ls, params);
    } else {
        improved = true;
    }
    return err;
}

// ---- Grid search, level dispatch and driver

template <class M>
double gridSearch(const ImageBuffer<float>& pattern, const SampleList& samples, const ImageBuffer<float>& search,
                  const int origin[2], const LevelScale& levelScale, MatchVector& params, double stepX, double stepY,
                  ImageBuffer<float>& warped)
{
    // Tries translations on a grid around the start and keeps the one with the lowest error; the
    // other parameters stay at their starting values. On failure params is left unchanged. warped
    // is scratch: on return it need not show the best position.
    const int w = pattern.width, h = pattern.height, d = pattern.depth;
    const double failure = static_cast<double>(w) * h * d;
    warped.allocate(w, h, d);
    ImageBuffer<float> error(w, h, d);
    // A scale is passed in all cases, so the scaled form of the warp is used even when the pyramid
    // has a single level.
    const LevelScale* ls = &levelScale;
    const MatchVector start = params;
    float corner[2], position[2];
    auto inside = [&](const MatchVector& p) {
        return checkPatternInside<M>(search, origin, warped, nullptr, ls, p, corner, position);
    };
    if (!inside(params))
        return failure;
    // Walks outwards from the start along one axis and returns the last multiple of step that is
    // still inside, or 0 if the first one is already out. The step must not be zero: the position
    // would never leave the area and the loop would not end.
    auto range = [&](int entry, double step, int direction) {
        MatchVector p = start;
        int last = 0;
        for (int k = direction;; k += direction) {
            p[entry] = start[entry] + k * step;
            if (!inside(p))
                return last;
            last = k;
        }
    };
    const int kmin = range(0, stepX, -1), kmax = range(0, stepX, 1);
    const int jmin = range(1, stepY, -1), jmax = range(1, stepY, 1);
    auto errorAt = [&](const MatchVector& p) {
        return warpAndDifference<M>(pattern, search, origin, nullptr, ls, false, p, samples, false, warped, error)
            .first;
    };
    // The start is the first candidate, so the result is never worse than it. A NaN here would
    // make each later comparison false, hence the early return.
    double best = errorAt(start);
    if (std::isnan(best))
        return failure;
    MatchVector bestParams = start, p = start;
    for (int j = jmin; j < jmax; ++j)
        for (int k = kmin; k < kmax; ++k) {
            // Computed from start each time instead of by repeated addition, so rounding errors do
            // not build up across the grid.
            p[0] = start[0] + k * stepX;
            p[1] = start[1] + j * stepY;
            // The ranges were found one axis at a time, so each combination of both shifts is
            // still tested.
            if (!inside(p))
                continue;
            // Only a position below the best matters: its sum may stop once it is not.
            const double e = warpAndDifferenceBelow<M>(pattern, search, origin, nullptr, ls, false, p, samples, false,
                                                       best, BoundTie::Misses, warped, error);
            // Strictly smaller: on equal errors the earlier candidate stays, which favours the
            // start, and a NaN is never chosen.
            if (e < best) {
                best = e;
                bestParams = p;
            }
        }
    params = bestParams;
    return best;
}

template <class M>
double matchLevel(int algorithm, int level, const int origin[2], PatternMatchState& state, const void* warpData,
                  const LevelScale& levelScale, std::string& message, int& iterations, bool& improved)
{
    // At level 0 the level scale is dropped, which switches the optimisers to the model's full
    // parameter set. On the other levels they adjust the translation alone.
    const LevelScale* ls = level == 0 ? nullptr : &levelScale;
    const ImageBuffer<float>& pattern = state.patternLevels[level];
    const SampleList& samples = state.patternSamples[level];
    const ImageBuffer<float>& search = state.searchLevels[level];
    // LucasKanade and InverseCompositional are recognised by value; any other number runs the LM
    // variant.
    if (algorithm == LucasKanade)
        return lucasKanadeTemplateMatch<M>(pattern, samples, search, origin, warpData, ls, state.params, state.epsilon,
                                           state.warpedPattern, message, iterations, improved, state.maxIter);
    if (algorithm == InverseCompositional)
        return inverseCompositionalTemplateMatch<M>(pattern, samples, search, origin, warpData, ls, state.params,
                                                    state.epsilon, state.warpedPattern, message, iterations, improved,
                                                    state.maxIter);
    // One preparation per level, so the restarts of a level find its gradients and Hessian ready.
    // The list grows and never shrinks here, which keeps index level valid.
    if (state.levelPreps.size() < state.patternLevels.size())
        state.levelPreps.resize(state.patternLevels.size());
    // The 0.01 is the starting lambda; each run begins from it again, restarts included.
    return inverseCompositionalLMTemplateMatch<M>(pattern, samples, search, origin, warpData, ls, state.params,
                                                  state.epsilon, 0.01, state.warpedPattern, message, iterations,
                                                  improved, state.maxIter, &state.levelPreps[level]);
}

namespace {

// The coarse-to-fine walk. Without `restartFull` a full-resolution run that
// finds nothing better than its start keeps it: a start already within a
// small part of a pixel of the answer (the pattern matched again in the view
// centred where it was found) is then the answer to within epsilon, and four
// runs a pixel off only land back by it.
template <class M>
double walkPattern(int algorithm, PatternMatchState& state, const void* warpData, std::string& message, int& iterations,
                   bool* failed, bool restartFull)
{
    if (failed)
        *failed = false;
    // The caller's estimate, used as a rival to each coarser result and put back if the walk
    // fails.
    const MatchVector entry = state.params;
    const int L = static_cast<int>(state.patternLevels.size());
    // An empty pyramid returns 0.0 without being a failure, and params, message and iterations are
    // not touched.
    if (L == 0)
        return 0.0;
    const bool lm = algorithm != LucasKanade && algorithm != InverseCompositional;
    // A depth mismatch fails every level run; catch it before the grid search
    // resamples a search of one depth into a pattern of another.
    bool unusable =
        static_cast<int>(state.searchLevels.size()) < L || static_cast<int>(state.patternSamples.size()) < L;
    // The loop condition also protects the indexing: if the search or sample lists are too short,
    // unusable is already set and no level is read.
    for (int i = 0; !unusable && i < L; ++i)
        unusable = state.patternLevels[i].depth != state.searchLevels[i].depth;
    if (unusable) {
        message.clear();
        if (failed)
            *failed = true;
        // Returns what a failed run on the coarsest level would return for the chosen algorithm.
        // The parameters have not been changed at this point.
        const ImageBuffer<float>& coarsest = state.patternLevels[L - 1];
        return lm ? 1.0 : static_cast<double>(coarsest.width) * coarsest.height;
    }
    const ImageBuffer<float>& top = state.patternLevels[0];
    double result = 0.0;
    MatchVector gridParams;
    // The coarsest level has the highest index; level 0 is full resolution.
    for (int i = L - 1; i >= 0; --i) {
        const ImageBuffer<float>& pattern = state.patternLevels[i];
        const ImageBuffer<float>& search = state.searchLevels[i];
        // Taken from the real sizes and for each axis separately, because level sizes are rounded:
        // 101 pixels reduced to 50 give 2.02, not 2.
        const double scaleX = static_cast<double>(top.width) / pattern.width;
        const double scaleY = static_cast<double>(top.height) / pattern.height;
        LevelScale ls{warpData, static_cast<float>(scaleX), static_cast<float>(scaleY),
                      static_cast<float>(1.0 / scaleX), static_cast<float>(1.0 / scaleY)};
        // The cast drops the fraction: an origin of 101 at scale 2 becomes 50.
        const int origin[2] = {static_cast<int>(state.searchOriginX / scaleX),
                               static_cast<int>(state.searchOriginY / scaleY)};
        state.warpedPattern.allocate(pattern.width, pattern.height, pattern.depth);
        ImageBuffer<float> difference(pattern.width, pattern.height, pattern.depth);
        const SampleList& samples = state.patternSamples[i];
        // The level's measures all take this list, which stays as it is.
        const HeldSamples held(samples);
        // Grid steps of scaleX and scaleY are one pixel of this level, as parameters are in
        // full-resolution units. The return value can be ignored: on failure params is unchanged
        // and the run below reports the trouble itself.
        if (i == L - 1) {
            gridSearch<M>(pattern, samples, search, origin, ls, state.params, scaleX, scaleY, state.warpedPattern);
            gridParams = state.params;
        } else {
            // A coarse level may have settled in the wrong place. Its result and the caller's
            // estimate are both measured on this level, and the estimate replaces it if its error
            // is lower; on a tie the coarse result stays.
            const double current = warpAndDifference<M>(pattern, search, origin, nullptr, &ls, false, state.params,
                                                        samples, false, state.warpedPattern, difference)
                                       .first;
            const double atEntry = warpAndDifference<M>(pattern, search, origin, nullptr, &ls, false, entry, samples,
                                                        false, state.warpedPattern, difference)
                                       .first;
            if (current > atEntry)
                state.params = entry;
        }
        // All restarts are shifted from here, not from where the first run ended.
        const MatchVector levelStart = state.params;
        bool improved = false;
        iterations = 0;
        result = matchLevel<M>(algorithm, i, origin, state, warpData, ls, message, iterations, improved);
        const bool runFailed = !message.empty();
        // On the coarsest level a failure is not final: the grid position is put back, the message
        // cleared and the walk goes on. On any finer level it ends the walk with the message still
        // set, which the code after the loop relies on.
        if (runFailed) {
            if (i != L - 1)
                break;
            state.params = gridParams;
            message.clear();
        }
        // A failed run (of a one-level pyramid) still gets its restarts.
        if (improved || (i == 0 && !restartFull && !runFailed))
            continue;
        // The first run competes with its restarts, so a restart must beat it to replace it.
        MatchVector best = state.params;
        double bestErr = result;
        // One pixel of this level to each side: at scale 4 the first restart moves params[0] by
        // -4.
        const int shifts[4][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
        bool restartFailed = false;
        for (const auto& s : shifts) {
            state.params = levelStart;
            state.params[0] += s[0] * scaleX;
            state.params[1] += s[1] * scaleY;
            iterations = 0;
            const double r = matchLevel<M>(algorithm, i, origin, state, warpData, ls, message, iterations, improved);
            if (!message.empty()) {
                result = r;
                restartFailed = true;
                break;
            }
            if (r < bestErr) {
                bestErr = r;
                best = state.params;
            }
        }
        // state.params holds the end of the last restart, not of the best run, so the best is
        // written back.
        if (!restartFailed) {
            state.params = best;
            result = bestErr;
        }
    }
    // A message left at this point belongs to the last run made. Its text is dropped, so the
    // caller learns of the failure through failed and gets back the parameters it passed in.
    if (!message.empty()) {
        message.clear();
        state.params = entry;
        if (failed)
            *failed = true;
    }
    // A NaN error comes without a message, so it has to be reported separately.
    if (failed && std::isnan(result))
        *failed = true;
    return result;
}

} // namespace

template <class M>
double matchPattern(int algorithm, PatternMatchState& state, const void* warpData, std::string& message,
                    int& iterations, bool* failed)
{
    // With restarts at full resolution: a level 0 run that finds no improvement is repeated from
    // four positions one pixel away.
    return walkPattern<M>(algorithm, state, warpData, message, iterations, failed, true);
}

template <class M>
double refinePattern(int algorithm, PatternMatchState& state, const void* warpData, std::string& message,
                     int& iterations, bool* failed)
{
    // Without those restarts, for a start that is already close to the answer. A failed run on a
    // one-level pyramid still gets them.
    return walkPattern<M>(algorithm, state, warpData, message, iterations, failed, false);
}

// The template bodies are in this source file, so other translation units can link just the
// instantiations emitted here. Each signature must match its definition above exactly, and a
// changed parameter list has to be changed here as well.
#define TESSIM_INSTANTIATE(M)                                                                                          \
    template void warpedBounds<M>(int, int, Box2f&, const void*, const LevelScale*, const MatchVector&);               \
    template bool checkPatternInside<M>(const ImageBuffer<float>&, const int[2], const ImageBuffer<float>&,            \
                                        const void*, const LevelScale*, const MatchVector&, float[2], float[2]);       \
    template void compose<M>(const void*, const LevelScale*, const MatchVector&, const MatchVector&, MatchVector&);    \
    template void invert<M>(const void*, const LevelScale*, const MatchVector&, MatchVector&);                         \
    template void steepestDescent<M>(const ImageBuffer<float>&, const ImageBuffer<float>&, const void*,                \
                                     const LevelScale*, const MatchVector&, ImageBuffer<float>&);                      \
    template void warpImage<M>(const ImageBuffer<float>&, const int[2], ImageBuffer<float>&, const void*,              \
                               const LevelScale*, const MatchVector&);                                                 \
    template double inverseCompositionalLMTemplateMatch<M>(                                                            \
        const ImageBuffer<float>&, const SampleList&, const ImageBuffer<float>&, const int[2], const void*,            \
        const LevelScale*, MatchVector&, double, double, ImageBuffer<float>&, std::string&, int&, bool&, int,          \
        LevelPrep*);                                                                                                   \
    template double inverseCompositionalTemplateMatch<M>(                                                              \
        const ImageBuffer<float>&, const SampleList&, const ImageBuffer<float>&, const int[2], const void*,            \
        const LevelScale*, MatchVector&, double, ImageBuffer<float>&, std::string&, int&, bool&, int);                 \
    template double lucasKanadeTemplateMatch<M>(                                                                       \
        const ImageBuffer<float>&, const SampleList&, const ImageBuffer<float>&, const int[2], const void*,            \
        const LevelScale*, MatchVector&, double, ImageBuffer<float>&, std::string&, int&, bool&, int);                 \
    template double gridSearch<M>(const ImageBuffer<float>&, const SampleList&, const ImageBuffer<float>&,             \
                                  const int[2], const LevelScale&, MatchVector&, double, double, ImageBuffer<float>&); \
    template double matchLevel<M>(int, int, const int[2], PatternMatchState&, const void*, const LevelScale&,          \
                                  std::string&, int&, bool&);                                                          \
    template double matchPattern<M>(int, PatternMatchState&, const void*, std::string&, int&, bool*);                  \
    template double refinePattern<M>(int, PatternMatchState&, const void*, std::string&, int&, bool*);
// A further warp model needs its own line here, and a case in refineMatch to be reachable by
// number.
TESSIM_INSTANTIATE(TranslateWarp)
TESSIM_INSTANTIATE(TranslateRotateWarp)
TESSIM_INSTANTIATE(TranslateScaleWarp)
TESSIM_INSTANTIATE(TranslateRotateScaleWarp)
TESSIM_INSTANTIATE(AffineWarp)
#undef TESSIM_INSTANTIATE

// ---- Named entry points

double matchPatternTranslate(int algorithm, PatternMatchState& state, const void* warpData, std::string& message,
                             int& iterations, bool* failed)
{
    return matchPattern<TranslateWarp>(algorithm, state, warpData, message, iterations, failed);
}
// The unnamed int is part of the signature but has no effect; the same goes for the
// translate-scale entry.
double matchPatternTranslateRotate(int algorithm, PatternMatchState& state, const void* warpData, std::string& message,
                                   int& iterations, int, bool* failed)
{
    return matchPattern<TranslateRotateWarp>(algorithm, state, warpData, message, iterations, failed);
}
double matchPatternTranslateScale(int algorithm, PatternMatchState& state, const void* warpData, std::string& message,
                                  int& iterations, int, bool* failed)
{
    return matchPattern<TranslateScaleWarp>(algorithm, state, warpData, message, iterations, failed);
}
double matchPatternTranslateRotateScale(int algorithm, PatternMatchState& state, const void* warpData,
                                        std::string& message, int& iterations, bool* failed)
{
    return matchPattern<TranslateRotateScaleWarp>(algorithm, state, warpData, message, iterations, failed);
}
double matchPatternAffine(int algorithm, PatternMatchState& state, const void* warpData, std::string& message,
                          int& iterations, bool* failed)
{
    return matchPattern<AffineWarp>(algorithm, state, warpData, message, iterations, failed);
}

double refineMatch(int warp, int algorithm, PatternMatchState& state, const void* warpData, std::string& message,
                   int& iterations, bool* failed)
{
    // The numbers follow the order of the instantiations above, and callers pass them as plain
    // ints, so existing ones must keep their meaning.
    switch (warp) {
    case 0:
        return refinePattern<TranslateWarp>(algorithm, state, warpData, message, iterations, failed);
    case 1:
        return refinePattern<TranslateRotateWarp>(algorithm, state, warpData, message, iterations, failed);
    case 2:
        return refinePattern<TranslateScaleWarp>(algorithm, state, warpData, message, iterations, failed);
    case 3:
        return refinePattern<TranslateRotateScaleWarp>(algorithm, state, warpData, message, iterations, failed);
    case 4:
        return refinePattern<AffineWarp>(algorithm, state, warpData, message, iterations, failed);
    default:
        // An unknown warp number counts as a failed match: params stays as passed and the text is
        // empty, so failed is what tells the caller.
        message.clear();
        if (failed)
            *failed = true;
        return 1.0;
    }
}

// Generates matchLevel and gridSearch wrappers with the model's name appended. They are ordinary
// functions, so callers need not name the model types.
#define TESSIM_NAMED(Name, Model)                                                                                      \
    double matchLevel##Name(int algorithm, int level, const int origin[2], PatternMatchState& state,                   \
                            const void* warpData, const LevelScale& levelScale, std::string& message, int& iterations, \
                            bool& improved)                                                                            \
    {                                                                                                                  \
        return matchLevel<Model>(algorithm, level, origin, state, warpData, levelScale, message, iterations,           \
                                 improved);                                                                            \
    }                                                                                                                  \
    double gridSearch##Name(const ImageBuffer<float>& pattern, const SampleList& samples,                              \
                            const ImageBuffer<float>& search, const int origin[2], const LevelScale& levelScale,       \
                            MatchVector& params, double stepX, double stepY, ImageBuffer<float>& warped)               \
    {                                                                                                                  \
        return gridSearch<Model>(pattern, samples, search, origin, levelScale, params, stepX, stepY, warped);          \
    }
TESSIM_FOR_EACH_WARP_MODEL(TESSIM_NAMED)
#undef TESSIM_NAMED
bool checkPatternInsideTranslate(const ImageBuffer<float>& search, const int origin[2],
                                 const ImageBuffer<float>& warped, const void* warpData, const MatchVector& params,
                                 float corner[2], float position[2])
{
    // The null level scale selects the full-resolution form of the warp.
    return checkPatternInside<TranslateWarp>(search, origin, warped, warpData, nullptr, params, corner, position);
}
bool checkPatternInsideTranslateLevel(const ImageBuffer<float>& search, const int origin[2],
                                      const ImageBuffer<float>& warped, const LevelScale& levelScale,
                                      const MatchVector& params, float corner[2], float position[2])
{
    // Here the level scale is given and no model data is passed.
    return checkPatternInside<TranslateWarp>(search, origin, warped, nullptr, &levelScale, params, corner, position);
}
void warpedBoundsTranslate(int w, int h, Box2f& box, const void* warpData, const MatchVector& params)
{
    // Extends the box it is given, like the rotate, rotate-scale and affine versions below, so box
    // must be set up by the caller.
    warpedBounds<TranslateWarp>(w, h, box, warpData, nullptr, params);
}
void warpedBoundsTranslateScale(int w, int h, Box2f& box, const void* centre, const MatchVector& params)
{
    box.setEmpty(); // this one starts from an empty box
    warpedBounds<TranslateScaleWarp>(w, h, box, centre, nullptr, params);
}
void warpedBoundsTranslateRotate(int w, int h, Box2f& box, const void* centre, const MatchVector& params)
{
    warpedBounds<TranslateRotateWarp>(w, h, box, centre, nullptr, params);
}
void warpedBoundsTranslateRotateScale(int w, int h, Box2f& box, const void* centre, const MatchVector& params)
{
    warpedBounds<TranslateRotateScaleWarp>(w, h, box, centre, nullptr, params);
}
void warpedBoundsAffine(int w, int h, Box2f& box, const void* warpData, const MatchVector& params)
{
    warpedBounds<AffineWarp>(w, h, box, warpData, nullptr, params);
}
// This and the functions below call the models directly and so always use the full-resolution
// rules; the translation-only rule for reduced levels exists just in the compose and invert
// templates above.
void composeAffine(const MatchVector& p, const MatchVector& u, MatchVector& out) { AffineWarp::compose(p, u, out); }
void invertAffine(const MatchVector& dp, MatchVector& out) { AffineWarp::invert(dp, out); }
void composeTranslateRotateScale(const MatchVector& p, const MatchVector& u, MatchVector& out)
{
    TranslateRotateScaleWarp::compose(p, u, out);
}
void invertTranslateRotateScale(const MatchVector& dp, MatchVector& out) { TranslateRotateScaleWarp::invert(dp, out); }
void composeWarpTranslateScale(const MatchVector& p, const MatchVector& u, MatchVector& out)
{
    TranslateScaleWarp::compose(p, u, out);
}
void invertIncrementTranslateScale(const MatchVector& dp, MatchVector& out) { TranslateScaleWarp::invert(dp, out); }
void composeWarpTranslateRotate(const MatchVector& p, const MatchVector& u, MatchVector& out)
{
    TranslateRotateWarp::compose(p, u, out);
}
void invertIncrementTranslateRotate(const MatchVector& dp, MatchVector& out) { TranslateRotateWarp::invert(dp, out); }

} // namespace Image
} // namespace Norv
