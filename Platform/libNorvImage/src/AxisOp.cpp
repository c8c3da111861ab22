// Transformed 3-D operators: cameras and lights.
#include <Norv/Image/AxisOp.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>

#include <cmath>

namespace Norv {
namespace Image {

AxisOp::AxisOp(Node* node) : Op(node) {}

// The knob writes into local_, not matrix_; edits reach matrix_ and its inverse when _validate
// runs.
void AxisOp::knobs(Knob_Callback f) { Axis_knob(f, &local_, "transform", "transform"); }

// Derived operators call this first and stop if it has set an error. The matrix and its inverse
// are renewed together, so they match even when the check below fails.
void AxisOp::_validate(bool)
{
    matrix_ = local_;
    imatrix_ = matrix_.inverse();
    // A value the knob took can still overflow the matrix's floats.
    if (!matrix_.finite())
        error("transform: the matrix is not finite (a translation, rotation or scale too large for 32-bit floats)");
}

// Sets local_ as well as matrix_, because _validate copies local_ over matrix_ and would otherwise
// undo the change. Nothing is checked here; a matrix that is not finite is reported by the next
// _validate.
void AxisOp::setMatrix(const Matrix4& m)
{
    local_ = matrix_ = m;
    imatrix_ = m.inverse();
}

CameraOp::CameraOp(Node* node) : AxisOp(node) {}

void CameraOp::knobs(Knob_Callback f)
{
    // The position of a name is the number stored in projection_, so the order has to agree with
    // the constants from Perspective to Spherical that _validate compares against.
    static const char* const projections[] = {"perspective", "orthographic", "uv", "spherical", nullptr};
    Enumeration_knob(f, &projection_, projections, "projection", "projection");
    Double_knob(f, &focal_, "focal_length", "focal length");
    // This range is not what _validate enforces: a focal length of 0.5 lies outside 1 to 200 and
    // still passes, since only values not above 0 are refused.
    SetRange(f, 1, 200);
    Double_knob(f, &haperture_, "horizontal_aperture", "horizontal aperture");
    SetRange(f, 0.1, 50);
    Double_knob(f, &near_, "near", "near");
    SetRange(f, 0.001, 10);
    Double_knob(f, &far_, "far", "far");
    SetRange(f, 1, 100000);
    XY_knob(f, winTranslate_, "win_translate", "window translate");
    XY_knob(f, winScale_, "win_scale", "window scale");
    Double_knob(f, &winRoll_, "winroll", "window roll");
    SetRange(f, -45, 45);
    AxisOp::knobs(f);
}

// Reports the first problem only, as each test is reached when the ones before it passed. The
// comparisons are written as !(x > 0) so that NaN fails them too. Near is known to be above 0 when
// far is compared with it, and equal planes are refused: near 0.1 with far 0.1 is an error.
void CameraOp::_validate(bool for_real)
{
    AxisOp::_validate(for_real);
    if (hasError())
        return;
    if (projection_ < Perspective || projection_ > Spherical)
        error("projection: unknown projection %d", projection_);
    else if (!(focal_ > 0))
        error("focal_length must be above 0 (it is %g)", focal_);
    else if (!(haperture_ > 0))
        error("horizontal_aperture must be above 0 (it is %g)", haperture_);
    else if (!(near_ > 0))
        error("near must be above 0 (it is %g)", near_);
    else if (!(far_ > near_))
        error("far must be above near (far %g, near %g)", far_, near_);
    else if (winScale_[0] == 0 || winScale_[1] == 0)
        error("win_scale must not be 0 (it is %g %g)", winScale_[0], winScale_[1]);
    else
        checkFloats();
}

// Called last from _validate. A NaN window scale, which passes the test against 0, is caught here.
void CameraOp::checkFloats()
{
    // Renderers keep these as floats, which a larger value overflows.
    const struct {
        const char* name;
        double value;
    } values[] = {{"focal_length", focal_},
                  {"horizontal_aperture", haperture_},
                  {"win_translate", winTranslate_[0]},
                  {"win_translate", winTranslate_[1]},
                  {"win_scale", winScale_[0]},
                  {"win_scale", winScale_[1]},
                  {"winroll", winRoll_}};
    // A focal length of 1e39 is a finite double but beyond the float maximum of about 3.4e38, so
    // the cast gives infinity and the error names that knob. The loop stops there, leaving one
    // message.
    for (const auto& v : values)
        if (!std::isfinite(static_cast<float>(v.value))) {
            error("%s: not finite as a 32-bit float (it is %g)", v.name, v.value);
            return;
        }
}

// Stores the values unchecked; a bad lens, such as far below near, shows up as an error in
// _validate.
void CameraOp::setLens(int projection, double focal, double haperture, double nearPlane, double farPlane)
{
    projection_ = projection;
    focal_ = focal;
    haperture_ = haperture;
    near_ = nearPlane;
    far_ = farPlane;
}

void CameraOp::setWindow(double tx, double ty, double sx, double sy, double roll)
{
    winTranslate_[0] = tx;
    winTranslate_[1] = ty;
    winScale_[0] = sx;
    winScale_[1] = sy;
    winRoll_ = roll;
}

LightOp::LightOp(Node* node) : AxisOp(node) {}

void LightOp::knobs(Knob_Callback f)
{
    // As with the projections, the list position is the stored number: "Quadratic" is 2. The
    // closing null ends the list.
    static const char* const falloffs[] = {"No Falloff", "Linear", "Quadratic", "Cubic", nullptr};
    static const char* const shadowModes[] = {"solid", "clipped alpha", "full alpha", nullptr};
    Color_knob(f, color_, "color", "color");
    Float_knob(f, &intensity_, "intensity", "intensity");
    SetRange(f, 0, 10);
    Enumeration_knob(f, &falloff_, falloffs, "falloff_type", "falloff type");
    Bool_knob(f, &castShadows_, "cast_shadows", "cast shadows");
    Channel_knob(f, &shadowChannel_, 1, "shadow_channel", "shadow channel");
    Float_knob(f, &shadowBias_, "shadow_bias", "shadow bias");
    SetRange(f, 0, 1);
    Enumeration_knob(f, &shadowMode_, shadowModes, "shadow_mode", "shadow mode");
    AxisOp::knobs(f);
}

// Color is tested before intensity, so a color that is not finite is not blamed on the intensity.
// The products matter on their own: intensity 1e30 and red 1e10 both fit a float, but their
// product 1e40 does not.
void LightOp::_validate(bool for_real)
{
    AxisOp::_validate(for_real);
    if (hasError())
        return;
    // Knob values are doubles; the light keeps floats, which a large one overflows.
    if (!std::isfinite(color_[0]) || !std::isfinite(color_[1]) || !std::isfinite(color_[2]))
        error("color: not finite as a 32-bit float (it is %g %g %g)", color_[0], color_[1], color_[2]);
    else if (!std::isfinite(intensity_) || !std::isfinite(intensity_ * color_[0]) ||
             !std::isfinite(intensity_ * color_[1]) || !std::isfinite(intensity_ * color_[2]))
        error("intensity: not finite as a 32-bit float, alone or times the color (it is %g)", intensity_);
    else if (!std::isfinite(shadowBias_))
        error("shadow_bias: not finite as a 32-bit float (it is %g)", shadowBias_);
}

} // namespace Image
} // namespace Norv
