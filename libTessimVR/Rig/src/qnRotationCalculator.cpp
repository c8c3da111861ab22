/*
 * Estimates the rotation that carries viewing directions of one camera onto the matching
 * directions of another. Matched feature positions are first turned into direction vectors with
 * the camera poses removed; two matches then give a candidate rotation, and a capped squared
 * distance over all matches scores it. The free functions wrap this for a match set and collect
 * the matches that agree with the result.
 */
#include "libTessimVR/Rig/qnRotationCalculator.h"

#include "libTessimVR/Rig/qnSphericalTransform.h"

#include <vnl/vnl_cross.h>

#include <algorithm>
#include <cfloat>

namespace Quennel {
namespace Research {

namespace {

// Builds a right-handed orthonormal frame with x1 as its first axis and the second axis normal to
// the plane of both vectors. Parallel vectors span no plane, so the normal would have zero length.
void triad(const vnl_double_3& x1, const vnl_double_3& x2, Rotation33& M)
{
    const vnl_double_3 u = x1 / x1.magnitude();
    vnl_double_3 n = vnl_cross_3d(x2, x1);
    vnl_double_3 m = vnl_cross_3d(x1, n);
    n /= n.magnitude();
    m /= m.magnitude();
    M.set_column(0, u);
    M.set_column(1, n);
    M.set_column(2, m);
}

} // namespace

bool MultiThreadedRotationCalculator::computeHypothesis(Rotation33& R, const std::vector<int>& sample) const
{
    const vnl_double_3& a1 = (*firstDirections)[sample[0]];
    const vnl_double_3& a2 = (*firstDirections)[sample[1]];
    const vnl_double_3& b1 = (*secondDirections)[sample[0]];
    const vnl_double_3& b2 = (*secondDirections)[sample[1]];
    if ((a1 - a2).squared_magnitude() < FLT_MIN || (b1 - b2).squared_magnitude() < FLT_MIN)
        return false;
    Rotation33 A, B;
    triad(a1, a2, A);
    triad(b1, b2, B);
    // The transpose of A takes the first frame to the axes and B takes the axes to the second
    // frame, so a1 lands on b1 while a2 only fixes the turn about it. Pairs x, y and y, -x give a
    // quarter turn about z.
    R = B * A.transpose();
    return true;
}

double MultiThreadedRotationCalculator::computeCost(const Rotation33& R, double bound) const
{
    double sum = 0.0;
    for (std::size_t k = 0; k < firstDirections->size(); ++k) {
        const double d = (R * (*firstDirections)[k] - (*secondDirections)[k]).squared_magnitude();
        sum += std::min(d, kInlierThreshold);
        // The terms are never negative, so a sum above the bound cannot come back under it and the
        // rest need not be added.
        if (sum > bound)
            return FLT_MAX;
    }
    return sum;
}

bool MultiThreadedRotationCalculator::calculateRotation(Rotation33& R)
{
    R.set_identity();
    return calculate(R, firstDirections->size());
}

void MultiThreadedRotationCalculator::getInliers(std::vector<int>& indices, const Rotation33& R) const
{
    indices.clear();
    for (std::size_t k = 0; k < firstDirections->size(); ++k)
        if ((R * (*firstDirections)[k] - (*secondDirections)[k]).squared_magnitude() < kInlierThreshold)
            indices.push_back(static_cast<int>(k));
}

void computeMatchDirections(const CameraMatchSet& set, CameraDefinition& first, CameraDefinition& second,
                            std::vector<vnl_double_3>& firstDirections, std::vector<vnl_double_3>& secondDirections)
{
    const std::size_t n = set.matches ? set.matches->size() : 0;
    firstDirections.resize(n);
    secondDirections.resize(n);
    // Clearing the pose leaves directions relative to each camera, so only the rotation between
    // them remains to be found. This changes the caller's cameras, so pass copies if their pose is
    // still needed.
    for (CameraDefinition* c : {&first, &second}) {
        c->setPosition(0.0, 0.0, 0.0);
        c->setRotation(0.0, 0.0, 0.0);
    }
    SphericalTransform a(first), b(second);
    for (SphericalTransform* t : {&a, &b}) {
        t->setConvergenceDepth(1.0f);
        t->setOutputImageSize(1.0f, 1.0f);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const MultiView::FeatureMatch* m = (*set.matches)[i];
        const MultiView::FeaturePosition p = m->first->getPosition(), q = m->second->getPosition();
        a.ProjectToWorld(firstDirections[i], vnl_double_2(p.x, p.y));
        b.ProjectToWorld(secondDirections[i], vnl_double_2(q.x, q.y));
    }
}

void computeRelativeRotation(Rotation33& R, const CameraMatchSet& set, const CameraDefinition& first,
                             const CameraDefinition& second)
{
    R.set_identity();
    // With too few matches R is the identity and set.inliers keeps its old contents.
    if (!set.matches || set.matches->size() < 3)
        return;
    CameraDefinition a = first, b = second;
    std::vector<vnl_double_3> da, db;
    computeMatchDirections(set, a, b, da, db);
    MultiThreadedRotationCalculator calculator(&da, &db);
    calculator.calculate(R, set.matches->size());
    if (set.inliers) {
        set.inliers->clear();
        for (std::size_t k = 0; k < set.matches->size(); ++k)
            if ((R * da[k] - db[k]).squared_magnitude() < MultiThreadedRotationCalculator::kInlierThreshold)
                set.inliers->push_back((*set.matches)[k]);
    }
}

bool findRotationInliers(const CameraMatchSet& set, const CameraDefinition& first, const CameraDefinition& second)
{
    // Repeats the size test of computeRelativeRotation, which has no return value to report it.
    // True means that the search ran, not that any inlier was found.
    if (!set.matches || !set.inliers || set.matches->size() < 3)
        return false;
    Rotation33 R;
    computeRelativeRotation(R, set, first, second);
    return true;
}

} // namespace Research
} // namespace Quennel
