#pragma once
// The lens of a sequence's cameras and the per-image evaluator that moves positions between
// the measured (distorted) image and the ideal one. Undistortion is a division model in r^2
// with two asymmetric terms and an anamorphic squeeze on x; distortion inverts it by Newton.
// This is not the rig model's 1 + K1 r + K2 r^2 + K3 r^3 polynomial.
#include <vector>

namespace Quennel {
namespace MultiView {

class LensModel {
public:
    float centreX = 0.0f; // distortion centre offset from the image centre, normalised units
    float centreY = 0.0f;
    float asymmetricX = 0.0f;        // multiplies v^2 in the x denominator
    float asymmetricY = 0.0f;        // multiplies u^2 in the y denominator
    float squeeze = 1.0f;            // only meaningful when anamorphic
    std::vector<float> coefficients; // k1, k2, ...; only the first two are evaluated
    bool anamorphic = false;

    explicit LensModel(unsigned count = 1) : coefficients(count, 0.0f) {}
    // Copies take the squeeze only from an anamorphic source, else 1.
    LensModel(const LensModel& other);
    LensModel& operator=(const LensModel& other);

    // Grows the list with zeros up to index + 1 entries; returns value.
    float setCoefficient(int index, float value);
    // Squeeze and the anamorphic flag do not count.
    bool hasDistortion() const;
    float coefficient(unsigned i) const { return i < coefficients.size() ? coefficients[i] : 0.0f; }
};

// Normalisation of one camera image: the longer side spans [-1, 1], x in square-pixel units.
struct LensImageFrame {
    float boxX0 = 0.0f, boxX1 = 0.0f, boxY0 = 0.0f, boxY1 = 0.0f;
    float scaleX = 1.0f, scaleY = 1.0f;
    float centreX = 0.0f, centreY = 0.0f;

    LensImageFrame() = default;
    // From an inclusive window; its own x0, y0 only enter through the extents.
    LensImageFrame(int x0, int y0, int x1, int y1, double pixelAspect);
};

// Dx = 1 + k1X R + k2X R^2 + asymmetricX v^2, Dy = 1 + k1Y R + k2Y R^2 + asymmetricY u^2.
struct DistortionCoefficients {
    float k1X = 0.0f, k1Y = 0.0f, k2X = 0.0f, k2Y = 0.0f;
    double asymmetricX = 0.0, asymmetricY = 0.0;

    DistortionCoefficients() = default;
    explicit DistortionCoefficients(const LensModel& model);

    double dx(double u, double v) const;
    double dy(double u, double v) const;
    // (u Dx, v Dy): the multiplicative first guess of the inverse.
    void apply(float u, float v, float& outU, float& outV) const;
    // Inverse Jacobian of (u / Dx, v / Dy) at (u, v), row-major.
    void inverseJacobian(float u, float v, float inv[4]) const;
};

struct LensPoint {
    float x = 0.0f, y = 0.0f;
};

class LensDistortion {
public:
    LensModel model;
    DistortionCoefficients undistortion;
    LensImageFrame frame;
    float outputScaleX = 1.0f, outputScaleY = 1.0f;
    DistortionCoefficients distortion;
    float distortionCentreX = 0.0f, distortionCentreY = 0.0f;
    int maxIterations = 0;

    // Undistortion only: the distortion direction stays unset.
    LensDistortion(const LensModel& lens, const LensImageFrame& imageFrame);
    // Both directions, with the given Newton limit for distortion.
    LensDistortion(const LensModel& lens, const LensImageFrame& imageFrame, int iterations);

    LensPoint normalise(LensPoint p) const;
    void normalise(float x, float y, float& nx, float& ny) const;
    LensPoint denormalise(LensPoint p) const;
    void denormalise(float nx, float ny, float& x, float& y) const;
    void denormaliseInPlace(float& x, float& y) const;

    LensPoint undistortPoint(LensPoint p) const;
    void undistortPoint(float x, float y, float& ux, float& uy) const;
    // Writes the undistorted position back and returns r^2 about the distortion centre.
    double undistortPointInPlace(LensPoint& p) const;
    void undistortPoints(std::vector<LensPoint>& points) const;
    LensPoint undistortNormalised(LensPoint p) const;
    void undistortNormalisedInPlace(LensPoint& p) const;

    LensPoint getDistortionCentre() const;
    // {x0, x1, y0, y1} to {min x, max x, min y, max y} over corners and edge midpoints.
    void getUndistortedBounds(const float box[4], float bounds[4]) const;

    LensPoint distortPoint(LensPoint ideal) const;
    LensPoint distortToNormalised(LensPoint ideal) const;
    LensPoint distortNormalised(LensPoint ideal) const;
    LensPoint distortNormalisedBounded(LensPoint ideal) const;
    LensPoint distortToNormalisedBounded(LensPoint ideal) const;

private:
    double undistortAbout(LensPoint& n) const;
    LensPoint newtonInverse(LensPoint ideal, bool bounded) const;
};

} // namespace MultiView
} // namespace Quennel
