/*
 * Runs the warp and map-conversion kernels: each function hands its per-pixel input to
 * requireCovers, then binds the images with the output last, and both warp wrappers end in
 * applyMap.
 */
#include "Panorama/MapWarp.h"

#include "ProjectionLaunch.h"
#include "ProjectionPrograms.h"

namespace Qir {
namespace ImageProjection {

void displacementToMap(const Image::Image& displacement, Image::Image& map)
{
    // The kernel reads the field at the pixel it writes, unclamped, so the field must span the
    // map's box.
    detail::requireCovers(displacement, map.box(), map, "displacement field");
    detail::Launch(Programs::kDisplacementToMap, {const_cast<Image::Image*>(&displacement), &map}).run();
}

void mapToDisplacement(const Image::Image& map, Image::Image& displacement)
{
    detail::requireCovers(map, displacement.box(), displacement, "map");
    // The displacement's size sets the scale: at width 101, map value 0.5 at x = 20 gives 0.5 *
    // 100 - 20 = 30.
    detail::Launch(Programs::kMapToDisplacement, {const_cast<Image::Image*>(&map), &displacement}).run();
}

void applyMap(const Image::Image& source, const Image::Image& map, Image::Image& destination, const Image::Box& box,
              int sourceWidth, int sourceHeight, int filterType)
{
    const Compute::ProgramSource* program = filterType == eBilinearFilter       ? &Programs::kWarpBilinear
                                            : filterType == eBicubicFilter      ? &Programs::kWarpBicubic
                                            : filterType == eWindowedSincFilter ? &Programs::kWarpSinc
                                                                                : nullptr;
    // An unknown filter leaves the destination untouched.
    if (!program)
        return;
    detail::requireCovers(map, box, destination, "map");
    // These sizes only scale map values (width 4096 takes 1 to 4095); the source's box still
    // bounds the reads, so it may be a crop of a larger image.
    detail::Launch(*program, {const_cast<Image::Image*>(&source), const_cast<Image::Image*>(&map), &destination})
        .set(Params::kSourceWidth, static_cast<std::int32_t>(sourceWidth))
        .set(Params::kSourceHeight, static_cast<std::int32_t>(sourceHeight))
        .run(box);
}

void warp(const Image::Image& source, const Image::Image& map, Image::Image& destination, int filterType)
{
    applyMap(source, map, destination, destination.box(), source.box().width(), source.box().height(), filterType);
}

void warpInto(const Image::Image& source, const Image::Image& map, Image::Image& destination, const Image::Box& box,
              int filterType)
{
    applyMap(source, map, destination, box, source.box().width(), source.box().height(), filterType);
}

} // namespace ImageProjection
} // namespace Qir
