/*
 * Solves a camera rig in three stages that pass one rig along: calculateRig builds it together
 * with the camera tree and the inlier tracks, refineRig improves it in place from those tracks,
 * and finaliseRig gives it its final orientation and size and goes back to the full camera tracks.
 * solveAnimated also produces rigs for separate frames, through refineAnimatedRigs and
 * finaliseAnimatedRigs. Settings are members to be set before the solve, while rig, tree and
 * tracks travel as arguments, so each later stage depends on what the earlier ones left in them.
 */
#pragma once
// The rig solve behind the camera solver's "solve" and "refine": from the feature tracks of
// the analysed frames and a starting rig, every camera's rotation, its position on a sphere
// for a spherical rig, focal lengths and lens distortion; then the rig is levelled, scaled
// to the rig diameter and every track gets a 3-D point and an error.
//
// The stages run at a working scale: a spherical rig has radius 0.1 until the last stage
// scales it by rigDiameter * 0.5 / 0.1. Every stage catches its exceptions and reports
// false; the exported functions leave their outputs as far as the solve got.
#include "libTessimVR/Rig/qnCameraRigDefinition.h"
#include "libTessimVR/Rig/qnCameraRigParameterizer.h"
#include "libTessimVR/Rig/qnCameraRigTree.h"
#include "libTessimVR/Rig/qnFeatureTrack.h"
#include "libTessimVR/Rig/qnProgressReporter.h"
#include "libTessimVR/Rig/qnRigTrackTriangulator.h"
#include "libTessimVR/Rig/qnTessimVRExport.h"

#include <vnl/vnl_least_squares_function.h>
#include <vnl/vnl_matrix_fixed.h>

#include <vector>

namespace Norv {
namespace Image {
class Op;
}
} // namespace Norv

namespace Quennel {
namespace Research {

enum SolveTypeEnum : int {
    eSolveNodal = 0,    // every camera at one point
    eSolveSpherical = 1 // positions solved on a sphere
};

// The numbers agree with RotationSolveOptions::focalLengthType, which is a plain int, so
// renumbering here would change the meaning of a value passed on to the rotation stages.
enum FocalLengthTypeEnum : int { eFocalLengthKnown = 0, eFocalLengthPerCamera = 1, eFocalLengthSingle = 2 };

// The shared setting is 3 here but 2 for focal lengths, so the raw integers of the two enums are
// not interchangeable.
enum LensDistortionTypeEnum : int {
    eLensDistortionNone = 0, // folded into the focal length
    eLensDistortionKnown = 1,
    eLensDistortionPerCamera = 2,
    eLensDistortionSingle = 3
};

// Trial cameras come in through the parameterizer and points through the triangulator, so the
// points need not be unknowns in x. Both pointers are borrowed: nothing here deletes them, and
// they must outlive the fit.
class QN_TESSIMVR_EXPORT ProjectionLeastSquaresFunction : public vnl_least_squares_function {
public:
    ProjectionLeastSquaresFunction(CameraRigParameterizer* parameterizer, RigTrackTriangulator* triangulator);
    void f(const vnl_vector<double>& x, vnl_vector<double>& fx) override;

private:
    CameraRigParameterizer* parameterizer_;
    RigTrackTriangulator* triangulator_;
};

class QN_TESSIMVR_EXPORT CameraRigSolver {
public:
    using Matrix33 = vnl_matrix_fixed<double, 3, 3>;

    CameraRigSolver();
    virtual ~CameraRigSolver();

    void setProgressReporter(const ProgressReporter& reporter) { progress_ = reporter; }
    void setSolveType(SolveTypeEnum type) { solveType_ = type; }
    void setFocalLengthType(FocalLengthTypeEnum type) { focalLengthType_ = type; }
    void setLensDistortionType(LensDistortionTypeEnum type) { lensDistortionType_ = type; }
    void setCalculateInitialRotations(bool on) { calculateInitialRotations_ = on; }
    void setCalculateRigShape(bool on) { calculateRigShape_ = on; }
    void setCorrectHorizontalRing(bool on) { correctHorizontalRing_ = on; }
    void setRigDiameter(double diameter) { rigDiameter_ = diameter; }

    // The track vector is const but the tracks it points to are not: their points and errors are
    // results too.
    bool solve(CameraRigDefinition& rig, const CameraRigDefinition& initialRig,
               const std::vector<CameraTrack*>& cameraTracks);
    bool solveAnimated(std::vector<int>& frames, std::vector<CameraRigDefinition>& rigs,
                       const CameraRigDefinition& initialRig, const std::vector<CameraTrack*>& cameraTracks);

    // Stage 1 and its helpers.
    bool calculateRig(CameraRigDefinition& rig, CameraRigTree& tree, std::vector<FeatureTrack*>& inlierTracks,
                      const CameraRigDefinition& initialRig, const std::vector<CameraTrack*>& cameraTracks);
    void prepareRig(CameraRigDefinition& rig) const;
    // The tree stores pair numbers rather than RigCameraPair objects, so pairs must keep its order
    // for as long as those numbers are used to look pairs up.
    void calculateCameraTree(CameraRigTree& tree, std::vector<RigCameraPair>& pairs,
                             std::vector<FeatureTrack*>& inlierTracks, const CameraRigDefinition& rig,
                             const std::vector<CameraTrack*>& cameraTracks) const;
    static void resetPositions(CameraRigDefinition& rig);
    // The effective focal length depends on the distortion, so it has to be worked out before the
    // coefficients are cleared.
    static void removeLensDistortion(CameraRigDefinition& rig);
    static void averageLensDistortion(CameraRigDefinition& rig);
    static void averageFocalLength(CameraRigDefinition& rig);
    static double getEffectiveFocalLength(const CameraDefinition& camera);

