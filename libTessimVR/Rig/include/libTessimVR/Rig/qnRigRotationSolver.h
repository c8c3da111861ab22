#pragma once
// Rotation stages of the rig solve: the pair rotations chained down the camera tree, then a
// least-squares fit of every non-root tree camera's rotation to all pair rotations, alternated
// with a nodal reprojection fit of the focal length(s) until the focal lengths settle.
#include "libTessimVR/Rig/qnCameraRigParameterizer.h"
#include "libTessimVR/Rig/qnCameraRigTree.h"
#include "libTessimVR/Rig/qnRigTrackTriangulator.h"
#include "libTessimVR/Rig/qnTessimVRExport.h"

#include <vnl/vnl_least_squares_function.h>

#include <vector>

class vnl_levenberg_marquardt;

namespace Quennel {
namespace Research {

// The minimiser settings of every rig stage; the rest stay as the minimiser sets them.
QN_TESSIMVR_EXPORT void configureRigMinimiser(vnl_levenberg_marquardt& minimiser);

class QN_TESSIMVR_EXPORT RotationLeastSquaresFunction : public vnl_least_squares_function {
public:
    RotationLeastSquaresFunction(CameraRigParameterizer& parameterizer, const std::vector<RigCameraPair>& pairs);
    void f(const vnl_vector<double>& x, vnl_vector<double>& fx) override;

private:
    CameraRigParameterizer& parameterizer_;
    const std::vector<RigCameraPair>& pairs_;
};

class QN_TESSIMVR_EXPORT NodalProjectionLeastSquaresFunction : public vnl_least_squares_function {
public:
    NodalProjectionLeastSquaresFunction(CameraRigParameterizer& parameterizer, RigTrackTriangulator& triangulator);
    void f(const vnl_vector<double>& x, vnl_vector<double>& fx) override;

private:
    CameraRigParameterizer& parameterizer_;
    RigTrackTriangulator& triangulator_;
};

QN_TESSIMVR_EXPORT void initialiseRotations(const RotationSolveOptions& options, CameraRigDefinition& rig,
                                            const CameraRigTree& tree, const std::vector<RigCameraPair>& pairs);
// Throws AssertionFailed for a tree without edges, before any change.
QN_TESSIMVR_EXPORT void solveRotations(const RotationSolveOptions& options, CameraRigDefinition& rig,
                                       const CameraRigTree& tree, std::vector<RigCameraPair>& pairs,
                                       const std::vector<FeatureTrack*>& usedTracks);
// How many rotation/focal iterations the last solveRotations on this thread ran.
QN_TESSIMVR_EXPORT int getLastRotationIterations();
QN_TESSIMVR_EXPORT bool solvePairRotations(const RotationSolveOptions& options, CameraRigDefinition& rig,
                                           const CameraRigTree& tree, const std::vector<RigCameraPair>& pairs);
QN_TESSIMVR_EXPORT bool refineFocalLengths(const RotationSolveOptions& options, CameraRigDefinition& rig,
                                           const std::vector<FeatureTrack*>& usedTracks);
// change = |x - x0| / |x0|; the focal lengths moved when it is strictly above 1 %.
QN_TESSIMVR_EXPORT bool focalLengthsMoved(double change);

} // namespace Research
} // namespace Quennel
