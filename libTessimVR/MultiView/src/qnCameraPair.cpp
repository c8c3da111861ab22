/*
 * Relates two cameras by their matched features and decides whether a fundamental matrix or a
 * homography describes them better. Both calculate methods discard the previous matches, gather
 * new ones through the tracks and pass them to estimate, which fits the models and compares their
 * GRIC scores, where lower is better. The pair owns the matches it keeps and deletes them when
 * they are replaced or when it is destroyed.
 */
#include "libTessimVR/MultiView/qnCameraPair.h"

#include "qnEpipolarGeometry.h"
#include "libTessimVR/MultiView/qnFundamentalMatrixCalculator.h"
#include "qnHomographyCalculator.h"

#include <vnl/algo/vnl_svd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace Quennel {
namespace MultiView {

const double CameraPair::kInlierThreshold = static_cast<float>(3.0 / 414720.0);

CameraPair::CameraPair(Camera* first, Camera* second) : firstCamera(first), secondCamera(second), homography(3, 3)
{
    fundamental.set_identity();
    homography.set_identity();
}

CameraPair::~CameraPair() { clearMatches(); }

void CameraPair::clearMatches()
{
    for (FeatureMatch* m : matches)
        delete m;
    matches.clear();
}

// Gives the number of random samples needed for a 99.9% chance that at least one holds only
// inliers, rounded up to a hundred and never below the worker count. A sample size of 7 with half
// the matches good needs about 881, so 900; a sample size of 4 needs about 107, so 200.
int CameraPair::sampleCount(int sampleSize, float inlierRatio, int workers)
{
    // Ratios of 0 or 1 would give log(1) = 0 or a zero count.
    const double w = std::min(std::max(static_cast<double>(inlierRatio), 1e-6), 1.0 - 1e-6);
    const double q = std::log(0.001) / std::log(1.0 - std::pow(w, sampleSize)) / 100.0;
    const double hundreds = q > 0.0 ? std::ceil(q) : std::trunc(q);
    // With a tiny ratio the power vanishes beside 1, the logarithm is 0 and the quotient is not
    // finite. The limit then applies, giving 2147483600, which still fits an int.
    const double limit = static_cast<double>(INT_MAX / 100);
    const int count = 100 * static_cast<int>(std::isfinite(hundreds) ? std::min(hundreds, limit) : limit);
    return std::max(count, std::max(workers, 1));
}

namespace {
FeatureMatch* matchOf(Feature* f, Feature* g) { return new FeatureMatch(f, g, 0.0f); }

void deleteAll(MatchList& list)
{
    for (FeatureMatch* m : list)
        delete m;
    list.clear();
}
} // namespace

// A feature subset, when set, replaces the first camera's full list. There is no minimum here, so
// 4 to 6 matches still yield a homography.
void CameraPair::calculate(bool useAllTracks, float inlierRatio)
{
    clearMatches();
    const std::vector<Feature*>& candidates = featureSubset ? *featureSubset : firstCamera->features;
    MatchList gathered;
    for (Feature* f : candidates) {
        Track* t = f->getTrack();
        if (!t || (!t->isEnabled() && !useAllTracks))
            continue;
        Feature* g = t->findFeature(secondCamera);
        if (g)
            gathered.push_back(matchOf(f, g));
    }
    estimate(gathered, useAllTracks, inlierRatio, false);
}

void CameraPair::calculateFromTracks(const std::vector<Track*>& tracks, bool useAllTracks, float inlierRatio)
{
    clearMatches();
    MatchList gathered;
    for (Track* t : tracks) {
        if (!t || (!t->isEnabled() && !useAllTracks))
            continue;
        Feature* f = t->findFeature(firstCamera);
        Feature* g = t->findFeature(secondCamera);
        if (f && g)
            gathered.push_back(matchOf(f, g));
    }
    // With fewer than 7 matches the pair is left without matches, while the matrices and the model
    // choice keep their earlier values.
    if (gathered.size() < 7) {
        deleteAll(gathered);
        return;
    }
    estimate(gathered, useAllTracks, inlierRatio, true);
}

void CameraPair::estimate(MatchList& gathered, bool useAllTracks, float inlierRatio, bool alwaysBoth)
{
    const bool known = useKnownCameras && firstCamera->pixelMatrix.valid && secondCamera->pixelMatrix.valid;
    // Infinity stands for a missing fundamental matrix, which needs at least 7 matches.
    double gricF = std::numeric_limits<double>::infinity();
    MatchList FI, FO, HI, HO;
    if (gathered.size() >= 7) {
        FundamentalMatrixCalculator fc(kInitialFundamentalSamples, kInlierThreshold);
        fc.numSamples = sampleCount(fc.getSampleSize(), inlierRatio, fc.getNumThreads());
        fc.setMatches(&gathered);
        fc.inliers = &FI;
        fc.outliers = &FO;
        // When both cameras are solved and may be used, the models follow from their matrices and
        // the matches are only sorted into inliers and outliers, with no sampling.
        if (known) {
            const CameraMatrix a(firstCamera->normalisedMatrix.P), b(secondCamera->normalisedMatrix.P);
            fundamentalFromCameras(fundamental, a, b);
            fc.findInliers(fundamental);
        } else {
            fc.calculate(fundamental);
        }
        gricF = fc.computeGRIC(fundamental);
    }
    if (gathered.size() < 4) {
        deleteAll(gathered);
        return;
    }
    HomographyCalculator hc;
    hc.numSamples = sampleCount(4, inlierRatio, hc.getNumThreads());
    hc.setMatches(&gathered);
    hc.inliers = &HI;
    hc.outliers = &HO;
    if (known) {
        const vnl_matrix<double> A = firstCamera->normalisedMatrix.P.extract(3, 3).as_ref();
        const vnl_matrix<double> B = secondCamera->normalisedMatrix.P.extract(3, 3).as_ref();
        vnl_svd<double> svd(A, 0.0);
        // Multiplying the second left block by the inverse of the first maps directions seen by
        // one camera into the other. This holds for points at any depth if the two centres
        // coincide, and otherwise for points at infinity. The pseudo-inverse also copes with a
        // singular block.
        hc.setHomography(B * svd.pinverse());
    } else {
        hc.calculate();
    }
    homography = hc.homography;
    const double gricH = hc.computeGRIC();

    if (std::isinf(gricF) && !alwaysBoth) {
        fundamentalChosen = false;
        gricRatio = 0.0;
    } else {
        // The factor biases the choice between the two scores. The ratio grows as the fundamental
        // matrix fits better: scores of 120 for the homography and 80 for the fundamental matrix
        // give 1.5.
        fundamentalChosen = gricF < kModelChoiceFactor * gricH;
        gricRatio = gricH / gricF;
    }
    // Here outliers are kept as well, so the gathered list itself becomes the pair's matches and
    // nothing may be deleted.
    if (useAllTracks) {
        matches.swap(gathered);
        return;
    }
    MatchList& kept = fundamentalChosen ? FI : HI;
    MatchList& dropped = fundamentalChosen ? FO : HO;
    // The chosen model's outliers are freed and its inliers pass to the pair. The other model's
    // lists refer to the same gathered matches, so deleting through them as well would free
    // objects twice.
    deleteAll(dropped);
    matches.swap(kept);
}

// Reverses the direction of the pair without estimating again: the fundamental matrix is
// transposed, the homography inverted and the ends of each match exchanged. All of these must
// change together with the cameras, or the matrices would map the wrong way.
void CameraPair::swap()
{
    std::swap(firstCamera, secondCamera);
    fundamental.inplace_transpose();
    // Inverse from the adjugate; a singular matrix becomes all zeros.
    const vnl_matrix<double>& H = homography;
    vnl_matrix<double> adj(3, 3);
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned j = 0; j < 3; ++j) {
            // Taking the indices cyclically builds the cofactor signs in, so no separate
            // alternating sign is needed. For i = 0, j = 1 it gives H(2,1) * H(0,2) - H(2,2) *
            // H(0,1).
            const unsigned r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
            adj(i, j) = H(r0, c0) * H(r1, c1) - H(r0, c1) * H(r1, c0);
        }
    const double det = H(0, 0) * adj(0, 0) + H(0, 1) * adj(1, 0) + H(0, 2) * adj(2, 0);
    if (det == 0.0)
        homography.fill(0.0);
    else
        homography = adj / det;
    for (FeatureMatch* m : matches)
        std::swap(m->first, m->second);
}

void CameraPair::getMatchPositions(std::vector<std::array<float, 4>>& positions) const
{
    positions.clear();
    for (const FeatureMatch* m : matches) {
        const FeaturePosition a = m->first->getPosition(), b = m->second->getPosition();
        positions.push_back({a.x, a.y, b.x, b.y});
    }
}

} // namespace MultiView
} // namespace Quennel
