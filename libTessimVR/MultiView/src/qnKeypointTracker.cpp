/*
 * Matches the keypoints of two cameras and joins the matched features into tracks. Lists of match
 * pointers pass through a chain of stages: descriptor matching, a motion model fitted to the
 * matches, removal of ambiguous ones, an optional second search guided by the model, and checks of
 * orientation and displacement against the other matches. The records belong to two owners that
 * live as long as the run, so survivors are copied into the result at the end. The stages reuse
 * the score field, whose meaning changes on the way. The two quadratic stages are split over
 * worker threads that write to separate lists.
 */
#include "libTessimVR/MultiView/qnKeypointTracker.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "qnEpipolarGeometry.h"
#include "libTessimVR/MultiView/qnFundamentalMatrixCalculator.h"
#include "libTessimVR/MultiView/qnHarrisDetector.h"
#include "qnHomographyCalculator.h"
#include "libTessimVR/MultiView/qnKeypointMatcher.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quennel {
namespace MultiView {

const double MotionModel::kThreshold = 7.233796e-6f;
// Model errors are squared distances, so the factor 16 lets a point lie four times as far off.
const float KeypointTrackingJob::kFitThreshold = 16.0f * 7.233796e-6f;

namespace {

// 1.4826 turns a median absolute deviation into a standard deviation for normally distributed
// data, so the product, 3.7065, puts the bound at about 2.5 standard deviations.
constexpr double kMadFactor = 1.4826 * 2.5;

// Records made by one step and freed when it goes out of scope.
struct OwnedMatches {
    MatchList list;
    // Also runs on early returns and exceptions, so other lists holding these pointers must not
    // delete them or outlive this object.
    ~OwnedMatches()
    {
        for (FeatureMatch* m : list)
            delete m;
    }
};

// Appends in worker order; as the workers take consecutive ranges, the input order survives. Only
// pointers are copied, so both sides name the same records afterwards.
void join(std::vector<MatchList>& lists, MatchList& out)
{
    for (MatchList& l : lists)
        out.insert(out.end(), l.begin(), l.end());
}

void freeAll(std::vector<MatchList>& lists)
{
    for (MatchList& l : lists)
        for (FeatureMatch* m : l)
            delete m;
    lists.clear();
}

// Gives null for a null feature, another feature type or an empty descriptor, so callers can
// compare descriptors after this one test.
const Keypoint* describedKeypoint(const Feature* f)
{
    const auto* k = dynamic_cast<const Keypoint*>(f);
    return k && k->descriptor.size() != 0 && k->descriptor.data_block() ? k : nullptr;
}

vnl_vector<float> positionOf(const Feature* f)
{
    vnl_vector<float> p(2);
    p[0] = f->getPosition().x;
    p[1] = f->getPosition().y;
    return p;
}

// Second minus first pixel position.
void displacement(const FeatureMatch& m, double& dx, double& dy)
{
    dx = static_cast<double>(m.second->getPosition().x) - m.first->getPosition().x;
    dy = static_cast<double>(m.second->getPosition().y) - m.first->getPosition().y;
}

float orientationOf(const Feature* f)
{
    const auto* k = dynamic_cast<const Keypoint*>(f);
    return k ? k->orientation : 0.0f;
}

// The element at `index` of the scores in descending order; reorders the list.
float selectDescending(MatchList& list, std::size_t index)
{
    // Only the element at index ends up in its sorted place, which costs linear time instead of a
    // full sort. The index must be below the size. For scores 1, 2, 3, 4 and index 2 the result is
    // 2, the lower of the middle pair.
    std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(index), list.end(),
                     [](const FeatureMatch* a, const FeatureMatch* b) { return a->score > b->score; });
    return list[index]->score;
}

} // namespace

