/*
 * Refines cameras against known 3-D points by Levenberg-Marquardt, then optionally fits the lens
 * model to the refined result. refineMetricCameras drives it: it picks the cameras and points,
 * settles a common focal length if asked, refines each camera by itself and finally fits the lens
 * in stages. Calibration wishes enter as soft constraints, extra residuals that compete with the
 * reprojection errors. The lens part changes shared state, namely the features' positions and the
 * cameras' scratch counters, so its order of restoring, fitting and undistorting matters.
 */
#include "qnMetricRefinement.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnLensModel.h"
#include "qnMultiViewConstants.h"
#include "libTessimVR/MultiView/qnSequence.h"

#include <vnl/algo/vnl_levenberg_marquardt.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace Quennel {
namespace MultiView {

namespace {
const double kResidual = static_cast<double>(kResidualScale);
const double kTinyFocal = 4.701977403e-38; // 2^-124

// Leaves the result in x. The number of residuals is not checked here; callers compare it with the
// unknowns first.
void minimise(vnl_least_squares_function& objective, vnl_vector<double>& x)
{
    vnl_levenberg_marquardt lm(objective);
    lm.set_x_tolerance(kPoseXTolerance);
    lm.set_epsilon_function(kPoseEpsilon);
    lm.minimize_without_gradient(x);
}

Matrix33 calibrationOf(const Matrix34& P)
{
    CameraMatrix m;
    m.setProjection(P);
    return m.K;
}

// The weight multiplies a residual before squaring, so in the camera fit a weight w counts as w
// squared in the sum being minimised.
double pointWeight(const Point3D& point) { return point.isSurveyed() ? kSurveyWeight : 1.0; }

// Has to agree with the loop at the end of MetricCameraObjective::f, which writes nothing for a
// negative count either. A mismatch would leave residuals unset or write past the end.
unsigned constraintResiduals(const CameraParameterization& p)
{
    unsigned m = 0;
    for (const auto& c : p.constraints)
        m += static_cast<unsigned>(std::max(0, c->residualCount));
    return m;
}

// A projection matrix is defined up to scale, so it is stored with unit Frobenius norm.
Matrix34 unitProjection(const CameraParameterization& p, const vnl_vector<double>& x)
{
    Matrix34 P = p.getProjection(std::vector<double>(x.begin(), x.end()));
    return P / P.frobenius_norm();
}

// The objective dereferences each feature's 3-D point unchecked; this filter makes that valid for
// refineMetricCamera.
std::vector<Feature*> featuresWithPoints(const Camera& camera)
{
    std::vector<Feature*> kept;
    for (Feature* f : camera.features)
        if (f->hasPoint3D() && f->getPoint3D()->isValid())
            kept.push_back(f);
    return kept;
}
} // namespace

// Reserves five residuals whether or not the focal length is constrained; without it the fifth
// stays 0, so the layout does not change.
SoftMetricCameraConstraint::SoftMetricCameraConstraint(double weight_, bool constrainFocal_)
    : residuals(5, 0.0), constrainFocal(constrainFocal_)
{
    residualCount = 5;
    weight = weight_;
}

// Pulls the calibration of P towards zero skew, a centred principal point and the expected pixel
// aspect. With K(0, 0) = 1.5, image aspect 1.5 and K(1, 1) = 2.25 the ratio is 1, so a pixel
// aspect of 1 gives no penalty.
void SoftMetricCameraConstraint::evaluate(const Matrix34& P, const CameraParameterization& p)
{
    const Matrix33 K = calibrationOf(P);
    // Guarded so that a vanishing focal length gives a large but finite aspect residual.
    const double k00 = std::fabs(K(0, 0)) < kTinyFocal ? kTinyFocal : K(0, 0);
    residuals[0] = weight * K(0, 1);
    residuals[1] = weight * K(0, 2);
    residuals[2] = weight * K(1, 2);
    residuals[3] = weight * (K(1, 1) / (k00 * p.imageAspect) - p.pixelAspect);
    residuals[4] = constrainFocal ? weight * (K(0, 0) - p.focal) : 0.0;
}

// Reports the state of the last evaluate call, weights included; before the first one it is 0.
double SoftMetricCameraConstraint::getSquaredError() const
{
    double sum = 0.0;
    for (double r : residuals)
        sum += r * r;
    return sum;
}

SoftFocalLengthConstraint::SoftFocalLengthConstraint(double weight_, double targetFocal_) : targetFocal(targetFocal_)
{
    residualCount = 1;
    weight = weight_;
}

// One residual, the signed difference from the target; it ignores the parameterization.
void SoftFocalLengthConstraint::evaluate(const Matrix34& P, const CameraParameterization&)
{
    residual = weight * (calibrationOf(P)(0, 0) - targetFocal);
}

// The residual count is fixed here, so constraints must be attached to the parameterization
// beforehand. Ten features with one five-part and one single constraint make 20 + 5 + 1 = 26.
MetricCameraObjective::MetricCameraObjective(const std::vector<Feature*>* features_,
                                             CameraParameterization* parameterization_)
    : vnl_least_squares_function(static_cast<unsigned>(parameterization_->getNumberOfParameters()),
                                 static_cast<unsigned>(2 * features_->size()) + constraintResiduals(*parameterization_),
                                 no_gradient),
      features(features_), parameterization(parameterization_)
{}

// Writes two residuals per feature, then those of the constraints in list order. The features
// passed in must all have a 3-D point.
void MetricCameraObjective::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    const Matrix34 P = parameterization->getProjection(std::vector<double>(x.begin(), x.end()));
    unsigned r = 0;
    for (const Feature* feature : *features) {
        const Point3D& X = *feature->getPoint3D();
        const double s = kResidual * pointWeight(X);
        const FeaturePosition p = X.project(P), o = feature->getNormalisedPosition();
        residuals[r++] = (static_cast<double>(p.x) - o.x) * s;
        residuals[r++] = (static_cast<double>(p.y) - o.y) * s;
    }
    // Constraints that depend on the camera are brought up to date for this P before any residual
    // is read below; other kinds are read as they stand.
    for (const auto& c : parameterization->constraints)
        if (auto* camera = dynamic_cast<MetricCameraConstraint*>(c.get()))
            camera->evaluate(P, *parameterization);
    // The same scale as for the features, so the balance between image errors and constraints is
    // set by the weights alone.
    for (const auto& c : parameterization->constraints)
        for (int m = 0; m < c->residualCount; ++m)
            residuals[r++] = c->getResidual(static_cast<unsigned>(m)) * kResidual;
}

