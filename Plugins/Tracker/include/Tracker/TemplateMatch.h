// Coarse-to-fine template matchers over five warp models: a grid search at the
// coarsest level, one of three level algorithms per level, neighbour restarts
// when a level finds nothing better, and the warp-and-difference error measure
// and normal-equation sums they share. Parameters are in full-resolution frame
// pixels at every level; entries 0 and 1 are always the translation.
#pragma once

#include <Tracker/Geometry.h>
#include <Tracker/ImageBuffer.h>
#include <Tracker/MatchState.h>
#include <Tracker/MatchTypes.h>
#include <Tracker/WarpWorkers.h>

#include <string>
#include <utility>

namespace Norv {
namespace Image {

// Warp models: x' = q + t; R(a)(q - c) + c + t; (1 + s)(q - c) + c + t;
// (1 + s) R(a)(q - c) + c + t; ((1 + p2) x + p4 y + p0, p3 x + (1 + p5) y + p1).
struct TranslateWarp;
struct TranslateRotateWarp;
struct TranslateScaleWarp;
struct TranslateRotateScaleWarp;
struct AffineWarp;

using ErrorAndCount = std::pair<double, double>;
using Quennel::TrackerGeometry::Box2f;

// ---- Drivers. The message is always empty on return; when `failed` is given
// it tells whether the result stands on a failed level run or is NaN.
double matchPatternTranslate(int algorithm, PatternMatchState& state, const void* warpData, std::string& message,
                             int& iterations, bool* failed = nullptr);
double matchPatternTranslateRotate(int algorithm, PatternMatchState& state, const void* warpData, std::string& message,
                                   int& iterations, int unused = 0, bool* failed = nullptr);
double matchPatternTranslateScale(int algorithm, PatternMatchState& state, const void* warpData, std::string& message,
                                  int& iterations, int unused = 0, bool* failed = nullptr);
double matchPatternTranslateRotateScale(int algorithm, PatternMatchState& state, const void* warpData,
                                        std::string& message, int& iterations, bool* failed = nullptr);
double matchPatternAffine(int algorithm, PatternMatchState& state, const void* warpData, std::string& message,
                          int& iterations, bool* failed = nullptr);

// The same walk for a start already within a small part of a pixel of the
// answer (the pattern matched again in the view centred where it was found):
// a full-resolution run that finds nothing better than its start keeps it,
// without the four neighbour restarts. Warp types 0 to 4 as the drivers
// above, results and failures as theirs; another type fails.
double refineMatch(int warp, int algorithm, PatternMatchState& state, const void* warpData, std::string& message,
                   int& iterations, bool* failed = nullptr);

// One level run of each model: level 0 the full-resolution variant with
// warpData, any other level the reduced-level variant with levelScale.
double matchLevelTranslate(int algorithm, int level, const int levelOrigin[2], PatternMatchState& state,
                           const void* warpData, const LevelScale& levelScale, std::string& message, int& iterations,
                           bool& improved);
double matchLevelTranslateRotate(int algorithm, int level, const int levelOrigin[2], PatternMatchState& state,
                                 const void* warpData, const LevelScale& levelScale, std::string& message,
                                 int& iterations, bool& improved);
double matchLevelTranslateScale(int algorithm, int level, const int levelOrigin[2], PatternMatchState& state,
                                const void* warpData, const LevelScale& levelScale, std::string& message,
                                int& iterations, bool& improved);
double matchLevelTranslateRotateScale(int algorithm, int level, const int levelOrigin[2], PatternMatchState& state,
                                      const void* warpData, const LevelScale& levelScale, std::string& message,
                                      int& iterations, bool& improved);
double matchLevelAffine(int algorithm, int level, const int levelOrigin[2], PatternMatchState& state,
                        const void* warpData, const LevelScale& levelScale, std::string& message, int& iterations,
                        bool& improved);

// Generic driver and its pieces over a warp model.
template <class Model>
double matchPattern(int algorithm, PatternMatchState& state, const void* warpData, std::string& message,
                    int& iterations, bool* failed = nullptr);
template <class Model>
double refinePattern(int algorithm, PatternMatchState& state, const void* warpData, std::string& message,
                     int& iterations, bool* failed = nullptr);
template <class Model>
double matchLevel(int algorithm, int level, const int levelOrigin[2], PatternMatchState& state, const void* warpData,
                  const LevelScale& levelScale, std::string& message, int& iterations, bool& improved);
template <class Model>
double gridSearch(const ImageBuffer<float>& pattern, const SampleList& samples, const ImageBuffer<float>& search,
                  const int levelOrigin[2], const LevelScale& levelScale, MatchVector& params, double stepX,
                  double stepY, ImageBuffer<float>& warped);

// Level algorithms. levelScale null: the full-resolution variant with
// warpData; otherwise the reduced-level variant, which moves the translation
// only.
template <class Model>
double inverseCompositionalLMTemplateMatch(const ImageBuffer<float>& pattern, const SampleList& samples,
                                           const ImageBuffer<float>& search, const int levelOrigin[2],
                                           const void* warpData, const LevelScale* levelScale, MatchVector& params,
                                           double epsilon, double lambda, ImageBuffer<float>& warped,
                                           std::string& message, int& iterations, bool& improved, int maxIter,
                                           LevelPrep* prep = nullptr);
template <class Model>
double inverseCompositionalTemplateMatch(const ImageBuffer<float>& pattern, const SampleList& samples,
                                         const ImageBuffer<float>& search, const int levelOrigin[2],
                                         const void* warpData, const LevelScale* levelScale, MatchVector& params,
                                         double epsilon, ImageBuffer<float>& warped, std::string& message,
                                         int& iterations, bool& improved, int maxIter);
template <class Model>
double lucasKanadeTemplateMatch(const ImageBuffer<float>& pattern, const SampleList& samples,
                                const ImageBuffer<float>& search, const int levelOrigin[2], const void* warpData,
                                const LevelScale* levelScale, MatchVector& params, double epsilon,
                                ImageBuffer<float>& warped, std::string& message, int& iterations, bool& improved,
                                int maxIter);

// ---- Warp operations of a model (levelScale null: level 0 with warpData).
template <class Model>
void warpedBounds(int w, int h, Box2f& box, const void* warpData, const LevelScale* levelScale,
                  const MatchVector& params);
// Corners of the warped image, in order, must stay in the search level less a
// one-pixel border; the first one outside and where it went come back.
template <class Model>
bool checkPatternInside(const ImageBuffer<float>& search, const int levelOrigin[2], const ImageBuffer<float>& warped,
                        const void* warpData, const LevelScale* levelScale, const MatchVector& params, float corner[2],
                        float position[2]);
template <class Model>
void compose(const void* warpData, const LevelScale* levelScale, const MatchVector& p, const MatchVector& q,
             MatchVector& out);
template <class Model>
void invert(const void* warpData, const LevelScale* levelScale, const MatchVector& dp, MatchVector& out);
// Channels n k .. n k + n - 1 of sd hold the step images of pattern channel k
// (n the model's count at level 0, 2 at reduced levels).
template <class Model>
void steepestDescent(const ImageBuffer<float>& gx, const ImageBuffer<float>& gy, const void* warpData,
                     const LevelScale* levelScale, const MatchVector& params, ImageBuffer<float>& sd);
// Single-thread resampling into a destination sized by the caller.
template <class Model>
void warpImage(const ImageBuffer<float>& source, const int levelOrigin[2], ImageBuffer<float>& destination,
               const void* warpData, const LevelScale* levelScale, const MatchVector& params);
// Resample (parallel workers) and difference: warped - pattern when sign is
// set, pattern - warped otherwise; (mean square over samples, samples x depth).
// Level forms: byReference picks the Ref worker of the reduced-level matchers.
template <class Model>
ErrorAndCount warpAndDifference(const ImageBuffer<float>& pattern, const ImageBuffer<float>& search,
                                const int levelOrigin[2], const void* warpData, const LevelScale* levelScale,
                                bool byReference, const MatchVector& params, const SampleList& samples, bool sign,
                                ImageBuffer<float>& warped, ImageBuffer<float>& error);
// The mean square of warpAndDifference when it is below bound (or equal to it
// when ties are kept); otherwise perhaps only a partial mean that already is
// not: the rows are then resampled band by band on the calling thread and the
// sum stops as soon as it shows the bound is missed (a sum of squares only
// grows), leaving warped and error partly written.
enum class BoundTie { Misses, Passes };
template <class Model>
double warpAndDifferenceBelow(const ImageBuffer<float>& pattern, const ImageBuffer<float>& search,
                              const int levelOrigin[2], const void* warpData, const LevelScale* levelScale,
                              bool byReference, const MatchVector& params, const SampleList& samples, bool sign,
                              double bound, BoundTie tie, ImageBuffer<float>& warped, ImageBuffer<float>& error);

// ---- Named entry points of the translate model and the per-model helpers.
ErrorAndCount warpAndDifferenceTranslate(const ImageBuffer<float>& pattern, const ImageBuffer<float>& search,
                                         const int levelOrigin[2], const void* warpData, const MatchVector& params,
                                         const SampleList& samples, bool sign, ImageBuffer<float>& warped,
                                         ImageBuffer<float>& error);
ErrorAndCount warpAndDifferenceTranslateLevel(const ImageBuffer<float>& pattern, const ImageBuffer<float>& search,
                                              const int levelOrigin[2], const LevelScale& levelScale,
                                              const MatchVector& params, const SampleList& samples, bool sign,
                                              ImageBuffer<float>& warped, ImageBuffer<float>& error);
// The same for the other models (the centre as warpData where they have one).
#define TESSIM_DECLARE_WARP_AND_DIFFERENCE(Name)                                                                       \
    ErrorAndCount warpAndDifference##Name(const ImageBuffer<float>& pattern, const ImageBuffer<float>& search,         \
                                          const int levelOrigin[2], const void* warpData, const MatchVector& params,   \
                                          const SampleList& samples, bool sign, ImageBuffer<float>& warped,            \
                                          ImageBuffer<float>& error);                                                  \
    ErrorAndCount warpAndDifference##Name##Level(const ImageBuffer<float>& pattern, const ImageBuffer<float>& search,  \
                                                 const int levelOrigin[2], const LevelScale& levelScale,               \
                                                 const MatchVector& params, const SampleList& samples, bool sign,      \
                                                 ImageBuffer<float>& warped, ImageBuffer<float>& error);
