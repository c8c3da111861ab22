// Robust three-view reconstruction: every worker replays the one sample stream from seed 0
// and evaluates its own contiguous share, so the result depends only on the data and the
// number of workers.
#include "qnThreeViewCalculator.h"
#include "libTessimVR/MultiView/qnTriangulation.h"

#include "qnRobustSampling.h"

#include <cmath>

namespace Quennel {
namespace MultiView {

namespace {

// Unpacks three 3x4 matrices stored row by row, one view after another. View 1, row 2, column 3 is
// at 12 + 8 + 3 = 23.
void toMatrices(const double cameras[36], std::vector<Matrix34>& out)
{
    out.resize(3);
    for (int v = 0; v < 3; ++v)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                out[static_cast<std::size_t>(v)](r, c) = cameras[12 * v + 4 * r + c];
}

} // namespace

// Triangulates the triplet with the given cameras and measures how far the point reprojects from
// the three features. The point is computed afresh for each hypothesis, so the error judges the
// cameras alone.
double ThreeViewErrorFunction::reprojectionError(const FeatureTriplet& triplet, const double cameras[36])
{
    std::vector<Matrix34> views;
    toMatrices(cameras, views);
    const std::vector<FeaturePosition> points{triplet.first->getNormalisedPosition(),
                                              triplet.second->getNormalisedPosition(),
                                              triplet.third->getNormalisedPosition()};
    float X[4];
    triangulateLinear(X, views, points, false);
    return static_cast<double>(computeReprojectionErrors(X, views, points));
}

// Inliers cost nothing and outliers cost the threshold, so hypotheses differ only by their number
// of outliers.
double ThreeViewErrorFunctionRANSAC::error(const FeatureTriplet& triplet, const double cameras[36],
                                           double threshold) const
{
    const double e = reprojectionError(triplet, cameras);
    return threshold > e ? 0.0 : threshold; // not a number fails the test: an outlier
}

// Inliers cost their own error, so of two hypotheses with the same inliers the tighter fit wins.
// An error that is not a number costs the threshold, like any outlier.
double ThreeViewErrorFunctionMAPSAC::error(const FeatureTriplet& triplet, const double cameras[36],
                                           double threshold) const
{
    const double e = reprojectionError(triplet, cameras);
    return threshold > e ? e : threshold;
}

ThreeViewCalculator::ThreeViewCalculator(int samples, double inlierThreshold)
    : Forker<ThreeViewCalculator>(this), numberOfSamples(samples), threshold(inlierThreshold)
{}

// Keeps the pointer, so the list must outlive its use here. The user matches are cached, so this
// must be called again after the list changes. A triplet counts as a user match by its first
// feature.
void ThreeViewCalculator::setMatches(const std::vector<FeatureTriplet*>* list)
{
    matches = list;
    userMatches.clear();
    if (!list)
        return;
    for (FeatureTriplet* t : *list)
        if (t->first->isUserTrack())
            userMatches.push_back(t);
}

// Each outlier adds the squared threshold and no more, which bounds the effect of bad matches.
// With a threshold of 2, errors of 1 and 3 add 1 + 4 = 5.
double ThreeViewCalculator::computeCost(const double cameras[36], const ThreeViewErrorFunction& errorFunction) const
{
    double sum = 0.0;
    for (const FeatureTriplet* t : *matches) {
        const double e = errorFunction.error(*t, cameras, threshold);
        sum += e * e;
    }
    return sum;
}

int ThreeViewCalculator::countUserInliers(const double cameras[36], const ThreeViewErrorFunction& errorFunction) const
{
    int count = 0;
    // Both error functions return exactly the threshold for an outlier, so the strict comparison
    // counts inliers only.
    for (const FeatureTriplet* t : userMatches)
        if (errorFunction.error(*t, cameras, threshold) < threshold)
            ++count;
    return count;
}

// Packs the sample as all x values, then all y values, with six per view in each half. Triplet 4
// in view 2 has its x at 16 and its y at 34. The solver offers up to three candidates, each with
// its own valid flag.
bool ThreeViewCalculator::solveSixTriplets(const FeatureTriplet* const sample[6], SixPointCandidate candidates[3]) const
{
    double input[36];
    for (int i = 0; i < 6; ++i) {
        const Feature* views[3] = {sample[i]->first, sample[i]->second, sample[i]->third};
        for (int v = 0; v < 3; ++v) {
            const FeaturePosition p = views[v]->getNormalisedPosition();
            input[6 * v + i] = static_cast<double>(p.x);
            input[18 + 6 * v + i] = static_cast<double>(p.y);
        }
    }
    return calculateSixPointThreeViewCameras(input, candidates);
}

// Evaluates one worker's share of the samples. With 1000 samples and 4 workers the share is 250,
// and worker 2 skips 500 draws and evaluates the next 250. The share is rounded down, so 3 workers
// evaluate 333 each, 999 in all.
void ThreeViewCalculator::processThread(std::vector<Hypothesis>& hypotheses,
                                        const ThreeViewErrorFunction*& errorFunction)
{
    const unsigned t = static_cast<unsigned>(getThreadIndex()), W = static_cast<unsigned>(getNumThreads());
    const unsigned per = static_cast<unsigned>(numberOfSamples) / W;
    const int n = static_cast<int>(matches->size());
    std::uint32_t seed = 0;
    std::vector<int> indices;
    // These draws are discarded but must be made with the same arguments as the real ones, as they
    // advance the seed to the start of this worker's share.
    for (unsigned i = 0; i < t * per; ++i)
        RobustSampling::drawSample(seed, n, 6, indices);

    // Each worker writes only to its own slot, so no lock is needed.
    Hypothesis& slot = hypotheses[t];
    int bestCount = 0;
    double bestCost = RobustSampling::kUnknownCost;
    for (unsigned i = 0; i < per; ++i) {
        RobustSampling::drawSample(seed, n, 6, indices);
        const FeatureTriplet* sample[6];
        for (int j = 0; j < 6; ++j)
            sample[j] = (*matches)[static_cast<std::size_t>(indices[static_cast<std::size_t>(j)])];
        SixPointCandidate candidates[3];
        if (!solveSixTriplets(sample, candidates))
            continue;
        for (const SixPointCandidate& candidate : candidates) {
            if (!candidate.valid)
                continue;
            double cameras[36];
            for (int v = 0; v < 3; ++v)
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 4; ++c)
                        cameras[12 * v + 4 * r + c] = candidate.cameras[v](r, c);
            // User inliers outrank cost. Counting them first also avoids the full cost over all
            // matches for candidates that have already lost.
            const int count = countUserInliers(cameras, *errorFunction);
            if (count < bestCount)
                continue;
            const double cost = computeCost(cameras, *errorFunction);
            // Written as a negation so that a cost that is not a number loses a tie.
            if (count == bestCount && !(cost < bestCost))
                continue;
            slot.valid = true;
            std::copy(cameras, cameras + 36, slot.cameras);
            slot.cost = cost;
            bestCount = count;
            bestCost = cost;
        }
    }
}

// Applies the workers' rule across their results: more user inliers first, then lower cost. The
// counts are recomputed because the workers store only the cost. On a full tie the lower index
// stays, so the choice does not depend on which worker finished first.
std::size_t ThreeViewCalculator::selectHypothesis(const std::vector<Hypothesis>& hypotheses,
                                                  const ThreeViewErrorFunction& errorFunction) const
{
    int bestCount = 0;
    double bestCost = RobustSampling::kUnknownCost;
    std::size_t selected = 0;
    for (std::size_t i = 0; i < hypotheses.size(); ++i) {
        const Hypothesis& h = hypotheses[i];
        const int count = countUserInliers(h.cameras, errorFunction);
        if (count > bestCount) {
            selected = i;
            bestCount = count;
            bestCost = h.cost;
        } else if (count == bestCount && h.cost < bestCost) {
            selected = i;
            bestCost = h.cost;
        }
    }
    return selected;
}

// Runs the workers and writes the chosen cameras to out. With too few matches it returns false
// with zeroed cameras and an empty inlier list, so no earlier result remains. The inlier list is
// optional.
bool ThreeViewCalculator::calculate(double out[36])
{
    // Six distinct triplets make a sample; with fewer the draw would never end.
    if (!matches || matches->size() < 6) {
        std::fill(out, out + 36, 0.0);
        if (inliers)
            inliers->clear();
        return false;
    }
    const int W = getNumThreads();
    std::vector<Hypothesis> hypotheses(static_cast<std::size_t>(W));
    // One error function serves sampling, selection and the inlier list, so the inliers reported
    // are judged by the same measure that chose the cameras.
    const ThreeViewErrorFunctionMAPSAC mapsac;
    const ThreeViewErrorFunction* errorFunction = &mapsac;
    run(&ThreeViewCalculator::processThread, hypotheses, errorFunction);

    const Hypothesis* selected = &hypotheses[selectHypothesis(hypotheses, mapsac)];
    std::copy(selected->cameras, selected->cameras + 36, out);
    if (inliers) {
        inliers->clear();
        for (FeatureTriplet* t : *matches)
            if (mapsac.error(*t, selected->cameras, threshold) < threshold)
                inliers->push_back(t);
    }
    return true;
}

} // namespace MultiView
} // namespace Quennel
