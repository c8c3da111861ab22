#pragma once
// One focal length from a fundamental matrix: K F K (K = diag(f, a f, -1)) is essential when
// its two largest singular values agree. F in normalised coordinates gives f in units of
// half the image extent.
#include "MultiView/qnCameraMatrix.h"

#include <vnl/vnl_cost_function.h>
#include <vnl/vnl_matrix.h>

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

}  // namespace MultiView
}  // namespace Quennel
