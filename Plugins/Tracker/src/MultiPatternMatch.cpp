/*
 * Finds the common shift that best places several patterns in a search image, from the coarsest
 * pyramid level to the finest. matchPatternMultiple drives it: an exhaustive scan seeds the
 * coarsest level, a damped least-squares solver refines each level if that algorithm is chosen,
 * and shifted restarts follow where it didn't move. The position passes between steps in
 * set.params, in pixels of the top level. computeScales must run for a level before its origins
 * and scales are used. A non-empty message, not the returned error, marks a failed solve.
 */
#include <Tracker/TemplateMatch.h>

#include <Tracker/Convolution.h>
#include <Tracker/ImageGradients.h>
#include <Tracker/LinearSolvers.h>

#include "WarpModels.h"

#include <Norv/Image/HostServices.h>

#include <cmath>
#include <cstdio>
#include <sstream>

namespace Norv {
namespace Image {

namespace {

using Origins = std::vector<std::pair<int, int>>;

struct Corner {
    float corner[2] = {0, 0};
    float position[2] = {0, 0};
};

bool insideOne(const MultiPatternState& set, int level, int j, const Origins& origins,
               const std::vector<LevelScale>& scales, const MatchVector& p, Corner& c)
{
    const ImageBuffer<float>& pattern = set.patternPyramids[j][level];
    const int origin[2] = {origins[j].first, origins[j].second};
    // The test reads only the warped image's size; the pattern has the same.
    return checkPatternInside<TranslateWarp>(set.searchLevels[level], origin, pattern, nullptr, &scales[j], p, c.corner,
                                             c.position);
}

// Stops at the first pattern that falls outside, so one lost pattern rejects the position for all,
// and c keeps the values from that pattern's test.
bool allInside(const MultiPatternState& set, int level, const Origins& origins, const std::vector<LevelScale>& scales,
               const std::vector<MatchVector>& params, Corner& c)
{
    for (int j = 0; j < set.patternCount; ++j)
        if (!insideOne(set, level, j, origins, scales, params[j], c))
            return false;
    return true;
}

std::string perPattern(const MultiPatternState& set, int level, const Origins& origins, bool sizes)
{
    std::ostringstream out;
    for (int j = 0; j < set.patternCount; ++j) {
        if (sizes)
            out << "(" << set.workImages[j].width << ", " << set.workImages[j].height << "), ";
        else
            out << "(" << origins[j].first << ", " << origins[j].second << "), ";
    }
    (void)level;
    return out.str();
}

// Relates a level to the top one. With a pattern 64 wide at the top and 16 here, fx is 4, so one
// pixel of this level is 4 in set.params. An origin of 103 becomes 25, as 25.75 is cut toward
// zero, and -103 becomes -25.
void computeScales(const MultiPatternState& set, int level, const void* centre, Origins& origins,
                   std::vector<LevelScale>& scales, std::vector<double>& fx, std::vector<double>& fy)
{
    const int n = set.patternCount;
    origins.resize(n);
    scales.resize(n);
    fx.resize(n);
    fy.resize(n);
    for (int j = 0; j < n; ++j) {
        const ImageBuffer<float>& top = set.patternPyramids[j][0];
        const ImageBuffer<float>& p = set.patternPyramids[j][level];
        fx[j] = static_cast<double>(top.width) / p.width;
        fy[j] = static_cast<double>(top.height) / p.height;
        scales[j] = LevelScale{centre, static_cast<float>(fx[j]), static_cast<float>(fy[j]),
                               static_cast<float>(1.0 / fx[j]), static_cast<float>(1.0 / fy[j])};
        origins[j] = {static_cast<int>(set.searchOrigins[j].first / fx[j]),
                      static_cast<int>(set.searchOrigins[j].second / fy[j])};
    }
}

} // namespace

// Tries whole-pixel shifts of this level around set.params and leaves the best there. If the start
// itself isn't inside, it returns 0.0 and changes no position.
double exhaustiveSearchMultiple(MultiPatternState& set, int level, const Origins& origins,
                                const std::vector<LevelScale>& scales, const std::vector<double>& fx,
                                const std::vector<double>& fy)
{
    const int n = set.patternCount;
    std::vector<ImageBuffer<float>> errors(n);
    for (int j = 0; j < n; ++j) {
        const ImageBuffer<float>& p = set.patternPyramids[j][level];
        errors[j].allocate(p.width, p.height, p.depth);
        if (!set.workImages[j].sameDimensions(p))
            set.workImages[j].allocate(p.width, p.height, p.depth);
    }
    const std::vector<MatchVector> start = set.params;
    Corner c;
    if (!allInside(set, level, origins, scales, start, c))
        return 0.0;
    // Offsets count from start, not from the last candidate, and are scaled to top-level pixels:
    // with fx 4, kx = -2 moves a pattern by -8.
    auto shifted = [&](double kx, double ky) {
        std::vector<MatchVector> p = start;
        for (int j = 0; j < n; ++j) {
            p[j][0] = start[j][0] + kx * fx[j];
            p[j][1] = start[j][1] + ky * fy[j];
        }
        return p;
    };
    // Walks along one axis and returns the first step at which some pattern leaves the image. For
    // dx = -1, k runs -1, -2, -3; squaring dx leaves the sign to k and zeroes the other axis. If
    // -3 fits and -4 doesn't, the limit is -4.
    auto limit = [&](int dx, int dy) {
        int k = dx + dy;
        while (allInside(set, level, origins, scales, shifted(k * dx * dx, k * dy * dy), c))
            k += dx + dy;
        return k;
    };
    const int left = limit(-1, 0), right = limit(1, 0), low = limit(0, -1), high = limit(0, 1);
    // The unshifted position sets the mark. Only a strictly smaller error replaces it, so ties
    // keep the earlier position and a NaN candidate can't win.
    double best = warpAndDifferenceMultiple(set, level, origins, scales, false, errors);
    if (std::isnan(best)) {
        set.params = start;
        return best;
    }
    std::vector<MatchVector> bestParams = start;
    for (int y = low + 1; y < high - 1; ++y)
        for (int x = left + 1; x < right - 1; ++x) {
            std::vector<MatchVector> p = shifted(x, y);
            // The limits were probed along one axis at a time, so a diagonal shift is tested on
            // its own.
            if (!allInside(set, level, origins, scales, p, c))
                continue;
            set.params = p;
            const double e = warpAndDifferenceMultiple(set, level, origins, scales, false, errors);
            if (e < best) {
                best = e;
                bestParams = p;
            }
        }
    set.params = bestParams;
    return best;
}

// Levenberg-Marquardt in inverse compositional form: the gradients come from the unchanging
// patterns, so the Hessian is built once and each pass only renews the errors. Success leaves
// message empty. Failure fills it and returns a fixed 1.0, so callers must test message and not
// the value.
double inverseCompositionalLMTemplateMatchMultiple(MultiPatternState& set, int level, const Origins& origins,
                                                   const std::vector<LevelScale>& scales, double lambda,
                                                   std::string& message, int& iterations, bool& moved)
{
    const int n = set.patternCount;
    const char* prefix = "inverseCompositionalLMTemplateMatchMultiple: ";
    char text[512];
    for (int j = 1; j < n; ++j)
        if (set.patternPyramids[j][level].depth != set.patternPyramids[j - 1][level].depth) {
            std::snprintf(text, sizeof text,
                          "%sThe depths of the supplied patterns are not all the same (%d != %d). Track aborted.",
                          prefix, set.patternPyramids[j][level].depth, set.patternPyramids[j - 1][level].depth);
            message = text;
            return 1.0;
        }
    for (int j = 0; j + 1 < n; ++j)
        if (set.params[j + 1].size() != set.params[j].size()) {
            std::snprintf(text, sizeof text, "%sThe no. of the params are not all the same (%d != %d). Track aborted.",
                          prefix, static_cast<int>(set.params[j + 1].size()), static_cast<int>(set.params[j].size()));
            message = text;
            return 1.0;
        }
    message.clear();
    moved = false;
    const ImageBuffer<float>& search = set.searchLevels[level];
    const int depth = n > 0 ? set.patternPyramids[0][level].depth : search.depth;
    if (depth != search.depth) {
        std::snprintf(text, sizeof text,
                      "inverseCompositionalLMTemplateMatch: The pattern depth (%d) is not equal to the search depth "
                      "(%d). Track aborted.",
                      depth, search.depth);
        message = text;
        return 1.0;
    }
    for (int j = 0; j < n; ++j) {
        const ImageBuffer<float>& p = set.patternPyramids[j][level];
        Box2f box;
        warpedBounds<TranslateWarp>(p.width, p.height, box, nullptr, &scales[j], set.params[j]);
        const float bw = box.x1 - box.x0, bh = box.y1 - box.y0;
        if (bw > search.width || bh > search.height) {
            std::ostringstream out;
            out << "inverseCompositionalLMTemplateMatch: The warped pattern area (" << bw << " x " << bh
                << ") for pattern idx: " << j << " is bigger than the search area (" << search.width << " x "
                << search.height << "). This won't work. Track aborted.";
            message = out.str();
            return 1.0;
        }
    }
    std::vector<ImageBuffer<float>> errors(n), sd(n);
    for (int j = 0; j < n; ++j) {
        const ImageBuffer<float>& p = set.patternPyramids[j][level];
        if (!set.workImages[j].sameDimensions(p))
            set.workImages[j].allocate(p.width, p.height, p.depth);
        errors[j].allocate(p.width, p.height, p.depth);
    }
    Corner c;
    // Tested before the first warp; from here on, the solver warps only at positions that have
    // passed the inside test.
    for (int j = 0; j < n; ++j)
        if (!insideOne(set, level, j, origins, scales, set.params[j], c)) {
            std::ostringstream out;
            out << "Initial check problem. The pattern is starting ";
            for (int k = 0; k < n; ++k) {
                const int o[2] = {origins[k].first, origins[k].second};
                out << "in a lost position. \n"
                    << "      src_offsets x, y = " << o[0] << ", " << o[1] << " to r, t = " << (o[0] + search.width - 1)
                    << ", " << (o[1] + search.height - 1) << " src_img w, h = " << search.width << ", " << search.height
                    << "\n"
                    << "      warp_imgs w, h = " << set.workImages[k].width << ", " << set.workImages[k].height << "\n"
                    << "      Offending pattern pix = " << c.corner[0] << ", " << c.corner[1]
                    << " warped to = " << c.position[0] << ", " << c.position[1] << "\n";
                for (std::size_t l = 0; l < set.params[k].size(); ++l)
                    out << "param[ " << l << " ] = " << set.params[k][l] << "\n";
            }
            message = out.str();
            return 1.0;
        }
    double error = warpAndDifferenceMultiple(set, level, origins, scales, true, errors);
    MatchMatrix H(2, 2), D(2, 2), Hj, Dj;
    H.clear();
    D.clear();
    for (int j = 0; j < n; ++j) {
        const ImageBuffer<float>& p = set.patternPyramids[j][level];
        ImageBuffer<float> gx, gy;
        if (p.width > 5 && p.height > 5) {
            gaussFilter(p, gx, 1, 3, 1.0);
            gaussFilter(p, gy, 2, 3, 1.0);
        } else {
            computeImageGradients(p, gx, gy, 3.0f, 1.0f);
        }
        // Each depth channel gets an x and a y slope side by side: with depth 3, channel 2 lands
        // in 4 and 5 of 6.
        sd[j].allocate(p.width, p.height, 2 * p.depth);
        // gx / fx and gy / fy with the level scale's float fx, fy, divided in double.
        const double sx = scales[j].scaleX, sy = scales[j].scaleY;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                for (int k = 0; k < p.depth; ++k) {
                    sd[j].at(x, y, 2 * k) = static_cast<float>(gx.at(x, y, k) / sx);
                    sd[j].at(x, y, 2 * k + 1) = static_cast<float>(gy.at(x, y, k) / sy);
                }
        // The same weights scale H, D and the right-hand side, so a heavier pattern pulls the
        // common step harder.
        accumulateHessianAndDiagonal(sd[j], set.patternSamples[j][level], 2, p.depth, Hj, Dj);
        H += set.weights[j] * Hj;
        D += set.weights[j] * Dj;
    }
    iterations = 0;
    // H and D are 2 x 2 and the step uses entries 0 and 1, so each parameter vector has to hold
    // two values.
    const std::size_t count = n > 0 ? set.params[0].size() : 2;
    MatchVector delta(count), bj(count), work, s;
    for (;;) {
        // Cleared on each pass because it first gathers the right-hand side and then comes back
        // from the solve as the step.
        delta.clear();
        for (int j = 0; j < n; ++j) {
            accumulateSteepestDescentUpdate(sd[j], set.patternSamples[j][level], 2, errors[j], bj);
            delta += set.weights[j] * bj;
        }
        MatchMatrix A = H + lambda * D;
        int rank = 0;
        const bool solved = solveLinearSystemSVD(A, delta, work, s, rank, 1e-6) == 0;
        const std::vector<MatchVector> saved = set.params;
        bool rejected = false, lost = false;
        if (!solved) {
            Norv::Image::hostServices().diagnostic("invCompLM: ERROR: solveLinearSystemSVD failed.\n");
            rejected = true; // a failed solve is a rejected step
        } else {
            for (int j = 0; j < n; ++j) {
                // Subtracted because the step is found for the pattern, and the inverse of a
                // translation is its negative.
                set.params[j][0] -= delta[0];
                set.params[j][1] -= delta[1];
            }
            if (allInside(set, level, origins, scales, set.params, c)) {
                const double newError = warpAndDifferenceMultiple(set, level, origins, scales, true, errors);
                // An equal error is accepted and counts as moved. NaN needs its own test, as NaN >
                // error is false.
                if (newError > error || std::isnan(newError)) {
                    rejected = true;
                    set.params = saved;
                    // The rejected warp overwrote the error images, from which the next pass
                    // builds its right-hand side, so they are made again at the restored position.
                    warpAndDifferenceMultiple(set, level, origins, scales, true, errors);
                } else {
                    moved = true;
                    lambda = std::max(lambda / 10.0, 1e-6);
                    error = newError;
                }
            } else {
                // No warp ran at the lost position, so the error images still match the saved
                // parameters.
                lost = true;
                set.params = saved;
            }
        }
        if (rejected || lost) {
            // From 0.01, eight rejections in a row bring lambda to 1e6, which still passes; the
            // ninth gives 1e7 and ends the solve. Each accepted step divides it by 10, down to
            // 1e-6.
            lambda *= 10.0;
            if (lambda > 1e6) {
                std::ostringstream out;
                if (lost)
                    out << "On iteration " << iterations << " the pattern got "
                        << "lost and ended off the search area.\n"
                        << "         src_offsets x, y: " << perPattern(set, level, origins, false)
                        << "\nsrc_img w, h = " << search.width << ", " << search.height << "\n"
                        << "         warp_imgs w, h = " << perPattern(set, level, origins, true) << "\n";
                else
                    out << "After " << iterations << " iterations, we "
                        << "couldn't find a position with a better "
                        << "error than our starting position.\n"
                        << "         src_offset x, y: " << perPattern(set, level, origins, false) << "\n"
                        << " src_img w, h = " << search.width << ", " << search.height << "\n"
                        << "         warp_img w, h = " << perPattern(set, level, origins, true) << "\n";
                message = out.str();
                return 1.0;
            }
        }
        ++iterations;
        // Rejected passes count too, so maxIter bounds the loop. A step no longer than epsilon
        // ends it even when just rejected, with message empty. The negated comparison also stops
        // on a NaN length.
        if ((solved && !(boost::numeric::ublas::norm_2(delta) > set.epsilon)) || iterations >= set.maxIter)
            break;
    }
    return error;
}

// Averages the patterns' errors by weight times sample count. Errors 2 and 6 with counts 100 and
// 50 and weights 1 and 2 weigh 100 each, giving (200 + 600) / 200 = 4. No weighted samples gives
// 0.0 instead of a division by zero.
double warpAndDifferenceMultiple(MultiPatternState& set, int level, const Origins& origins,
                                 const std::vector<LevelScale>& scales, bool sign,
                                 std::vector<ImageBuffer<float>>& errors)
{
    double sum = 0.0, count = 0.0;
    for (int j = 0; j < set.patternCount; ++j) {
        const ImageBuffer<float>& pattern = set.patternPyramids[j][level];
        const int origin[2] = {origins[j].first, origins[j].second};
        const ErrorAndCount e = warpAndDifference<TranslateWarp>(
            pattern, set.searchLevels[level], origin, nullptr, &scales[j], false, set.params[j],
            set.patternSamples[j][level], sign, set.workImages[j], errors[j]);
        const double weighted = set.weights[j] * e.second;
        // Keeps the error of a pattern without samples out of the sum, where a NaN would survive
        // multiplication by zero.
        if (e.second > 0)
            sum += e.first * weighted;
        count += weighted;
    }
    return count > 0 ? sum / count : 0.0;
}

double matchPatternMultiple(int algorithm, MultiPatternState& set, const void* warpData, std::string& message,
                            int& iterations, int, bool* failed)
{
    if (failed)
        *failed = false;
    const std::vector<MatchVector> initial = set.params;
    const int n = set.patternCount;
    std::vector<ImageBuffer<float>> errors(n);
    if (static_cast<int>(set.workImages.size()) < n)
        set.workImages.resize(n);
    Origins origins;
    std::vector<LevelScale> scales;
    std::vector<double> fx, fy;
    double result = 0.0;
    const bool solves = algorithm == InverseCompositionalLM;
    for (int L = set.levelCount - 1; L >= 0; --L) {
        computeScales(set, L, warpData, origins, scales, fx, fy);
        for (int j = 0; j < n; ++j) {
            const ImageBuffer<float>& p = set.patternPyramids[j][L];
            errors[j].allocate(p.width, p.height, p.depth);
            set.workImages[j].allocate(p.width, p.height, p.depth);
        }
        std::vector<MatchVector> coarseStart;
        if (L == set.levelCount - 1) {
            exhaustiveSearchMultiple(set, L, origins, scales, fx, fy);
            coarseStart = set.params;
        } else {
            // Compares the position carried from the coarser level with the caller's own and goes
            // on from the better, so a coarse result worse than the start is given up. A tie, or
            // NaN on either side, keeps the carried one.
            const double current = warpAndDifferenceMultiple(set, L, origins, scales, false, errors);
            const std::vector<MatchVector> now = set.params;
            set.params = initial;
            const double atInitial = warpAndDifferenceMultiple(set, L, origins, scales, false, errors);
            set.params = current > atInitial ? initial : now;
        }
        const std::vector<MatchVector> levelStart = set.params;
        // Each solve counts from zero, so the caller doesn't get a total over levels.
        iterations = 0;
        bool moved = false;
        // Other algorithms get 0.0 with nothing touched. The restarts then give 0.0 as well, which
        // isn't less, so the level's starting position stays.
        auto solve = [&]() {
            return solves ? inverseCompositionalLMTemplateMatchMultiple(set, L, origins, scales, 0.01, message,
                                                                        iterations, moved)
                          : 0.0;
        };
        result = solve();
        // At a finer level a failure ends the match. At the coarsest it is forgiven: the
        // exhaustive position is put back and, if no step was accepted, the restarts have to beat
        // the returned 1.0.
        if (!message.empty()) {
            if (L != set.levelCount - 1)
                break;
            set.params = coarseStart;
            message.clear();
        }
        if (moved)
            continue;
        std::vector<MatchVector> best = set.params;
        double bestError = result;
        // One pixel of this level each way, measured from the level's start and not from the last
        // try: with fx 4, the first restart begins 4 lower in x.
        const int shifts[4][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
        bool restartFailed = false;
        for (const auto& s : shifts) {
            set.params = levelStart;
            for (int j = 0; j < n; ++j) {
                set.params[j][0] += s[0] * fx[j];
                set.params[j][1] += s[1] * fy[j];
            }
            const double r = solve();
            // A failed restart ends the tries with message still set. At level 0 this fails the
            // whole match.
            if (!message.empty()) {
                result = r;
                restartFailed = true;
                break;
            }
            if (r < bestError) {
                bestError = r;
                best = set.params;
            }
        }
        if (!restartFailed) {
            set.params = best;
            result = bestError;
        }
    }
    // The text is dropped here, so the caller learns of the failure through failed and gets its
    // starting positions back. A NaN result below also sets failed but leaves set.params alone.
    if (!message.empty()) {
        message.clear();
        set.params = initial;
        if (failed)
            *failed = true;
    }
    if (failed && std::isnan(result))
        *failed = true;
    return result;
}

} // namespace Image
} // namespace Norv
