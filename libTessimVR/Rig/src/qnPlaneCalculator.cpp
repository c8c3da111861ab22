/*
 * Finds the plane that best fits a point cloud containing outliers, by proposing planes through
 * three sampled points and scoring them against all points. PlaneCalculator checks its input, runs
 * the search of MultiThreadedPlaneCalculator and then collects the points near the winning plane.
 * One squared-distance threshold, computed at construction, serves both the scoring and the choice
 * of inliers.
 */
#include "libTessimVR/Rig/qnPlaneCalculator.h"

#include <libTessimVR/Base/qnLibraryException.h>

#include <vnl/vnl_cross.h>

#include <algorithm>
#include <cfloat>

namespace Quennel {
namespace Research {

namespace {
constexpr const char* kThisFile = "qnPlaneCalculator";
// Lines the callers' error reports have always carried.
constexpr int kMissingPointersLine = 49;
constexpr int kNullPointsLine = 78;
} // namespace

// The vector must not be zero, as its length is the divisor.
vnl_double_3 normaliseVector(const vnl_double_3& v) { return v / v.magnitude(); }

MultiThreadedPlaneCalculator::MultiThreadedPlaneCalculator(const std::vector<vnl_double_3>* points)
    : MultiThreadedCalculator<vnl_double_4>(100, 3), points_(points)
{
    // The pointer is kept, so the points must outlive this object and stay unchanged after the
    // threshold is computed.
    if (!points_)
        throw Exceptions::AssertionFailed("unknown()", kThisFile, kNullPointsLine, "_points != (__null)");
    calculateThreshold();
}

void MultiThreadedPlaneCalculator::calculateThreshold()
{
    threshold_ = 0.0;
    if (points_->empty())
        return;
    vnl_double_3 c(0.0, 0.0, 0.0);
    for (const vnl_double_3& p : *points_)
        c += p;
    c /= static_cast<double>(points_->size());
    double sum = 0.0;
    for (const vnl_double_3& p : *points_)
        sum += (p - c).squared_magnitude();
    // One percent of the mean squared distance to the centroid. Points at x = 0 and x = 2 have a
    // mean of 1, so the threshold is 0.01, a distance of 0.1.
    threshold_ = 0.01 * sum / static_cast<double>(points_->size());
}

bool MultiThreadedPlaneCalculator::computeHypothesis(vnl_double_4& plane, const std::vector<int>& sample) const
{
    const vnl_double_3& s = (*points_)[sample[0]];
    const vnl_double_3& p = (*points_)[sample[1]];
    const vnl_double_3& r = (*points_)[sample[2]];
    if ((s - p).squared_magnitude() < FLT_MIN || (r - s).squared_magnitude() < FLT_MIN ||
        (r - p).squared_magnitude() < FLT_MIN)
        return false;
    const vnl_double_3 n = vnl_cross_3d(r - s, p - s);
    const double length = n.magnitude();
    // Distinct points on one line give a cross product near zero and define no plane.
    if (length < FLT_MIN)
        return false;
    const vnl_double_3 u = n / length;
    // The offset puts s on the plane: a normal of (0, 1, 0) through (0, 2, 0) gives (0, 1, 0, -2).
    plane = vnl_double_4(u[0], u[1], u[2], -dot_product(u, s));
    return true;
}

double MultiThreadedPlaneCalculator::getSquaredDistance(const vnl_double_3& p, const vnl_double_4& plane)
{
    // This is a true distance only for a unit normal.
    const double d = plane[0] * p[0] + plane[1] * p[1] + plane[2] * p[2] + plane[3];
    return d * d;
}

double MultiThreadedPlaneCalculator::computeCost(const vnl_double_4& plane, double bound) const
{
    double sum = 0.0;
    for (const vnl_double_3& p : *points_) {
        // The cap keeps a far outlier from costing more than the threshold.
        sum += std::min(getSquaredDistance(p, plane), threshold_);
        // The sum never falls, so a plane already over the bound cannot recover.
        if (sum > bound)
            return FLT_MAX;
    }
    return sum;
}

bool MultiThreadedPlaneCalculator::calculatePlane(vnl_double_4& plane)
{
    plane = vnl_double_4(0.0, 1.0, 0.0, 0.0);
    return calculate(plane, points_->size());
}

void MultiThreadedPlaneCalculator::getInliers(std::vector<vnl_double_3>& inliers, const vnl_double_4& plane) const
{
    inliers.clear();
    for (const vnl_double_3& p : *points_)
        if (getSquaredDistance(p, plane) < threshold_)
            inliers.push_back(p);
}

bool PlaneCalculator::calculate()
{
    if (!(points_ && inliers_))
        throw Exceptions::AssertionFailed("unknown()", kThisFile, kMissingPointersLine, "_points && _inliers");
    inliers_->clear();
    // With fewer than three points the inliers are left empty and plane_ is untouched.
    if (points_->size() < 3)
        return false;
    MultiThreadedPlaneCalculator calculator(points_);
    vnl_double_4 candidate;
    calculator.calculatePlane(candidate); // a failed search leaves the horizontal preset
    plane_ = candidate;
    calculator.getInliers(*inliers_, plane_);
    return true;
}

} // namespace Research
} // namespace Quennel
