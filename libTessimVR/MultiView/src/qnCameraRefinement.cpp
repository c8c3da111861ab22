/*
 * Refines the poses of a multi-view camera rig by nonlinear least squares on reprojection errors.
 * refineCameras builds one SecondaryViewRig from the valid cameras and runs up to three stages
 * over it: offsets shared by all groups, then each secondary camera alone, then each root camera
 * with its secondaries attached. Each stage tests for enough observations, constructs an
 * objective, takes its start vector, minimises and writes the result back. The rig's offsets are
 * the shared state, so every stage starts from what the stage before it left there, and the stage
 * order matters.
 */
#include "qnCameraRefinement.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "qnMultiViewConstants.h"

#include <vnl/algo/vnl_levenberg_marquardt.h>

#include <cmath>
#include <map>

namespace Quennel {
namespace MultiView {

namespace {

// Common factor on observation and baseline residuals, so changing it here keeps their balance; a
// normalised error of 0.001 becomes about 0.644.
constexpr double kScale = 643.987548828125;

std::vector<double> toStd(const vnl_vector<double>& x) { return std::vector<double>(x.begin(), x.end()); }

// Reads three consecutive entries from at; the caller must pass the start of a whole triple, since
// nothing is checked here.
Vector3 triple(const vnl_vector<double>& x, int at) { return Vector3(x[at], x[at + 1], x[at + 2]); }

// Overwrites x with the minimiser's result. The objectives here declare no_gradient, so vnl
// estimates the Jacobian by finite differences, and kPoseEpsilon governs the step it uses.
void minimiseInPlace(vnl_least_squares_function& objective, vnl_vector<double>& x)
{
    vnl_levenberg_marquardt lm(objective);
    lm.set_x_tolerance(kPoseXTolerance);
    lm.set_epsilon_function(kPoseEpsilon);
    lm.minimize(x);
}

} // namespace

// Writes two residuals per usable observation and advances index, so that several cameras can be
// chained into one vector. The vector must already be large enough: the objectives size it as
// twice the observation count given to their constructor, and that count has to follow the same
// validity rule as the loop below.
void appendObservationResiduals(const Camera& camera, const Matrix34& P, vnl_vector<double>& residuals, unsigned& index)
{
    for (const Feature* f : camera.features) {
        const Point3D* p = f->getPoint3D();
        // Skipped features take no slot, so the residuals stay packed. Point validity must
        // therefore not change during a minimisation, or later entries would shift between
        // evaluations.
        if (!p || !p->isValid())
            continue;
        const FeaturePosition u = p->project(P), x = f->getNormalisedPosition();
        residuals[index++] = static_cast<double>(u.x - x.x) * kScale;
        residuals[index++] = static_cast<double>(u.y - x.y) * kScale;
    }
}

// Penalises an offset direction that deviates from the axis, whatever its length. Position (3, 4,
// 0) becomes (0.6, 0.8, 0); against the x axis the deviation is 1 - 0.6 = 0.4, which is multiplied
// by residualCount and kScale. The factor residualCount keeps this single entry from being drowned
// out by many observations.
double baselineResidual(const Vector3& position, const Vector3& axis, unsigned residualCount)
{
    Vector3 d = position;
    const double length = d.magnitude();
    // A zero offset has no direction: it skips the division, its dot product is 0 and it receives
    // the full penalty.
    if (length > 0.0)
        d /= length;
    // The absolute value accepts both directions along the axis, so a secondary camera may sit on
    // either side of the root.
    return residualCount * kScale * (1.0 - std::fabs(dot_product(d, axis)));
}

// ---- shared offsets

ConstantSecondaryViewCameraObjective::ConstantSecondaryViewCameraObjective(SecondaryViewRig* r, int observations,
                                                                           bool position, bool rotation, bool baseline)
    : vnl_least_squares_function((position ? 3 * r->numSecondaryViews : 0) + (rotation ? 3 * r->numSecondaryViews : 0),
                                 2 * observations + (baseline ? r->numSecondaryCameras : 0),
                                 vnl_least_squares_function::no_gradient),
      constantPosition(position), constantRotation(rotation), baselineAlongX(baseline), rig(r)
{}

// A set flag here means that the quantity is solved for, as one value common to all frames.
// Baseline residuals are left out of the count. With two secondary views and both flags set there
// are 12 unknowns, so at least 6 observations are needed.
bool ConstantSecondaryViewCameraObjective::hasEnoughObservations(const SecondaryViewRig& rig, int observations,
                                                                 bool constantPosition, bool constantRotation)
{
    const int parameters =
        (constantPosition ? 3 * rig.numSecondaryViews : 0) + (constantRotation ? 3 * rig.numSecondaryViews : 0);
    return parameters > 0 && parameters <= 2 * observations;
}

// Besides the start vector this fills parameterIndices, which f and applyParameters read, so it
// has to run before either of them.
vnl_vector<double> ConstantSecondaryViewCameraObjective::getInitialParameters()
{
    vnl_vector<double> x(get_number_of_unknowns(), 0.0);
    // A slot of -1 marks a quantity that is not solved for; f then falls back to the offset's own
    // value.
    parameterIndices.assign(rig->groups.size(), {});
    for (std::size_t g = 0; g < rig->groups.size(); ++g)
        parameterIndices[g].assign(rig->groups[g].offsets.size(), {-1, -1});
    // Runs on across both calls of share, so position triples come before rotation triples. With
    // pairs (0, 1) and (0, 2) and both flags set, positions start at 0 and 3, rotations at 6 and
    // 9.
    int next = 0;
    // Plain means per (root view, secondary view), pairs in ascending order.
    const auto share = [&](bool rotation) {
        std::map<std::pair<int, int>, std::pair<Vector3, int>> sums;
        for (const SecondaryViewGroup& g : rig->groups)
            for (const SecondaryViewOffset& o : g.offsets) {
                auto& s = sums[{g.rootCamera->view, o.camera->view}];
                // A new map entry has count 0; its sum is cleared explicitly before the first
                // addition.
                if (s.second == 0)
                    s.first.fill(0.0);
                s.first += rotation ? o.rotation : o.position;
                ++s.second;
            }
        std::map<std::pair<int, int>, int> slots;
        for (const auto& s : sums) {
            // Averages component by component, rotations included: x offsets of 0.10 and 0.14 in
            // two frames start the search at 0.12.
            const Vector3 mean = s.second.first / static_cast<double>(s.second.second);
            for (int k = 0; k < 3; ++k)
                x[next + k] = mean[k];
            slots[s.first] = next;
            next += 3;
        }
        // Second pass: every offset with the same pair of views gets the same slot, and this is
        // what ties the frames together.
        for (std::size_t g = 0; g < rig->groups.size(); ++g)
            for (std::size_t o = 0; o < rig->groups[g].offsets.size(); ++o) {
                const int slot = slots[{rig->groups[g].rootCamera->view, rig->groups[g].offsets[o].camera->view}];
                (rotation ? parameterIndices[g][o].second : parameterIndices[g][o].first) = slot;
            }
    };
    if (constantPosition)
        share(false);
    if (constantRotation)
        share(true);
    return x;
}

// Evaluates every secondary camera against its unchanged root camera, using the trial offsets from
// x. Groups and offsets are walked in the same order each time, so each residual keeps its place
// between evaluations.
void ConstantSecondaryViewCameraObjective::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    unsigned index = 0;
    // The baseline weight uses the length of the whole vector, baseline entries included.
    const unsigned n = residuals.size();
    for (std::size_t g = 0; g < rig->groups.size(); ++g) {
        const SecondaryViewGroup& group = rig->groups[g];
        for (std::size_t o = 0; o < group.offsets.size(); ++o) {
            const SecondaryViewOffset& offset = group.offsets[o];
            const std::pair<int, int> slots = parameterIndices[g][o];
            const Vector3 position = slots.first >= 0 ? triple(x, slots.first) : offset.position;
            const Vector3 rotation = slots.second >= 0 ? triple(x, slots.second) : offset.rotation;
            appendObservationResiduals(*offset.camera,
                                       rig->getOffsetProjection(*group.rootCamera, offset, position, rotation),
                                       residuals, index);
            // One extra entry follows each camera's observations; the constructor reserves
            // numSecondaryCameras entries for them.
            if (baselineAlongX)
                residuals[index++] = baselineResidual(position, baselineAxis, n);
        }
    }
}

// Copies each shared triple back into all the offsets that refer to it, then lets the rig update
// the cameras once every offset is final.
void ConstantSecondaryViewCameraObjective::applyParameters(const vnl_vector<double>& x)
{
    for (std::size_t g = 0; g < rig->groups.size(); ++g)
        for (std::size_t o = 0; o < rig->groups[g].offsets.size(); ++o) {
            SecondaryViewOffset& offset = rig->groups[g].offsets[o];
            const std::pair<int, int> slots = parameterIndices[g][o];
            if (slots.first >= 0)
                offset.position = triple(x, slots.first);
            if (slots.second >= 0)
                offset.rotation = triple(x, slots.second);
        }
    rig->applyToCameras();
}

// ---- one secondary camera

SecondaryViewCameraObjective::SecondaryViewCameraObjective(SecondaryViewRig* r, Camera* root, SecondaryViewOffset* o,
                                                           int observations, bool position, bool rotation,
                                                           bool baseline)
    : vnl_least_squares_function((position ? 0 : 3) + (rotation ? 0 : 3), 2 * observations + (baseline ? 1 : 0),
                                 vnl_least_squares_function::no_gradient),
      constantPosition(position), constantRotation(rotation), baselineAlongX(baseline), rig(r), rootCamera(root),
      offset(o)
{}

// The flags work the other way round here: a constant quantity is held fixed and removes three
// unknowns. With only the position constant, 3 unknowns remain and 2 observations (4 residuals)
// suffice; with both constant there is nothing to solve and the result is false.
bool SecondaryViewCameraObjective::hasEnoughObservations(int observations, bool constantPosition, bool constantRotation)
{
    const int parameters = (constantPosition ? 0 : 3) + (constantRotation ? 0 : 3);
    return parameters > 0 && parameters <= 2 * observations;
}

// Packs the free quantities, position first. offsetPose must unpack them in the same layout.
vnl_vector<double> SecondaryViewCameraObjective::getInitialParameters() const
{
    vnl_vector<double> x(get_number_of_unknowns());
    unsigned k = 0;
    if (!constantPosition)
        for (int i = 0; i < 3; ++i)
            x[k++] = offset->position[i];
    if (!constantRotation)
        for (int i = 0; i < 3; ++i)
            x[k++] = offset->rotation[i];
    return x;
}

// Rotation starts at entry 3, or at 0 when a constant position takes no room in x. The outputs may
// be the offset's own fields, as in applyParameters; a constant quantity is then assigned to
// itself.
void SecondaryViewCameraObjective::offsetPose(const vnl_vector<double>& x, Vector3& position, Vector3& rotation) const
{
    position = constantPosition ? offset->position : triple(x, 0);
    rotation = constantRotation ? offset->rotation : triple(x, constantPosition ? 0 : 3);
}

void SecondaryViewCameraObjective::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    Vector3 position, rotation;
    offsetPose(x, position, rotation);
    unsigned index = 0;
    appendObservationResiduals(*offset->camera, rig->getOffsetProjection(*rootCamera, *offset, position, rotation),
                               residuals, index);
    // At this point residuals.size() is twice the observation count plus one, so 20 observations
    // give a weight of 41.
    if (baselineAlongX)
        residuals[index++] = baselineResidual(position, baselineAxis, residuals.size());
}

