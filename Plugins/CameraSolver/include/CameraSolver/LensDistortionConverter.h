#pragma once
// Fits the rig model's radial distortion, r (1 + K1 r + K2 r^2 + K3 r^3) on
// the radius in units of half the image width, to another lens polynomial
// given as sample radii and the distorted radius at each of them.
#include <vnl/vnl_cost_function.h>
#include <vnl/vnl_least_squares_function.h>
#include <vnl/vnl_double_3.h>
#include <vnl/vnl_vector.h>

#include <functional>

namespace Quennel {
namespace Research {

// Samples per conversion: radii i / kNumberSamples for i = 0 .. kNumberSamples - 1.
extern const unsigned kNumberSamples;

class LensDistortionConverter : public vnl_least_squares_function, public vnl_cost_function {
public:
    LensDistortionConverter(unsigned numberParameters, unsigned numberSamples);
    ~LensDistortionConverter() override;

    // Residual i: the model at radii[i] less targets[i].
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;

    // Fits parameters from where they stand (0 for a new converter). False
    // only when there is nothing to fit; the minimiser's verdict is not used.
    virtual bool solve();
    // r (1 + p0 r + p1 r^2 + ...); r itself for no parameters.
    virtual double distort(const vnl_vector<double>& parameters, double r) const;

    // Taken only when both have exactly numberSamples entries.
    void setSamples(const vnl_vector<double>& sampleRadii, const vnl_vector<double>& sampleTargets);
    unsigned getNumberParameters() const { return numberParameters; }
    unsigned getNumberSamples() const { return numberSamples; }
    vnl_vector<double> getParameters() const { return parameters; }

private:
    vnl_vector<double> parameters;
    vnl_vector<double> radii;
    vnl_vector<double> targets;
    unsigned numberParameters;
    unsigned numberSamples;
};

// K1, K2, K3 closest to the distorted radius given at kNumberSamples radii,
// the way both importers with their own lens polynomials convert.
vnl_double_3 fitRigDistortion(const std::function<double(double)>& distortRadius);

} // namespace Research
} // namespace Quennel
