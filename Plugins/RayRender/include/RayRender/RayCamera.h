#pragma once
// The render camera: the host camera of every sample scene recorded over the
// shutter, and the ray cameras built from that record.
#include <Ray/qnRayAnimatedTransform.h>
#include <Ray/qnRayCamera.h>
#include <Ray/qnRayMotionValue.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace Norv {
namespace Image {
class IopInfo;
}
} // namespace Norv

namespace Ambrel {
namespace Ray {

namespace QR = Quennel::Ray;

// One key per recorded sample; times relative to the first sample scene.
struct RayCameraRecord {
    QR::AnimatedTransform transform; // camera to world
    QR::FloatMB roll;                // window roll, degrees
    QR::Vec2fMB windowTranslate;
    QR::Vec2fMB windowScale;
    QR::FloatMB horizontalAperture;
    QR::FloatMB focalLength;
    QR::FloatMB near;
    QR::FloatMB far;
};

// Camera to world of the record at t: interpolated or the held keyframe.
QR::Matrix44f recordTransformAt(const RayCameraRecord& record, float t);

// The perspective (mode other than 1) or orthographic (1) camera of the record
// at t for the output format of `format`.
QR::ProjectiveCamera buildProjectiveCamera(const RayCameraRecord& record, int mode, const Norv::Image::IopInfo* format,
                                           float t);

// Rebuilds the projective camera at every sample time.
class AnimatedProjectiveCamera : public QR::ICamera {
public:
    AnimatedProjectiveCamera(int mode, const RayCameraRecord* record, const Norv::Image::IopInfo* format);
    void generateRay(const QR::CameraSample& sample, QR::RayDifferential& out) const override;
    QR::Vec2f motionVector(const QR::Intersection& hit, float time) const override;
    QR::Vec2f project(const QR::Vec3f& worldPoint, float time) const override;

    int mode;
    const RayCameraRecord* record;
    const Norv::Image::IopInfo* format;
};

// Lat-long camera: row 0 looks down, the middle column forward (-z).
// Sine and cosine of a lat-long angle: a sample and its x differential share the polar angle,
// it and its y differential the azimuth.
struct SinCos {
    float s = 0.0f, c = 1.0f;
    SinCos() = default;
    explicit SinCos(float angle) : s(std::sin(angle)), c(std::cos(angle)) {}
};

class RayCameraSpherical : public QR::ICamera {
public:
    RayCameraSpherical(const RayCameraRecord* record, const Norv::Image::IopInfo* format, float t);
    void generateRay(const QR::CameraSample& sample, QR::RayDifferential& out) const override;
    QR::Vec2f motionVector(const QR::Intersection&, float) const override { return QR::Vec2f(0.0f, 0.0f); }
    QR::Vec2f project(const QR::Vec3f&, float) const override { return QR::Vec2f(0.0f, 0.0f); }
    void rayThrough(float x, float y, float time, QR::RaySegment& out) const;

    // The row engine's samples sit at column + jitter with an x step of 1 / n: every column's
    // azimuths of its n samples and their x differentials, pairs [(column * n + i) * 2 + 0/1],
    // made by the first row that asks and kept for the camera's life. Null for another n or
    // past kMaxColumnAngles pairs; the engine then aims each sample itself.
    const SinCos* columnAngles(int n, const float* jitter) const;
    static constexpr size_t kMaxColumnAngles = size_t(1) << 20;
    // The ray of a sample from the sines and cosines of its angles (theta of y and of y + dy,
    // phi of x and of x + dx): what generateRay makes, without the trigonometry.
    void generateRay(const SinCos& theta, const SinCos& thetaDy, const SinCos& phi, const SinCos& phiDx, float time,
                     float weight, QR::RayDifferential& out) const;
    SinCos polar(float y) const;
    SinCos azimuth(float x) const;

    QR::Vec3f position, xAxis, yAxis, zAxis;
    float inverseWidth, inverseHeight;
    int width;

private:
    void aim(const SinCos& theta, const SinCos& phi, float time, QR::RaySegment& out) const;

    mutable std::mutex m_columnMutex;
    mutable std::atomic<bool> m_columnsMade{false};
    mutable int m_columnSamples = 0;
    mutable std::vector<SinCos> m_columns;
};

class RayCameraSphericalMB : public QR::ICamera {
public:
    RayCameraSphericalMB(const RayCameraRecord* record, const Norv::Image::IopInfo* format);
    void generateRay(const QR::CameraSample& sample, QR::RayDifferential& out) const override;
    QR::Vec2f motionVector(const QR::Intersection&, float) const override { return QR::Vec2f(0.0f, 0.0f); }
    QR::Vec2f project(const QR::Vec3f&, float) const override { return QR::Vec2f(0.0f, 0.0f); }

    const RayCameraRecord* record;
    const Norv::Image::IopInfo* format;
};

// One eye of the slit-scan stereo camera: each column seen from its own eye
// position on a circle of radius separation / 2 (shrunk towards the poles by
// the falloff), turned in by toeIn. Negative separation and toe-in: left eye.
class RayCameraSlit : public QR::ICamera {
public:
    RayCameraSlit(const RayCameraRecord* record, const Norv::Image::IopInfo* format, bool linearFalloff, float toeIn,
                  float separation, float falloffStart, float falloffExponent, float t);
    void generateRay(const QR::CameraSample& sample, QR::RayDifferential& out) const override;
    QR::Vec2f motionVector(const QR::Intersection&, float) const override { return QR::Vec2f(0.0f, 0.0f); }
    QR::Vec2f project(const QR::Vec3f&, float) const override { return QR::Vec2f(0.0f, 0.0f); }
    void rayThrough(float x, float y, float time, QR::RaySegment& out) const;

    QR::Vec3f position, xAxis, yAxis, zAxis;
    float longitudeStep, latitudeStep, longitudeOffset, latitudeOffset;
    float toeIn, halfSeparation, falloffExponent;
    bool linearFalloff;
    float falloffStart, falloffRange;
};

class RayCameraSlitMB : public QR::ICamera {
public:
    RayCameraSlitMB(const RayCameraRecord* record, const Norv::Image::IopInfo* format, bool linearFalloff, float toeIn,
                    float separation, float falloffStart, float falloffExponent);
    void generateRay(const QR::CameraSample& sample, QR::RayDifferential& out) const override;
    QR::Vec2f motionVector(const QR::Intersection&, float) const override { return QR::Vec2f(0.0f, 0.0f); }
    QR::Vec2f project(const QR::Vec3f&, float) const override { return QR::Vec2f(0.0f, 0.0f); }

    const RayCameraRecord* record;
    const Norv::Image::IopInfo* format;
    float toeIn, separation, falloffStart, falloffExponent;
    bool linearFalloff;
};

} // namespace Ray
} // namespace Ambrel
