// The render of the spherical transform: the two rotations, the input
// fetch, the conversion through the projector and the copy into the plane.
#include <SphericalTransform/SphericalTransformPlugin.h>

#include <SphericalTransform/MouseZoomKnob.h>
#include <SphericalTransform/SphericalProjection.h>

#include <MouseRotate/MouseRotateKnob.h>

#include <Base/qnException.h>

#include <Norv/Image/ImagePlane.h>

#include <algorithm>
#include <vector>

namespace Quennel {
namespace Research {

using Norv::Image::Box;
using Norv::Image::ChannelSet;
using Norv::Image::ImagePlane;
using Norv::Image::Quaternion;

namespace {

bool opAborted(const void* op) { return static_cast<const Norv::Image::Op*>(op)->aborted(); }

void throwIfAborted(const Norv::Image::Op& op)
{
    if (op.aborted())
        throw Quennel::Base::InterruptedException();
}

Quaternion normalised(Quaternion q)
{
    q.normalize();
    return q;
}

ProjectionCamera sideCamera(int type, int fisheye, int cubeFormat, int packing, const LensSettings& lens,
                            bool input)
{
    ProjectionCamera c;
    c.type = type;
    c.fisheyeModel = fisheye;
    c.packing = cubeFormat == SphericalTransformPlugin::eImage ? packing + 1 : eOneFace;
    c.focal = lens.focal;
    c.sensorWidth = lens.sensor[0];
    std::copy(lens.k, lens.k + 3, c.k);
    std::copy(lens.shift, lens.shift + 2, c.shift);
    // Undistort on an input removes the lens (its image is the distorted
    // one); off on an output applies it.
    c.distortionForward = input ? lens.undistort : !lens.undistort;
    c.position = {lens.position[0], lens.position[1], lens.position[2]};
    return c;
}

} // namespace

Quaternion SphericalTransformPlugin::inputRotation()
{
    return normalised(inputRotation_.rotation(Quaternion(), false));
}

Quaternion SphericalTransformPlugin::outputRotation()
{
    const MouseRotateKnob* k = mouseRotateKnob();
    return normalised(outputRotation_.rotation(k ? k->rotation() : Quaternion(), false));
}

bool SphericalTransformPlugin::fetchSource(int input, const ChannelSet& channels, PlanarImage& image,
                                           ChannelSet& fetched, int& width, int& height)
{
    Norv::Image::Iop* in = input < inputs() ? iop(input) : nullptr;
    if (!in || std::string(in->Class()) == "Black")
        return false;
    in->validate(true);
    const Box box = in->info().box();
    fetched = channels;
    fetched &= in->info().channels();
    if (fetched.empty() || box.w() < 1 || box.h() < 1)
        return false;
    ImagePlane plane(box, false, fetched);
    in->fetchPlane(plane);
    image = PlanarImage(box, plane.nComps());
    if (const float* src = plane.readable())
        std::copy(src, src + image.data.size(), image.data.begin());
    width = in->format().width();
    height = in->format().height();
    return true;
}

bool SphericalTransformPlugin::transformImage(const Box& region, const Quaternion& in, const Quaternion& out,
                                              const ChannelSet& channels, PlanarImage& result,
                                              ChannelSet& resultChannels)
{
    const int inType = inputProjection(), outType = outputProjection();
    ProjectionCamera source = sideCamera(inType, fisheyeTypeInput_, packingTypeInput_, cubemapPackingInput_,
                                         inputCamera_.lens(), true);
    ProjectionCamera destination = sideCamera(outType, fisheyeTypeOutput_, packingTypeOutput_,
                                              cubemapPackingOutput_, outputCamera_.lens(), false);
    const Norv::Image::Matrix4 mIn = in.matrix();
    destination.rotation = out.matrix();
    if (outType == eCubeMap && packingTypeOutput_ == eViews)
        destination.rotation = destination.rotation *
                               cubeFaceMatrix(Norv::Image::OutputContext::viewname(outputContext().view()));
    else if (outType == eCubeMap && packingTypeOutput_ == eFaces && cubemapFace_ >= 0 && cubemapFace_ < 6)
        destination.rotation = destination.rotation * cubeFaceMatrix(cubeFaceViewName(cubemapFace_));
    if (MouseZoomKnob* zoom = mouseZoomKnob())
        destination.focal = zoom->zoomedFocalLength(destination.sensorWidth, destination.focal);
    destination.width = region.w() - 2 * adjustBBox_;
    destination.height = region.h() - 2 * adjustBBox_;

    if (inType == eCubeMap && packingTypeInput_ != eImage) {
        bool any = false;
        for (int face = 0; face < 6; ++face) {
            PlanarImage faceImage;
            ChannelSet fetched;
            const int input = packingTypeInput_ == eViews ? face + 1 : face;
            if (!fetchSource(input, channels, faceImage, fetched, source.width, source.height))
                continue;
            throwIfAborted(*this);
            if (!any) {
                result = PlanarImage(region, faceImage.components);
                resultChannels = fetched;
                any = true;
            }
            source.rotation = mIn * cubeFaceMatrix(cubeFaceViewName(face));
            const SphericalProjector projector(source, destination, convergence_, resampleType_);
            PlanarImage faceOut(region, faceImage.components), coverage(region, 1);
            resampleProjection(projector, faceImage, faceOut, region, &coverage, opAborted, this);
            throwIfAborted(*this);
            // Later faces win where faces overlap.
            const std::size_t n = coverage.data.size();
            const int comps = std::min(result.components, faceOut.components);
            for (int c = 0; c < comps; ++c) {
                float* o = result.channel(c);
                const float* f = faceOut.channel(c);
                for (std::size_t i = 0; i < n; ++i) {
                    const float w = coverage.data[i];
                    o[i] = w * (f[i] / (w > 0.f ? w : 1.f)) + (1.f - w) * o[i];
                }
            }
        }
        return any;
    }

    PlanarImage image;
    if (!fetchSource(0, channels, image, resultChannels, source.width, source.height))
        return false;
    throwIfAborted(*this);
    source.rotation = mIn;
    const SphericalProjector projector(source, destination, convergence_, resampleType_);
    result = PlanarImage(region, image.components);
    resampleProjection(projector, image, result, region, nullptr, opAborted, this);
    return true;
}

void SphericalTransformPlugin::renderPlane(ImagePlane& plane)
{
    try {
        throwIfAborted(*this);
        const Quaternion in = inputRotation();
        const Quaternion out = outputRotation();
        PlanarImage result;
        ChannelSet resultChannels;
        if (!transformImage(plane.box(), in, out, plane.channels(), result, resultChannels)) {
            plane.fillZero();
            return;
        }
        throwIfAborted(*this);
        float* data = plane.writableData();
        const Box& b = plane.box();
        const std::size_t cs = plane.chanStride(), rs = plane.rowStride(), xs = plane.colStride();
        int k = 0;
        for (Norv::Image::Channel ch : resultChannels) {
            const int z = plane.chanNo(ch);
            if (z >= 0 && k < result.components) {
                const float* src = result.channel(k);
                for (int y = 0; y < b.h(); ++y)
                    for (int x = 0; x < b.w(); ++x)
                        data[z * cs + y * rs + x * xs] = src[static_cast<std::size_t>(y) * b.w() + x];
            }
            ++k;
        }
    } catch (const Quennel::Base::InterruptedException&) {
        // The host gave up on this plane: end quietly.
    } catch (const Quennel::Base::Exception& e) {
        error("%s", e.userMessage().c_str());
    } catch (...) {
        error("%s", "Exception while running kernel on device");
    }
}

} // namespace Research
} // namespace Quennel