float HomographyMotionModel::error(const Feature& first, const Feature& second) const
{
    const FeaturePosition a = first.getNormalisedPosition(), b = second.getNormalisedPosition();
    double h[3];
    for (unsigned r = 0; r < 3; ++r)
        h[r] = H(r, 0) * a.x + H(r, 1) * a.y + H(r, 2);
    // Squared distance in the second image only; the backward direction is not measured. An h[2]
    // of zero gives infinity or NaN, and the negated comparison in guidedMatchRange rejects both.
    const double ex = b.x - h[0] / h[2], ey = b.y - h[1] / h[2];
    return static_cast<float>(ex * ex + ey * ey);
}

FundamentalMatrixMotionModel::FundamentalMatrixMotionModel(const Matrix33& matrix)
{
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned c = 0; c < 3; ++c)
            F[r * 3 + c] = matrix(r, c);
}

float FundamentalMatrixMotionModel::error(const Feature& first, const Feature& second) const
{
    const FeaturePosition a = first.getNormalisedPosition(), b = second.getNormalisedPosition();
    double l[3];
    // l is the line F a in the second image; the error is the squared distance of b from it, so
    // position along the line does not count.
    for (unsigned r = 0; r < 3; ++r)
        l[r] = F[r * 3] * a.x + F[r * 3 + 1] * a.y + F[r * 3 + 2];
    const double d = b.x * l[0] + b.y * l[1] + l[2];
    // The tiny addend keeps the denominator above zero when l[0] and l[1] vanish.
    return static_cast<float>(d * d / (l[0] * l[0] + l[1] * l[1] + 1.1754943508222875e-38));
}

void KeypointTracker::track(Camera* first, Camera* second)
{
    KeypointTrackingJob job(first, second, *this);
    job.run();
    // Tracks are looked up afresh for each match because an earlier merge or addition may have
    // changed them. A match whose first feature has no track is skipped, even if the second has
    // one. The job owns the records, so only features and scores are handed on; run stores the
    // score as 0.
    for (const FeatureMatch* m : job.getResult()) {
        Track* ta = m->first->getTrack();
        if (!ta)
            continue;
        Track* tb = m->second->getTrack();
        if (tb && tb != ta)
            tb->merge(*ta);
        else if (!tb)
            ta->addFeature(m->second, m->score);
    }
    // The cameras are linked in both directions even if no match was found.
    first->addLink(second);
    second->addLink(first);
}

KeypointTrackingJob::KeypointTrackingJob(Camera* first, Camera* second, const KeypointTracker& settings)
    : Forker<KeypointTrackingJob>(this), firstCamera(first), secondCamera(second), ratio(settings.ratio),
      useKnownCameras(settings.useKnownCameras), tryHomography(settings.tryHomography),
      guidedMatching(settings.guidedMatching), fitModel(settings.fitModel)
{}

KeypointTrackingJob::~KeypointTrackingJob() { clearResult(); }

void KeypointTrackingJob::clearResult()
{
    for (FeatureMatch* m : result)
        delete m;
    result.clear();
}

void KeypointTrackingJob::run()
{
    // These two own the records for the whole run; inliers, filtered and oriented only borrow from
    // them. An early return below leaves the previous result in place.
    OwnedMatches raw, guided;
    matchKeypoints(raw.list);
    if (raw.list.empty())
        return;
    std::unique_ptr<MotionModel> model;
    MatchList filtered;
    if (fitModel) {
        MatchList inliers;
        // With too few matches the inlier list stays empty, and the run ends at the test below.
        fitMotionModel(raw.list, inliers, model);
        removeAmbiguousMatches(inliers, filtered);
    } else {
        removeAmbiguousMatches(raw.list, filtered);
    }
    if (filtered.empty())
        return;
    // Remembered here because the model is freed before the filters that depend on this answer.
    const bool modelFitted = model != nullptr;
    if (guidedMatching && model) {
        guidedMatch(filtered, *model, guided.list);
        // Replaces the first selection entirely: filtered now points into guided, and a guided
        // search without hits leaves it empty.
        removeAmbiguousMatches(guided.list, filtered);
    }
    model.reset();
    if (coherenceFilter || (guidedMatching && modelFitted)) {
        // Both filters clear their output before reading their input, so the two lists must differ
        // and the matches go from filtered to oriented and back.
        MatchList oriented;
        filterByOrientation(filtered, oriented);
        filterByDisplacement(oriented, filtered);
    }
    clearResult();
    result.reserve(filtered.size());
    // Copies are needed because raw and guided delete their records on return. The score is reset,
    // as it may hold a filter's intermediate value by now.
    for (const FeatureMatch* m : filtered)
        result.push_back(new FeatureMatch(m->first, m->second, 0.0f));
}