FocalLengthObjective::FocalLengthObjective(const std::vector<Camera*>* cameras_)
    : vnl_least_squares_function(1, static_cast<unsigned>(cameras_->size()), no_gradient), cameras(cameras_)
{}

// Tries one focal length for all cameras while each keeps its own rotation and centre. A camera's
// residual is the weighted sum of its points' distances, and one without valid points contributes
// 0.
void FocalLengthObjective::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    for (std::size_t i = 0; i < cameras->size(); ++i) {
        const Camera& camera = *(*cameras)[i];
        Matrix34 P;
        composeFocalProjection(P, camera.normalisedMatrix.R, Vector3(camera.normalisedMatrix.C.data_block()), x[0],
                               static_cast<double>(camera.box.width()) / camera.box.height(), camera.pixelAspect);
        double sum = 0.0;
        for (const Feature* f : camera.features) {
            const Point3D* X = f->getPoint3D();
            if (!X || !X->isValid())
                continue;
            const FeaturePosition p = X->project(P), o = f->getNormalisedPosition();
            const float dx = p.x - o.x, dy = p.y - o.y;
            sum += pointWeight(*X) * std::sqrt(dx * dx + dy * dy);
        }
        residuals[i] = kResidual * sum;
    }
}

// Works on the caller's feature list, whose members must have 3-D points. P stays untouched if
// there are too few residuals: seven parameters and no constraints need four features.
void optimizeMetricCamera(Matrix34& P, const std::vector<Feature*>& features, CameraParameterization& parameterization)
{
    const int n = parameterization.getNumberOfParameters();
    if (n <= 0)
        return;
    MetricCameraObjective objective(&features, &parameterization);
    if (objective.get_number_of_residuals() < static_cast<unsigned>(n))
        return;
    const std::vector<double> start = parameterization.getParameters(P);
    vnl_vector<double> x(start.data(), static_cast<unsigned>(start.size()));
    minimise(objective, x);
    P = unitProjection(parameterization, x);
}