void SecondaryViewCameraObjective::applyParameters(const vnl_vector<double>& x)
{
    // The offset is updated first because the projection on the next line is computed from its
    // stored values.
    offsetPose(x, offset->position, offset->rotation);
    offset->camera->setNormalisedProjection(rig->getOffsetProjection(*rootCamera, *offset));
}

// ---- root camera with its rig

FixedMultiViewObjective::FixedMultiViewObjective(SecondaryViewRig* r, SecondaryViewGroup* g,
                                                 const CameraParameterization& p, int observations)
    : vnl_least_squares_function(p.getNumberOfParameters(), 2 * observations, vnl_least_squares_function::no_gradient),
      rig(r), group(g), parameterization(p)
{}

// Compares the root's parameter count with two residuals per observation, counted over the whole
// group.
bool FixedMultiViewObjective::hasEnoughObservations(const CameraParameterization& parameterization, int observations)
{
    return parameterization.getNumberOfParameters() <= 2 * observations;
}

vnl_vector<double> FixedMultiViewObjective::getInitialParameters() const
{
    const std::vector<double> p = parameterization.getParameters(group->rootCamera->normalisedMatrix.P);
    return vnl_vector<double>(p.data(), static_cast<unsigned>(p.size()));
}

// Only the root pose varies. Secondary cameras follow it through their fixed offsets, so their
// observations also constrain the root.
void FixedMultiViewObjective::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    const Matrix34 P = parameterization.getProjection(toStd(x));
    unsigned index = 0;
    appendObservationResiduals(*group->rootCamera, P, residuals, index);
    if (group->offsets.empty())
        return;
    // Wraps the trial matrix once for all offsets, so the secondaries are placed relative to the
    // trial pose and not the pose stored in the root camera.
    const CameraMatrix root(P);
    for (const SecondaryViewOffset& o : group->offsets)
        appendObservationResiduals(*o.camera, rig->getOffsetProjection(root, o), residuals, index);
}

