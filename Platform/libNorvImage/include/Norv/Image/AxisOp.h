#pragma once
// 3-D operators with a transform: cameras and lights. The transform comes
// from the axis knob "transform" (sub-knobs translate, rotate, scaling, ...);
// matrix() is object to world, imatrix() its inverse. Matrices are
// column-major (Matrix4::array()).
#include <Norv/Image/Channel.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Op.h>

namespace Norv {
namespace Image {

class AxisOp : public Op {
public:
    explicit AxisOp(Node* node);
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void knobs(Knob_Callback f) override;
    void _validate(bool for_real) override;

    const Matrix4& matrix() const { return matrix_; }
    const Matrix4& imatrix() const { return imatrix_; }
    const Matrix4& local() const { return local_; }
    // Node-less operators (default cameras, tests).
    void setMatrix(const Matrix4& m);

protected:
    Matrix4 local_;

private:
    Matrix4 matrix_, imatrix_;
};

// Knobs: "transform", "projection" (0 perspective, 1 orthographic, 2 uv,
// 3 spherical), "focal_length", "horizontal_aperture", "near", "far",
// "win_translate", "win_scale", "winroll" (degrees). A bad value fails
// validation naming the knob.
class CameraOp : public AxisOp {
public:
    enum Projection { Perspective = 0, Orthographic = 1, UV = 2, Spherical = 3 };

    explicit CameraOp(Node* node);
    const char* Class() const override { return "Camera"; }
    void knobs(Knob_Callback f) override;
    void _validate(bool for_real) override;

    int projection_mode() const { return projection_; }
    double focal_length() const { return focal_; }
    double horizontal_aperture() const { return haperture_; }
    double Near() const { return near_; }
    double Far() const { return far_; }
    const double* win_translate() const { return winTranslate_; }
    const double* win_scale() const { return winScale_; }
    double win_roll() const { return winRoll_; }

    // For node-less cameras.
    void setLens(int projection, double focal, double haperture, double nearPlane, double farPlane);
    void setWindow(double tx, double ty, double sx, double sy, double roll);

private:
    void checkFloats();

    int projection_ = Perspective;
    double focal_ = 50.0, haperture_ = 24.576, near_ = 0.1, far_ = 10000.0;
    double winTranslate_[2] = {0.0, 0.0}, winScale_[2] = {1.0, 1.0}, winRoll_ = 0.0;
};

// Knobs: "transform", "color", "intensity", "falloff_type" (0 none,
// 1 linear, 2 quadratic, 3 cubic), "cast_shadows", "shadow_channel",
// "shadow_bias", "shadow_mode" (0 solid, 1 clipped alpha, 2 full alpha).
// A light shines along its -z axis.
class LightOp : public AxisOp {
public:
    enum LightType { Point = 0, Directional = 1, Spot = 2 };

    explicit LightOp(Node* node);
    void knobs(Knob_Callback f) override;
    // Also refuses a colour, intensity or shadow bias that is not a finite float.
    void _validate(bool for_real) override;
    virtual int lightType() const = 0;

    const float* color() const { return color_; }
    float intensity() const { return intensity_; }
    int falloffType() const { return falloff_; }
    bool cast_shadows() const { return castShadows_; }
    Channel shadow_channel() const { return shadowChannel_; }
    float shadow_bias() const { return shadowBias_; }
    int shadow_mode() const { return shadowMode_; }

protected:
    float color_[3] = {1.0f, 1.0f, 1.0f};
    float intensity_ = 1.0f;
    int falloff_ = 0;
    bool castShadows_ = false;
    Channel shadowChannel_ = Chan_Alpha;
    float shadowBias_ = 0.01f;
    int shadowMode_ = 0;
};

} // namespace Image
} // namespace Norv
