// Ray cameras from the recorded host camera.
#include <RayRender/RayCamera.h>

#include <Base/qnAngles.h>
#include <Norv/Image/Iop.h>

#include <cmath>

namespace Ambrel {
namespace Ray {

namespace {

using Quennel::Base::kDegToRad;
using Quennel::Base::kHalfPiF;
using Quennel::Base::kPiF;
using Quennel::Base::kTwoPiF;

// Completes everything of the differential except its three rays: one scalar weight goes to all
// three channels and the ignore list starts empty. The callers set the rays themselves.
void fillMonoRest(const QR::CameraSample& sample, QR::RayDifferential& out)
{
    out.weight = QR::Vec3f(sample.weight, sample.weight, sample.weight);
    out.ignoreList.count = 0;
}

// Reads columns, not rows: the fourth holds the position, the first three the x, y and z axes. The
// axes are not normalized here, so a scale in the transform stays in them.
void readAxes(const QR::Matrix44f& M, QR::Vec3f& position, QR::Vec3f& x, QR::Vec3f& y, QR::Vec3f& z)
{
    position = QR::Vec3f(M.m[0][3], M.m[1][3], M.m[2][3]);
    x = QR::Vec3f(M.m[0][0], M.m[1][0], M.m[2][0]);
    y = QR::Vec3f(M.m[0][1], M.m[1][1], M.m[2][1]);
    z = QR::Vec3f(M.m[0][2], M.m[1][2], M.m[2][2]);
}

// Gives a ray its fixed range of 0.0001 to 1000. The spherical and slit cameras both end here, so
// the record's near and far planes do not limit their rays.
void finishSphericalRay(QR::RaySegment& out, float time)
{
    out.tMin = 0.0001f;
    out.tMax = 1000.0f;
    out.time = time;
    out.depth = 0;
    out.kind = 0;
}

} // namespace

// A record without keyframes gives the default matrix, so a camera that was never animated or set
// still has a usable transform. Otherwise the record's flag picks between blending keyframes and
// taking one keyframe as it stands.
QR::Matrix44f recordTransformAt(const RayCameraRecord& record, float t)
{
    if (record.transform.keyframes.empty())
        return QR::Matrix44f();
    return record.transform.interpolate ? record.transform.evaluate(t) : record.transform.keyframeAt(t);
}

// Evaluates every animated value at the one time t and joins them into a single camera-to-raster
// matrix. Nothing is kept between calls, so two times never mix in one camera.
QR::ProjectiveCamera buildProjectiveCamera(const RayCameraRecord& record, int mode, const Norv::Image::IopInfo* format,
                                           float t)
{
    QR::Vec2f translate = record.windowTranslate.evaluate(t);
    QR::Vec2f scale = record.windowScale.evaluate(t);
    QR::Matrix44f W;
    W.translate(QR::Vec3f(translate.x, translate.y, 0.0f));
    W.scale(QR::Vec3f(scale.x, scale.y, 1.0f));
    // The roll is recorded in degrees and turned the other way here. As the rightmost factor it
    // reaches a point before the window scale and translate do.
    W = W * QR::Matrix44f::rotationZ(static_cast<float>(-record.roll.evaluate(t) * kDegToRad));

    const Norv::Image::Format& f = format->format();
    float w = static_cast<float>(f.width()), h = static_cast<float>(f.height());
    float aspect = static_cast<float>(f.pixel_aspect()) * w / h;
    QR::Matrix44f R;
    // Puts the screen centre between the middle pixels: a width of 1920 gives 959.5, so whole
    // numbers are pixel centres. The half-pixel terms in polar and azimuth follow the same rule.
    R.translate(QR::Vec3f(w / 2.0f - 0.5f, h / 2.0f - 0.5f, 0.0f));
    // The height cancels out, which leaves pixel aspect times half the width. At 1920 by 1080 with
    // square pixels both scales are 960, so the horizontal aperture alone sets the field of view.
    R.scale(QR::Vec3f(w / 2.0f, aspect * h / 2.0f, 1.0f));

    // Focal length over half the aperture: 50 with an aperture of 25 gives 4. The aperture must
    // not be zero.
    float s = 2.0f * record.focalLength.evaluate(t) / record.horizontalAperture.evaluate(t);
    float nearPlane = record.near.evaluate(t), farPlane = record.far.evaluate(t);
    // Only mode 1 is orthographic; any other value falls through to perspective.
    QR::Matrix44f P = mode == 1 ? QR::Matrix44f::orthographic(s, nearPlane, farPlane)
                                : QR::Matrix44f::perspective(s, nearPlane, farPlane);
    // The product works from right to left on a point: window first, then projection, then raster.
    // Swapping factors would apply the window shift in pixels instead of screen units.
    return QR::ProjectiveCamera(recordTransformAt(record, t), R * P * W, nearPlane, farPlane);
}

// Keeps the bare pointers, so the record and the format must outlive the camera.
AnimatedProjectiveCamera::AnimatedProjectiveCamera(int m, const RayCameraRecord* r, const Norv::Image::IopInfo* f)
    : mode(m), record(r), format(f)
{}

// Builds a whole camera for each sample at that sample's own time, which is what blurs a moving
// camera. The cost is paid per ray.
void AnimatedProjectiveCamera::generateRay(const QR::CameraSample& sample, QR::RayDifferential& out) const
{
    buildProjectiveCamera(*record, mode, format, sample.time).generateRay(sample, out);
}

QR::Vec2f AnimatedProjectiveCamera::motionVector(const QR::Intersection& hit, float time) const
{
    return buildProjectiveCamera(*record, mode, format, time).motionVector(hit, time);
}

QR::Vec2f AnimatedProjectiveCamera::project(const QR::Vec3f& worldPoint, float time) const
{
    return buildProjectiveCamera(*record, mode, format, time).project(worldPoint, time);
}

// Reads the transform once, at t. The time given with a later ray is only stamped on it and does
// not move the camera.
RayCameraSpherical::RayCameraSpherical(const RayCameraRecord* record, const Norv::Image::IopInfo* format, float t)
{
    readAxes(recordTransformAt(*record, t), position, xAxis, yAxis, zAxis);
    width = format->format().width();
    inverseWidth = 1.0f / static_cast<float>(width);
    inverseHeight = 1.0f / static_cast<float>(format->format().height());
}

// Angle up from straight down, through the pixel's centre. With a height of 1080, y = 539.5 gives
// half of pi, the horizon.
SinCos RayCameraSpherical::polar(float y) const { return SinCos(kPiF * (y + 0.5f) * inverseHeight); }

// Angle round the vertical axis. With a width of 2048, x = 1023.5 gives pi, which aim turns into
// the view along negative z.
SinCos RayCameraSpherical::azimuth(float x) const { return SinCos(kTwoPiF * (x + 0.5f) * inverseWidth); }

void RayCameraSpherical::aim(const SinCos& theta, const SinCos& phi, float time, QR::RaySegment& out) const
{
    const float st = theta.s;
    QR::Vec3f d(-st * phi.s, -theta.c, st * phi.c);
    out.origin = position;
    // Normalizes after the axes are applied, since they may carry the transform's scale.
    out.direction = QR::normalize(xAxis * d.x + yAxis * d.y + zAxis * d.z);
    finishSphericalRay(out, time);
}

void RayCameraSpherical::rayThrough(float x, float y, float time, QR::RaySegment& out) const
{
    aim(polar(y), azimuth(x), time, out);
}

// A neighbour differs from the main ray in one angle only, so theta and phi are each computed once
// and shared.
void RayCameraSpherical::generateRay(const QR::CameraSample& sample, QR::RayDifferential& out) const
{
    const SinCos theta = polar(sample.y), phi = azimuth(sample.x);
    aim(theta, phi, sample.time, out.ray);
    aim(theta, azimuth(sample.x + sample.dx), sample.time, out.rayDx);
    aim(polar(sample.y + sample.dy), phi, sample.time, out.rayDy);
    fillMonoRest(sample, out);
}

// Takes angles worked out beforehand, such as the pairs from columnAngles, and goes through the
// same aim as the sample version, so equal angles give equal rays.
void RayCameraSpherical::generateRay(const SinCos& theta, const SinCos& thetaDy, const SinCos& phi, const SinCos& phiDx,
                                     float time, float weight, QR::RayDifferential& out) const
{
    aim(theta, phi, time, out.ray);
    aim(theta, phiDx, time, out.rayDx);
    aim(thetaDy, phi, time, out.rayDy);
    out.weight = QR::Vec3f(weight, weight, weight);
    out.ignoreList.count = 0;
}

// Returns a shared table with two angles per sample, the sample's own and its x neighbour's,
// starting at 2 * (x * n + i). The first successful call fixes n and the offsets. The jitter of
// later calls is not compared, so callers with the same n must pass the same offsets. On null the
// caller computes the angles itself.
const SinCos* RayCameraSpherical::columnAngles(int n, const float* jitter) const
{
    if (n <= 0 || width <= 0 || static_cast<size_t>(width) * static_cast<size_t>(n) > kMaxColumnAngles)
        return nullptr;
    // The acquire pairs with the release below, so a thread that sees the flag set also sees the
    // finished table and takes no lock. The second test, under the lock, stops a waiting thread
    // from building it again.
    if (!m_columnsMade.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(m_columnMutex);
        if (!m_columnsMade.load(std::memory_order_relaxed)) {
            // The same float sums as the engine's samples, so the same angles to the bit.
            const float step = 1.0f / static_cast<float>(n);
            m_columns.resize(static_cast<size_t>(width) * n * 2);
            SinCos* out = m_columns.data();
            for (int x = 0; x < width; ++x)
                for (int i = 0; i < n; ++i) {
                    // The jitter holds three floats per sample, and the second is the x offset.
                    const float sx = static_cast<float>(x) + jitter[3 * i + 1];
                    *out++ = azimuth(sx);
                    *out++ = azimuth(sx + step);
                }
            m_columnSamples = n;
            // Must stay the last write: once it is set, other threads read the table and its
            // sample count without the lock.
            m_columnsMade.store(true, std::memory_order_release);
        }
    }
    // A table made for another sample count has a different layout, so it is refused rather than
    // read.
    return m_columnSamples == n ? m_columns.data() : nullptr;
}

RayCameraSphericalMB::RayCameraSphericalMB(const RayCameraRecord* r, const Norv::Image::IopInfo* f)
    : record(r), format(f)
{}

// Each sample gets a fresh still camera at its own time, so no column table carries over from one
// ray to the next.
void RayCameraSphericalMB::generateRay(const QR::CameraSample& sample, QR::RayDifferential& out) const
{
    RayCameraSpherical(record, format, sample.time).generateRay(sample, out);
}

RayCameraSlit::RayCameraSlit(const RayCameraRecord* record, const Norv::Image::IopInfo* format, bool linear, float toe,
                             float separation, float start, float exponent, float t)
{
    readAxes(recordTransformAt(*record, t), position, xAxis, yAxis, zAxis);
    float w = static_cast<float>(format->format().width()), h = static_cast<float>(format->format().height());
    longitudeStep = kTwoPiF / w;
    latitudeStep = kPiF / h;
    // The offsets centre the angles on the image. A width of 4 gives longitudes of -3/4, -1/4, 1/4
    // and 3/4 of pi.
    longitudeOffset = (w - 1.0f) * kPiF / w;
    latitudeOffset = (h - 1.0f) * kHalfPiF / h;
    toeIn = toe;
    halfSeparation = 0.5f * separation;
    falloffExponent = exponent;
    linearFalloff = linear;
    falloffStart = start;
    falloffRange = kHalfPiF - start;
}

// Puts the eye on a horizontal circle at the pixel's longitude and looks along that circle's
// tangent, turned by the toe-in. The circle shrinks towards the poles by the falloff.
void RayCameraSlit::rayThrough(float x, float y, float time, QR::RaySegment& out) const
{
    float phi = y * latitudeStep - latitudeOffset;
    float theta = x * longitudeStep - longitudeOffset;
    float f;
    if (linearFalloff) {
        float a = std::fabs(phi);
        // Full separation up to the start angle, then a straight fall to zero at the pole.
        // Starting at pi/4, a latitude of 3/8 pi gives 0.5. The negated test also avoids dividing
        // by an empty range.
        f = (a <= falloffStart || !(falloffRange > 0.0f)) ? 1.0f : (kHalfPiF - a) / falloffRange;
    } else {
        f = std::pow(std::cos(phi), falloffExponent);
    }
    float r = f * halfSeparation;
    float ct = std::cos(theta), st = std::sin(theta);
    out.origin = position + (xAxis * ct + zAxis * st) * r;
    // With no toe-in the view is at right angles to the eye's offset; a positive one turns an eye
    // with positive separation inwards.
    float psi = theta - toeIn;
    float cp = std::cos(phi);
    QR::Vec3f d(std::sin(psi) * cp, std::sin(phi), -std::cos(psi) * cp);
    out.direction = QR::normalize(xAxis * d.x + yAxis * d.y + zAxis * d.z);
    finishSphericalRay(out, time);
}

// Each neighbour is traced in full because the eye moves with the pixel, so the three origins can
// differ, unlike in the spherical camera.
void RayCameraSlit::generateRay(const QR::CameraSample& sample, QR::RayDifferential& out) const
{
    rayThrough(sample.x, sample.y, sample.time, out.ray);
    rayThrough(sample.x + sample.dx, sample.y, sample.time, out.rayDx);
    rayThrough(sample.x, sample.y + sample.dy, sample.time, out.rayDy);
    fillMonoRest(sample, out);
}

RayCameraSlitMB::RayCameraSlitMB(const RayCameraRecord* r, const Norv::Image::IopInfo* f, bool linear, float toe,
                                 float sep, float start, float exponent)
    : record(r), format(f), toeIn(toe), separation(sep), falloffStart(start), falloffExponent(exponent),
      linearFalloff(linear)
{}

// Builds the slit camera anew at the sample's time, with the stored settings unchanged.
void RayCameraSlitMB::generateRay(const QR::CameraSample& sample, QR::RayDifferential& out) const
{
    RayCameraSlit(record, format, linearFalloff, toeIn, separation, falloffStart, falloffExponent, sample.time)
        .generateRay(sample, out);
}

} // namespace Ray
} // namespace Ambrel