// The root must be set first, since the secondary projections are derived from its stored pose.
void FixedMultiViewObjective::applyParameters(const vnl_vector<double>& x)
{
    group->rootCamera->setNormalisedProjection(parameterization.getProjection(toStd(x)));
    for (const SecondaryViewOffset& o : group->offsets)
        o.camera->setNormalisedProjection(rig->getOffsetProjection(*group->rootCamera, o));
}

void refineCameras(const StructureAndMotionOptions& options, const std::vector<Camera*>& cameras,
                   bool refineSecondaryViews, bool refineFixedMultiView)
{
    // With fewer than two views there are no secondary cameras to refine.
    if (options.numberOfViews < 2)
        return;
    const auto has = [&](int code) { return options.secondaryViewFlags.count(code) != 0; };
    const bool constantPosition = has(ConstantPosition), constantRotation = has(ConstantRotation),
               baselineAlongX = has(BaselineAlongX);
    std::vector<Camera*> valid;
    for (Camera* c : cameras)
        if (c->pixelMatrix.valid)
            valid.push_back(c);
    SecondaryViewRig rig(static_cast<int>(options.primaryView));
    rig.build(valid);

    if (refineSecondaryViews) {
        // Sharing needs at least two groups. With a single one, a constant quantity simply keeps
        // the value the rig gave it.
        if (rig.groups.size() > 1 && (constantPosition || constantRotation)) {
            const int observations = rig.countObservations();
            if (ConstantSecondaryViewCameraObjective::hasEnoughObservations(rig, observations, constantPosition,
                                                                            constantRotation)) {
                ConstantSecondaryViewCameraObjective objective(&rig, observations, constantPosition, constantRotation,
                                                               baselineAlongX);
                vnl_vector<double> x = objective.getInitialParameters();
                minimiseInPlace(objective, x);
                objective.applyParameters(x);
            }
        }
        // With both quantities constant, a single camera has no unknowns left. Otherwise the free
        // quantity is refined per camera, on top of the shared values just applied.
        if (!(constantPosition && constantRotation))
            for (SecondaryViewGroup& g : rig.groups)
                for (SecondaryViewOffset& o : g.offsets) {
                    const int observations = countValidObservations(*o.camera);
                    // A camera with too few observations keeps its current offset, and the loop
                    // goes on with the others.
                    if (!SecondaryViewCameraObjective::hasEnoughObservations(observations, constantPosition,
                                                                             constantRotation))
                        continue;
                    SecondaryViewCameraObjective objective(&rig, g.rootCamera, &o, observations, constantPosition,
                                                           constantRotation, baselineAlongX);
                    vnl_vector<double> x = objective.getInitialParameters();
                    minimiseInPlace(objective, x);
                    objective.applyParameters(x);
                }
    }
    // Runs last so that the roots are adjusted with the refined offsets.
    if (refineFixedMultiView)
        for (SecondaryViewGroup& g : rig.groups) {
            const int observations = g.countObservations();
            const CameraParameterization parameterization(*g.rootCamera, options);
            if (!FixedMultiViewObjective::hasEnoughObservations(parameterization, observations))
                continue;
            FixedMultiViewObjective objective(&rig, &g, parameterization, observations);
            vnl_vector<double> x = objective.getInitialParameters();
            minimiseInPlace(objective, x);
            objective.applyParameters(x);
        }
}

} // namespace MultiView
} // namespace Quennel
