/*
 * Removes and restores lens distortion. A pixel is normalised about the image centre, shifted to
 * the distortion centre, divided per axis by a polynomial in the squared radius, and scaled back
 * to pixels. The opposite direction has no closed form here, so it is solved by Newton steps on
 * that same division. Undistorting works after either constructor, but the distort methods need
 * the one with an iteration count, which fills in the coefficients, centre and step limit they
 * read.
 */
#include "libTessimVR/MultiView/qnLensModel.h"

#include <libTessimVR/Base/qnMath.h>

#include <algorithm>
#include <cmath>

namespace Quennel {
namespace MultiView {

// A copy is not always identical: without the anamorphic flag the squeeze becomes 1, so a stale
// value is not carried along. The assignment below follows the same rule, and a new field has to
// be added to both.
LensModel::LensModel(const LensModel& other)
    : centreX(other.centreX), centreY(other.centreY), asymmetricX(other.asymmetricX), asymmetricY(other.asymmetricY),
      squeeze(other.anamorphic ? other.squeeze : 1.0f), coefficients(other.coefficients), anamorphic(other.anamorphic)
{}

LensModel& LensModel::operator=(const LensModel& other)
{
    if (this != &other) {
        centreX = other.centreX;
        centreY = other.centreY;
        asymmetricX = other.asymmetricX;
        asymmetricY = other.asymmetricY;
        squeeze = other.anamorphic ? other.squeeze : 1.0f;
        coefficients = other.coefficients;
        anamorphic = other.anamorphic;
    }
    return *this;
}

float LensModel::setCoefficient(int index, float value)
{
    if (index < 0)
        return value;
    // Grows on demand and fills gaps with zero: index 3 on an empty list leaves entries 0 to 2 at
    // zero. A negative index stores nothing.
    if (static_cast<std::size_t>(index) >= coefficients.size())
        coefficients.resize(static_cast<std::size_t>(index) + 1, 0.0f);
    coefficients[static_cast<std::size_t>(index)] = value;
    return value;
}

bool LensModel::hasDistortion() const
{
    for (float k : coefficients)
        if (k != 0.0f)
            return true;
    // A shifted centre counts as distortion even with zero coefficients. The squeeze is not asked,
    // since it only divides other terms.
    return centreX != 0.0f || centreY != 0.0f || asymmetricX != 0.0f || asymmetricY != 0.0f;
}

LensImageFrame::LensImageFrame(int x0, int y0, int x1, int y1, double pixelAspect)
{
    // The corners are inclusive, hence the added 1: 0 to 1919 is 1920 wide. The box itself is
    // moved to start at zero.
    const float w = static_cast<float>(x1 - x0 + 1);
    const float h = static_cast<float>(y1 - y0 + 1);
    boxX0 = 0.0f;
    boxX1 = w;
    boxY0 = 0.0f;
    boxY1 = h;
    // Half the longer side is one unit. For 1920 x 1080 the scale is 960 and the centre (960,
    // 540), so x runs from -1 to 1 and y from -0.5625 to 0.5625. A pixel aspect of 2 halves scaleX
    // to 480.
    scaleY = std::max(w, h) / 2.0f;
    const float aspect = static_cast<float>(pixelAspect);
    scaleX = aspect != 1.0f ? scaleY / aspect : scaleY;
    centreX = w / 2.0f;
    centreY = h / 2.0f;
}

DistortionCoefficients::DistortionCoefficients(const LensModel& model)
{
    // The squeeze weakens the horizontal terms only: squeeze 2 and k1 0.1 give k1X 0.05 and k1Y
    // 0.1. It must not be zero. Coefficients past the second have no effect here.
    const float s = model.anamorphic ? model.squeeze : 1.0f;
    const float k1 = model.coefficient(0);
    const float k2 = model.coefficient(1);
    k1X = k1 / s;
    k1Y = k1;
    k2X = k2 / s;
    k2Y = k2;
    asymmetricX = static_cast<double>(model.asymmetricX) / static_cast<double>(s);
    asymmetricY = model.asymmetricY;
}

double DistortionCoefficients::dx(double u, double v) const
{
    // The squares are rounded to float as in undistortAbout, so that both compute the same factor.
    // r is the squared radius: for (0.6, 0.8) it is 1, and k1X 0.1 alone gives 1.1.
    const double uu = static_cast<float>(u * u), vv = static_cast<float>(v * v);
    const double r = uu + vv;
    return 1.0 + k1X * r + k2X * r * r + asymmetricX * vv;
}

double DistortionCoefficients::dy(double u, double v) const
{
    const double uu = static_cast<float>(u * u), vv = static_cast<float>(v * v);
    const double r = uu + vv;
    return 1.0 + k1Y * r + k2Y * r * r + asymmetricY * uu;
}

void DistortionCoefficients::apply(float u, float v, float& outU, float& outV) const
{
    // Multiplies where undistortion divides, so it only approximates the inverse; newtonInverse
    // takes it as its first guess. With k1 0.1, (0.5, 0) becomes 0.5125, and dividing that by its
    // own factor gives about 0.4994.
    outU = static_cast<float>(u * dx(u, v));
    outV = static_cast<float>(v * dy(u, v));
}

void DistortionCoefficients::inverseJacobian(float u, float v, float inv[4]) const
{
    const float r = u * u + v * v;
    const float ddx = static_cast<float>(dx(u, v)), ddy = static_cast<float>(dy(u, v));
    const float ax = static_cast<float>(asymmetricX), ay = static_cast<float>(asymmetricY);
    QnMatrix2 j;
    // Quotient rule on u / dx and v / dy, where r has the derivative 2u and r * r has 4ru. The
    // asymmetric term of x depends on v alone, so it shows up only in the mixed entry, and
    // likewise for y.
    j(0, 0) = 1.0f / ddx - u * (2.0f * k1X * u + 4.0f * k2X * r * u) / (ddx * ddx);
    j(0, 1) = -u * (2.0f * k1X * v + 4.0f * k2X * r * v + 2.0f * ax * v) / (ddx * ddx);
    j(1, 0) = -v * (2.0f * k1Y * u + 4.0f * k2Y * r * u + 2.0f * ay * u) / (ddy * ddy);
    j(1, 1) = 1.0f / ddy - v * (2.0f * k1Y * v + 4.0f * k2Y * r * v) / (ddy * ddy);
    const QnMatrix2 i = j.inverse();
    // Row by row, the order in which newtonInverse reads it.
    inv[0] = i(0, 0);
    inv[1] = i(0, 1);
    inv[2] = i(1, 0);
    inv[3] = i(1, 1);
}

LensDistortion::LensDistortion(const LensModel& lens, const LensImageFrame& imageFrame)
    : model(lens), undistortion(model), frame(imageFrame), outputScaleX(imageFrame.scaleX),
      outputScaleY(imageFrame.scaleY)
{}

LensDistortion::LensDistortion(const LensModel& lens, const LensImageFrame& imageFrame, int iterations)
    : LensDistortion(lens, imageFrame)
{
    distortion = undistortion;
    distortionCentreX = model.centreX;
    distortionCentreY = model.centreY;
    maxIterations = iterations;
}

LensPoint LensDistortion::normalise(LensPoint p) const
{
    LensPoint n;
    normalise(p.x, p.y, n.x, n.y);
    return n;
}

void LensDistortion::normalise(float x, float y, float& nx, float& ny) const
{
    nx = (x - frame.centreX) / frame.scaleX;
    ny = (y - frame.centreY) / frame.scaleY;
}

LensPoint LensDistortion::denormalise(LensPoint p) const
{
    denormaliseInPlace(p.x, p.y);
    return p;
}

void LensDistortion::denormalise(float nx, float ny, float& x, float& y) const
{
    x = nx;
    y = ny;
    denormaliseInPlace(x, y);
}

void LensDistortion::denormaliseInPlace(float& x, float& y) const
{
    // Uses the output scale, whereas normalise uses the frame's. The two are inverse to each other
    // only while these scales agree.
    x = x * outputScaleX + frame.centreX;
    y = y * outputScaleY + frame.centreY;
}

// n is normalised; divides it about the distortion centre and returns r^2.
double LensDistortion::undistortAbout(LensPoint& n) const
{
    const float u = n.x - model.centreX, v = n.y - model.centreY;
    const double uu = static_cast<float>(u * u), vv = static_cast<float>(v * v);
    const double r = uu + vv;
    // The same polynomials as DistortionCoefficients::dx and dy, written out; a change to one has
    // to be made in the other, or newtonInverse would no longer invert this method.
    const double dx = 1.0 + undistortion.k1X * r + undistortion.k2X * r * r + undistortion.asymmetricX * vv;
    const double dy = 1.0 + undistortion.k1Y * r + undistortion.k2Y * r * r + undistortion.asymmetricY * uu;
    n.x = static_cast<float>(u / dx) + model.centreX;
    n.y = static_cast<float>(v / dy) + model.centreY;
    return r;
}

LensPoint LensDistortion::undistortPoint(LensPoint p) const
{
    undistortPointInPlace(p);
    return p;
}

void LensDistortion::undistortPoint(float x, float y, float& ux, float& uy) const
{
    LensPoint p{x, y};
    undistortPointInPlace(p);
    ux = p.x;
    uy = p.y;
}

double LensDistortion::undistortPointInPlace(LensPoint& p) const
{
    LensPoint n = normalise(p);
    // The squared radius belongs to the distorted point, in normalised units from the distortion
    // centre.
    const double r = undistortAbout(n);
    p = denormalise(n);
    return r;
}

void LensDistortion::undistortPoints(std::vector<LensPoint>& points) const
{
    for (LensPoint& p : points)
        undistortPointInPlace(p);
}

LensPoint LensDistortion::undistortNormalised(LensPoint p) const
{
    // The point is already normalised, so neither frame nor output scale is applied.
    undistortAbout(p);
    return p;
}

void LensDistortion::undistortNormalisedInPlace(LensPoint& p) const { undistortAbout(p); }

LensPoint LensDistortion::getDistortionCentre() const
{
    // The distortion centre is a fixed point of the division, so this is also its place in the
    // undistorted image.
    return {model.centreX * outputScaleX + frame.centreX, model.centreY * outputScaleY + frame.centreY};
}

void LensDistortion::getUndistortedBounds(const float box[4], float bounds[4]) const
{
    const float x0 = box[0], x1 = box[1], y0 = box[2], y1 = box[3];
    const float xm = (x0 + x1) / 2.0f, ym = (y0 + y1) / 2.0f;
    // Edge midpoints are tested along with the corners because distortion bends the edges and the
    // extreme may lie halfway. Both arrays are ordered x0, x1, y0, y1.
    const LensPoint corners[8] = {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, ym}, {xm, y1}, {x1, ym}, {xm, y0}};
    auto roundPixel = [](float v) {
        const float f = std::floor(v);
        // Halves go up, also for negative values: 2.5 becomes 3 and -2.5 becomes -2.
        return (v - f) >= 0.5f ? f + 1.0f : f;
    };
    for (int i = 0; i < 8; ++i) {
        const LensPoint u = undistortPoint(corners[i]);
        const float ux = roundPixel(u.x), uy = roundPixel(u.y);
        // The first point sets all four bounds, so the caller need not initialise them.
        if (i == 0 || ux < bounds[0])
            bounds[0] = ux;
        if (i == 0 || ux > bounds[1])
            bounds[1] = ux;
        if (i == 0 || uy < bounds[2])
            bounds[2] = uy;
        if (i == 0 || uy > bounds[3])
            bounds[3] = uy;
    }
}

LensPoint LensDistortion::newtonInverse(LensPoint ideal, bool bounded) const
{
    const float x0 = ideal.x - distortionCentreX, y0 = ideal.y - distortionCentreY;
    LensPoint g;
    distortion.apply(x0, y0, g.x, g.y);
    const LensPoint offset{distortionCentreX, distortionCentreY};
    // Without iterations the first guess is the answer.
    if (maxIterations <= 0)
        return {g.x + offset.x, g.y + offset.y};
    // Twice the distance of the ideal point from the distortion centre; the bounded variant treats
    // anything farther out as divergence.
    const float limit = 2.0f * std::sqrt(x0 * x0 + y0 * y0);
    LensPoint next = g;
    for (int step = 0;;) {
        // The error is what undistorting the guess yields minus the ideal point, so at zero the
        // guess is the exact inverse.
        const float ex = static_cast<float>(g.x / distortion.dx(g.x, g.y)) - x0;
        const float ey = static_cast<float>(g.y / distortion.dy(g.x, g.y)) - y0;
        float inv[4];
        distortion.inverseJacobian(g.x, g.y, inv);
        next.x = g.x - (inv[0] * ex + inv[1] * ey);
        next.y = g.y - (inv[2] * ex + inv[3] * ey);
        // Converged once a step no longer changes the float values. If rounding makes the guess
        // alternate, the step limit ends the loop.
        if (next.x == g.x && next.y == g.y)
            break;
        if (bounded && std::sqrt(next.x * next.x + next.y * next.y) > limit) {
            next = g; // diverging: keep the guess from before this step
            break;
        }
        // Counted after the update, so a limit of 1 makes exactly one Newton step.
        ++step;
        g = next;
        if (step >= maxIterations)
            break;
    }
    return {next.x + offset.x, next.y + offset.y};
}

LensPoint LensDistortion::distortNormalised(LensPoint ideal) const { return newtonInverse(ideal, false); }
LensPoint LensDistortion::distortNormalisedBounded(LensPoint ideal) const { return newtonInverse(ideal, true); }
LensPoint LensDistortion::distortToNormalised(LensPoint ideal) const { return distortNormalised(normalise(ideal)); }
LensPoint LensDistortion::distortToNormalisedBounded(LensPoint ideal) const
{
    return distortNormalisedBounded(normalise(ideal));
}
LensPoint LensDistortion::distortPoint(LensPoint ideal) const
{
    // Pixels to pixels without the divergence check. The input is read with the frame's scale and
    // the result written with the output scale.
    return denormalise(distortNormalised(normalise(ideal)));
}

} // namespace MultiView
} // namespace Quennel
