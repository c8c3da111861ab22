#pragma once
// World points and errors of single matches: the cameras that see a clicked
// lat-long position, the least-squares point of an edited match and the
// error that colours it against the error threshold.
#include <libTessimVR/Rig/qnFeatureTrack.h>
#include <libTessimVR/Rig/qnSphericalTransform.h>

#include <vnl/vnl_double_2.h>
#include <vnl/vnl_double_3.h>
#include <vnl/vnl_least_squares_function.h>

#include <vector>

namespace Quennel {
namespace Research {

class CameraSolverPlugin;

// Residuals in input pixels of a world point against a match's features.
// Features of cameras the transform list lacks have no residuals.
class TriangulationLeastSquaresFunction : public vnl_least_squares_function {
public:
    TriangulationLeastSquaresFunction(const FeatureTrack::FeatureList& features,
                                      const std::vector<SphericalTransform>& transforms);
    void f(const vnl_vector<double>& x, vnl_vector<double>& fx) override;
    void gradf(const vnl_vector<double>& x, vnl_matrix<double>& jacobian) override;

    // The minimiser's derivative epsilon; its square root scales the difference step.
    static constexpr double kDerivativeEpsilon = 1e-9;

    // Features whose camera the transform list has.
    static unsigned usableFeatures(const FeatureTrack::FeatureList& features,
                                   const std::vector<SphericalTransform>& transforms);

private:
    const FeatureTrack::FeatureList& features_;
    const std::vector<SphericalTransform>& transforms_;
};

class MatchTriangulator {
public:
    explicit MatchTriangulator(CameraSolverPlugin* owner) : owner_(owner) {}

    // A white user match of every camera that sees the position (at least
    // two), its point on the lowest camera's ray at the convergence depth.
    bool createUserTrack(const vnl_double_2& latLong, const std::vector<SphericalTransform>& transforms,
                         FeatureTrack& track) const;
    // Least-squares point of the track's features; false only without features.
    bool refineTrack(const std::vector<SphericalTransform>& transforms, FeatureTrack& track) const;
    // RMS error in pixels of a 2048-wide image.
    static double trackRMSE(const std::vector<SphericalTransform>& transforms, const FeatureTrack& track,
                            const vnl_double_3& X);
    // True when more than one camera sees the position; appends (camera, feature).
    static bool collectCameraFeatures(const vnl_double_2& latLong, const std::vector<SphericalTransform>& transforms,
                                      FeatureTrack::FeatureList& features);

private:
    CameraSolverPlugin* owner_; // not owned
};

} // namespace Research
} // namespace Quennel