void KeypointTrackingJob::matchKeypoints(MatchList& raw)
{
    KeypointPointSet firstSet, secondSet;
    firstSet.setCamera(firstCamera);
    secondSet.setCamera(secondCamera);
    KDTree<float> firstTree, secondTree;
    firstTree.build(firstSet, 1);
    secondTree.build(secondSet, 1);
    // The matcher is given pointers to the local sets and trees, so they have to stay alive until
    // match returns. The records it puts into raw are freed by the owner in run.
    KeypointMatcher matcher;
    matcher.ratio = ratio;
    matcher.crossCheck = true;
    matcher.querySet = &firstSet;
    matcher.queryTree = &firstTree;
    matcher.referenceSet = &secondSet;
    matcher.referenceTree = &secondTree;
    matcher.output = &raw;
    matcher.match();
}

void KeypointTrackingJob::fitMotionModel(const MatchList& raw, MatchList& inliers, std::unique_ptr<MotionModel>& model)
{
    const double t = kFitThreshold;
    FundamentalMatrixCalculator fc(2000, t);
    fc.setMatches(&raw);
    fc.inliers = &inliers;
    Matrix33 F;
    F.set_identity();
    // With both cameras known the matrix follows from their poses, so nothing is estimated: the
    // matches are merely sorted into inliers. The normalised matrices fit the normalised positions
    // that the model's error uses.
    if (useKnownCameras && firstCamera->pixelMatrix.valid && secondCamera->pixelMatrix.valid) {
        fundamentalFromCameras(F, CameraMatrix(firstCamera->normalisedMatrix.P),
                               CameraMatrix(secondCamera->normalisedMatrix.P));
        fc.findInliers(F);
        model.reset(new FundamentalMatrixMotionModel(F));
        return;
    }
    // Used even when it fails: with fewer than 7 matches F stays the identity, no inliers.
    fc.calculate(F);
    if (tryHomography) {
        HomographyCalculator hc(400, t);
        MatchList homographyInliers;
        hc.setMatches(&raw);
        hc.inliers = &homographyInliers;
        hc.calculate();
        const double scoreF = fc.computeGRIC(F);
        const double scoreH = hc.computeGRIC();
        // The lower GRIC score wins and a tie keeps the fundamental matrix. A flat scene or a pure
        // rotation does not determine a fundamental matrix, and there the simpler homography
        // scores better. The inliers are swapped along with the model so that both belong
        // together.
        if (scoreF > scoreH) {
            inliers.swap(homographyInliers);
            model.reset(new HomographyMotionModel(hc.homography));
            return;
        }
    }
    model.reset(new FundamentalMatrixMotionModel(F));
}

void KeypointTrackingJob::removeAmbiguousRange(const MatchList& in, std::vector<MatchList>& lists)
{
    const std::size_t t = static_cast<std::size_t>(getThreadIndex());
    const std::size_t workers = lists.size(), n = in.size();
    MatchList& mine = lists[t];
    // Consecutive ranges that cover the input without gaps: 10 matches and 3 workers give 0 to 2,
    // 3 to 5 and 6 to 9. This needs as many lists as there are workers.
    for (std::size_t i = t * n / workers; i < (t + 1) * n / workers; ++i) {
        const FeatureMatch* m = in[i];
        bool ambiguous = false;
        // A match survives only if its score is strictly lower than that of any other match on the
        // same second feature. Scores 0.2 and 0.5 keep the first; 0.2 and 0.2 lose both. The whole
        // input is scanned, since rivals may lie in another worker's range.
        for (std::size_t j = 0; j < n && !ambiguous; ++j)
            ambiguous = j != i && in[j]->second == m->second && in[j]->score <= m->score;
        if (!ambiguous)
            mine.push_back(in[i]);
    }
}

