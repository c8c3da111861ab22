/*
 * Computes a map that tells where each output pixel lies in a source image, and resamples images
 * through it. An identity coordinate image is handed to the subclass's apply, which fills in the
 * lens arguments and calls projectWith to run the kernel and keep the map. Devices and sizes must
 * be set before projecting, and a map must exist before resampling. The map is computed on the
 * processing device and kept on the output device.
 */
#include "Panorama/ImageProjection.h"

#include <stdexcept>

#include "LensLaunch.h"
#include "PluginBase/qirImageOpsFill.h"
#include "ProjectionLaunch.h"

namespace Qir {
namespace ImageProjection {
Projector::~Projector() = default;

bool Projector::isValid() const
{
    return outputDevice_ && processingDevice_ && inputSize_[0] > 0 && inputSize_[1] > 0 && outputSize_[0] > 0 &&
           outputSize_[1] > 0;
}

void Projector::requireValid() const
{
    if (!isValid())
        throw std::logic_error("projector used before both devices and both sizes were set");
}

void Projector::computeMap() { projectCoordinates(Image::Box(0, 0, outputSize_[0], outputSize_[1])); }

void Projector::projectCoordinates(const Image::Box& region)
{
    requireValid();
    if (region.empty())
        throw std::invalid_argument("projection over an empty region");
    ImagePtr coordinates = detail::newImage(processingDevice_, Image::Info(region, 2, Pixel::eFloat32));
    // A zero displacement field turned into a map is the identity.
    ImageOps::clear(*coordinates);
    displacementToMap(*coordinates, *coordinates);
    // Storing the image here marks it as the projector's own, which lets projectWith take it over
    // as the map without a copy.
    ownCoordinates_ = std::move(coordinates);
    // This second reference keeps the image alive while apply uses it: projectWith moves the
    // member into the map and may then replace the map with one on another device.
    const ImagePtr held = ownCoordinates_;
    try {
        apply(*held);
    } catch (...) {
        // Clears the mark on failure as well, so that no later call meets a leftover image.
        ownCoordinates_.reset();
        throw;
    }
    ownCoordinates_.reset();
}

void Projector::resample(const Image::Image& source, Image::Image& output, const Image::Box& box,
                         const IntPair& sourceSize) const
{
    if (!map_ || map_->empty())
        throw std::logic_error("projector resampled before a map was computed");
    // The map follows the output's device for this call only; the stored one is left as it is.
    const ImagePtr map = detail::onDevice(&detail::deviceFor(output), map_);
    applyMap(source, *map, output, box, sourceSize[0], sourceSize[1], filterType_);
}

void Projector::projectWith(const Image::Image& coordinates, detail::LensArguments& args, bool invert, bool direction)
{
    projectWith(coordinates, args, invert, direction, coordinates.box());
}

void Projector::projectWith(const Image::Image& coordinates, detail::LensArguments& args, bool invert, bool direction,
                            const Image::Box& region)
{
    requireValid();
    args.shared.invert = invert;
    args.shared.direction = direction;
    // Source and target sizes are filled in here, after the subclass has set the lenses, so the
    // subclasses need not deal with them.
    detail::setSize(args.source, inputSize_[0], inputSize_[1]);
    detail::setSize(args.target, outputSize_[0], outputSize_[1]);
    // Checked before the map is touched, so a rejected coordinate image leaves the earlier map in
    // place.
    if (coordinates.components() != 2 || coordinates.dataType() != Pixel::eFloat32)
        throw std::invalid_argument("projection needs a 2-channel float coordinate image");
    // A copy of C on the processing device becomes the map; the kernel turns
    // it into the projection in place; then the map moves to the output device.
    if (ownCoordinates_.get() == &coordinates && &detail::deviceFor(coordinates) == processingDevice_) {
        map_ = std::move(ownCoordinates_);
    } else {
        // An image from a caller, or one on another device, must be copied, because the kernel
        // overwrites its input.
        map_ = detail::newImage(processingDevice_, coordinates.info());
        map_->copyFrom(coordinates);
    }
    detail::runLensProjector(*map_, *map_, args, region);
    map_ = detail::onDevice(outputDevice_, map_);
}

void ProjectTo::apply(const Image::Image& coordinates) { applyOver(coordinates, coordinates.box()); }

void ProjectTo::applyOver(const Image::Image& coordinates, const Image::Box& region)
{
    // The camera is the source and the output grid the target. The region limits which pixels the
    // kernel projects, not the size of the grid.
    detail::LensArguments a = detail::cameraToOutput(camera_, distortion_, sphere_, outputType_);
    projectWith(coordinates, a, true, true, region);
}

void ProjectFrom::apply(const Image::Image& coordinates)
{
    // The roles are swapped against ProjectTo: the output projection is now the source and the
    // camera grid the target, and the direction flag is false.
    detail::LensArguments a = detail::outputToCamera(camera_, distortion_, sphere_, outputType_);
    projectWith(coordinates, a, true, false);
}

void ProjectFromTo::apply(const Image::Image& coordinates)
{
    // Both sides are real cameras, so neither gets a converted focal length. Each pose is set
    // whatever the projection type, unlike in cameraToOutput and outputToCamera, which leave out
    // the pose of a panoramic side.
    detail::LensArguments a;
    detail::setLens(a.source, firstCamera_);
    detail::setDistortion(a.source, firstDistortion_);
    detail::setPose(a.source, firstCamera_);
    a.source.fisheyeModel = firstCamera_.fisheyeModel();
    a.source.cubeLayout = firstCubeLayout_;
    detail::setLens(a.target, secondCamera_);
    detail::setDistortion(a.target, secondDistortion_);
    detail::setPose(a.target, secondCamera_);
    a.target.fisheyeModel = secondCamera_.fisheyeModel();
    a.target.cubeLayout = secondCubeLayout_;
    detail::setSphere(a.shared, sphere_);
    projectWith(coordinates, a, true, true);
}

} // namespace ImageProjection
} // namespace Qir
