#pragma once
// The options of a structure-and-motion solve and the per-camera parameter vectors that
// the camera optimisations work on (which of matrix, calibration, focal length, rotation and
// centre are free, which are held at stored values).
#include "MultiView/qnCameraMatrix.h"

#include "qnRefCounter.h"

#include <set>
#include <vector>

namespace Quennel {
namespace MultiView {

class Camera;
class Sequence;

// Extra residuals of the metric camera optimisation; the optimisation defines the kinds.
class MetricOptimizerConstraint : public virtual QnRefCounter {
public:
    ~MetricOptimizerConstraint() override = default;
};

// The solver's options record, in its own field order. The camera code reads some fields
// under other names:
//
//   focalFromRootCamera  = commonFocalLength      rootView        = primaryView
//   knownFocalPrior      = focalLengthPrior       numViews        = numberOfViews
//   knownFocal           = fixedFocalLength       pathTolerance   = motionTolerance
//   fixedCentre          = fixedPosition          thresholdScale  = resectionTolerance
//   fixedRotation        = fixedRotation          lensDistortionType = lensMode
//   metric               = metric                 rigConstraints  = keys of secondaryViewFlags
//   printWarnings        = printDiagnostics       verbose         = printDetails
struct StructureAndMotionOptions {
    bool commonFocalLength = false;
    bool focalLengthPrior = false;
    bool fixedFocalLength = false;
    bool fixedPosition = false;
    bool fixedRotation = false;
    bool metric = false;
    bool useKeyFrame = false;
    int keyFrame = 0;
    unsigned primaryView = 0;
    int numberOfViews = 0;
    bool unusedFlag = false;  // read by none of the solver's stages
    float motionTolerance = 0.0f;
    float resectionTolerance = 1.0f;
    int firstFrame = 0;
    int lastFrame = 0;
    bool singleFrame = false;
    unsigned motionType = 0;  // 0 nodal, 1 free, 2 on a line, 3 in a plane
    unsigned lensMode = 3;    // 0 none, 1 keep, 2 refine, 3 estimate and refine
    Sequence* sequence = nullptr;
    std::set<int> secondaryViewFlags;
    std::set<int> unusedViewFlags;  // read by none of the solver's stages
    bool printDiagnostics = false;
    bool printDetails = false;
    unsigned resultFlags = 0;

    int getCameraParameterizationType() const;
};

// Types: 0 full matrix (12), 1 left block with the centre at the origin (9), 2 and 3 five
// calibration entries with rotation and centre (11) or rotation only (8), 4 to 8 focal with
// rotation and/or centre, 9 to 13 the same with the focal length held.
class CameraParameterization {
public:
    int type = 0;
    double imageAspect = 1.0;
    double pixelAspect = 1.0;
    double focal = 1.0;
    Vector3 centre{0.0, 0.0, 0.0};
    Vector3 rotation{0.0, 0.0, 0.0};
    std::vector<QnRefPtr<MetricOptimizerConstraint>> constraints;

    CameraParameterization(const Camera& camera, const StructureAndMotionOptions& options);
    CameraParameterization(const Camera& camera, int explicitType);

    int getNumberOfParameters() const;
    std::vector<double> getParameters(const Matrix34& P) const;
    Matrix34 getProjection(const std::vector<double>& p) const;
    Matrix44 getPose(const std::vector<double>& p) const;

    static std::vector<double> projectionToVector(const Matrix34& P);
    static Matrix34 vectorToProjection(const std::vector<double>& p);

private:
    void takeStoredValues(const Camera& camera);
    void rotationAndCentre(const std::vector<double>& p, Matrix33& R, Vector3& C) const;
};

}  // namespace MultiView
}  // namespace Quennel