TESSIM_DECLARE_WARP_AND_DIFFERENCE(TranslateRotate)
TESSIM_DECLARE_WARP_AND_DIFFERENCE(TranslateScale)
TESSIM_DECLARE_WARP_AND_DIFFERENCE(TranslateRotateScale)
TESSIM_DECLARE_WARP_AND_DIFFERENCE(Affine)
#undef TESSIM_DECLARE_WARP_AND_DIFFERENCE
double gridSearchTranslate(const ImageBuffer<float>& pattern, const SampleList& samples,
                           const ImageBuffer<float>& search, const int levelOrigin[2], const LevelScale& levelScale,
                           MatchVector& params, double stepX, double stepY, ImageBuffer<float>& warped);
double gridSearchTranslateRotate(const ImageBuffer<float>& pattern, const SampleList& samples,
                                 const ImageBuffer<float>& search, const int levelOrigin[2],
                                 const LevelScale& levelScale, MatchVector& params, double stepX, double stepY,
                                 ImageBuffer<float>& warped);
double gridSearchTranslateScale(const ImageBuffer<float>& pattern, const SampleList& samples,
                                const ImageBuffer<float>& search, const int levelOrigin[2],
                                const LevelScale& levelScale, MatchVector& params, double stepX, double stepY,
                                ImageBuffer<float>& warped);
