/*
 * Turns the tracks shared by camera pairs into camera positions, in steps that hand over through
 * their arguments. calculateEssentialMatrices writes relative poses into the pairs;
 * calculateRigShape and calculatePositions then read the pairs as const and write to the rig, so
 * the essential matrices must come first. The two least-squares functions supply the residuals for
 * refining one pair and for fitting the positions. The solver itself stores nothing but the
 * radius.
 */
#pragma once
// Position stages of a spherical rig solve: every camera pair's relative pose from its shared
// tracks (a robust fundamental matrix, its essential matrix refined with the pair rotation as
// the guide), initial positions chained down the camera tree, and a least-squares fit of the
// tree cameras' positions on a sphere, scaled to the rig radius.
#include "libTessimVR/Rig/qnCameraRigParameterizer.h"
#include "libTessimVR/Rig/qnCameraRigTree.h"
#include "libTessimVR/Rig/qnRigShapeParameterizer.h"
#include "libTessimVR/Rig/qnTessimVRExport.h"

#include "libTessimVR/MultiView/qnSequence.h"

#include <vnl/vnl_least_squares_function.h>

#include <vector>

namespace Quennel {
namespace Research {

using Matrix33d = vnl_matrix_fixed<double, 3, 3>;

QN_TESSIMVR_EXPORT Matrix33d crossMatrix(const vnl_double_3& v);

class QN_TESSIMVR_EXPORT EssentialMatrixLeastSquaresFunction : public vnl_least_squares_function {
public:
    // The matches are held by reference and vnl takes the residual count at construction, so the
    // vector must outlive this object and keep its size.
    explicit EssentialMatrixLeastSquaresFunction(const std::vector<MultiView::FeatureMatch*>& matches);

    // Throws AssertionFailed "max > 0.0" for a zero translation.
    void initialise(vnl_vector<double>& x, const Matrix33d& KA, const Matrix33d& KB, const Matrix33d& R,
                    const vnl_double_3& t);
    void getRotationAndTranslation(const vnl_vector<double>& x, Matrix33d& R, vnl_double_3& t) const;
    // Takes no calibration, so KA and KB can only reach it through what initialise stored; call
    // that first.
    Matrix33d getFundamentalMatrix(const vnl_vector<double>& x) const;
    void f(const vnl_vector<double>& x, vnl_vector<double>& fx) override;
    unsigned getFixedComponent() const { return fixed_; }

private:
    const std::vector<MultiView::FeatureMatch*>& matches_;
    Matrix33d M1_, M2_;
    // Image matches give a translation only up to scale, so just two of its three values are free;
    // holding one component removes the spare freedom.
    unsigned fixed_ = 0;
    double s_ = 1.0;
};

// The parameterizer and the shape are non-const references, so an evaluation can change the
// caller's objects; do not assume they hold the best x after a fit.
class QN_TESSIMVR_EXPORT CameraPositionLeastSquaresFunction : public vnl_least_squares_function {
public:
    CameraPositionLeastSquaresFunction(CameraRigParameterizer& parameterizer, CameraRigShapeParameterizer& shape,
                                       const std::vector<std::size_t>& cameras,
                                       const std::vector<RigCameraPair>& pairs);
    void f(const vnl_vector<double>& x, vnl_vector<double>& fx) override;

private:
    CameraRigParameterizer& parameterizer_;
    CameraRigShapeParameterizer& shape_;
    const std::vector<std::size_t>& cameras_;
    const std::vector<RigCameraPair>& pairs_;
};

class QN_TESSIMVR_EXPORT CameraRigPositionSolver {
public:
    static constexpr std::size_t kMinInliers = 15;

    void setRigRadius(double radius) { radius_ = radius; }
    double getRigRadius() const { return radius_; }

    void calculateEssentialMatrices(std::vector<RigCameraPair>& pairs, const CameraRigDefinition& rig) const;
    void calculateRigShape(CameraRigDefinition& rig, const CameraRigTree& tree,
                           const std::vector<RigCameraPair>& pairs) const;
    void calculatePositions(CameraRigDefinition& rig, const CameraRigTree& tree,
                            const std::vector<RigCameraPair>& pairs) const;

    bool calculateEssentialMatrix(RigCameraPair& pair, const CameraRigDefinition& rig) const;
    MultiView::Camera* createCamera(MultiView::Sequence& scene, double frame, int view,
                                    const CameraDefinition& camera) const;
    void createMatches(MultiView::Camera& A, MultiView::Camera& B, std::vector<MultiView::FeatureMatch*>& matches,
                       const CameraDefinition& a, const CameraDefinition& b,
                       const std::vector<FeatureTrack*>& tracks) const;
    // An essential matrix allows two rotations and either sign of the translation; points lying in
    // front of both cameras are what tells the signs apart.
    bool estimateRelativePose(Matrix33d& E, vnl_double_3& c, const Matrix33d& pairRotation, const Matrix33d& F,
                              MultiView::Camera& A, MultiView::Camera& B,
                              const std::vector<MultiView::FeatureMatch*>& inliers) const;
    unsigned countPointsInFront(const MultiView::Camera& A, const MultiView::Camera& B,
                                const std::vector<MultiView::FeatureMatch*>& matches) const;

private:
    // CameraRigSolver works at radius 0.1, not at this default, so a caller at that scale must
    // call setRigRadius first.
    double radius_ = 1.0;
};

} // namespace Research
} // namespace Quennel
