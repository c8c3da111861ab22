#pragma once
// Fit of the rig model's radial lens distortion, g(r) = 1 + K1 r + K2 r^2 + K3 r^3 applied to
// the ideal point plus a centre shift, to pairs of ideal and observed points in one set of
// normalised units, in three stages of growing freedom.
#include "libTessimVR/Rig/qnTessimVRExport.h"

#include <vnl/vnl_cost_function.h>
#include <vnl/vnl_least_squares_function.h>
#include <vnl/vnl_vector_fixed.h>

#include <vector>

namespace Quennel {
namespace Research {

using LensPoints = std::vector<vnl_vector_fixed<double, 2>>;

// Parameters: the first `coefficients` entries are K1.. (1 or 3), then sx, sy when `shift`.
class QN_TESSIMVR_EXPORT LensLeastSquaresFunction : public vnl_least_squares_function, public vnl_cost_function {
public:
    LensLeastSquaresFunction(const LensPoints* observed, const LensPoints* ideal, int coefficients, bool shift);

    // Residuals 2i, 2i + 1: 1000 times the gap of the modelled from the observed point.
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;
    // The unscaled sum of squared gaps, in the same parameter layout.
    double f(const vnl_vector<double>& x) override;

    const LensPoints* observed;
    const LensPoints* ideal;
    int numberOfCoefficients;
    bool shift;

private:
    void unpack(const vnl_vector<double>& x, double K[3], double s[2]) const;
};

// The three stages; false when one of them threw (K and the shift as far as they got).
QN_TESSIMVR_EXPORT bool fitLensDistortion(vnl_vector_fixed<double, 2>& shift, vnl_vector_fixed<double, 3>& K,
                                          const LensPoints& observed, const LensPoints& ideal);
// K1 alone from 0.
QN_TESSIMVR_EXPORT void fitLensDistortionK1(vnl_vector_fixed<double, 3>& K, const LensPoints& observed,
                                            const LensPoints& ideal);
// K1 from the given K and the shift from 0.
QN_TESSIMVR_EXPORT void fitLensDistortionK1Shift(vnl_vector_fixed<double, 2>& shift, vnl_vector_fixed<double, 3>& K,
                                                 const LensPoints& observed, const LensPoints& ideal);
// K1, K2, K3 from the given K and the shift from 0.
QN_TESSIMVR_EXPORT void fitLensDistortionK123Shift(vnl_vector_fixed<double, 2>& shift, vnl_vector_fixed<double, 3>& K,
                                                   const LensPoints& observed, const LensPoints& ideal);

} // namespace Research
} // namespace Quennel
