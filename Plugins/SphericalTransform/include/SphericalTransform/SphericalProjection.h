#pragma once

// The per-pixel mapping between two projections of the sphere and the
// resampling through it. World axes: X right, Y up, Z towards the viewer; a
// camera without rotation looks along -Z; its rotation turns camera
// directions into world directions (world = R * camera).
//
// Pixel positions are image coordinates with rows counting upward and the
// centre of pixel (x, y) at (x + 0.5, y + 0.5) of the format.

#include <Norv/Image/Box.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Vector3.h>

#include <vector>

namespace Quennel {
namespace Research {

enum ProjectionType { eRectilinear = 0, eFisheye = 1, eLatLong = 2, eCubeMap = 3 };
enum FisheyeModel { eStereographic = 0, eEquidistant = 1, eEquisolid = 2, eOrthographic = 3 };
// How the faces of a cube map lie in one image: 0 the image is one face
// (seen like a 90-degree pinhole camera, continuing beyond its edges), 1
// LL-Cross (4 x 3), 2 6x1, 3 3x2.
enum CubePacking { eOneFace = 0, eLLCross = 1, eSixByOne = 2, eThreeByTwo = 3 };
enum FilterType { eBilinear = 0, eBicubic = 1, eLanczos = 2 };

struct ProjectionCamera {
    int type = eLatLong;
    int fisheyeModel = eEquidistant;
    int packing = eOneFace;
    // Lens: focal length and sensor in the same unit (millimetres); the
    // horizontal field follows the sensor width, pixels are square.
    float focal = 16.f;
    float sensorWidth = 36.f;
    // Radial distortion 1 + K1 r + K2 r^2 + K3 r^3 about the centre shift,
    // r and the shift in half image widths. With `distortionForward` the
    // polynomial takes ideal positions to image positions, else the reverse.
    float k[3] = {0.f, 0.f, 0.f};
    float shift[2] = {0.f, 0.f};
    bool distortionForward = true;
    Norv::Image::Vector3 position;
    Norv::Image::Matrix4 rotation;
    // The format in pixels (not the bounding box).
    int width = 0, height = 0;
};

// Direction of cube face f (0 +X, 1 -X, 2 +Y, 3 -Y, 4 +Z, 5 -Z) at face
// coordinates (u, v) in [-1, 1], not normalised.
Norv::Image::Vector3 cubeFaceDirection(int face, float u, float v);
// The face a direction falls on, with its face coordinates.
int cubeFaceOf(const Norv::Image::Vector3& d, float& u, float& v);

class SphericalProjector {
public:
    SphericalProjector(const ProjectionCamera& source, const ProjectionCamera& destination, float sphereRadius,
                       int filter);

    // World direction seen by the destination at image position (x, y);
    // false where the destination shows nothing (an empty cube-map cell, a
    // ray past a lens's reach).
    bool destinationDirection(float x, float y, Norv::Image::Vector3& world) const;
    // Source image position that sees the world direction; false where the
    // source does not see it.
    bool sourcePosition(const Norv::Image::Vector3& world, float& x, float& y) const;

    const ProjectionCamera& source() const { return source_; }
    const ProjectionCamera& destination() const { return destination_; }
    int filter() const { return filter_; }

private:
    ProjectionCamera source_, destination_;
    Norv::Image::Matrix4 sourceInverse_;
    float radius_;
    int filter_;
};

// Planar float pixels over a box: component c of (x, y) at
// data[c * w * h + (y - box.y) * w + (x - box.x)].
struct PlanarImage {
    Norv::Image::Box box;
    int components = 0;
    std::vector<float> data;

    PlanarImage() = default;
    PlanarImage(const Norv::Image::Box& b, int n);
    float* channel(int c) { return data.data() + static_cast<std::size_t>(c) * box.w() * box.h(); }
    const float* channel(int c) const { return data.data() + static_cast<std::size_t>(c) * box.w() * box.h(); }
    float at(int x, int y, int c) const { return channel(c)[(y - box.y()) * box.w() + (x - box.x())]; }
};

// Resamples `source` into every pixel of `region` of `destination` through
// the projector (pixels the source does not see become 0). With `coverage`
// (one component over the same box as destination) also writes how much of
// each destination pixel's filter fell on source pixels (1 inside, 0 where
// it sees nothing). `abortCheck`, when given, is polled per band of rows;
// it returning true stops the work early.
void resampleProjection(const SphericalProjector& projector, const PlanarImage& source, PlanarImage& destination,
                        const Norv::Image::Box& region, PlanarImage* coverage = nullptr,
                        bool (*abortCheck)(const void*) = nullptr, const void* abortData = nullptr);

} // namespace Research
} // namespace Quennel
