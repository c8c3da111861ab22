#pragma once
// Projective reconstruction of three cameras from feature triplets: the minimal solver on six
// points (five as a projective basis, the sixth fixing the cameras through a cubic) and the
// robust search that scores its candidates over all triplets on the worker threads.
#include "libTessimVR/MultiView/qnCameraMatrix.h"
#include "libTessimVR/MultiView/qnFeatures.h"

#include <libTessimVR/Base/qnMultiThreader.h>

#include <vector>

namespace Quennel {
namespace MultiView {

// One track seen in the three cameras; the caller makes and deletes these.
struct FeatureTriplet {
    Feature* first = nullptr;
    Feature* second = nullptr;
    Feature* third = nullptr;
};

// One root of the cubic: three cameras (unit Frobenius norm, first [D | 0] / sqrt 3, the
// first and third centres one apart) and the sixth point in the frame of the basis.
struct SixPointCandidate {
    bool valid = false;
    Matrix34 cameras[3];
    Vector4 sixthPoint{0.0, 0.0, 0.0, 0.0};
};

// Roots of c0 l^3 + c1 l^2 + c2 l + c3, as many as the polynomial's true degree; the
// number delivered is returned.
unsigned cubicRoots(const double c[4], double re[3], double im[3]);

// The pencil of one view: every a A + b B maps the unit vectors to points 0..3 and
// (1, 1, 1, 1) to point 4. Input layout as below; false when a basis point meets point 4.
bool sixPointPencil(const double input[36], int view, Matrix34& A, Matrix34& B);

// input: x of point i in view v at 6 v + i, y at 18 + 6 v + i. False only for a degenerate
// basis (no candidate is written); a root the polynomial solver did not deliver, or one too
// far from the real axis, leaves its candidate invalid.
bool calculateSixPointThreeViewCameras(const double input[36], SixPointCandidate candidates[3]);

// The combination a A + b B (unit (a, b)) that maps X to (x, y); false when none is fixed.
bool pencilCoefficients(const Matrix34& A, const Matrix34& B, const Vector4& X, double x, double y, double& a,
                        double& b);

class ThreeViewErrorFunction {
public:
    virtual ~ThreeViewErrorFunction() = default;
    // cameras: three row-major 3 x 4 matrices, first camera first.
    virtual double error(const FeatureTriplet& triplet, const double cameras[36], double threshold) const = 0;

protected:
    // Mean squared reprojection error of the linearly triangulated, refined point.
    static double reprojectionError(const FeatureTriplet& triplet, const double cameras[36]);
};

// 0 for an inlier, the threshold otherwise.
class ThreeViewErrorFunctionRANSAC : public ThreeViewErrorFunction {
public:
    double error(const FeatureTriplet& triplet, const double cameras[36], double threshold) const override;
};

// The error capped at the threshold.
class ThreeViewErrorFunctionMAPSAC : public ThreeViewErrorFunction {
public:
    double error(const FeatureTriplet& triplet, const double cameras[36], double threshold) const override;
};

class ThreeViewCalculator : public Quennel::Thread::Forker<ThreeViewCalculator> {
public:
    struct Hypothesis {
        bool valid = false;
        double cameras[36] = {};
        double cost = 3.4028234663852886e38;
    };

    const std::vector<FeatureTriplet*>* matches = nullptr;
    std::vector<FeatureTriplet*> userMatches;
    std::vector<FeatureTriplet*>* inliers = nullptr;
    int numberOfSamples;
    double threshold;

    ThreeViewCalculator(int samples, double inlierThreshold);

    void setMatches(const std::vector<FeatureTriplet*>* list);
    // Writes the selected cameras (all zero when no sample gave a valid candidate). With
    // fewer than six triplets no sample can be drawn: false at once, cameras zero.
    bool calculate(double cameras[36]);

    void processThread(std::vector<Hypothesis>& hypotheses, const ThreeViewErrorFunction*& errorFunction);
    double computeCost(const double cameras[36], const ThreeViewErrorFunction& errorFunction) const;
    int countUserInliers(const double cameras[36], const ThreeViewErrorFunction& errorFunction) const;
    bool solveSixTriplets(const FeatureTriplet* const sample[6], SixPointCandidate candidates[3]) const;
    // Most user-track inliers first, then the lowest cost; ties keep the earlier worker.
    std::size_t selectHypothesis(const std::vector<Hypothesis>& hypotheses,
                                 const ThreeViewErrorFunction& errorFunction) const;
};

} // namespace MultiView
} // namespace Quennel