double gridSearchTranslateRotateScale(const ImageBuffer<float>& pattern, const SampleList& samples,
                                      const ImageBuffer<float>& search, const int levelOrigin[2],
                                      const LevelScale& levelScale, MatchVector& params, double stepX, double stepY,
                                      ImageBuffer<float>& warped);
double gridSearchAffine(const ImageBuffer<float>& pattern, const SampleList& samples, const ImageBuffer<float>& search,
                        const int levelOrigin[2], const LevelScale& levelScale, MatchVector& params, double stepX,
                        double stepY, ImageBuffer<float>& warped);
inline double exhaustiveSearchTranslateScale(const ImageBuffer<float>& pattern, const SampleList& samples,
                                             const ImageBuffer<float>& search, const int levelOrigin[2],
                                             const LevelScale& levelScale, MatchVector& params, double fx, double fy,
                                             ImageBuffer<float>& warped)
{
    return gridSearchTranslateScale(pattern, samples, search, levelOrigin, levelScale, params, fx, fy, warped);
}
inline double exhaustiveSearchTranslateRotate(const ImageBuffer<float>& pattern, const SampleList& samples,
                                              const ImageBuffer<float>& search, const int levelOrigin[2],
                                              const LevelScale& levelScale, MatchVector& params, double fx, double fy,
                                              ImageBuffer<float>& warped)
{
    return gridSearchTranslateRotate(pattern, samples, search, levelOrigin, levelScale, params, fx, fy, warped);
}
bool checkPatternInsideTranslate(const ImageBuffer<float>& search, const int levelOrigin[2],
                                 const ImageBuffer<float>& warped, const void* warpData, const MatchVector& params,
                                 float corner[2], float position[2]);
