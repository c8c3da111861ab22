/*
 * Finds a focal length by making K F K look like an essential matrix, whose two largest singular
 * values are equal; the cost is one minus their ratio. The single-matrix path scans a grid and
 * polishes the best point with Brent's method. The many-camera path builds unit-norm fundamental
 * matrices from randomly partnered cameras, scans the summed squared residuals and polishes with
 * Levenberg-Marquardt. Both scans exist because the polishing steps only search locally and need a
 * start near the minimum.
 */
#include "qnFocalLength.h"

#include "qnRobustSampling.h"

#include <vnl/algo/vnl_brent.h>
#include <vnl/algo/vnl_svd_economy.h>

namespace Quennel {
namespace MultiView {

FocalLengthCostFunction::FocalLengthCostFunction(const Matrix33& F, double a)
    : vnl_cost_function(1), work(3, 3), aspect(a)
{
    for (unsigned i = 0; i < 9; ++i)
        fundamental[i] = F(i / 3, i % 3);
}

void FocalLengthCostFunction::fill(double focal)
{
    // The -1 flips signs in the product but leaves its singular values alone, so it shows in the
    // matrix handed back as E and not in the cost.
    const double k[3] = {focal, aspect * focal, -1.0};
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned j = 0; j < 3; ++j)
            work(i, j) = k[i] * k[j] * fundamental[i * 3 + j];
}

double FocalLengthCostFunction::f(const vnl_vector<double>& x)
{
    fill(x[0]);
    vnl_svd_economy<double> svd(work);
    const vnl_vector<double> s = svd.lambdas();
    // Singular values come sorted from largest down: 2.0 and 1.5 give 1 - 0.75 = 0.25, and equal
    // values give 0. The ratio ignores the scale of F.
    return 1.0 - s[1] / s[0];
}

void estimateFocalLengthFromFundamental(const Matrix33& F, Matrix33& E, double& focal, double aspect)
{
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
    // The grid step equals the half-width of this bracket, so inside the grid the neighbours on
    // both sides have already been found no cheaper than the middle.
    brent.minimize_given_bounds_and_1st_f(focal - 0.1, focal, best, focal + 0.1, 0.001, &xmin);
    focal = xmin;
    // The search leaves work at whichever focal length it tried last, so it is filled again before
    // being copied to E.
    cost.fill(focal);
    E = Matrix33(cost.work);
}

} // namespace MultiView
} // namespace Quennel

#include "libTessimVR/MultiView/qnCamera.h"
#include "qnEpipolarGeometry.h"
#include <libTessimVR/Base/qnRandom.h>

#include <vnl/algo/vnl_levenberg_marquardt.h>
#include <vnl/algo/vnl_svd.h>

#include <algorithm>

namespace Quennel {
namespace MultiView {

// The residual count is fixed here from the list's size, and only the pointer is kept, so the list
// must outlive this object and keep its length.
FocalLengthLeastSquaresFunction::FocalLengthLeastSquaresFunction(const std::vector<Matrix33>* fundamentals_,
                                                                 double imageAspect_, double pixelAspect_)
    : vnl_least_squares_function(1, static_cast<unsigned>(fundamentals_->size()), no_gradient),
      fundamentals(fundamentals_), imageAspect(imageAspect_), pixelAspect(pixelAspect_)
{}

double FocalLengthLeastSquaresFunction::residual(const Matrix33& F, double focal) const
{
    Matrix33 K(0.0);
    K(0, 0) = focal;
    K(1, 1) = focal * imageAspect * pixelAspect;
    K(2, 2) = -1.0;
    const Matrix33 M = K.transpose() * F * K;
    vnl_svd<double> svd(M.as_ref());
    return 1.0 - svd.W(1) / svd.W(0);
}

void FocalLengthLeastSquaresFunction::f(const vnl_vector<double>& x, vnl_vector<double>& fx)
{
    for (std::size_t j = 0; j < fundamentals->size(); ++j)
        fx[j] = residual((*fundamentals)[j], x[0]);
}

bool estimateFocalLengthFromPairs(const std::vector<Camera*>& cameras, double& focal)
{
    if (cameras.empty())
        return false;
    const int n = static_cast<int>(cameras.size());
    int valid = 0;
    for (const Camera* c : cameras)
        valid += c->pixelMatrix.valid ? 1 : 0;
    // With n valid cameras each has n - 1 possible partners; a higher target would keep the
    // drawing loop below from ever ending. One valid camera gives 0 and no pairs.
    const int samples = std::min(valid - 1, 4);

    std::vector<Matrix33> pairs;
    std::uint32_t seed = 0;
    const float q = 1.0f / 32767.0f;
    for (int i = 0; i < n && samples >= 1; ++i) {
        if (!cameras[static_cast<std::size_t>(i)]->pixelMatrix.valid)
            continue;
        std::vector<int> chosen;
        while (static_cast<int>(chosen.size()) < samples) {
            int j = static_cast<int>(static_cast<float>(qnRandom(seed)) * q * static_cast<float>(n));
            // A draw of 32767 scales to about n, one past the last index, hence the clamp.
            j = std::max(0, std::min(n - 1, j));
            if (j == i || !cameras[static_cast<std::size_t>(j)]->pixelMatrix.valid ||
                std::find(chosen.begin(), chosen.end(), j) != chosen.end())
                continue;
            // Recorded before the norm test, so a pair that yields no constraint still uses up its
            // slot and is not drawn again.
            chosen.push_back(j);
            Matrix33 F;
            fundamentalFromCameras(F, cameras[static_cast<std::size_t>(i)]->normalisedMatrix,
                                   cameras[static_cast<std::size_t>(j)]->normalisedMatrix);
            const double norm = F.frobenius_norm();
            if (!(norm > 0.0) || !std::isfinite(norm))
                continue; // coincident centres give no constraint
            pairs.push_back(F / norm);
        }
    }
    if (pairs.empty())
        return false;

    const Box2i& box = cameras.front()->box;
    FocalLengthLeastSquaresFunction cost(&pairs, static_cast<double>(box.width()) / box.height(),
                                         cameras.front()->pixelAspect);
    double best = 3.4028234663852886e38, bestFocal = 0.1;
    bool turned = false;
    for (int k = 0; k < 100; ++k) {
        const double f = 0.1 * k + 0.1;
        double c = 0.0;
        for (const Matrix33& F : pairs) {
            const double r = cost.residual(F, f);
            c += r * r;
        }
        // Must run before best is updated, or every improvement would compare equal to itself. A
        // NaN cost also counts as a turn.
        if (!(c < best))
            turned = true;
        if (best > c) {
            best = c;
            bestFocal = f;
        }
    }
    if (!turned)
        return false;
    vnl_levenberg_marquardt lm(cost);
    vnl_vector<double> x(1, bestFocal);
    lm.minimize_without_gradient(x);
    focal = x[0];
    return true;
}

} // namespace MultiView
} // namespace Quennel