void KeypointTrackingJob::removeAmbiguousMatches(const MatchList& in, MatchList& out)
{
    // `in` may be `out` (the caller filters in place).
    const MatchList source(in);
    std::vector<MatchList> lists(static_cast<std::size_t>(std::max(1, getNumThreads())));
    Forker<KeypointTrackingJob>::run(&KeypointTrackingJob::removeAmbiguousRange, source, lists);
    // Dropped matches are not deleted here; their owner still holds them.
    out.clear();
    join(lists, out);
}

void KeypointTrackingJob::guidedMatchRange(const MatchList& filtered, const MotionModel& model,
                                           const KDVectorPointSet<float>& positions, const KDTree<float>& tree,
                                           std::vector<MatchList>& lists)
{
    const std::size_t t = static_cast<std::size_t>(getThreadIndex());
    const std::size_t workers = lists.size();
    const std::vector<Feature*>& features = firstCamera->features;
    const std::size_t n = features.size();
    const double width = firstCamera->box.width();
    std::vector<KDNeighbour> neighbours;
    std::vector<double> near;
    MatchList& mine = lists[t];
    for (std::size_t i = t * n / workers; i < (t + 1) * n / workers; ++i) {
        const Keypoint* d = describedKeypoint(features[i]);
        if (!d)
            continue;
        tree.findNearest(neighbours, positionOf(d), positions, 10, 200, 0.0);
        near.clear();
        // The tree returns squared distances. They are the same for all candidates, so they are
        // turned into fractions of the image width once, before the candidate loop.
        for (const KDNeighbour& nb : neighbours)
            near.push_back(std::sqrt(static_cast<double>(nb.distance)) / width);
        float best = std::numeric_limits<float>::max();
        Feature* chosen = nullptr;
        float chosenDistance = 0.0f;
        for (Feature* f : secondCamera->features) {
            const Keypoint* o = describedKeypoint(f);
            // Candidates must agree with the motion model before the dearer neighbour comparison
            // is made.
            if (!o || !(model.threshold > model.error(*d, *o)))
                continue;
            const float s = vnl_vector_ssd(d->descriptor, o->descriptor);
            const double vx = static_cast<double>(o->getPosition().x) - d->getPosition().x;
            const double vy = static_cast<double>(o->getPosition().y) - d->getPosition().y;
            double sum = 0.0;
            int count = 0;
            for (std::size_t j = 0; j < neighbours.size(); ++j) {
                if (!(near[j] < neighbourRadius))
                    continue;
                double jx, jy;
                // The neighbour index is valid for filtered because guidedMatch adds the positions
                // in the order of that list.
                displacement(*filtered[neighbours[j].index], jx, jy);
                sum += std::hypot(jx - vx, jy - vy) / width;
                ++count;
            }
            // Depends on the first feature alone: without a neighbour inside the radius no
            // candidate counts and the feature stays unmatched.
            if (count == 0)
                continue;
            // Descriptor distance times the mean gap to the neighbours' displacements. A distance
            // of 0.5 with gaps 0.02 and 0.04 costs 0.015 and beats a distance of 0.4 with a mean
            // gap of 0.05, which costs 0.02.
            const float cost = static_cast<float>(s * sum / count);
            if (cost < best) {
                best = cost;
                chosen = f;
                chosenDistance = s;
            }
        }
        // Stores the descriptor distance, not the cost; removeAmbiguousMatches compares it next.
        if (chosen)
            mine.push_back(new FeatureMatch(features[i], chosen, chosenDistance));
    }
}