    // Stage 2.
    bool refineRig(CameraRigDefinition& rig, const CameraRigTree& tree, const std::vector<FeatureTrack*>& inlierTracks);
    void refineRigCameras(CameraRigDefinition& rig, const CameraRigTree& tree,
                          const std::vector<FeatureTrack*>& inlierTracks) const;
    void refineRotationsAndFocalLengths(CameraRigDefinition& rig, const CameraRigTree& tree,
                                        const std::vector<FeatureTrack*>& inlierTracks) const;
    // A small centre shift looks almost like a small camera turn: at a focal length of 1000
    // pixels, 10 pixels match about 0.57 degrees. The two can therefore trade off against each
    // other in a fit.
    void refineLensCentres(CameraRigDefinition& rig, const CameraRigTree& tree,
                           const std::vector<FeatureTrack*>& inlierTracks) const;
    // Radial distortion and focal length both scale the distance from the image centre, so
    // changing one alone would pull the other away from its best value.
    void refineLensAndFocalLengths(CameraRigDefinition& rig, const CameraRigTree& tree,
                                   const std::vector<FeatureTrack*>& inlierTracks) const;
    // The parameterizer decides which values may move, so one minimisation can serve refinements
    // with different sets of unknowns.
    void refineProjection(CameraRigDefinition& rig, CameraRigParameterizer& parameterizer,
                          const std::vector<FeatureTrack*>& inlierTracks) const;

    // Stage 3.
    bool finaliseRig(CameraRigDefinition& rig, const CameraRigTree& tree,
                     const std::vector<CameraTrack*>& cameraTracks);
    // Tracks fix the cameras only relative to each other, so a common rotation of the whole rig
    // can be chosen freely without changing how well it fits.
    Matrix33 calculateLevellingRotation(const CameraRigDefinition& rig, const CameraRigTree& tree) const;
    // M has to reach rotations and positions alike, or the cameras would no longer agree with
    // their tracks; the scale concerns positions alone.
    static void transformRig(CameraRigDefinition& rig, const Matrix33& M, double scale);
    // Points come out in the units and orientation of the given rig, so it must already be
    // levelled and scaled.
    void triangulateCameraTrack(CameraTrack& cameraTrack, const CameraRigDefinition& rig) const;

    // The animated solve.
    bool refineAnimatedRigs(std::vector<int>& frames, std::vector<CameraRigDefinition>& rigs,
                            const CameraRigDefinition& rig, const CameraRigTree& tree,
                            const std::vector<CameraTrack*>& cameraTracks);
    void calculateFrameTracks(std::vector<FeatureTrack*>& frameInlierTracks, const CameraRigDefinition& rig,
                              CameraTrack& cameraTrack) const;
    // Gets no frame list, so the rigs must keep their count and order to stay matched with the
    // frames.
    bool finaliseAnimatedRigs(std::vector<CameraRigDefinition>& rigs, const CameraRigTree& tree,
                              const std::vector<CameraTrack*>& cameraTracks);
    // Angles a full turn apart mean the same rotation but interpolate differently: from 179 to
    // -179 degrees a curve would swing through 358, while 181 in place of -179 leaves a step of 2.
    // This relies on the rigs being in frame order.
    static void unwrapRotations(std::vector<CameraRigDefinition>& rigs);

    // For the default diameter of 1 this is 1 * 0.5 / 0.1 = 5, which takes the working radius of
    // 0.1 to 0.5. A diameter of 0 would bring every position to the origin.
    double getFinalScale() const { return rigDiameter_ * 0.5 / kWorkingRadius; }

    static constexpr double kWorkingRadius = 0.1;

private:
    ProgressReporter progress_;
    SolveTypeEnum solveType_ = eSolveNodal;
    FocalLengthTypeEnum focalLengthType_ = eFocalLengthSingle;
    LensDistortionTypeEnum lensDistortionType_ = eLensDistortionNone;
    bool calculateInitialRotations_ = true;
    bool calculateRigShape_ = true;
    bool correctHorizontalRing_ = true;
    double rigDiameter_ = 1.0;
};

// Returns nothing, so a caller cannot tell from the call itself whether the rig was solved fully
// or only in part.
QN_TESSIMVR_EXPORT void SolveRig(Norv::Image::Op* op, CameraRigDefinition& rig, const CameraRigDefinition& initialRig,
                                 const std::vector<CameraTrack*>& cameraTracks, SolveTypeEnum solveType,
                                 FocalLengthTypeEnum focalLengthType, LensDistortionTypeEnum lensDistortionType,
                                 bool calculateInitialRotations, bool calculateRigShape, bool correctHorizontalRing,
                                 double rigDiameter);
QN_TESSIMVR_EXPORT void SolveAnimatedRig(Norv::Image::Op* op, std::vector<int>& frames,
                                         std::vector<CameraRigDefinition>& rigs, const CameraRigDefinition& initialRig,
                                         const std::vector<CameraTrack*>& cameraTracks, SolveTypeEnum solveType,
                                         FocalLengthTypeEnum focalLengthType, LensDistortionTypeEnum lensDistortionType,
                                         bool calculateInitialRotations, bool calculateRigShape,
                                         bool correctHorizontalRing, double rigDiameter);

} // namespace Research
} // namespace Quennel
