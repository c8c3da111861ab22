/*
 * Holds the per-camera and per-pair state of the stitcher and the splatting that moves vectors and
 * values into a band between two views. A StitchCamera stores its fields by key frame and hands
 * them out on a requested device. A StitchCameraPair projects both cameras into a common rotated
 * frame and turns vectors between that frame and a camera; setGeometry must run after the cameras
 * are set, and setFirstMap or setSecondMap may then alter a map. Splatter accumulates in integer
 * images, then divides by the summed weights.
 */
#include "Panorama/StitchCamera.h"

#include <algorithm>
#include <cmath>

#include "Panorama/HoleFiller.h"
#include "Panorama/PairRotation.h"
#include "PluginBase/qirImageOpsCopy.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirImageOpsReduce.h"
#include "Qir/QirLibrary.h"
#include "SplatFixedPoint.h"
#include "StitchPrograms.h"
#include "StitchSupport.h"

namespace Qir {
namespace ImageStitcher {

using namespace detail;

namespace {
// Null and empty images pass through untouched, so there is no dereference of a null pointer here
// and callers must still test what they get.
ImagePtr sharedOn(const ImagePtr& image, Compute::Device* device)
{
    if (!image || image->empty())
        return image;
    return onDevice(device, *image);
}

Vector3f angles(const Norv::Image::Vector3& v) { return Vector3f(v.x, v.y, v.z); }
} // namespace

StitchCamera::StitchCamera(int index, int outputType) : index_(index), projector_(outputType) {}

void StitchCamera::setAnalysisScale(float s)
{
    // Adding 0.5 before floor rounds to nearest: 1921 * 0.5 gives 961. A very small scale can
    // round a side down to 0. The input box must already be set, and its origin is dropped.
    const float w = static_cast<float>(inputBox_.width()) * s + 0.5f;
    const float h = static_cast<float>(inputBox_.height()) * s + 0.5f;
    analysisBox_ = Box(0, 0, static_cast<int>(std::floor(w)), static_cast<int>(std::floor(h)));
}

void StitchCamera::setKeyFrameCount(int n)
{
    // A negative count is treated as 0, which leaves the lists empty.
    const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
    for (std::vector<ImagePtr>* list : {&keyVectors_, &keyValidity_, &keyWeights_}) {
        // Clearing first drops the old images even when the count is unchanged; resize alone would
        // keep the leading entries.
        list->clear();
        list->resize(count);
    }
}

// An index outside the list is ignored without a report, so setKeyFrameCount has to come before
// storing.
void StitchCamera::put(std::vector<ImagePtr>& list, int i, const ImagePtr& image)
{
    if (i >= 0 && static_cast<std::size_t>(i) < list.size())
        list[static_cast<std::size_t>(i)] = image;
}

ImagePtr StitchCamera::get(const std::vector<ImagePtr>& list, int i)
{
    // An index outside the list gives a null image, which sharedOn passes on.
    if (i < 0 || static_cast<std::size_t>(i) >= list.size())
        return ImagePtr();
    return list[static_cast<std::size_t>(i)];
}

ImagePtr StitchCamera::keyFrameVectorsOnDevice(int i, Compute::Device* d) const
{
    return sharedOn(keyFrameVectors(i), d);
}
ImagePtr StitchCamera::keyFrameValidityOnDevice(int i, Compute::Device* d) const
{
    return sharedOn(keyFrameValidity(i), d);
}
ImagePtr StitchCamera::keyFrameWeightOnDevice(int i, Compute::Device* d) const
{
    return sharedOn(keyFrameWeight(i), d);
}
ImagePtr StitchCamera::vectorsOnDevice(Compute::Device* d) const { return sharedOn(vectors_, d); }
ImagePtr StitchCamera::validityOnDevice(Compute::Device* d) const { return sharedOn(validity_, d); }
ImagePtr StitchCamera::weightOnDevice(Compute::Device* d) const { return sharedOn(weight_, d); }

// Has to run before vectorsToMap, and again whenever the input box changes, since the projector
// keeps its own modes and size.
void StitchCamera::prepareVectorProjector()
{
    projector_.setConversionModes(ImageProjection::VectorProjector::eDisplacementMode,
                                  ImageProjection::VectorProjector::eMapMode);
    projector_.setSize(inputBox_.width(), inputBox_.height());
}

void StitchCamera::vectorsToMap(const Image::Image& vectors, Image::Image& map)
{
    projector_.transform(vectors, map, true);
}

StitchCameraPair::StitchCameraPair(int a, int b, int lensType)
    : a_(a), b_(b), projectorA_(lensType), projectorB_(lensType), rotation_(lensType)
{}

void StitchCameraPair::setDevices(Compute::Device* outputDevice, Compute::Device* processingDevice)
{
    for (ImageProjection::ProjectTo* p : {&projectorA_, &projectorB_}) {
        p->setOutputDevice(outputDevice);
        p->setProcessingDevice(processingDevice);
    }
}

// Each of the three objects holds its own sphere; they must agree, or vectors would be rotated for
// another frame than the one the images are projected into.
void StitchCameraPair::setSphereParameters(const SphereParameters& sphere)
{
    projectorA_.sphere() = sphere;
    projectorB_.sphere() = sphere;
    rotation_.sphere() = sphere;
}

void StitchCameraPair::setGeometry(const Box& boxA, const Box& boxB, const Box& analysisBox)
{
    // The common frame is derived from the rotations of both cameras, so these must be in the
    // projectors before this call.
    const Vector3f r =
        pairFrameAngles(angles(projectorA_.camera().rotation()), angles(projectorB_.camera().rotation()), false);
    // Starting from the current sphere keeps its other settings; only the rotation is replaced,
    // and then shared with both projectors.
    SphereParameters sphere = rotation_.sphere();
    sphere.setRotation(r[0], r[1], r[2]);
    setSphereParameters(sphere);
    projectorA_.setInputSize(boxA.width(), boxA.height());
    projectorB_.setInputSize(boxB.width(), boxB.height());
    projectorA_.setOutputSize(analysisBox.width(), analysisBox.height());
    projectorB_.setOutputSize(analysisBox.width(), analysisBox.height());
    // The maps depend on the sphere and sizes set above, so computing them comes last.
    projectorA_.computeMap();
    projectorB_.computeMap();
    // Marks both maps as coming straight from the geometry; setFirstMap and setSecondMap clear the
    // flag of the map they change.
    geometryMapA_ = geometryMapB_ = true;
    rotation_.setConversionModes(ImageProjection::VectorProjector::eDisplacementMode,
                                 ImageProjection::VectorProjector::eDisplacementMode);
}

void StitchCameraPair::project(const ImageProjection::ProjectTo& p, const Image::Image& in, Image::Image& out,
                               const Box& box)
{
    // The size passed is that of the image at hand, not the one given to setInputSize, so inputs
    // at another resolution are described correctly.
    p.resample(in, out, box, {in.box().width(), in.box().height()});
}

void StitchCameraPair::projectA(const Image::Image& in, Image::Image& out) const
{
    project(projectorA_, in, out, out.box());
}
void StitchCameraPair::projectB(const Image::Image& in, Image::Image& out) const
{
    project(projectorB_, in, out, out.box());
}
void StitchCameraPair::projectFirst(const Image::Image& in, Image::Image& out) const
{
    // Unlike projectA, this asks for the overlap alone and not the whole of out.
    project(firstProjector(), in, out, overlap_);
}
void StitchCameraPair::projectSecond(const Image::Image& in, Image::Image& out) const
{
    project(secondProjector(), in, out, overlap_);
}
// First means camera A when forward_ is set and B otherwise. The map no longer matches the plain
// geometry afterwards, until setGeometry computes it anew.
void StitchCameraPair::setFirstMap(const Image::Image& coordinates)
{
    (forward_ ? geometryMapA_ : geometryMapB_) = false;
    // Without an overlap the whole box of the coordinates is used.
    firstProjector().applyOver(coordinates, overlap_.empty() ? coordinates.box() : overlap_);
}
void StitchCameraPair::setSecondMap(const Image::Image& coordinates)
{
    (forward_ ? geometryMapB_ : geometryMapA_) = false;
    secondProjector().applyOver(coordinates, overlap_.empty() ? coordinates.box() : overlap_);
}

// Works on the whole output; direction true goes from camera to pair frame and false goes back, as
// the two restricted variants below use it.
void StitchCameraPair::rotateVectors(const Image::Image& in, const Image::Image& source, Image::Image& out,
                                     Image::Image& warped, bool direction)
{
    rotation_.transformWithImage(in, source, out, warped, direction);
}

namespace {
// The bounding box of the pixels whose position (a normalised map into a
// grid of box pairBox) falls where a bilinear read can reach inside overlap.
Box seenBox(const Image::Image& positions, const Box& overlap, const Box& pairBox)
{
    Compute::Device* cpu = QirLibrary::GetCurrentCPUContext().get();
    // The loop below reads pixels by address, so the map has to be in a host buffer.
    const Image::Image host = positions.distributeTo(*cpu, Image::eBufferKind);
    // Normalised 0 to 1 spans the centres of the first and last pixel: at width 1025, 0.5 lands on
    // 512. A side of one pixel uses 1 instead of 0.
    auto extent = [](int size) { return size > 1 ? static_cast<float>(size - 1) : 1.f; };
    const float ex = extent(pairBox.width()), ey = extent(pairBox.height());
    // A read at p takes the texels floor(p) and floor(p) + 1.
    const float x0 = static_cast<float>(overlap.x0 - pairBox.x0 - 2);
    // For an overlap of columns 100 to 199 in a pair box starting at 0, reads from 99 to just
    // under 200 touch it; the limits 98 and 201 leave one pixel to spare on either side.
    const float x1 = static_cast<float>(overlap.x1 - pairBox.x0 + 1);
    const float y0 = static_cast<float>(overlap.y0 - pairBox.y0 - 2);
    const float y1 = static_cast<float>(overlap.y1 - pairBox.y0 + 1);
    const Box& b = host.box();
    // Starts inside out, so that if no pixel qualifies the minimum stays above the maximum and the
    // result is an empty box.
    int sx0 = b.x1, sy0 = b.y1, sx1 = b.x0, sy1 = b.y0;
    for (int y = b.y0; y < b.y1; ++y)
        for (int x = b.x0; x < b.x1; ++x) {
            const float px = *static_cast<const float*>(host.address(x, y, 0)) * ex;
            const float py = *static_cast<const float*>(host.address(x, y, 1)) * ey;
            // A NaN position fails these comparisons and is left out.
            if (px >= x0 && px <= x1 && py >= y0 && py <= y1) {
                sx0 = std::min(sx0, x);
                sy0 = std::min(sy0, y);
                sx1 = std::max(sx1, x + 1);
                sy1 = std::max(sy1, y + 1);
            }
        }
    return sx0 < sx1 && sy0 < sy1 ? Box(sx0, sy0, sx1, sy1) : Box();
}
} // namespace

// Restricts the rotation to the camera pixels that can see the overlap. Finding them means a host
// copy and a scan of the whole map, so the region is kept in seen_ and reused while the overlap,
// both boxes and the rotation stay the same.
void StitchCameraPair::rotateOverlapToCamera(const Image::Image& in, const Image::Image& source, Image::Image& out,
                                             Image::Image& warped)
{
    const Norv::Image::Vector3 r = rotation_.sphere().rotation();
    // Written as a negated equality, so a NaN rotation never matches and the region is computed
    // again.
    if (!seen_.set || seen_.overlap != overlap_ || seen_.camera != out.box() || seen_.pair != source.box() ||
        !(seen_.rotation.x == r.x && seen_.rotation.y == r.y && seen_.rotation.z == r.z)) {
        // Uses the same direction flag, false, as the transform below; otherwise the region would
        // describe the opposite rotation.
        const Box region = seenBox(rotation_.positionsMap(out, false), overlap_, source.box());
        seen_ = {region, overlap_, out.box(), source.box(), r, true};
    }
    rotation_.transformWithImageOver(in, source, out, warped, false, seen_.region);
}

void StitchCameraPair::rotateCameraToOverlap(const Image::Image& in, const Image::Image& source, Image::Image& out,
                                             Image::Image& warped)
{
    // Here the output is already in the pair frame, so the overlap clipped to out is the region
    // itself and no search is needed.
    rotation_.transformWithImageOver(in, source, out, warped, true, overlap_.intersect(out.box()));
}

// Splatter ------------------------------------------------------------------

namespace {
using JIT::ParamHandler;

// Integer targets for the splat kernels, on the device and box of the vectors because the kernels
// use that box as their region. Values are stored times 100000 in 32 bits, so a pixel's sum holds
// up to about 21474 in magnitude before it wraps.
struct Accumulators {
    ImagePtr sums, weights;
    Accumulators(const Image::Image& like, int channels)
    {
        Compute::Device* device = &ImageProjection::detail::deviceFor(like);
        sums = newImage(device, like.box(), channels, Pixel::eUInt32);
        weights = newImage(device, like.box(), 1, Pixel::eUInt32);
        // The kernels add to what is there, so both images must start at zero.
        ImageOps::clear(*sums);
        ImageOps::clear(*weights);
    }
};
} // namespace

// Divides sums by weights per pixel: a stored 150000 over 50000 is 1.5 / 0.5 = 3. Where the weight
// is not positive, out gets fillValue_, which validityOf marks invalid if the limit is not above
// it.
void Splatter::resolve(Image::Image& accumulator, Image::Image& weights, Image::Image& outWeight,
                       Image::Image& out) const
{
    JIT::LaunchKernel(Programs::kSplatResolve, JIT::ImageHandler{&accumulator, &weights, &outWeight, &out},
                      ParamHandler{ParamHandler::makeParam(JIT::ParamName(Params::kFillValue), fillValue_)});
}

// Moves a vector v a fraction t along itself and stores -t * v there, pointing back to its origin.
// With side false, band 0 to 100, a pixel at 50 and v = 20, t is -50 / -80 = 0.625: it lands on
// 62.5 and stores -12.5.
void Splatter::splatVectors(const Image::Image& vectors, const Image::Image& band, Image::Image& out, bool side,
                            bool rows) const
{
    Accumulators acc(vectors, 2);
    JIT::LaunchKernel(Programs::kSplatVectors,
                      JIT::ImageHandler{const_cast<Image::Image*>(&vectors), const_cast<Image::Image*>(&band),
                                        acc.sums.get(), acc.weights.get()},
                      ParamHandler{ParamHandler::makeParam(JIT::ParamName(Params::kSide), side),
                                   ParamHandler::makeParam(JIT::ParamName(Params::kRows), rows)});
    // The resolve kernel also writes a weight, which this caller does not hand out.
    const ImagePtr weight = newImage(&ImageProjection::detail::deviceFor(vectors), vectors.box(), 1);
    resolve(*acc.sums, *acc.weights, *weight, out);
}

// The band limits are relative to offset, and longitudes wrap at the field's width, so vectors
// must span the full turn from column 0. With width 2048 and offset 2000, column 10 lies at 10.5 -
// 2000 + 2048 = 58.5.
void Splatter::splatVectorsWrapped(const Image::Image& vectors, const Image::Image& mask, const Image::Image& band,
                                   Image::Image& out, bool side, float offset) const
{
    Accumulators acc(vectors, 2);
    JIT::LaunchKernel(Programs::kSplatVectorsWrapped,
                      JIT::ImageHandler{const_cast<Image::Image*>(&vectors), const_cast<Image::Image*>(&mask),
                                        const_cast<Image::Image*>(&band), acc.sums.get(), acc.weights.get()},
                      ParamHandler{ParamHandler::makeParam(JIT::ParamName(Params::kSide), side),
                                   ParamHandler::makeParam(JIT::ParamName(Params::kOffset), offset),
                                   ParamHandler::makeParam(JIT::ParamName(Params::kWidth), vectors.box().width())});
    const ImagePtr weight = newImage(&ImageProjection::detail::deviceFor(vectors), vectors.box(), 1);
    resolve(*acc.sums, *acc.weights, *weight, out);
}

void Splatter::splatValues(const Image::Image& vectors, const Image::Image& values, const Image::Image& mask,
                           Image::Image& outWeight, Image::Image& outValues, bool side) const
{
    // One accumulator channel per value component; the kernel gathers them in an array of four, so
    // values may have no more than that.
    Accumulators acc(vectors, values.components());
    JIT::LaunchKernel(Programs::kSplatValues,
                      JIT::ImageHandler{const_cast<Image::Image*>(&vectors), const_cast<Image::Image*>(&values),
                                        const_cast<Image::Image*>(&mask), acc.sums.get(), acc.weights.get()},
                      ParamHandler{ParamHandler::makeParam(JIT::ParamName(Params::kSide), side)});
    // The weight goes to the caller here, who can tell reached pixels from filled ones by it.
    resolve(*acc.sums, *acc.weights, outWeight, outValues);
}

namespace {
// 1 where both components are under the limit, else 0.
ImagePtr validityOf(const Image::Image& vectors, float limit)
{
    const ImagePtr mask = newImage(&ImageProjection::detail::deviceFor(vectors), vectors.box(), 1);
    // The kernel's less-than test fails for NaN, so such vectors get 0 as well.
    JIT::LaunchKernel(Programs::kVectorValidity, JIT::ImageHandler{const_cast<Image::Image*>(&vectors), mask.get()},
                      JIT::ParamHandler{JIT::ParamHandler::makeParam(JIT::ParamName(Params::kLimit), limit)});
    return mask;
}
} // namespace

bool Splatter::allVectorsValid(const Image::Image& vectors, float limit) const
{
    // The minimum of a 0 or 1 mask is 1 only if no pixel is invalid.
    return ImageOps::reduceMin(*validityOf(vectors, limit))[0] >= 1.f;
}

void Splatter::fillInvalidVectors(Image::Image& vectors, float limit) const
{
    const ImagePtr mask = validityOf(vectors, limit);
    // Most fields have no vector over the limit; the fill keeps every valid one.
    if (ImageOps::reduceMin(*mask)[0] >= 1.f)
        return;
    // The fill reads vectors while it writes, so it gets a separate target that is copied back
    // afterwards.
    const ImagePtr filled = newLike(vectors);
    HoleFiller(0.5f).fill(vectors, *mask, *filled);
    ImageOps::copy(*filled, vectors);
}

} // namespace ImageStitcher
} // namespace Qir