void KeypointTrackingJob::guidedMatch(const MatchList& filtered, MotionModel& model, MatchList& guided)
{
    model.threshold = kFitThreshold;
    KDVectorPointSet<float> positions;
    for (const FeatureMatch* m : filtered)
        positions.points.push_back(positionOf(m->first));
    KDTree<float> tree;
    tree.build(positions, 10);
    std::vector<MatchList> lists(static_cast<std::size_t>(std::max(1, getNumThreads())));
    try {
        Forker<KeypointTrackingJob>::run(&KeypointTrackingJob::guidedMatchRange, filtered, model, positions, tree,
                                         lists);
    } catch (...) {
        // The lists do not own their records, and guided takes them over only in join, so a failed
        // run has to free them here.
        freeAll(lists);
        throw;
    }
    join(lists, guided);
}

void KeypointTrackingJob::filterByOrientation(MatchList& in, MatchList& out)
{
    out.clear();
    for (FeatureMatch* m : in) {
        float s = static_cast<float>(
            std::fabs(static_cast<double>(orientationOf(m->first)) - orientationOf(m->second)) / 3.141592653589793);
        if (s > 1.0f)
            s -= 1.0f;
        m->score = s;
    }
    const std::size_t n = in.size();
    // Two or fewer matches leave the output empty.
    if (n <= 2)
        return;
    // Scores become distances from their median, and the median of those sets the bound. Scores
    // 0.10, 0.11, 0.12, 0.13 and 0.50 have median 0.12 and median deviation 0.01, so the bound is
    // 0.037 and the last is dropped. Both selections reorder the input.
    const float median = selectDescending(in, n / 2);
    for (FeatureMatch* m : in)
        m->score = std::fabs(m->score - median);
    const double bound = kMadFactor * selectDescending(in, n / 2);
    // Less-or-equal matters: if over half the scores are equal the bound is 0, and those matches
    // still pass.
    for (FeatureMatch* m : in)
        if (m->score <= bound)
            out.push_back(m);
}

void KeypointTrackingJob::filterByDisplacement(MatchList& in, MatchList& out)
{
    out.clear();
    KDVectorPointSet<float> positions;
    for (const FeatureMatch* m : in)
        positions.points.push_back(positionOf(m->second));
    KDTree<float> tree;
    tree.build(positions, 10);
    std::vector<KDNeighbour> neighbours;
    std::vector<float> positive;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Asks for 11 because the point itself is among its own neighbours and is skipped below,
        // which leaves ten.
        tree.findNearest(neighbours, positions.points[i], positions, 11, 200, 0.0);
        double ix, iy;
        displacement(*in[i], ix, iy);
        double sum = 0.0;
        int count = 0;
        for (const KDNeighbour& nb : neighbours) {
            if (nb.index == i)
                continue;
            double jx, jy;
            displacement(*in[nb.index], jx, jy);
            sum += std::hypot(jx - ix, jy - iy);
            ++count;
        }
        in[i]->score = count ? static_cast<float>(sum / count) : 0.0f;
        // Zeros, from full agreement or a lack of neighbours, stay out of the median, which they
        // would pull down; they still pass the final test.
        if (in[i]->score > 0.0f)
            positive.push_back(in[i]->score);
    }
    double bound = std::numeric_limits<float>::max();
    if (positive.size() > 2) {
        const std::size_t mid = positive.size() / 2;
        std::nth_element(positive.begin(), positive.begin() + static_cast<std::ptrdiff_t>(mid), positive.end());
        // Here the factor multiplies the median itself. Scores 1, 2, 3, 4 and 20 give 3 and a
        // bound of about 11.1, so 20 is dropped. With two or fewer positive scores the bound stays
        // at the largest float and rejects no ordinary score.
        bound = kMadFactor * positive[mid];
    }
    for (FeatureMatch* m : in)
        if (m->score < bound)
            out.push_back(m);
}

} // namespace MultiView
} // namespace Quennel
