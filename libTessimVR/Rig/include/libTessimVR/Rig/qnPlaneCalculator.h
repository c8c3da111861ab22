#pragma once
// The plane that best fits a set of 3-D points while ignoring outliers: random triples, a
// truncated quadratic cost, the inliers of the winner. A plane (a, b, c, d) has unit normal
// (a, b, c); the residual of p is a p.x + b p.y + c p.z + d.
#include "libTessimVR/Rig/qnMultiThreadedCalculator.h"
#include "libTessimVR/Rig/qnTessimVRExport.h"

#include <vnl/vnl_double_3.h>
#include <vnl/vnl_double_4.h>

#include <vector>

namespace Quennel {
namespace Research {

QN_TESSIMVR_EXPORT vnl_double_3 normaliseVector(const vnl_double_3& v);

class QN_TESSIMVR_EXPORT MultiThreadedPlaneCalculator : public MultiThreadedCalculator<vnl_double_4> {
public:
    explicit MultiThreadedPlaneCalculator(const std::vector<vnl_double_3>* points);

    void calculateThreshold();
    bool computeHypothesis(vnl_double_4& plane, const std::vector<int>& sample) const override;
    double computeCost(const vnl_double_4& plane, double bound) const override;
    bool calculatePlane(vnl_double_4& plane);
    void getInliers(std::vector<vnl_double_3>& inliers, const vnl_double_4& plane) const;
    static double getSquaredDistance(const vnl_double_3& p, const vnl_double_4& plane);
    double getThreshold() const { return threshold_; }

private:
    double threshold_ = 0.0;
    const std::vector<vnl_double_3>* points_;
};

class QN_TESSIMVR_EXPORT PlaneCalculator {
public:
    PlaneCalculator() : plane_(0.0, 1.0, 0.0, 0.0) {}

    void setPoints(const std::vector<vnl_double_3>* points) { points_ = points; }
    void setInliers(std::vector<vnl_double_3>* inliers) { inliers_ = inliers; }
    // False with fewer than 3 points (plane unchanged, no inlier).
    bool calculate();
    const vnl_double_4& getPlane() const { return plane_; }

private:
    vnl_double_4 plane_;
    const std::vector<vnl_double_3>* points_ = nullptr;
    std::vector<vnl_double_3>* inliers_ = nullptr;
};

} // namespace Research
} // namespace Quennel
