#pragma once

// Plain value records of what the projections need to know: a camera, its
// lens distortion, the sphere the rays meet and the stereo set-up of a
// stitch. Copied by value; nothing here allocates.

#include <array>

#include <Norv/Image/Hash.h>
#include <Norv/Image/Vector3.h>

namespace Qir {
namespace ImageProjection {

using FloatPair = std::array<float, 2>;
using FloatTriple = std::array<float, 3>;

// 0 rectilinear, 1 fisheye, 2 lat-long, 3 cube map.
enum ProjectionTypeEnum { eRectilinear = 0, eFisheye = 1, eLatLong = 2, eCubeMap = 3 };
// 0 stereographic, 1 equidistant, 2 equisolid, 3 orthographic.
enum FisheyeModelEnum { eStereographic = 0, eEquidistant = 1, eEquisolid = 2, eOrthographic = 3 };
// 0 single front face, 1 cross 4 x 3, 2 strip 6 x 1, 3 block 3 x 2.
enum CubeLayoutEnum { eCubeSingleFace = 0, eCubeCross = 1, eCubeStrip = 2, eCubeBlock = 3 };

class CameraParameters {
public:
    void setFieldOfView(float v) { fieldOfView_ = v; }
    void setFocalLength(float v) { focalLength_ = v; }
    void setSensorSize(float w, float h) { sensorSize_ = {w, h}; }
    void setPosition(float x, float y, float z) { position_ = {x, y, z}; }
    void setRotation(const Norv::Image::Vector3& r) { rotation_ = {r.x, r.y, r.z}; }
    void setRotation(float x, float y, float z) { rotation_ = {x, y, z}; }
    void setProjectionType(int type) { projectionType_ = type; }
    void setProjectionType(const ProjectionTypeEnum& type) { projectionType_ = type; }
    void setFisheyeModel(int model) { fisheyeModel_ = model; }

    float fieldOfView() const { return fieldOfView_; }
    float focalLength() const { return focalLength_; }
    FloatPair sensorSize() const { return sensorSize_; }
    Norv::Image::Vector3 position() const { return {position_[0], position_[1], position_[2]}; }
    // Degrees about x, y and z; orientation R = Ry(y) Rx(x) Rz(z).
    Norv::Image::Vector3 rotation() const { return {rotation_[0], rotation_[1], rotation_[2]}; }
    int projectionType() const { return projectionType_; }
    int fisheyeModel() const { return fisheyeModel_; }

    // Focal length a camera of `type` needs to cover the same view (single
    // precision). The flag picks between the tangent and arc forms.
    float convertedFocalLength(int type, bool flag) const;
    // R (0, 0, -1).
    Norv::Image::Vector3 direction() const;
    // (longitude, latitude) of the direction, radians.
    FloatPair directionAngles() const;
    // Turns the camera about the rig centre by Ry(y) Rx(x) Rz(z) (degrees).
    void rotate(float x, float y, float z);

private:
    float fieldOfView_ = 1.0f;
    float focalLength_ = 1.0f;
    FloatPair sensorSize_{1.0f, 1.0f};
    FloatTriple position_{0.f, 0.f, 0.f};
    FloatTriple rotation_{0.f, 0.f, 0.f};
    int projectionType_ = eFisheye;
    int fisheyeModel_ = eEquidistant;
};

class DistortionParameters {
public:
    void setDistortion(float k1, float k2, float k3) { distortion_ = {k1, k2, k3}; }
    void setCentreShift(float x, float y) { centreShift_ = {x, y}; }
    void setUndistort(bool v) { undistort_ = v; }

    // K1, K2, K3 of 1 + K1 r + K2 r^2 + K3 r^3, r in half image widths.
    FloatTriple distortion() const { return distortion_; }
    FloatPair centreShift() const { return centreShift_; }
    // True: the polynomial maps ideal to image positions (applied forward).
    bool undistort() const { return undistort_; }

private:
    FloatTriple distortion_{0.f, 0.f, 0.f};
    FloatPair centreShift_{0.f, 0.f};
    bool undistort_ = true;
};

class SphereParameters {
public:
    void setRotation(float x, float y, float z) { rotation_ = {x, y, z}; }
    void setRotation(const Norv::Image::Vector3& r) { rotation_ = {r.x, r.y, r.z}; }
    void setRadius(float d) { depths_ = {d, d, d}; }
    void setRadius(float south, float equator, float north) { depths_ = {south, equator, north}; }
    void setZoneEdges(float south, float north) { zoneEdges_ = {south, north}; }
    void setZoneFalloffs(float south, float north) { zoneFalloffs_ = {south, north}; }

    Norv::Image::Vector3 rotation() const { return {rotation_[0], rotation_[1], rotation_[2]}; }
    // South, equator and north depths.
    FloatTriple radius() const { return depths_; }
    // Fractions of the lat-long height from the bottom.
    FloatPair zoneEdges() const { return zoneEdges_; }
    FloatPair zoneFalloffs() const { return zoneFalloffs_; }

private:
    FloatTriple rotation_{0.f, 0.f, 0.f};
    FloatTriple depths_{100.f, 100.f, 100.f};
    FloatPair zoneEdges_{0.f, 1.0f};
    FloatPair zoneFalloffs_{0.f, 0.f};
};

bool isPanoramicProjection(int type);

// Lat-long coordinates in single precision.
float longitudeToU(float lon);
float latitudeToV(float lat);
float uToLongitude(float u);
float vToLatitude(float v);
FloatPair anglesToUV(float lon, float lat);
FloatPair uvToAngles(float u, float v);
// The shorter way round between two longitudes.
float angularDistance(float a, float b);

} // namespace ImageProjection

namespace ImageStitcher {

class StereoParameters {
public:
    // 0 none, 1 linear (start angle), 2 cosine (separation falloff).
    enum FalloffTypeEnum { eNoFalloff = 0, eLinearFalloff = 1, eCosineFalloff = 2 };

    void setEyeSeparation(float v) { eyeSeparation_ = v; }
    void setConvergenceAngle(float v) { convergenceAngle_ = v; }
    void setFalloffType(int v) { falloffType_ = v; }
    void setSeparationFalloff(float v) { separationFalloff_ = v; }
    void setStartAngle(float v) { startAngle_ = v; }

    float eyeSeparation() const { return eyeSeparation_; }
    float convergenceAngle() const { return convergenceAngle_; }
    int falloffType() const { return falloffType_; }
    float separationFalloff() const { return separationFalloff_; }
    float startAngle() const { return startAngle_; }

    bool isFalloffType(int type) const { return falloffType_ == type; }
    // -1, 0 or 1.
    int eyeSeparationSign() const;
    // The five values, in a fixed order.
    void append(Norv::Image::Hash& hash) const;

private:
    float eyeSeparation_ = 0.f;
    float convergenceAngle_ = 0.f;
    int falloffType_ = eNoFalloff;
    float separationFalloff_ = 1.0f;
    float startAngle_ = 0.f;
};

} // namespace ImageStitcher
} // namespace Qir
