/*
 * Finds the focal length at which K F K comes closest to having two equal leading singular values.
 * A coarse scan picks the starting point, since Brent's method only follows the minimum inside its
 * bracket. Both stages evaluate the same cost object, whose work matrix is overwritten by each
 * evaluation.
 */
#include "MultiView/qnFocalLength.h"

#include "qnRobustSampling.h"

#include <vnl/algo/vnl_brent.h>
#include <vnl/algo/vnl_svd_economy.h>

namespace Quennel {
namespace MultiView {

FocalLengthCostFunction::FocalLengthCostFunction(const Matrix33& F, double a)
    : vnl_cost_function(1), work(3, 3), aspect(a) {
    for (unsigned i = 0; i < 9; ++i)
        fundamental[i] = F(i / 3, i % 3);
}

void FocalLengthCostFunction::fill(double focal) {
    const double k[3] = {focal, aspect * focal, -1.0};
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned j = 0; j < 3; ++j)
            work(i, j) = k[i] * k[j] * fundamental[i * 3 + j];
}

double FocalLengthCostFunction::f(const vnl_vector<double>& x) {
    fill(x[0]);
    vnl_svd_economy<double> svd(work);
    const vnl_vector<double> s = svd.lambdas();
    // Singular values come in descending order, so the cost is 0 when the leading two agree, and
    // scaling F leaves it unchanged.
    return 1.0 - s[1] / s[0];
}

void estimateFocalLengthFromFundamental(const Matrix33& F, Matrix33& E, double& focal, double aspect) {
    FocalLengthCostFunction cost(F, aspect);
    double best = RobustSampling::kUnknownCost;
    vnl_vector<double> x(1);
    for (int i = 1; i <= 98; ++i) {
        x[0] = 0.1 * i + 0.1;
        const double c = cost.f(x);
        if (c < best) {
            best = c;
            focal = x[0];
        }
    }
    vnl_brent brent(&cost);
    double xmin = focal;
    brent.minimize_given_bounds_and_1st_f(focal - 0.1, focal, best, focal + 0.1, 0.001, &xmin);
    focal = xmin;
    // The last point Brent tried need not be the minimum, so work is refilled before it is copied
    // to E.
    cost.fill(focal);
    E = Matrix33(cost.work);
}

}  // namespace MultiView
}  // namespace Quennel
