#pragma once
// One focal length from a fundamental matrix: K F K (K = diag(f, a f, -1)) is essential when
// its two largest singular values agree. F in normalised coordinates gives f in units of
// half the image extent.
#include "libTessimVR/MultiView/qnCameraMatrix.h"

#include <vnl/vnl_cost_function.h>
#include <vnl/vnl_least_squares_function.h>
#include <vnl/vnl_matrix.h>

#include <vector>

namespace Quennel {
namespace MultiView {

class FocalLengthCostFunction : public vnl_cost_function {
public:
    double fundamental[9];
    vnl_matrix<double> work;
    double aspect;

    FocalLengthCostFunction(const Matrix33& F, double a);
    // 1 - sigma2 / sigma1 of K F K at focal length x[0].
    double f(const vnl_vector<double>& x) override;
    void fill(double focal);
};

// A grid over 0.2 .. 9.9 and Brent's method within 0.1 of its best; E gets K F K there.
void estimateFocalLengthFromFundamental(const Matrix33& F, Matrix33& E, double& focal, double aspect);

class Camera;

// One residual 1 - sigma2 / sigma1 of K^T F K per pair matrix, for the one focal length.
class FocalLengthLeastSquaresFunction : public vnl_least_squares_function {
public:
    FocalLengthLeastSquaresFunction(const std::vector<Matrix33>* fundamentals, double imageAspect, double pixelAspect);
    void f(const vnl_vector<double>& x, vnl_vector<double>& fx) override;
    double residual(const Matrix33& F, double focal) const;

    const std::vector<Matrix33>* fundamentals;
    double imageAspect;
    double pixelAspect;
};

// A focal length shared by the cameras (in half image widths) from up to four random partners
// of every camera with a pixel matrix: a grid over 0.1 .. 10.0, then Levenberg-Marquardt.
// False, focal untouched, when no pair exists or the cost falls over the whole grid.
bool estimateFocalLengthFromPairs(const std::vector<Camera*>& cameras, double& focal);

} // namespace MultiView
} // namespace Quennel
