#pragma once
// Eight 512 x 512 views, 90 degrees wide, at yaw 0, 45, ..., 315, cut from a lat-long
// photograph of .cache/footage (scripts/fetch-footage.sh) by a bilinear remap, so that every
// pixel's true direction is known; grey as luminance, then sRGB, quantised to 8 bits. Shared by
// the repeatability test and the keypoint benchmark.
#include "libTessimVR/MultiView/qnHarrisDetector.h"
#include <libTessimVR/Base/qnPixelFunctors.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>
#include "Base/qnAngles.h"

namespace harrisfootage {

using Quennel::Base::kPi;
constexpr int kViewSize = 512;
constexpr int kViewCount = 8;
// Pinhole focal length of a 90-degree view.
constexpr double kFocal = kViewSize / 2.0;

struct Panorama {
    int width = 0, height = 0;
    std::vector<float> rgb;
};

inline std::filesystem::path footageFolder(const std::string& sourceDir)
{
    return std::filesystem::path(sourceDir) / ".cache" / "footage";
}

inline Panorama loadPanorama(const std::string& sourceDir, const std::string& name)
{
    Panorama p;
    const std::string file = (footageFolder(sourceDir) / (name + ".exr")).string();
    auto in = OIIO::ImageInput::open(file);
    if (!in)
        return p;
    const OIIO::ImageSpec& format = in->spec();
    std::vector<float> pixels(static_cast<std::size_t>(format.width) * format.height * format.nchannels);
    if (!in->read_image(0, 0, 0, format.nchannels, OIIO::TypeDesc::FLOAT, pixels.data()))
        return p;
    p.width = format.width;
    p.height = format.height;
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    for (std::size_t i = 0, n = static_cast<std::size_t>(p.width) * p.height; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            p.rgb[i * 3 + c] = pixels[i * format.nchannels + std::min(c, format.nchannels - 1)];
    return p;
}

struct Direction {
    double x, y, z;
};

// Camera frame: x right, y down, z forward; yaw turns about the vertical axis.
inline Direction viewToWorld(double u, double v, double yaw)
{
    const double cx = (u - kViewSize / 2.0) / kFocal, cy = (v - kViewSize / 2.0) / kFocal, cz = 1.0;
    const double c = std::cos(yaw), s = std::sin(yaw);
    return {c * cx + s * cz, cy, -s * cx + c * cz};
}

// False when the direction points behind the view.
inline bool worldToView(const Direction& d, double yaw, double& u, double& v)
{
    const double c = std::cos(yaw), s = std::sin(yaw);
    const double cx = c * d.x - s * d.z, cz = s * d.x + c * d.z;
    if (cz <= 1e-9)
        return false;
    u = cx / cz * kFocal + kViewSize / 2.0;
    v = d.y / cz * kFocal + kViewSize / 2.0;
    return true;
}

inline double yawOf(int view) { return view * kPi / 4.0; }

// 8-bit grey view `view` (row-major, kViewSize^2 samples).
inline std::vector<unsigned char> cutView(const Panorama& p, int view)
{
    std::vector<unsigned char> out(static_cast<std::size_t>(kViewSize) * kViewSize);
    const double yaw = yawOf(view);
    auto at = [&](int x, int y, int c) {
        x = ((x % p.width) + p.width) % p.width;
        y = std::min(std::max(y, 0), p.height - 1);
        return p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3 + c];
    };
    for (int v = 0; v < kViewSize; ++v)
        for (int u = 0; u < kViewSize; ++u) {
            const Direction d = viewToWorld(u + 0.5, v + 0.5, yaw);
            const double lon = std::atan2(d.x, d.z);
            const double lat = std::atan2(-d.y, std::sqrt(d.x * d.x + d.z * d.z));
            const double px = (lon / (2 * kPi) + 0.5) * p.width - 0.5;
            const double py = (0.5 - lat / kPi) * p.height - 0.5;
            const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
            const float fx = static_cast<float>(px - x0), fy = static_cast<float>(py - y0);
            float rgb[3];
            for (int c = 0; c < 3; ++c) {
                const float top = at(x0, y0, c) + (at(x0 + 1, y0, c) - at(x0, y0, c)) * fx;
                const float bottom = at(x0, y0 + 1, c) + (at(x0 + 1, y0 + 1, c) - at(x0, y0 + 1, c)) * fx;
                rgb[c] = top + (bottom - top) * fy;
            }
            const float lum = 0.299f * rgb[0] + 0.587f * rgb[1] + 0.114f * rgb[2];
            const float grey = Quennel::PixelFunctor::LinearTosRGB::apply(std::max(lum, 0.0f));
            out[static_cast<std::size_t>(v) * kViewSize + u] =
                static_cast<unsigned char>(std::lround(std::min(std::max(grey, 0.0f), 1.0f) * 255.0f));
        }
    return out;
}

// The kViewCount views of a footage panorama, none when the footage is missing.
inline std::vector<std::vector<unsigned char>> cutRing(const std::string& sourceDir, const std::string& name)
{
    std::vector<std::vector<unsigned char>> out;
    const Panorama p = loadPanorama(sourceDir, name);
    if (p.width > 0)
        for (int i = 0; i < kViewCount; ++i)
            out.push_back(cutView(p, i));
    return out;
}

struct Point {
    float x, y;
};

struct Repeatability {
    long tested = 0, repeated = 0;
    double ratio() const { return tested ? static_cast<double>(repeated) / tested : 0.0; }
};

// Keypoints of view a whose true direction falls at least 4 pixels inside view b, and how many
// of them have a keypoint of b within 2 pixels of the mapped position.
inline Repeatability repeatability(const std::vector<Point>& a, int viewA, const std::vector<Point>& b, int viewB)
{
    Repeatability r;
    for (const Point& p : a) {
        double u, v;
        if (!worldToView(viewToWorld(p.x, p.y, yawOf(viewA)), yawOf(viewB), u, v))
            continue;
        if (u < 4.0 || v < 4.0 || u > kViewSize - 4.0 || v > kViewSize - 4.0)
            continue;
        ++r.tested;
        for (const Point& q : b)
            if ((q.x - u) * (q.x - u) + (q.y - v) * (q.y - v) <= 4.0) {
                ++r.repeated;
                break;
            }
    }
    return r;
}

// The rig solver's detection on one view: settings {0, 2, 1.0, 2}, at most 5000 keypoints,
// described, appended to the camera's features; returns the keypoints found.
inline std::vector<Quennel::MultiView::Feature*> detectInto(Quennel::MultiView::Camera& camera,
                                                            const std::vector<unsigned char>& view)
{
    using namespace Quennel::MultiView;
    QnTexture<float> image(kViewSize, kViewSize);
    for (int y = 0; y < kViewSize; ++y)
        for (int x = 0; x < kViewSize; ++x)
            image.at(x, y) = view[static_cast<std::size_t>(y) * kViewSize + x] / 255.0f;
    QnMipTex<float> input;
    input.assign(image);
    HarrisScaleSpace scaleSpace;
    scaleSpace.prepareResponseMaps = true;
    scaleSpace.build(input);
    MultiScaleHarrisDetector detector;
    detector.edgeMargin = 0;
    detector.suppressionRadius = 2;
    detector.strengthWeight = 1.0f;
    detector.minSuppressionRadius = 2;
    std::vector<Feature*> found = detector.findFeatures(camera, scaleSpace, 5000, false);
    computeKeypointDescriptors(camera, scaleSpace);
    return found;
}

// The keypoint positions of detectInto on one view (pixel centres at + 0.5).
inline std::vector<Point> detectHarris(const std::vector<unsigned char>& view)
{
    using namespace Quennel::MultiView;
    Camera camera(0, Box2i{0, 0, kViewSize - 1, kViewSize - 1}, 0.0, 1.0f);
    const std::vector<Feature*> found = detectInto(camera, view);
    std::vector<Point> points;
    points.reserve(found.size());
    for (const Feature* f : found)
        points.push_back({f->getPosition().x, f->getPosition().y});
    return points;
}

} // namespace harrisfootage
