/*
 * Declares three least-squares objectives over the same SecondaryViewRig, and refineCameras, which
 * runs them. All three follow one protocol: hasEnoughObservations before construction,
 * getInitialParameters for the start vector, f during the minimisation and applyParameters for the
 * result. They hold plain pointers into the rig, so the rig and its groups must outlive them and
 * must not be rebuilt meanwhile.
 */
#pragma once
// Rig-aware camera refinement: the secondary views' offsets shared over all frames, the
// offsets of each secondary camera, and each root camera with its secondary cameras
// attached rigidly through their offsets.
#include "qnCameraParameterization.h"
#include "qnSecondaryViewRig.h"
#include "libTessimVR/MultiView/qnStructureAndMotionOptions.h"

#include <vnl/vnl_least_squares_function.h>

#include <utility>
#include <vector>

namespace Quennel {
namespace MultiView {

// The values are looked up as codes in options.secondaryViewFlags, so renumbering them would
// change the meaning of stored options.
enum RigConstraintEnum { ConstantPosition = 0, ConstantRotation = 1, BaselineAlongX = 3 };

// Appends (projected - observed) x kResidualScale of every observation of the camera.
void appendObservationResiduals(const Camera& camera, const Matrix34& P, vnl_vector<double>& residuals,
                                unsigned& index);
// n S (1 - |d . axis|), d the offset position at unit length (a zero vector stays zero).
double baselineResidual(const Vector3& position, const Vector3& axis, unsigned residualCount);

// Solves for offsets common to all groups, one triple per pair of root and secondary view for each
// quantity whose flag is set.
class ConstantSecondaryViewCameraObjective : public vnl_least_squares_function {
public:
    ConstantSecondaryViewCameraObjective(SecondaryViewRig* rig, int observations, bool constantPosition,
                                         bool constantRotation, bool baselineAlongX);
    ~ConstantSecondaryViewCameraObjective() override = default;
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;

    // Not const, because it also assigns parameterIndices; call it before f or applyParameters.
    vnl_vector<double> getInitialParameters();
    void applyParameters(const vnl_vector<double>& x);
    static bool hasEnoughObservations(const SecondaryViewRig& rig, int observations, bool constantPosition,
                                      bool constantRotation);

    // Must have unit length, because baselineResidual normalises only the position.
    Vector3 baselineAxis{1.0, 0.0, 0.0};
    bool constantPosition, constantRotation, baselineAlongX;
    SecondaryViewRig* rig;
    // Start of the position triple (first) and rotation triple (second) in x, or -1 when not
    // solved for.
    std::vector<std::vector<std::pair<int, int>>> parameterIndices; // per group, per offset
};

// Solves for the offset of one secondary camera. Here a set flag keeps the quantity out of the
// unknowns, the reverse of the shared objective.
class SecondaryViewCameraObjective : public vnl_least_squares_function {
public:
    SecondaryViewCameraObjective(SecondaryViewRig* rig, Camera* rootCamera, SecondaryViewOffset* offset,
                                 int observations, bool constantPosition, bool constantRotation, bool baselineAlongX);
    ~SecondaryViewCameraObjective() override = default;
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;

    vnl_vector<double> getInitialParameters() const;
    void applyParameters(const vnl_vector<double>& x);
    static bool hasEnoughObservations(int observations, bool constantPosition, bool constantRotation);

    Vector3 baselineAxis{1.0, 0.0, 0.0};
    bool constantPosition, constantRotation, baselineAlongX;
    SecondaryViewRig* rig;
    Camera* rootCamera;
    // Points into a group's offsets; applyParameters modifies it in place.
    SecondaryViewOffset* offset;

private:
    void offsetPose(const vnl_vector<double>& x, Vector3& position, Vector3& rotation) const;
};

// Moves a root camera while its secondaries stay attached, so the offsets are read but not
// changed.
class FixedMultiViewObjective : public vnl_least_squares_function {
public:
    FixedMultiViewObjective(SecondaryViewRig* rig, SecondaryViewGroup* group,
                            const CameraParameterization& parameterization, int observations);
    ~FixedMultiViewObjective() override = default;
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;

    vnl_vector<double> getInitialParameters() const;
    void applyParameters(const vnl_vector<double>& x);
    static bool hasEnoughObservations(const CameraParameterization& parameterization, int observations);

    SecondaryViewRig* rig;
    SecondaryViewGroup* group;
    CameraParameterization parameterization;
};

void refineCameras(const StructureAndMotionOptions& options, const std::vector<Camera*>& cameras,
                   bool refineSecondaryViews, bool refineFixedMultiView);

} // namespace MultiView
} // namespace Quennel
