/*
 * Fits the coefficients k of r(1 + k0 r + k1 r^2 + ...) to samples of another radial distortion
 * curve by least squares. fitRigDistortion samples the curve, hands the samples over with
 * setSamples, runs solve and reads the parameters back, in that order; during solve the minimiser
 * calls f, which compares distort with the targets.
 */
#include <CameraSolver/LensDistortionConverter.h>

#include <vnl/algo/vnl_levenberg_marquardt.h>

namespace Quennel {
namespace Research {

const unsigned kNumberSamples = 20;

// Starting from zeros means starting from no distortion, where distort returns r itself.
LensDistortionConverter::LensDistortionConverter(unsigned numberParameters, unsigned numberSamples)
    : vnl_least_squares_function(numberParameters, numberSamples, no_gradient),
      vnl_cost_function(static_cast<int>(numberParameters)), parameters(numberParameters, 0.0),
      radii(numberSamples, 0.0), targets(numberSamples, 0.0), numberParameters(numberParameters),
      numberSamples(numberSamples)
{}

LensDistortionConverter::~LensDistortionConverter() = default;

void LensDistortionConverter::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    if (x.size() != numberParameters || residuals.size() != numberSamples)
        return;
    for (unsigned i = 0; i < numberSamples; ++i)
        residuals[i] = distort(x, radii[i]) - targets[i];
}

bool LensDistortionConverter::solve()
{
    if (numberParameters == 0 || numberSamples == 0)
        return false;
    // vnl's defaults: xtol 1e-8, ftol 1e-10, gtol 1e-5, epsfcn 1e-11 and
    // 400 evaluations per parameter; without a gradient it differentiates
    // numerically.
    vnl_levenberg_marquardt minimiser(*this);
    minimiser.minimize(parameters);
    return true;
}

// Horner's scheme from the highest power down. For p = (0.1, 0.2, 0.3) and r = 0.5, sum runs 0.3,
// 0.35, 0.275 and the result is 0.5 * 1.1375 = 0.56875.
double LensDistortionConverter::distort(const vnl_vector<double>& p, double r) const
{
    double sum = 0.0;
    for (unsigned k = p.size(); k-- > 0;)
        sum = sum * r + p[k];
    return r * (1.0 + sum * r);
}

// The constructor fixes the sizes; a set of another size is ignored and the old samples stay.
void LensDistortionConverter::setSamples(const vnl_vector<double>& sampleRadii, const vnl_vector<double>& sampleTargets)
{
    if (sampleRadii.size() != numberSamples || sampleTargets.size() != numberSamples)
        return;
    radii = sampleRadii;
    targets = sampleTargets;
}

vnl_double_3 fitRigDistortion(const std::function<double(double)>& distortRadius)
{
    LensDistortionConverter converter(3, kNumberSamples);
    vnl_vector<double> radii(kNumberSamples), targets(kNumberSamples);
    for (unsigned i = 0; i < kNumberSamples; ++i) {
        // Radii run from 0 in steps of 0.05 to 0.95; 1 itself is not sampled.
        radii[i] = static_cast<double>(i) / kNumberSamples;
        targets[i] = distortRadius(radii[i]);
    }
    converter.setSamples(radii, targets);
    converter.solve();
    const vnl_vector<double> k = converter.getParameters();
    if (k.size() < 3)
        return vnl_double_3(0.0, 0.0, 0.0);
    return vnl_double_3(k[0], k[1], k[2]);
}

} // namespace Research
} // namespace Quennel