void refineMetricCamera(Camera& camera, CameraParameterization& parameterization)
{
    const int n = parameterization.getNumberOfParameters();
    if (n <= 0)
        return;
    const std::vector<Feature*> features = featuresWithPoints(camera);
    MetricCameraObjective objective(&features, &parameterization);
    if (objective.get_number_of_residuals() < static_cast<unsigned>(n))
        return;
    const std::vector<double> start = parameterization.getParameters(camera.normalisedMatrix.P);
    vnl_vector<double> x(start.data(), static_cast<unsigned>(start.size()));
    minimise(objective, x);
    // A fit that ran off to infinity or NaN is dropped, and the camera keeps the projection it
    // had.
    for (double v : x)
        if (!std::isfinite(v))
            return;
    camera.setNormalisedProjection(unitProjection(parameterization, x));
}

// Starts from the mean of the cameras' present focal lengths and returns the fitted value; the
// cameras themselves are not changed.
double estimateCommonFocalLength(const std::vector<Camera*>& cameras)
{
    if (cameras.empty())
        return 0.0;
    double sum = 0.0;
    for (const Camera* c : cameras)
        sum += c->normalisedMatrix.K(0, 0);
    FocalLengthObjective objective(&cameras);
    vnl_vector<double> x(1, sum / static_cast<double>(cameras.size()));
    minimise(objective, x);
    return x[0];
}

namespace {
// Two parallel lists: projections[j] is where the 3-D point of features[j] falls in its camera. It
// is computed once and stays fixed while the lens varies.
struct LensObservations {
    std::vector<Feature*> features;
    std::vector<LensPoint> projections;
};

// Residuals in pixels between the points' projections and the undistorted measured positions.
class LensDistortionObjective : public vnl_least_squares_function {
public:
    LensDistortionObjective(const LensObservations* observations, const LensModel& model, const Camera& first,
                            bool estimateCentre_)
        : vnl_least_squares_function((estimateCentre_ ? 2u : 0u) + static_cast<unsigned>(model.coefficients.size()),
                                     static_cast<unsigned>(2 * observations->features.size()), no_gradient),
          observations_(observations), model_(model), first_(first), estimateCentre(estimateCentre_)
    {}

    // Turns a parameter vector into a model, reading the layout refineLensModel writes: with
    // centre and two coefficients, x[0] and x[1] are the centre and x[2] and x[3] the
    // coefficients. Without the centre, the starting model's own is kept.
    LensModel trial(const vnl_vector<double>& x) const
    {
        LensModel m = model_;
        const unsigned offset = estimateCentre ? 2 : 0;
        if (estimateCentre) {
            m.centreX = static_cast<float>(x[0]);
            m.centreY = static_cast<float>(x[1]);
        }
        for (unsigned i = 0; i + offset < x.size(); ++i)
            m.setCoefficient(static_cast<int>(i), static_cast<float>(x[i + offset]));
        return m;
    }

    // Reads the features' current positions on every call, so they must hold measured values for
    // the whole fit. The distortion made by the first camera is applied to all observations.
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override
    {
        const LensDistortion distortion = first_.makeLensDistortion(trial(x));
        for (std::size_t j = 0; j < observations_->features.size(); ++j) {
            const FeaturePosition p = observations_->features[j]->getPosition();
            const LensPoint u = distortion.undistortPoint(LensPoint{p.x, p.y});
            residuals[2 * j] = observations_->projections[j].x - u.x;
            residuals[2 * j + 1] = observations_->projections[j].y - u.y;
        }
    }

private:
    const LensObservations* observations_;
    LensModel model_;
    const Camera& first_;
    bool estimateCentre;
};

// Marks the given cameras through scratchCounter so that features seen by other cameras can be
// skipped without a lookup. Whatever the counters held before is lost, as they end at 0.
LensObservations collectLensObservations(const std::vector<Camera*>& cameras, const std::vector<Point3D*>& points)
{
    LensObservations o;
    for (Camera* c : cameras)
        c->scratchCounter = 999;
    for (const Point3D* point : points) {
        if (!point->isValid() || !point->hasTrack())
            continue;
        for (Feature* f : point->getTrack()->getFeatures()) {
            const Camera* c = f->getCamera();
            if (!c || c->scratchCounter != 999 || !c->pixelMatrix.valid)
                continue;
            o.features.push_back(f);
            const FeaturePosition p = point->project(c->pixelMatrix.P);
            o.projections.push_back(LensPoint{p.x, p.y});
        }
    }
    for (Camera* c : cameras)
        c->scratchCounter = 0;
    return o;
}

void refineLensModel(LensModel& model, const std::vector<Camera*>& cameras, const std::vector<Point3D*>& points,
                     bool estimateCentre)
{
    const LensObservations observations = collectLensObservations(cameras, points);
    // Two observations give four residuals, just enough for two coefficients and the centre.
    if (observations.features.size() < 2)
        return;
    // Positions may still carry an earlier lens correction; fitting on top of it would measure
    // just the remainder.
    for (Camera* c : cameras)
        c->restoreFeaturePositions();
    LensDistortionObjective objective(&observations, model, *cameras.front(), estimateCentre);
    vnl_vector<double> x(objective.get_number_of_unknowns());
    unsigned k = 0;
    if (estimateCentre) {
        x[k++] = model.centreX;
        x[k++] = model.centreY;
    }
    for (float c : model.coefficients)
        x[k++] = c;
    minimise(objective, x);
    model = objective.trial(x);
    // Brings these cameras' positions in line with the new model, since they were reset for the
    // fit.
    for (Camera* c : cameras)
        c->undistortFeatures(model);
}
} // namespace

