#pragma once

// Image projectors: each computes and keeps a normalised map (see
// MapWarp.h) from a target grid into a source image through the lens
// projector kernel, and resamples images through it.
//
//   ProjectTo     camera image -> output projection (map over the output)
//   ProjectFrom   output projection -> camera (map over the camera grid)
//   ProjectFromTo first camera -> second camera (map over the second)
//
// A projector is usable once its owner has set both devices and both sizes
// (isValid). Copies share one map.

#include <array>
#include <memory>

#include "Panorama/MapWarp.h"
#include "Panorama/ProjectionParameters.h"
#include "Qir/Compute.h"
#include "Qir/Image.h"

namespace Qir {
namespace ImageProjection {
namespace detail {
struct LensArguments;
}

using ImagePtr = std::shared_ptr<Image::Image>;
using IntPair = std::array<int, 2>;

class Projector {
public:
    virtual ~Projector();

    // Projects the coordinate image C (2 channels) into a new map on the
    // processing device, then moves the map to the output device.
    virtual void apply(const Image::Image& coordinates) = 0;
    // Both devices set and all four sizes above 0.
    virtual bool isValid() const;

    // The pure projection map over (0, 0, output width, output height).
    void computeMap();
    // The same over another region.
    void projectCoordinates(const Image::Box& region);
    // Resamples the source through the current map into the output over box.
    void resample(const Image::Image& source, Image::Image& output, const Image::Box& box,
                  const IntPair& sourceSize) const;

    Compute::Device* outputDevice() const { return outputDevice_; }
    Compute::Device* processingDevice() const { return processingDevice_; }
    void setOutputDevice(Compute::Device* device) { outputDevice_ = device; }
    void setProcessingDevice(Compute::Device* device) { processingDevice_ = device; }
    IntPair inputSize() const { return inputSize_; }
    IntPair outputSize() const { return outputSize_; }
    void setInputSize(int width, int height) { inputSize_ = {width, height}; }
    void setOutputSize(int width, int height) { outputSize_ = {width, height}; }
    int filterType() const { return filterType_; }
    void setFilterType(int type) { filterType_ = type; }
    // Empty until the first apply.
    const ImagePtr& map() const { return map_; }

protected:
    // Throws std::logic_error unless isValid.
    void requireValid() const;
    // A copy of C on the processing device becomes the map, the lens
    // projector fills it with args (sizes from the members), then it moves.
    void projectWith(const Image::Image& coordinates, detail::LensArguments& args, bool invert, bool direction);
    // The same over region only; the map keeps the coordinates elsewhere.
    void projectWith(const Image::Image& coordinates, detail::LensArguments& args, bool invert, bool direction,
                     const Image::Box& region);

    Compute::Device* outputDevice_ = nullptr;
    Compute::Device* processingDevice_ = nullptr;
    IntPair inputSize_{-1, -1};
    IntPair outputSize_{-1, -1};
    int filterType_ = eBilinearFilter;
    ImagePtr map_;
    // The coordinates projectCoordinates made, which projectWith takes as the map
    // instead of a copy: one region-sized image less while the map is made.
    ImagePtr ownCoordinates_;
};

// The members that ProjectTo and ProjectFrom share: one camera, its lens
// distortion, the sphere and the output projection type.
class CameraProjector : public Projector {
public:
    CameraParameters& camera() { return camera_; }
    DistortionParameters& distortion() { return distortion_; }
    SphereParameters& sphere() { return sphere_; }
    const CameraParameters& camera() const { return camera_; }
    const DistortionParameters& distortion() const { return distortion_; }
    const SphereParameters& sphere() const { return sphere_; }
    int outputType() const { return outputType_; }

protected:
    explicit CameraProjector(int outputType) : outputType_(outputType) {}

    CameraParameters camera_;
    DistortionParameters distortion_;
    SphereParameters sphere_;
    int outputType_;
};

class ProjectTo : public CameraProjector {
public:
    explicit ProjectTo(int outputType) : CameraProjector(outputType) {}
    void apply(const Image::Image& coordinates) override;
    // apply over the part of the grid that is resampled: the map holds the
    // coordinates, not a projection, outside region.
    void applyOver(const Image::Image& coordinates, const Image::Box& region);
};

class ProjectFrom : public CameraProjector {
public:
    explicit ProjectFrom(int outputType) : CameraProjector(outputType) {}
    void apply(const Image::Image& coordinates) override;
};

class ProjectFromTo : public Projector {
public:
    ProjectFromTo() = default;
    void apply(const Image::Image& coordinates) override;

    // The first camera is the source, the second the target grid.
    CameraParameters& firstCamera() { return firstCamera_; }
    CameraParameters& secondCamera() { return secondCamera_; }
    DistortionParameters& firstDistortion() { return firstDistortion_; }
    DistortionParameters& secondDistortion() { return secondDistortion_; }
    SphereParameters& sphere() { return sphere_; }
    int firstCubeLayout() const { return firstCubeLayout_; }
    int secondCubeLayout() const { return secondCubeLayout_; }
    void setFirstCubeLayout(int layout) { firstCubeLayout_ = layout; }
    void setSecondCubeLayout(int layout) { secondCubeLayout_ = layout; }

private:
    CameraParameters firstCamera_;
    CameraParameters secondCamera_;
    DistortionParameters firstDistortion_;
    DistortionParameters secondDistortion_;
    int firstCubeLayout_ = eCubeCross;
    int secondCubeLayout_ = eCubeCross;
    SphereParameters sphere_;
};

} // namespace ImageProjection
} // namespace Qir
