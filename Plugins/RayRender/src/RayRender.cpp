// The ray render operator: registration names, knobs, enable rules,
// validation, and the render camera set-up.
#include <RayRender/RayRender.h>

#include <Base/qnAngles.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Row.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace Ambrel {
namespace Ray {

using namespace Norv::Image;

namespace {

// Host projection codes of the "projection_mode" entries.
const float kProjectionConversion[4] = {0.0f, 1.0f, 3.0f, 4.0f};

// The position in this list is the value kept in projectionIndex_, and projectionCode looks that
// position up in kProjectionConversion. Both lists must keep the same order and length:
// "spherical" is entry 2 and converts to 3, "render camera" is entry 3 and converts to 4. The null
// pointer ends the list.
const char* const kProjectionModes[] = {"perspective", "orthographic", "spherical", "render camera", nullptr};
// setFalloffKnobs and buildCamera compare the chosen position with the Falloff constants, so an
// entry moved here has to move there too.
const char* const kFalloffTypes[] = {"None", "Linear", "Cosine", nullptr};

const char* const kProjectionTip =
    "The projection modes are:\nPerspective: Objects in front of the camera have the illusion of depth defined by "
    "the camera's focal-length and aperture.\nOrthographic: Objects are viewed using a parallel "
    "projection.\nSphericalMap: The entire 360deg world is rendered as a spherical map. Render Camera: Take the "
    "projection mode from the camera.\n";
const char* const kStochasticTip =
    "Number of samples per pixel to use in stochastic estimation. Zero disables stochastic sampling. It is "
    "recommended for motion blur that the number of scenes to sample (<b>samples</b> knob) is adjusted. This will "
    "also provide anti-aliasing by jittering the sample point.";
const char* const kEpsilonTip = "Set the error tolerance in the triangle-ray intersection calculations.";
const char* const kInterpolateTip =
    "Interpolate between keyframes of animation during the shutter apperture.It can cause deviation from the "
    "motion, but it can help to decrease the number keyframes and stochastic samples needed.";
const char* const kSamplesTip = "Number of keyframes used to reconstruct motion blur during the shutter aperture.";
const char* const kUniformTip = "Use a uniform temporal distribution of scenes to samples.This generates more "
                                "accurate results for stochastic multisampling.";
const char* const kLeftViewTip = "Set the output left view.";
const char* const kRightViewTip = "Set the output right view.";
const char* const kSeparationTip = "Set the distance between stereo cameras.";
const char* const kConvergenceTip =
    "Set the distance to the zero parallax point. Decrease this value to increase the toe-in angle.";
const char* const kFalloffTypeTip =
    "Set the type of eye separation falloff model. Use 'None' to keep  the same eye separation along all latitude "
    "values. Use 'Linear' to set a linear decay starting at the given start falloff angle value. Use 'Cosine' to set "
    "a cosine decay according to the given exponent. ";
const char* const kStartAngleTip =
    "Set the starting angle for linear fall-off in the eye separation towards the poles. Increase the angle to shift "
    "the start point for fall-off towards the poles. Set this to 90 to prevent pole merging.";
const char* const kExponentTip =
    "Set the rate of fall-off for the eye separation towards the poles. This defines the exponent of a cosine "
    "function. Set the exponent to one to get a smooth merging of depth at the poles between left and right view. "
    "Reduce the exponent to shift the transition in depth toward the poles. Set the falloff to zero to prevent pole "
    "merging.";

const char* const kUvError = "RayRender does not support the input camera's uv projection mode.";

// The float with bits 0x38114a6b.
float defaultEpsilon()
{
    // Copying the bytes keeps the exact bit pattern without a pointer cast that would break
    // aliasing rules. The result is about 3.46e-5, inside the 0 to 0.001 that _validate accepts.
    const std::uint32_t bits = 0x38114a6bu;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

double knobValue(const Op& op, const char* name)
{
    // A missing knob reads as 0, so callers can't tell it from a knob set to 0. In buildCamera a
    // missing stereoScan therefore means no stereo.
    Knob* k = op.knob(name);
    return k ? k->get_value() : 0.0;
}

void enableKnob(const Op& op, const char* name, bool on)
{
    // A knob that does not exist is skipped, so callers need not check for it first.
    if (Knob* k = op.knob(name))
        k->enable(on);
}

// Of the camera's 3x3 part at the shutter's open, in double: a tiny one is told from 0.
double transformDeterminant(const RayCameraRecord& record)
{
    // Keyframe times are counted from the first sample, so time 0 is the shutter's open.
    const Quennel::Ray::Matrix44f M = recordTransformAt(record, 0.0f);
    // Each element is widened before it is multiplied. A uniform scale of 1e-16 has a determinant
    // of 1e-48, which a float would round to 0 but a double still holds.
    auto m = [&](int r, int c) { return static_cast<double>(M.m[r][c]); };
    // This expands along the first row. The translation is left out, since it has no effect on
    // whether the 3x3 part can be inverted.
    return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
           m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
}

} // namespace

RayRender::RayRender(Node* node)
    : RenderScene(node, false), scene_(new Quennel::Ray::Scene), triangleEpsilon_(defaultEpsilon())
{
    projection_mode_ = Render::RenderCamera;
    // The table is described as a 4 by 1 array and only pointed to. The pointer stays good because
    // kProjectionConversion lives as long as the program.
    projectionConversion_.width = 4;
    projectionConversion_.height = 1;
    projectionConversion_.values = kProjectionConversion;
    // Only the variable's presence counts: setting it to 0 or to an empty value turns verbose on
    // as well.
    verbose_ = std::getenv("QN_RAYRENDER_VERBOSE") != nullptr;
}

RayRender::~RayRender()
{
    // The motion-blur cameras point into the record: the camera goes first.
    camera_.reset();
    cameraRecord_.reset();
    scene_.reset();
}

const char* RayRender::Class() const { return registeredClassName().c_str(); }
const char* RayRender::displayName() const { return displayString().c_str(); }
const char* RayRender::node_help() const { return helpString().c_str(); }

// Turns a "projection_mode" position into a host projection code. Position 2 gives 3, while a
// position outside 0 to 3, such as -1 or 4, falls back to RenderCamera instead of reading past the
// table.
int RayRender::projectionCode(int index)
{
    return index >= 0 && index < 4 ? static_cast<int>(kProjectionConversion[index]) : Render::RenderCamera;
}

// SetRange, SetFlags and Tooltip act on the knob declared just before them, so they have to move
// together with that knob.
void RayRender::knobs(Knob_Callback f)
{
    texture_knobs(f);
    Enumeration_knob(f, &projectionIndex_, kProjectionModes, "projection_mode", "projection mode");
    Tooltip(f, kProjectionTip);
    Array_knob(f, &projectionConversion_, "projection_mode_conversion", "projection_mode_conversion");
    SetFlags(f, Knob::HIDDEN | Knob::INVISIBLE_FLAG | Knob::DO_NOT_WRITE | Knob::NEVER_DRAW_HANDLES |
                    Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    Int_knob(f, &stochastic_samples_, "stochastic_samples", "stochastic samples");
    SetRange(f, 0, 50);
    SetFlags(f, Knob::SLIDER | Knob::EARLY_STORE);
    Tooltip(f, kStochasticTip);
    Float_knob(f, &triangleEpsilon_, "triangle_intersection_epsilon", "intersection epsilon");
    // _validate checks the same limits again before a render, so a change to this range must be
    // made in both places.
    SetRange(f, 0, 0.001);
    SetFlags(f, Knob::FORCE_RANGE);
    Tooltip(f, kEpsilonTip);

    Tab_knob(f, "MotionBlur");
    Bool_knob(f, &interpolateAnimation_, "interpolate_animation", "interpolate animation");
    SetFlags(f, Knob::EARLY_STORE);
    Tooltip(f, kInterpolateTip);
    Int_knob(f, &samples_, "samples", "samples");
    SetRange(f, 1, 50);
    SetFlags(f, Knob::EARLY_STORE | Knob::SLIDER);
    Tooltip(f, kSamplesTip);
    shutter_.knobs(f, true, "shutter", "shutteroffset", "shuttercustomoffset");
    Bool_knob(f, &uniform_distribution_, "uniform_distribution", "uniform distribution");
    SetFlags(f, Knob::EARLY_STORE);
    Tooltip(f, kUniformTip);

    Tab_knob(f, "AOVs");
    Bool_knob(f, &output_shader_vectors_, "output_shader_vectors", "output AOV");
    SetFlags(f, Knob::EARLY_STORE);
    // The position in aovNames and aovLabels is also the index into aov_. A new group needs its
    // entry at the same place in both lists and in the enumeration that ends with AovCount.
    static const char* const aovNames[AovCount] = {"AOV_Point",          "AOV_Normal",          "AOV_Motion",
                                                   "AOV_Direct_Diffuse", "AOV_Direct_Specular", "AOV_Reflection",
                                                   "AOV_Emissive"};
    static const char* const aovLabels[AovCount] = {"surface point",  "surface normal",  "motion vector",
                                                    "direct diffuse", "direct specular", "reflection",
                                                    "emissive"};
    for (int g = 0; g < AovCount; ++g) {
        Channel_knob(f, aov_[g], 3, aovNames[g], aovLabels[g]);
        // Unlike the other groups, the motion channels also decide motion_vector_type_, which
        // makes buildCamera read one more scene sample.
        if (g == AovMotion)
            SetFlags(f, Knob::EARLY_STORE);
    }

    Tab_knob(f, "Camera");
    // A new node's panel shows the stereo knobs as the stored values leave them.
    bool active = stereoActive(stereoScan_ ? 1.0 : 0.0);
    // Shared by the two view knobs and the separation, convergence and falloff knobs. They start
    // disabled unless the projection is spherical and the scan is on; refreshStereoKnobs later
    // keeps them up to date.
    std::uint64_t stereoFlags = active ? Knob::FORCE_RANGE : Knob::FORCE_RANGE | Knob::DISABLED;
    Bool_knob(f, &stereoScan_, "stereoScan", "Stereo Scan Enable");
    SetFlags(f, Knob::EARLY_STORE);
    // The scan switch depends on the projection alone. If it used stereoFlags it would be disabled
    // whenever it was off, and could not be turned on.
    if (projectionCode(projectionIndex_) != Render::Spherical)
        SetFlags(f, Knob::DISABLED);
    Text_knob(f, " ", "");
    OneView_knob(f, &leftView_, "leftView", "Left View");
    SetFlags(f, stereoFlags);
    Tooltip(f, kLeftViewTip);
    Text_knob(f, " ", "");
    OneView_knob(f, &rightView_, "rightView", "Right View");
    SetFlags(f, stereoFlags);
    Tooltip(f, kRightViewTip);
    Text_knob(f, " ", "");
    Float_knob(f, &eyeSeparation_, "eyeSeparation", "Eye Separation");
    SetRange(f, 0, 10);
    SetFlags(f, stereoFlags);
    Tooltip(f, kSeparationTip);
    Text_knob(f, " ", "");
    Float_knob(f, &convergenceDistance_, "convergenceDistance", "Convergence Distance");
    SetRange(f, 0, 100);
    SetFlags(f, stereoFlags);
    Tooltip(f, kConvergenceTip);
    Text_knob(f, " ", "");
    Enumeration_knob(f, &falloffType_, kFalloffTypes, "falloffType", "Falloff Type");
    SetFlags(f, stereoFlags);
    Tooltip(f, kFalloffTypeTip);
    Text_knob(f, " ", "");
    Float_knob(f, &separationFalloffStartAngle_, "separationFalloffStartAngle", "Start Angle");
    SetRange(f, 0, 90);
    SetFlags(f, stereoFlags);
    Tooltip(f, kStartAngleTip);
    Text_knob(f, " ", "");
    Float_knob(f, &separationFalloffExponent_, "separationFalloffExponent", "Falloff Exponent");
    SetRange(f, 0, 2);
    SetFlags(f, stereoFlags);
    Tooltip(f, kExponentTip);
    // Values stored under either of these two old names are passed on to
    // separationFalloffExponent. The third old name has no knob to pass its value to.
    Obsolete_knob(f, "eyeConvergence", "knob separationFalloffExponent $value");
    Obsolete_knob(f, "separationFalloff", "knob separationFalloffExponent $value");
    Obsolete_knob(f, "convergenceFallOff", nullptr);

    // The knob calls above fill output_shader_vectors_ and aov_ during this pass, so the type can
    // be worked out only after them. In other passes the members are not being stored.
    if (f.pass() == Knob_Closure::STORE_VALUES)
        motion_vector_type_ = wantedMotionVectorType();
}

// Gives 3 when AOV output is on and at least one of the three motion channels is set, otherwise 0.
// Channel 0 means that no channel is chosen. knob_changed applies the same rule to the live knob
// values, so the two must agree.
int RayRender::wantedMotionVectorType() const
{
    bool any = aov_[AovMotion][0] != 0 || aov_[AovMotion][1] != 0 || aov_[AovMotion][2] != 0;
    return output_shader_vectors_ && any ? 3 : 0;
}

// The scan value is passed in because knobs() holds it in a member while knob_changed reads it
// from the knob. The projection comes from the stored projectionIndex_.
bool RayRender::stereoActive(double stereoScanValue) const
{
    return projectionCode(projectionIndex_) == Render::Spherical && stereoScanValue != 0.0;
}

// Enables only the knob that the chosen falloff uses: neither for None, the start angle for
// Linear, the exponent for Cosine.
void RayRender::setFalloffKnobs()
{
    Knob* type = knob("falloffType");
    if (!type)
        return;
    // A disabled type knob means stereo is off, so both parameters are disabled whatever type is
    // stored.
    if (!type->isEnabled()) {
        enableKnob(*this, "separationFalloffStartAngle", false);
        enableKnob(*this, "separationFalloffExponent", false);
        return;
    }
    int value = static_cast<int>(type->get_value());
    // Keeps the member in step with the knob's present value.
    falloffType_ = value;
    switch (value) {
    case FalloffNone:
        enableKnob(*this, "separationFalloffStartAngle", false);
        enableKnob(*this, "separationFalloffExponent", false);
        break;
    case FalloffLinear:
        enableKnob(*this, "separationFalloffStartAngle", true);
        enableKnob(*this, "separationFalloffExponent", false);
        break;
    case FalloffCosine:
        enableKnob(*this, "separationFalloffStartAngle", false);
        enableKnob(*this, "separationFalloffExponent", true);
        break;
    default:
        break;
    }
}

void RayRender::refreshStereoKnobs(bool active)
{
    for (const char* name : {"leftView", "rightView", "eyeSeparation", "convergenceDistance", "falloffType"})
        enableKnob(*this, name, active);
    // This must follow the loop above, because setFalloffKnobs looks at whether falloffType is
    // enabled.
    setFalloffKnobs();
    if (!active)
        return;
    // The default eye views are created only once stereo is in use and only if they are absent; a
    // negative lookup result means there is no such view.
    for (const char* view : {"left", "right"})
        if (OutputContext::lookup_view(view) < 0)
            OutputContext::create_view(view);
    Knob* left = knob("leftView");
    Knob* right = knob("rightView");
    // With the same view for both eyes, buildCamera's left test would match first and the right
    // eye would never be rendered. Equal choices are therefore reset to "left" and "right", each
    // only if that view exists. Two different choices are left alone.
    if (left && right && left->get_value() == right->get_value()) {
        int l = OutputContext::lookup_view("left"), r = OutputContext::lookup_view("right");
        if (l >= 0)
            left->set_value(l);
        if (r >= 0)
            right->set_value(r);
    }
}

int RayRender::knob_changed(Knob* k)
{
    if (!k)
        return 1;
    bool refresh = false;
    bool active = false;
    // The host's showPanel and inputChange markers are recognised by address. They get an empty
    // name, so none of the name tests below can match them.
    const std::string name = k == Knob::showPanel || k == Knob::inputChange ? std::string() : k->name();
    if (name == "stereoScan") {
        active = stereoActive(k->get_value());
        refresh = true;
    } else if (name == "projection_mode") {
        int index = static_cast<int>(k->get_value());
        // The new projection is taken from the changed knob itself, so the scan switch follows the
        // choice at once.
        enableKnob(*this, "stereoScan", projectionCode(index) == Render::Spherical);
        active = stereoActive(knobValue(*this, "stereoScan"));
        refresh = true;
    } else if (k == Knob::showPanel) {
        active = stereoActive(knobValue(*this, "stereoScan"));
        enableKnob(*this, "stereoScan", projectionCode(projectionIndex_) == Render::Spherical);
        refresh = true;
    }
    if (refresh)
        refreshStereoKnobs(active);
    if (name == "falloffType")
        setFalloffKnobs();
    if (name == "output_shader_vectors" || name == "AOV_Motion") {
        // Reads the knobs rather than the members, so that motion_vector_type_ follows the edit
        // immediately. A missing AOV_Motion knob counts as having no channels.
        bool on = knobValue(*this, "output_shader_vectors") != 0.0;
        Knob* motion = knob("AOV_Motion");
        bool any = motion && (motion->get_value(0) != 0 || motion->get_value(1) != 0 || motion->get_value(2) != 0);
        motion_vector_type_ = on && any ? 3 : 0;
    }
    return 1;
}

void RayRender::_validate(bool for_real)
{
    // Set before the base class validates, so that its validation already runs with the current
    // projection code.
    projection_mode_ = projectionCode(projectionIndex_);
    RenderScene::_validate(for_real);
    // A script's value is not held to the knob's range; one outside it misses every triangle.
    if (!(triangleEpsilon_ >= 0.0f && triangleEpsilon_ <= 0.001f)) {
        // The test is a negated range check, so NaN, which fails both comparisons, is refused too.
        // The early return leaves out the channel additions below.
        error("triangle_intersection_epsilon must be between 0 and 0.001 (it is %g)", triangleEpsilon_);
        return;
    }
    if (verbose_)
        callCloseAfter(0);
    // Starts from the channels the base class found and only adds to them. RGB depends on the AOV
    // switch; the channels mapped in aov_ are added whether or not it is on.
    ChannelSet out = info_.channels();
    if (output_shader_vectors_)
        out += Mask_RGB;
    for (auto& group : aov_)
        for (int c : group)
            if (c != 0)
                out += c;
    info_.channels(out);
}

// buildCamera picks the eye from the output view, so the view has to be part of the hash. Without
// it the left and right pictures would count as the same result.
void RayRender::append(Hash& h) { h.append(outputContext().view()); }

Scene* RayRender::sceneAt(int i) { return RenderScene::sceneAt(i); }
double RayRender::shutterLength() const { return shutter_.shutter; }
double RayRender::shutterOffset() const { return shutter_.calcOffset(); }
int RayRender::sampleCount() const { return RenderScene::sampleCount(); }

// Collects one keyframe per change of camera into a new record, then builds the camera type that
// fits the projection and motion, and last tests it with a few rays. If a clip range is refused
// during collection, the method returns before it replaces anything, so the earlier camera_ and
// cameraRecord_ stay as a matching pair.
void RayRender::buildCamera()
{
    auto record = std::make_unique<RayCameraRecord>();
    record->transform.interpolate = interpolateAnimation_;
    // Motion vectors need one sample beyond the usual ones: a sampleCount() of 3 makes this loop
    // read 4.
    int n = sampleCount() + (motion_vector_type_ != 0 ? 1 : 0);
    Scene* first = sceneAt(0);
    // The first sample's time becomes time 0 of the record. With no scene at all, the time is 0
    // and the projection is perspective.
    float t0 = first ? first->time() : 0.0f;
    int mode = first ? first->projection_mode() : Render::Perspective;
    CameraOp* previous = nullptr;
    for (int i = 0; i < n; ++i) {
        Scene* s = sceneAt(i);
        CameraOp* c = s ? s->camera() : nullptr;
        if (c == previous)
            continue; // also a missing camera for sample 0
        // Remembering the last camera keeps a run of samples that share one CameraOp down to a
        // single key. If all samples share it, the record has one key and counts as still below.
        previous = c;
        if (!c)
            continue;
        // With a first sample at 10 and this camera at 10.25, the key goes in at 0.25.
        float t = static_cast<float>(c->outputContext().frame()) - t0;
        const float* m = c->matrix().array();
        Quennel::Ray::Matrix44f M;
        // The host's array runs column by column, while M is indexed by row first. Row 1, column 3
        // is read from element 4 * 3 + 1 = 13.
        for (int row = 0; row < 4; ++row)
            for (int col = 0; col < 4; ++col)
                M.m[row][col] = m[4 * col + row];
        record->transform.addKeyframe(M, t);
        // The lens values are keyed at the same time as the transform, so that evaluating the
        // record at one time gives a matching set.
        record->roll.addKey(static_cast<float>(c->win_roll()), t);
        record->windowTranslate.addKey(
            Quennel::Ray::Vec2f(static_cast<float>(c->win_translate()[0]), static_cast<float>(c->win_translate()[1])),
            t);
        record->windowScale.addKey(
            Quennel::Ray::Vec2f(static_cast<float>(c->win_scale()[0]), static_cast<float>(c->win_scale()[1])), t);
        record->horizontalAperture.addKey(static_cast<float>(c->horizontal_aperture()), t);
        record->focalLength.addKey(static_cast<float>(c->focal_length()), t);
        record->near.addKey(static_cast<float>(c->Near()), t);
        record->far.addKey(static_cast<float>(c->Far()), t);
        // The lat-long cameras ignore the clip range.
        if (mode != Render::Spherical && !clipRangeRenders(*c))
            return;
    }
    // Runs once all keyframes are in and before anything evaluates the transform.
    record->transform.prepare();
    // The old camera may point into the old record.
    camera_.reset();
    cameraProjectsToZero_ = false;
    cameraRecord_ = std::move(record);
    const RayCameraRecord* rec = cameraRecord_.get();

    // No keyframe also counts as still, which covers a scene without a camera.
    bool still = rec->transform.keyframes.size() < 2;
    if (mode == Render::Spherical) {
        int view = outputContext().view();
        double scan = knobValue(*this, "stereoScan");
        double left = knobValue(*this, "leftView"), right = knobValue(*this, "rightView");
        // Only the two chosen views get an eye camera. Other views rendered with the scan on get
        // the plain spherical camera.
        bool stereo = scan != 0.0 && (view == static_cast<int>(right) || view == static_cast<int>(left));
        if (stereo) {
            float s = static_cast<float>(knobValue(*this, "eyeSeparation"));
            float c = static_cast<float>(knobValue(*this, "convergenceDistance"));
            // Each eye sits half the separation from the centre and turns by the angle that meets
            // the axis at the convergence distance. A separation of 2 and a distance of 10 give
            // atan(0.1), about 5.7 degrees. A distance of 0 or less gives parallel eyes and avoids
            // the division.
            float toe = c > 0.0f ? std::atan(s / (2.0f * c)) : 0.0f;
            // The left eye mirrors the right one, so the offset and the turn must change sign
            // together.
            if (view == static_cast<int>(left)) {
                s = -s;
                toe = -toe;
            }
            bool linear = false;
            float start = 0.0f, exponent = 0.0f;
            // Type None keeps linear false and both numbers 0. Cosine with an exponent of 0 passes
            // those same arguments, so it gives the same camera as None.
            int type = static_cast<int>(knobValue(*this, "falloffType"));
            if (type == FalloffLinear) {
                linear = true;
                // The knob is in degrees and the camera takes radians: 90 becomes about 1.571.
                start = static_cast<float>(knobValue(*this, "separationFalloffStartAngle") * Quennel::Base::kDegToRad);
            } else if (type == FalloffCosine) {
                exponent = static_cast<float>(knobValue(*this, "separationFalloffExponent"));
            }
            if (still)
                camera_ = new RayCameraSlit(rec, formatSource(), linear, toe, s, start, exponent, 0.0f);
            else
                camera_ = new RayCameraSlitMB(rec, formatSource(), linear, toe, s, start, exponent);
        } else if (still) {
            camera_ = new RayCameraSpherical(rec, formatSource(), 0.0f);
        } else {
            camera_ = new RayCameraSphericalMB(rec, formatSource());
        }
        cameraProjectsToZero_ = true;
        // A transform without volume flattens or empties the picture, and eye knobs that overflow a float point
        // every ray nowhere: the picture would be the background alone.
        const double det = transformDeterminant(*rec);
        // Counts a zero, infinite or NaN determinant as flat, and the ray test is then skipped.
        const bool flat = !(std::isfinite(det) && det != 0.0);
        if (!flat && cameraGivesRays())
            return;
        // Chooses which input to blame. The transform is named if it is flat, if no eye knobs were
        // used, or if its determinant is below the smallest normal float, about 1.18e-38. A
        // uniform scale of 1e-13, with a determinant of 1e-39, falls in that last group. Otherwise
        // the eye knobs are named.
        if (flat || !stereo || !(std::fabs(det) >= std::numeric_limits<float>::min()))
            error("input 'cam': its transform has no inverse (determinant %g at the shutter's open)", det);
        else
            error("the eyes give no rays in 32-bit floats (eyeSeparation %g, convergenceDistance %g, falloff exponent "
                  "%g)",
                  knobValue(*this, "eyeSeparation"), knobValue(*this, "convergenceDistance"),
                  knobValue(*this, "separationFalloffExponent"));
        return;
    }
    // Any remaining projection code reports an error but goes on as perspective, so that camera_
    // is still set when the method ends.
    if (mode != Render::Perspective && mode != Render::Orthographic) {
        error("%s", kUvError);
        mode = Render::Perspective;
    }
    // A still camera is worked out once at time 0. The animated one is given the record, so that
    // it can follow the keys over the shutter.
    if (still)
        camera_ = new Quennel::Ray::ProjectiveCamera(buildProjectiveCamera(*rec, mode, formatSource(), 0.0f));
    else
        camera_ = new AnimatedProjectiveCamera(mode, rec, formatSource());
    const double det = transformDeterminant(*rec);
    const bool flat = !(std::isfinite(det) && det != 0.0);
    if (!flat && cameraGivesRays())
        return;
    // The same split as for the spherical cameras: an unusable or extremely small transform is
    // reported as such, and anything else is put down to the clip range and lens values.
    if (flat || !(std::fabs(det) >= std::numeric_limits<float>::min())) {
        error("input 'cam': its transform has no inverse (determinant %g at the shutter's open)", det);
        return;
    }
    // The lens knobs scale the same matrix as the clip range; name them all.
    const Quennel::Ray::Vec2f scale = rec->windowScale.evaluate(0.0f), shift = rec->windowTranslate.evaluate(0.0f);
    error("input 'cam': near %g and far %g give no rays in 32-bit floats (focal_length %g, horizontal_aperture %g, "
          "win_scale %g %g, win_translate %g %g)",
          rec->near.evaluate(0.0f), rec->far.evaluate(0.0f), rec->focalLength.evaluate(0.0f),
          rec->horizontalAperture.evaluate(0.0f), scale.x, scale.y, shift.x, shift.y);
}

// Called from buildCamera for each camera that adds a key, so a bad value later in the shutter is
// found as well. It reports the error itself and the caller only has to stop.
bool RayRender::clipRangeRenders(const CameraOp& c)
{
    // The host takes any positive doubles; the renderer's floats would make them 0 or
    // infinite, and every ray empty.
    const float n = static_cast<float>(c.Near()), f = static_cast<float>(c.Far());
    // Refuses zero, negative, NaN and subnormal values after narrowing. A near of 1e-50 becomes 0
    // and one of 1e-40 becomes subnormal; neither passes. The message prints the host's double,
    // not the narrowed value.
    if (!(n >= std::numeric_limits<float>::min())) {
        error("input 'cam': near %g is too small to render (at least %g)", c.Near(),
              static_cast<double>(std::numeric_limits<float>::min()));
        return false;
    }
    // A far of 1e39 is beyond the largest float, about 3.4e38, and becomes infinite.
    if (!std::isfinite(f)) {
        error("input 'cam': far %g is too large to render (at most %g)", c.Far(),
              static_cast<double>(std::numeric_limits<float>::max()));
        return false;
    }
    return true;
}

// Needs camera_ to be built and info_ to hold the output format. One bad ray out of the five is
// enough to return false.
bool RayRender::cameraGivesRays() const
{
    // The corners and the centre of the picture at the shutter's open.
    const Norv::Image::Format& format = info_.format();
    const float w = static_cast<float>(format.width()), h = static_cast<float>(format.height());
    // The two lists are read in pairs. For a 1920 by 1080 picture the points are (0, 0), (1919,
    // 0), (960, 540), (0, 1079) and (1919, 1079).
    const float xs[] = {0.0f, w - 1.0f, 0.5f * w, 0.0f, w - 1.0f}, ys[] = {0.0f, 0.0f, 0.5f * h, h - 1.0f, h - 1.0f};
    for (int i = 0; i < 5; ++i) {
        Quennel::Ray::CameraSample sample;
        sample.x = xs[i];
        sample.y = ys[i];
        sample.dx = sample.dy = 1.0f;
        Quennel::Ray::RayDifferential ray;
        camera_->generateRay(sample, ray);
        const Quennel::Ray::RaySegment& r = ray.ray;
        const bool finite = std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.origin.z) &&
                            std::isfinite(r.direction.x) && std::isfinite(r.direction.y) &&
                            std::isfinite(r.direction.z) && std::isfinite(r.tMax);
        // An empty segment or a zero direction can't hit anything, even if all its numbers are
        // finite. The squared length also catches directions too short for floats: components of
        // 1e-23 square to 0. The negated comparison refuses a NaN tMin as well.
        if (!finite || !(r.tMax > r.tMin) || dot(r.direction, r.direction) == 0.0f)
            return false;
    }
    return true;
}

// Creates the operator for a node; the caller takes over the new object.
Op* buildRayRender(Node* node) { return new RayRender(node); }

} // namespace Ray
} // namespace Ambrel
