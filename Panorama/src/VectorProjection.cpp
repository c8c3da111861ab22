/*
 * Reprojects two-channel float vector fields, from a camera to an output layout or by a sphere
 * rotation, and rotates float images by a quaternion. The vector paths work on absolute positions:
 * the input field is first copied or converted into a position map, the projection writes its
 * result to out, and only at the end is out turned into displacements if the output mode asks for
 * them. An image warped along with the field is sampled while out still holds positions.
 * VectorRotate also keeps a positions map per direction between calls.
 */
#include "Panorama/VectorProjection.h"

#include <stdexcept>

#include "LensLaunch.h"
#include "PluginBase/qirImageOpsFill.h"
#include "ProjectionLaunch.h"
#include "ProjectionPrograms.h"

namespace Qir {
namespace ImageProjection {
namespace {

void requireField(const Image::Image& image, const char* what)
{
    if (image.components() != 2 || image.dataType() != Pixel::eFloat32)
        throw std::invalid_argument(std::string("vector projection needs a 2-channel float ") + what);
}

// Each axis falls back on its own: a size of {-1, 512} over a 2048 x 1024 image gives 2048 x 512.
IntPair sizeOr(const IntPair& size, const Image::Image& image)
{
    return {size[0] == -1 ? image.box().width() : size[0], size[1] == -1 ? image.box().height() : size[1]};
}

} // namespace

VectorProjector::~VectorProjector() = default;

// Either branch fills a new image on the device of out and leaves in unwritten, so the later steps
// read from the map alone.
ImagePtr VectorProjector::inputAsMap(const Image::Image& in, const Image::Image& out) const
{
    requireField(in, "input field");
    Compute::Device* device = &detail::deviceFor(out);
    ImagePtr map = detail::newImage(device, in.info());
    if (inputMode_ == eDisplacementMode)
        displacementToMap(*detail::onDevice(device, std::make_shared<Image::Image>(in)), *map);
    else
        map->copyFrom(in);
    return map;
}

// Runs in place and expects absolute positions in out, so it has to be the last step.
void VectorProjector::convertOutput(Image::Image& out) const
{
    if (outputMode_ == eDisplacementMode)
        mapToDisplacement(out, out);
}

void VectorProjector::transform(const Image::Image& in, Image::Image& out, bool flag)
{
    const ImagePtr map = inputAsMap(in, out);
    apply(*map, out, flag);
    convertOutput(out);
}

void VectorProjector::transformWithImage(const Image::Image& in, const Image::Image& source, Image::Image& out,
                                         Image::Image& warped, bool flag)
{
    const ImagePtr map = inputAsMap(in, out);
    apply(*map, out, flag);
    // Has to come before convertOutput, which may replace the positions in out with displacements;
    // applyMap needs positions to know where to read source.
    applyMap(source, out, warped, warped.box(), source.box().width(), source.box().height(), eBilinearFilter);
    convertOutput(out);
}

// The flag is ignored: this projection runs with invert off and direction on. The target size is
// that of out, while size_ can override the source size.
void VectorProjectTo::apply(const Image::Image& in, Image::Image& out, bool)
{
    requireField(in, "input map");
    requireField(out, "output map");
    detail::LensArguments a = detail::cameraToOutput(camera_, distortion_, sphere_, outputType_);
    a.shared.invert = false;
    a.shared.direction = true;
    const IntPair source = sizeOr(size_, in);
    detail::setSize(a.source, source[0], source[1]);
    detail::setSize(a.target, out.box().width(), out.box().height());
    detail::runLensProjector(in, out, a);
}

void VectorRotate::rotate(const Image::Image& in, Image::Image& out, bool invert, bool direction)
{
    rotateOver(in, out, invert, direction, out.box());
}

// Source and target share one lens type. Sizes come from the full boxes even when region is
// smaller, so a partial run uses the same geometry as a full one.
void VectorRotate::rotateOver(const Image::Image& in, Image::Image& out, bool invert, bool direction,
                              const Image::Box& region)
{
    requireField(in, "input map");
    requireField(out, "output map");
    detail::LensArguments a;
    a.source.type = lensType_;
    a.target.type = lensType_;
    const Norv::Image::Vector3 r = sphere_.rotation();
    a.shared.sphereRotation[0] = r.x;
    a.shared.sphereRotation[1] = r.y;
    a.shared.sphereRotation[2] = r.z;
    a.shared.invert = invert;
    a.shared.direction = direction;
    detail::setSize(a.source, in.box().width(), in.box().height());
    detail::setSize(a.target, out.box().width(), out.box().height());
    detail::runLensProjector(in, out, a, region);
}

void VectorRotate::apply(const Image::Image& in, Image::Image& out, bool direction)
{
    rotate(in, out, false, direction);
}

// Keeps one map per direction and rebuilds it when box, device or rotation differ. The result
// refers to the image held in that slot, so finish using it before a call with the same direction
// can replace it.
const Image::Image& VectorRotate::positionsMap(const Image::Image& like, bool direction)
{
    PositionsMap& kept = positions_[direction ? 1 : 0];
    const Norv::Image::Vector3 r = sphere_.rotation();
    Compute::Device* device = &detail::deviceFor(like);
    // Written as !(a == b) so that a NaN rotation counts as changed and its map is never reused.
    if (!kept.map || kept.box != like.box() || &detail::deviceFor(*kept.map) != device || !(kept.rotation.x == r.x) ||
        !(kept.rotation.y == r.y) || !(kept.rotation.z == r.z)) {
        ImagePtr map = detail::newImage(device, Image::Info(like.box(), 2, Pixel::eFloat32));
        // Zero displacements converted to a map give each pixel its own position; rotating that in
        // place with invert set gives the positions to sample.
        ImageOps::clear(*map);
        displacementToMap(*map, *map);
        rotate(*map, *map, true, direction);
        // Stored last, so an exception above leaves the slot's earlier map and key matching.
        kept = {map, like.box(), r};
    }
    return *kept.map;
}

// Only moves pixels: the sampled values are not rotated and the input and output modes are not
// consulted. For vector fields, transformWithImage adds those steps.
void VectorRotate::transform(const Image::Image& in, Image::Image& out, bool direction)
{
    applyMap(in, positionsMap(out, direction), out, out.box(), in.box().width(), in.box().height(), eBilinearFilter);
}

void VectorRotate::transformWithImage(const Image::Image& in, const Image::Image& source, Image::Image& out,
                                      Image::Image& warped, bool direction)
{
    const ImagePtr map = inputAsMap(in, out);
    transform(*map, out, direction);
    applyMap(source, out, warped, warped.box(), source.box().width(), source.box().height(), eBilinearFilter);
    // The resampled vectors still hold unrotated positions, which the lookup in source above
    // relies on. Only now may their values be rotated as well.
    apply(out, out, direction);
    convertOutput(out);
}

void VectorRotate::transformWithImageOver(const Image::Image& in, const Image::Image& source, Image::Image& out,
                                          Image::Image& warped, bool direction, const Image::Box& region)
{
    const ImagePtr map = inputAsMap(in, out);
    // Sampling below is limited to region, so this is what defines the pixels outside it. An empty
    // region skips sampling and rotation altogether.
    ImageOps::clear(out);
    ImageOps::clear(warped);
    if (!region.empty()) {
        applyMap(*map, positionsMap(out, direction), out, region, map->box().width(), map->box().height(),
                 eBilinearFilter);
        applyMap(source, out, warped, region, source.box().width(), source.box().height(), eBilinearFilter);
        rotateOver(out, out, false, direction, region);
    }
    convertOutput(out);
}

void QuaternionRotate::apply(const Image::Image& in, Image::Image& out, double w, double x, double y, double z) const
{
    if (in.components() != out.components() || in.dataType() != Pixel::eFloat32 || out.dataType() != Pixel::eFloat32)
        throw std::invalid_argument("lat-long rotation needs float images with equal channel counts");
    // Every read clamps into the input: there must be a pixel to clamp to.
    if (in.box().empty())
        throw std::invalid_argument("lat-long rotation of an empty image");
    const IntPair inSize = sizeOr(inputSize_, in), outSize = sizeOr(outputSize_, out);
    // Packed as x, y, z, w although w arrives first: the identity (1, 0, 0, 0) becomes {0, 0, 0,
    // 1}.
    const std::array<float, 4> quaternion{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                          static_cast<float>(w)};
    detail::Launch(Programs::kLatLongRotation, {const_cast<Image::Image*>(&in), &out})
        .set(Params::kQuaternion, quaternion)
        .set(Params::kFilterType, static_cast<std::int32_t>(filterType_))
        .set(Params::kInputSize, std::array<float, 2>{static_cast<float>(inSize[0]), static_cast<float>(inSize[1])})
        .set(Params::kOutputSize, std::array<float, 2>{static_cast<float>(outSize[0]), static_cast<float>(outSize[1])})
        .run();
}

} // namespace ImageProjection
} // namespace Qir
