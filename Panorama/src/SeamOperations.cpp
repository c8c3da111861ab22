/*
 * Launches the kernels behind a two-camera seam: weight normalisation, lat-long resampling, stereo
 * band limits and the blend weights of both views. computeStereoBandLimits comes first on the
 * stereo path: it fills the band image and returns the band's centre, and computeStereoSeamWeights
 * takes both. computeDistanceWeights needs no band and works from the two camera directions alone.
 * No state is kept between calls; results go to images and references the caller owns.
 */
#include <algorithm>
#include <cmath>

#include "Panorama/SeamKernels.h"
#include "PluginBase/qirImageOpsFilter.h"
#include "StitchPrograms.h"
#include "StitchSupport.h"
#include "Base/qnAngles.h"

namespace Qir {
namespace ImageStitcher {

using namespace detail;

namespace {
using Quennel::Base::kPiF;

// The order is x0, x1, y0, y1, unlike the Box constructor's x0, y0, x1, y1.
std::array<float, 4> boxParam(const Image::Box& b)
{
    return {static_cast<float>(b.x0), static_cast<float>(b.x1), static_cast<float>(b.y0), static_cast<float>(b.y1)};
}

// Longitude of a direction over pi, relative to c and brought into [-1, 1].
float relativeLongitude(const Norv::Image::Vector3& d, float c)
{
    // With c itself in [-1, 1] the difference stays within [-2, 2], so one turn of 2 is enough:
    // longitude 0.9 against c = -0.8 gives 1.7, which becomes -0.3.
    float o = std::atan2(d.x, -d.z) / kPiF - c;
    if (o < -1.f)
        o += 2.f;
    else if (o > 1.f)
        o -= 2.f;
    return o;
}
} // namespace

void divideByWeight(const Image::Image& weight, Image::Image& value)
{
    // Launch takes mutable image pointers, hence the const_cast on inputs here and below.
    Launch(Programs::kDivideByWeight, {const_cast<Image::Image*>(&weight), &value}).run();
}

void resampleLatLong(const Image::Image& source, Image::Image& destination, bool edgeAware)
{
    Launch(Programs::kResampleLatLong, {const_cast<Image::Image*>(&source), &destination})
        .set(Params::kSourceBox, boxParam(source.box()))
        .set(Params::kDestinationBox, boxParam(destination.box()))
        .set(Params::kEdgeAware, edgeAware)
        .run();
}

// scale only decides whether to blur; the strength comes from the real widths. At half width r is
// 0.5, 1 - r * r is 0.75 and s equals sigma; at a quarter it is about 1.12 sigma.
void resampleLevel(const Image::Image& source, Image::Image& destination, float scale, float sigma)
{
    Compute::Device* device = &ImageProjection::detail::deviceFor(source);
    const ImagePtr src = onDevice(device, source);
    const ImagePtr dst = onDevice(device, destination);
    if (scale < 0.99f) {
        // Blur away what the smaller grid cannot hold: the source's own
        // sigma is assumed, the remainder up to sigma at the new size added.
        const float r = static_cast<float>(destination.box().width()) / static_cast<float>(source.box().width());
        // A destination wider than the source needs no blur; unclamped,
        // the root of a negative gives a NaN sigma and radius.
        const float s = std::sqrt(sigma * sigma * std::max(0.f, 1.f - r * r) / 0.75f);
        const ImagePtr blurred = newImage(device, source.info());
        ImageOps::gaussianBlur(*src, *blurred, ImageOps::gaussianRadius(s), s);
        resampleLatLong(*blurred, *dst, false);
    } else {
        resampleLatLong(*src, *dst, false);
    }
    // A differing identity means the result went into another image than the caller's, so it has
    // to be copied back.
    if (dst->identity() != destination.identity())
        destination.copyFrom(*dst);
}

void computeStereoBandLimits(Image::Image& band, const CameraParameters& a, const CameraParameters& b,
                             const StereoParameters& stereo, float& bandCentre, float width)
{
    const float h = static_cast<float>(band.box().height());
    const Norv::Image::Vector3 dA = a.direction(), dB = b.direction();
    // Averaging the vectors instead of the angles keeps the centre right across the wrap: 170 and
    // -170 degrees average to 180, not 0.
    const float c = std::atan2((dA.x + dB.x) / 2.f, -(dA.z + dB.z) / 2.f) / kPiF;
    // A relative longitude of 1 is half the panorama, so with width 2048 a camera 0.25 from the
    // centre lies 256 columns off it.
    const float oA = relativeLongitude(dA, c) * width / 2.f;
    const float oB = relativeLongitude(dB, c) * width / 2.f;
    const bool linear = stereo.isFalloffType(StereoParameters::eLinearFalloff);
    float falloff = 0.f;
    // Any falloff type other than linear or cosine runs the power program with a falloff of 0.
    if (linear)
        falloff = stereo.startAngle();
    else if (stereo.isFalloffType(StereoParameters::eCosineFalloff))
        falloff = stereo.separationFalloff();
    const Image::Box& box = band.box();
    Launch(linear ? Programs::kBandLimitsLinear : Programs::kBandLimitsPower, {&band})
        .set(Params::kOffsetA, oA)
        .set(Params::kOffsetB, oB)
        .set(Params::kEyeSeparation, stereo.eyeSeparation())
        .set(Params::kFalloff, falloff)
        .set(Params::kConvergence, stereo.convergenceAngle())
        .set(Params::kWidth, width)
        .set(Params::kHeight, h)
        .run(Image::Box(box.x0, box.y0, box.x0 + 1, box.y1));
    // Maps c from [-1, 1] to columns: at width 2048, c = 0 gives 1024 and c = -1 gives 0.
    bandCentre = width / 2.f * (c + 1.f);
}

void computeStereoSeamWeights(const Image::Image& band, Image::Image& weightA, Image::Image& weightB, float bandCentre)
{
    // Both weights are computed over weightA's box, so weightB has to cover the same pixels.
    Launch(Programs::kSeamWeights, {const_cast<Image::Image*>(&band), &weightA, &weightB})
        .set(Params::kCentre, bandCentre)
        .set(Params::kRelative, true)
        .set(Params::kRows, true)
        .set(Params::kWidth, static_cast<float>(weightA.box().width()))
        .run(weightA.box());
}

void computeDistanceWeights(Image::Image& weightA, Image::Image& weightB, const CameraParameters& a,
                            const CameraParameters& b)
{
    const ImageProjection::FloatPair pa = a.directionAngles(), pb = b.directionAngles();
    Launch(Programs::kDistanceWeights, {&weightA, &weightB})
        .set(Params::kAnglesA, std::array<float, 2>{pa[0], pa[1]})
        .set(Params::kAnglesB, std::array<float, 2>{pb[0], pb[1]})
        .set(Params::kWidth, static_cast<float>(weightA.box().width()))
        .set(Params::kHeight, static_cast<float>(weightA.box().height()))
        .run(weightA.box());
}

} // namespace ImageStitcher
} // namespace Qir