void refineMetricCameras(const StructureAndMotionOptions& options, const std::vector<Camera*>& cameras, bool refineLens)
{
    std::vector<Camera*> S;
    for (Camera* c : cameras)
        if (c->pixelMatrix.valid)
            S.push_back(c);
    if (S.empty())
        return;
    // Used to keep those points that at least one of the chosen cameras sees.
    const std::set<const Camera*> inSet(S.begin(), S.end());
    std::vector<Point3D*> points;
    if (options.sequence) {
        for (Point3D* p : options.sequence->getPoints()) {
            if (!p->hasTrack() || !p->isValid())
                continue;
            const auto& fs = p->getTrack()->getFeatures();
            if (std::any_of(fs.begin(), fs.end(), [&](const Feature* f) { return inSet.count(f->getCamera()) > 0; }))
                points.push_back(p);
        }
    }
    // A fixed focal length overrides both the common estimate and the prior below.
    const bool common = options.commonFocalLength && !options.fixedFocalLength;
    // Estimated before the loop, so that every camera receives the same value and none that was
    // already refined influences it.
    const double commonFocal = common ? estimateCommonFocalLength(S) : 0.0;
    const bool prior = !options.fixedFocalLength && options.focalLengthPrior;
    // Grows with the number of points per camera: 640 points over 20 cameras give 32 x 0.03125 =
    // 1. Without a sequence there are no points and the weight is 0.
    const double priorWeight = static_cast<double>(points.size()) / static_cast<double>(S.size()) * 0.03125;
    for (Camera* c : S) {
        CameraParameterization p(*c, options);
        if (common)
            p.focal = commonFocal;
        // The target is expressed relative to half the image width: a known focal length of 1000
        // in an image 2000 wide gives 1. The constraint must be added before refineMetricCamera,
        // whose objective counts the residuals when it is built.
        if (prior) {
            // Cameras without a known focal length aim at -1 / width x 2, as the solver always did.
            const double target = static_cast<float>(c->knownFocalLength * 2.0 / c->box.width());
            p.constraints.push_back(
                QnRefPtr<MetricOptimizerConstraint>(new SoftFocalLengthConstraint(priorWeight, target)));
        }
        refineMetricCamera(*c, p);
    }
    if (!refineLens || !(options.lensMode == 2 || options.lensMode == 3) || !options.sequence)
        return;
    Sequence& sequence = *options.sequence;
    LensModel& model = sequence.getLensModel();
    // A model without coefficients is first fitted with k1 alone, so the larger fits below start
    // near a solution; a model that already has some goes straight on to them.
    if (model.coefficients.empty()) {
        model.setCoefficient(0, 0.0f);
        refineLensModel(model, S, points, false);
    }
    if (model.coefficients.size() < 2)
        model.setCoefficient(1, 0.0f);
    // Coefficients first with the centre held, then both together from that result.
    refineLensModel(model, S, points, false);
    refineLensModel(model, S, points, true);
    // Covers the whole sequence, including cameras left out of the fit. Measured positions go back
    // first because refineLensModel has already undistorted those of the chosen cameras.
    sequence.restoreFeaturePositions();
    sequence.undistortFeatures();
}

} // namespace MultiView
} // namespace Quennel