bool checkPatternInsideTranslateLevel(const ImageBuffer<float>& search, const int levelOrigin[2],
                                      const ImageBuffer<float>& warped, const LevelScale& levelScale,
                                      const MatchVector& params, float corner[2], float position[2]);
void warpedBoundsTranslate(int w, int h, Box2f& box, const void* warpData, const MatchVector& params);
void warpedBoundsTranslateScale(int w, int h, Box2f& box, const void* centre, const MatchVector& params);
void warpedBoundsTranslateRotate(int w, int h, Box2f& box, const void* centre, const MatchVector& params);
void warpedBoundsTranslateRotateScale(int w, int h, Box2f& box, const void* centre, const MatchVector& params);
void warpedBoundsAffine(int w, int h, Box2f& box, const void* warpData, const MatchVector& params);
void composeAffine(const MatchVector& p, const MatchVector& u, MatchVector& out);
void invertAffine(const MatchVector& dp, MatchVector& out);
void composeTranslateRotateScale(const MatchVector& p, const MatchVector& u, MatchVector& out);
void invertTranslateRotateScale(const MatchVector& dp, MatchVector& out);
void composeWarpTranslateScale(const MatchVector& p, const MatchVector& u, MatchVector& out);
void invertIncrementTranslateScale(const MatchVector& dp, MatchVector& out);
void composeWarpTranslateRotate(const MatchVector& p, const MatchVector& u, MatchVector& out);
void invertIncrementTranslateRotate(const MatchVector& dp, MatchVector& out);

// ---- Sums of the normal equations over the samples and all channels.
void accumulateHessian(const ImageBuffer<float>& sd, const SampleList& samples, int n, int depth, MatchMatrix& H);
void accumulateHessianAndDiagonal(const ImageBuffer<float>& sd, const SampleList& samples, int n, int depth,
                                  MatchMatrix& H, MatchMatrix& D);
// Zeroes all of b (its own length), then fills entries 0 .. n - 1.
void accumulateSteepestDescentUpdate(const ImageBuffer<float>& sd, const SampleList& samples, int n,
                                     const ImageBuffer<float>& error, MatchVector& b);
inline void computeHessian(const ImageBuffer<float>& sd, const SampleList& samples, int n, int depth, MatchMatrix& H)
{
    accumulateHessian(sd, samples, n, depth, H);
}
inline void computeHessianWithDiagonal(const ImageBuffer<float>& sd, const SampleList& samples, int n, int depth,
                                       MatchMatrix& H, MatchMatrix& D)
{
    accumulateHessianAndDiagonal(sd, samples, n, depth, H, D);
}
inline void computeSteepestDescentUpdate(const ImageBuffer<float>& sd, const SampleList& samples, int n,
                                         const ImageBuffer<float>& error, MatchVector& b)
{
    accumulateSteepestDescentUpdate(sd, samples, n, error, b);
}

// ---- Key-frame matcher: every pattern moves by the same step, weighted.
double matchPatternMultiple(int algorithm, MultiPatternState& state, const void* warpData, std::string& message,
                            int& iterations, int flag = 0, bool* failed = nullptr);
// Weighted mean square over all patterns' samples (difference per `sign`);
// 0 when the weighted count is not positive.
double warpAndDifferenceMultiple(MultiPatternState& state, int level, const std::vector<std::pair<int, int>>& origins,
                                 const std::vector<LevelScale>& scales, bool sign,
                                 std::vector<ImageBuffer<float>>& errors);

// One level of the key-frame matcher: every pattern's translation moves by
// the same step; 1.0 and a message when it gives up.
double inverseCompositionalLMTemplateMatchMultiple(MultiPatternState& state, int level,
                                                   const std::vector<std::pair<int, int>>& origins,
                                                   const std::vector<LevelScale>& scales, double lambda,
                                                   std::string& message, int& iterations, bool& moved);
// Coarsest-level grid of the key-frame matcher; the best start goes into params.
double exhaustiveSearchMultiple(MultiPatternState& state, int level, const std::vector<std::pair<int, int>>& origins,
                                const std::vector<LevelScale>& scales, const std::vector<double>& fx,
                                const std::vector<double>& fy);

} // namespace Image
} // namespace Norv
