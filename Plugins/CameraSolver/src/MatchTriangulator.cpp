// Triangulation of single matches for the viewer's match tool.

#include <CameraSolver/MatchTriangulator.h>

#include <CameraSolver/CameraSolverPlugin.h>

#include <vnl/algo/vnl_levenberg_marquardt.h>

#include <algorithm>
#include <cmath>

namespace Quennel {
namespace Research {

namespace {

// A match can keep features of cameras later removed from the rig.
bool usable(const FeatureTrack::FeatureList::value_type& feature, const std::vector<SphericalTransform>& transforms)
{
    return feature.first < transforms.size();
}

// Features whose camera reports the point has no image there (behind a pinhole).
unsigned behindCameras(const FeatureTrack::FeatureList& features, const std::vector<SphericalTransform>& transforms,
                       const vnl_double_3& X)
{
    unsigned n = 0;
    for (const auto& feature : features) {
        vnl_double_2 p(0.0, 0.0);
        if (usable(feature, transforms) && !transforms[feature.first].ProjectFromWorld(p, X))
            ++n;
    }
    return n;
}

vnl_double_3 cameraCentre(const FeatureTrack::FeatureList& features, const std::vector<SphericalTransform>& transforms)
{
    vnl_double_3 sum(0.0, 0.0, 0.0);
    unsigned n = 0;
    for (const auto& feature : features)
        if (usable(feature, transforms)) {
            sum += transforms[feature.first].getPositionInWorld();
            ++n;
        }
    return n == 0 ? sum : sum / static_cast<double>(n);
}

} // namespace

unsigned TriangulationLeastSquaresFunction::usableFeatures(const FeatureTrack::FeatureList& features,
                                                           const std::vector<SphericalTransform>& transforms)
{
    unsigned n = 0;
    for (const auto& feature : features)
        n += usable(feature, transforms) ? 1u : 0u;
    return n;
}

TriangulationLeastSquaresFunction::TriangulationLeastSquaresFunction(const FeatureTrack::FeatureList& features,
                                                                     const std::vector<SphericalTransform>& transforms)
    : vnl_least_squares_function(3, 2 * usableFeatures(features, transforms), use_gradient), features_(features),
      transforms_(transforms)
{}

void TriangulationLeastSquaresFunction::f(const vnl_vector<double>& x, vnl_vector<double>& fx)
{
    const vnl_double_3 X(x[0], x[1], x[2]);
    unsigned i = 0;
    for (const auto& feature : features_) {
        if (!usable(feature, transforms_))
            continue;
        vnl_double_2 p(0.0, 0.0);
        transforms_[feature.first].ProjectFromWorld(p, X);
        const vnl_double_2 uv = feature.second.getPosition();
        fx[2 * i] = uv[0] - p[0];
        fx[2 * i + 1] = uv[1] - p[1];
        ++i;
    }
}

// Forward differences as the minimiser's own, with the step sqrt(epsilon) |x_j|, except that
// a component far smaller than the point's distance steps by that distance's share instead:
// a point straight ahead has components of rounding size, whose proportional step would be
// lost in the residuals and leave the point where it started.
void TriangulationLeastSquaresFunction::gradf(const vnl_vector<double>& x, vnl_matrix<double>& jacobian)
{
    const double root = std::sqrt(kDerivativeEpsilon);
    const double floor = 1e-3 * x.magnitude();
    vnl_vector<double> fx(get_number_of_residuals()), fh(get_number_of_residuals());
    f(x, fx);
    vnl_vector<double> xh = x;
    for (unsigned j = 0; j < 3; ++j) {
        double h = root * std::max(std::fabs(x[j]), floor);
        if (h == 0.0)
            h = root;
        xh[j] = x[j] + h;
        f(xh, fh);
        xh[j] = x[j];
        for (unsigned r = 0; r < fx.size(); ++r)
            jacobian(r, j) = (fh[r] - fx[r]) / h;
    }
}

bool MatchTriangulator::collectCameraFeatures(const vnl_double_2& latLong,
                                              const std::vector<SphericalTransform>& transforms,
                                              FeatureTrack::FeatureList& features)
{
    unsigned accepted = 0;
    for (std::size_t i = 0; i < transforms.size(); ++i) {
        const SphericalTransform& t = transforms[i];
        if (!(latLong[0] >= 0.0 && latLong[0] < t.getOutputWidth() && latLong[1] >= 0.0 &&
              latLong[1] < t.getOutputHeight()))
            continue;
        vnl_double_2 q(0.0, 0.0);
        if (!t.ProjectFromIdeal(q, latLong, eProjectionSpherical))
            continue;
        if (!(q[0] >= 0.0 && q[0] < t.getInputWidth() && q[1] >= 0.0 && q[1] < t.getInputHeight()))
            continue;
        vnl_double_2 r(0.0, 0.0);
        if (!t.ProjectToIdeal(r, q, eProjectionSpherical) || !((r - latLong).magnitude() <= 1.0))
            continue;
        features.emplace_back(static_cast<unsigned long>(i), Feature(q[0], q[1]));
        ++accepted;
    }
    return accepted > 1;
}

bool MatchTriangulator::createUserTrack(const vnl_double_2& latLong, const std::vector<SphericalTransform>& transforms,
                                        FeatureTrack& track) const
{
    FeatureTrack::FeatureList features;
    if (!collectCameraFeatures(latLong, transforms, features))
        return false;
    const auto& first = features.front();
    vnl_double_3 X(0.0, 0.0, 0.0);
    if (!transforms[first.first].ProjectToWorld(X, first.second.getPosition()))
        return false;
    track.setFeatures(features);
    track.setColour(1.0, 1.0, 1.0);
    track.setUserTrack(true);
    Point point(X[0], X[1], X[2]);
    const Norv::Image::Knob* solved = owner_ ? owner_->knob("isSolved") : nullptr;
    if (solved && solved->get_value(0) != 0.0) // a NaN counts as set
        point.setRMSE(trackRMSE(transforms, track, X));
    track.setPoint(point);
    return true;
}

bool MatchTriangulator::refineTrack(const std::vector<SphericalTransform>& transforms, FeatureTrack& track) const
{
    if (track.getFeatures().empty())
        return false;
    Point point = track.getPoint();
    const vnl_double_3 start = point.getPosition();
    vnl_vector<double> x(3);
    for (unsigned i = 0; i < 3; ++i)
        x[i] = start[i];
    // Without a residual the minimiser has nothing to work on; the point stays.
    if (TriangulationLeastSquaresFunction::usableFeatures(track.getFeatures(), transforms) > 0) {
        TriangulationLeastSquaresFunction fn(track.getFeatures(), transforms);
        vnl_levenberg_marquardt lm(fn);
        lm.set_x_tolerance(1e-6);
        lm.set_epsilon_function(TriangulationLeastSquaresFunction::kDerivativeEpsilon);
        lm.minimize(x); // its outcome is not needed: x holds the best point reached
    }
    vnl_double_3 X(x[0], x[1], x[2]);
    // The residuals cannot tell a point from its mirror image through cameras
    // at one spot (the depth along the ray is free); the minimiser may cross
    // over. Such a point is behind the cameras: take the mirror image back
    // when it fits no worse.
    const FeatureTrack::FeatureList& features = track.getFeatures();
    if (behindCameras(features, transforms, X) > behindCameras(features, transforms, start)) {
        const vnl_double_3 mirrored = 2.0 * cameraCentre(features, transforms) - X;
        if (trackRMSE(transforms, track, mirrored) <= trackRMSE(transforms, track, X) + 1e-9)
            X = mirrored;
    }
    point.setPosition(X[0], X[1], X[2]);
    point.setRMSE(trackRMSE(transforms, track, X));
    track.setPoint(point);
    return true;
}

double MatchTriangulator::trackRMSE(const std::vector<SphericalTransform>& transforms, const FeatureTrack& track,
                                    const vnl_double_3& X)
{
    double sum = 0.0;
    unsigned n = 0;
    for (const auto& feature : track.getFeatures()) {
        if (!usable(feature, transforms))
            continue;
        const SphericalTransform& t = transforms[feature.first];
        vnl_double_2 p(0.0, 0.0);
        t.ProjectFromWorld(p, X);
        const vnl_double_2 d = (feature.second.getPosition() - p) * (2048.0 / t.getInputWidth());
        sum += d.squared_magnitude();
        ++n;
    }
    return n == 0 ? 0.0 : std::sqrt(sum / n);
}

} // namespace Research
} // namespace Quennel
