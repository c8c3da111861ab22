#pragma once
// Linear self-calibration of a projective reconstruction: the absolute dual quadric Q with
// P Q P^T proportional to K K^T for every camera, estimated from cameras already divided by
// a guessed calibration (an ideal camera there has K = I). The free model moves its centre
// and has ten unknowns; the nodal one only turns and has the six of the conic's image.
#include "libTessimVR/MultiView/qnStructureAndMotionOptions.h"

#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

#include <vector>

namespace Quennel {
namespace MultiView {

using CameraList = std::vector<vnl_matrix<double>>;

class LinearAutoCalibrater {
public:
    // 6 rows per camera: focal, focal, aspect, skew, principal point x and y.
    virtual vnl_matrix<double> buildConstraintMatrix(const CameraList& cameras) const = 0;
    virtual vnl_matrix<double> solve(const CameraList& cameras, const vnl_matrix<double>& constraints,
                                     double focalWeight) const = 0;
    virtual bool isValidUpgrade(const vnl_matrix<double>& H, const CameraList& cameras) const = 0;
    virtual ~LinearAutoCalibrater() = default;
};

class FreeLinearAutoCalibrater : public LinearAutoCalibrater {
public:
    vnl_matrix<double> buildConstraintMatrix(const CameraList& cameras) const override;
    vnl_matrix<double> solve(const CameraList& cameras, const vnl_matrix<double>& constraints,
                             double focalWeight) const override;
    // All upgraded centres on one side of the plane at infinity.
    bool isValidUpgrade(const vnl_matrix<double>& H, const CameraList& cameras) const override;

    vnl_vector<double> quadricCoefficients(const vnl_matrix<double>& P, int i, int j) const;
    void solveWeighted(const vnl_matrix<double>& constraints, const vnl_vector<double>& weights, double focalWeight,
                       vnl_matrix<double>& Q) const;
    void computeWeights(vnl_vector<double>& weights, const vnl_matrix<double>& Q, const CameraList& cameras) const;
};

class NodalLinearAutoCalibrater : public LinearAutoCalibrater {
public:
    vnl_matrix<double> buildConstraintMatrix(const CameraList& cameras) const override;
    vnl_matrix<double> solve(const CameraList& cameras, const vnl_matrix<double>& constraints,
                             double focalWeight) const override;
    // A turning camera has no centre to split: every candidate passes.
    bool isValidUpgrade(const vnl_matrix<double>& H, const CameraList& cameras) const override;

    vnl_vector<double> quadricCoefficients(const vnl_matrix<double>& P, int i, int j) const;
    void solveWeighted(const vnl_matrix<double>& constraints, const vnl_vector<double>& weights, double focalWeight,
                       vnl_matrix<double>& Q) const;
    void computeWeights(vnl_vector<double>& weights, const vnl_matrix<double>& Q, const CameraList& cameras) const;
};

// Sweeps the focal weight over 32 values and keeps the valid candidate of least cost (the
// earlier one on a tie). False when none is valid; Q then holds the last candidate.
bool estimateAbsoluteQuadric(const LinearAutoCalibrater& calibrater, const CameraList& cameras, bool focalKnown,
                             vnl_matrix<double>& Q, double& cost);
bool autoCalibrate(const StructureAndMotionOptions& options, const CameraList& cameras, vnl_matrix<double>& Q);

// The ten values q00 q01 q02 q03 q11 q12 q13 q22 q23 q33 of the upper triangle.
vnl_matrix<double> quadricFromVector(const vnl_vector<double>& q);
vnl_vector<double> vectorFromQuadric(const vnl_matrix<double>& Q);
void enforceRankThree(vnl_matrix<double>& Q);
// Q = H diag(1, 1, 1, 0) H^T for a positive semi-definite Q; H(3, 3) = 1.
vnl_matrix<double> upgradeFromQuadric(const vnl_matrix<double>& Q);
// Square pixels, no skew, centred principal point, same plane at infinity.
void constrainQuadric(vnl_matrix<double>& Q);
void normaliseMatrix(vnl_matrix<double>& M);

} // namespace MultiView
} // namespace Quennel
