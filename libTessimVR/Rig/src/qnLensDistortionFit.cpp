/*
 * Fits radial distortion coefficients and a centre shift that carry ideal lens points onto the
 * observed ones, using Levenberg-Marquardt least squares. fitLensDistortion runs three stages of
 * growing size: one coefficient, one coefficient with shift, then three with shift. Each stage
 * goes through fitStage, which hands the minimiser a LensLeastSquaresFunction, and K carries the
 * result of one stage into the next as its start, so the order of the stages matters.
 */
#include "libTessimVR/Rig/qnLensDistortionFit.h"

#include <vnl/algo/vnl_levenberg_marquardt.h>

#include <cmath>
#include <stdexcept>

namespace Quennel {
namespace Research {

namespace {

// Unknowns are laid out as the coefficients first, then shift x and shift y, so three coefficients
// with a shift make 5.
unsigned parameterCount(int coefficients, bool shift) { return static_cast<unsigned>(coefficients + (shift ? 2 : 0)); }

// The modelled observation of an ideal point.
void model(const vnl_vector_fixed<double, 2>& p, const double K[3], const double s[2], double& x, double& y)
{
    // The gain uses odd powers of the radius too. With p = (3, 4) and K = (0.1, 0, 0), r is 5, g
    // is 1.5 and the point moves to (4.5, 6) before the shift is added.
    const double r = std::sqrt(p[0] * p[0] + p[1] * p[1]);
    const double g = 1.0 + K[0] * r + K[1] * r * r + K[2] * r * r * r;
    x = g * p[0] + s[0];
    y = g * p[1] + s[1];
}

void fitStage(vnl_vector_fixed<double, 2>* shift, vnl_vector_fixed<double, 3>& K, const LensPoints& observed,
              const LensPoints& ideal, int coefficients, bool withShift, bool seeded)
{
    vnl_vector<double> x(parameterCount(coefficients, withShift), 0.0);
    // Only the coefficients are seeded; the shift always starts at 0.
    if (seeded)
        for (int i = 0; i < coefficients; ++i)
            x[static_cast<unsigned>(i)] = K[static_cast<unsigned>(i)];
    // The minimiser needs at least as many residuals as unknowns, and each point gives two. With
    // too few points the start values are written back as the result.
    if (2 * observed.size() >= x.size()) {
        LensLeastSquaresFunction function(&observed, &ideal, coefficients, withShift);
        vnl_levenberg_marquardt lm(function);
        lm.minimize_without_gradient(x);
    }
    // Coefficients outside this stage are cleared, so K never keeps stale higher terms.
    for (int i = 0; i < 3; ++i)
        K[static_cast<unsigned>(i)] = i < coefficients ? x[static_cast<unsigned>(i)] : 0.0;
    if (withShift && shift) {
        (*shift)[0] = x[static_cast<unsigned>(coefficients)];
        (*shift)[1] = x[static_cast<unsigned>(coefficients + 1)];
    }
}

} // namespace

LensLeastSquaresFunction::LensLeastSquaresFunction(const LensPoints* observedPoints, const LensPoints* idealPoints,
                                                   int coefficients, bool withShift)
    : vnl_least_squares_function(parameterCount(coefficients, withShift),
                                 static_cast<unsigned>(2 * observedPoints->size()), no_gradient),
      vnl_cost_function(static_cast<int>(parameterCount(coefficients, withShift))), observed(observedPoints),
      ideal(idealPoints), numberOfCoefficients(coefficients), shift(withShift)
{
    // Points are matched by index up to the observed count, so surplus ideal points are ignored
    // but a shortage would read past the end.
    if (ideal->size() < observed->size())
        throw std::invalid_argument("lens fit: fewer ideal than observed points");
}

void LensLeastSquaresFunction::unpack(const vnl_vector<double>& x, double K[3], double s[2]) const
{
    for (int i = 0; i < 3; ++i)
        K[i] = i < numberOfCoefficients ? x[static_cast<unsigned>(i)] : 0.0;
    s[0] = shift ? x[static_cast<unsigned>(numberOfCoefficients)] : 0.0;
    s[1] = shift ? x[static_cast<unsigned>(numberOfCoefficients + 1)] : 0.0;
}

void LensLeastSquaresFunction::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    double K[3], s[2];
    unpack(x, K, s);
    for (std::size_t i = 0; i < observed->size(); ++i) {
        double mx, my;
        model((*ideal)[i], K, s, mx, my);
        // x and y residuals alternate, matching the size of twice the point count given to the
        // base class.
        residuals[static_cast<unsigned>(2 * i)] = 1000.0 * (mx - (*observed)[i][0]);
        residuals[static_cast<unsigned>(2 * i + 1)] = 1000.0 * (my - (*observed)[i][1]);
    }
}

// The scalar cost leaves out the factor 1000 of the residual vector, so it is the squared residual
// sum divided by 1e6.
double LensLeastSquaresFunction::f(const vnl_vector<double>& x)
{
    double K[3], s[2];
    unpack(x, K, s);
    double sum = 0.0;
    for (std::size_t i = 0; i < observed->size(); ++i) {
        double mx, my;
        model((*ideal)[i], K, s, mx, my);
        const double dx = mx - (*observed)[i][0], dy = my - (*observed)[i][1];
        sum += dx * dx + dy * dy;
    }
    return sum;
}

void fitLensDistortionK1(vnl_vector_fixed<double, 3>& K, const LensPoints& observed, const LensPoints& ideal)
{
    // This stage is unseeded, so whatever K held on entry has no influence.
    fitStage(nullptr, K, observed, ideal, 1, false, false);
}

void fitLensDistortionK1Shift(vnl_vector_fixed<double, 2>& shift, vnl_vector_fixed<double, 3>& K,
                              const LensPoints& observed, const LensPoints& ideal)
{
    fitStage(&shift, K, observed, ideal, 1, true, true);
}

void fitLensDistortionK123Shift(vnl_vector_fixed<double, 2>& shift, vnl_vector_fixed<double, 3>& K,
                                const LensPoints& observed, const LensPoints& ideal)
{
    fitStage(&shift, K, observed, ideal, 3, true, true);
}

bool fitLensDistortion(vnl_vector_fixed<double, 2>& shift, vnl_vector_fixed<double, 3>& K, const LensPoints& observed,
                       const LensPoints& ideal)
{
    try {
        fitLensDistortionK1(K, observed, ideal);
        fitLensDistortionK1Shift(shift, K, observed, ideal);
        fitLensDistortionK123Shift(shift, K, observed, ideal);
    } catch (...) {
        // A throwing stage ends the fit, and K and shift keep what the earlier stages wrote.
        return false;
    }
    return true;
}

} // namespace Research
} // namespace Quennel
