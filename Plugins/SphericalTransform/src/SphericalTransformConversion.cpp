// The conversion through the panorama engine's projectors on the processing
// device: ProjectFromTo between any two projections (once per face for six
// face images, blended by their coverage), QuaternionRotate for lat-long to
// lat-long.
#include <SphericalTransform/SphericalTransformConversion.h>

#include <Panorama/ImageProjection.h>
#include <Panorama/VectorProjection.h>

#include <PluginBase/qirHostImageBridge.h>
#include <PluginBase/qirImageFromHost.h>
#include <PluginBase/qirImageMemory.h>
#include <PluginBase/qirImageOpsBlend.h>
#include <PluginBase/qirImageOpsCopy.h>
#include <PluginBase/qirImageOpsFill.h>

#include <Base/qnException.h>

#include <Norv/Image/Iop.h>

#include "Qir/QirLibrary.h"

#include <algorithm>
#include <array>
#include "Base/qnAngles.h"

namespace Quennel {
namespace Research {

using Norv::Image::Quaternion;
using Qir::ImageMemory::ImagePtr;
using Qir::ImageMemory::MemoryManager;

namespace {

using Quennel::Base::kRadToDegF;

Qir::Image::Box toBox(const Norv::Image::Box& b) { return Qir::Image::Box(b.x(), b.y(), b.r(), b.t()); }

void throwIfAborted(const Norv::Image::Op& op)
{
    if (op.aborted())
        throw Quennel::Base::InterruptedException();
}

// The camera record of one side: lens, projection, fisheye model and the
// orientation as Y, X, Z angles in degrees.
void fillRecord(const ConversionSide& side, const Norv::Image::Matrix4& rotation,
                Qir::ImageProjection::CameraParameters& camera, Qir::ImageProjection::DistortionParameters& lens)
{
    camera.setFocalLength(side.focal);
    camera.setSensorSize(side.sensor[0], side.sensor[1]);
    camera.setPosition(side.position[0], side.position[1], side.position[2]);
    float rx, ry, rz;
    rotation.getRotations(4, rx, ry, rz);
    camera.setRotation(rx * kRadToDegF, ry * kRadToDegF, rz * kRadToDegF);
    camera.setProjectionType(side.type);
    camera.setFisheyeModel(side.fisheyeModel);
    lens.setDistortion(side.k[0], side.k[1], side.k[2]);
    lens.setCentreShift(side.shift[0], side.shift[1]);
    lens.setUndistort(side.undistort);
}

} // namespace

bool fetchConversionSource(Norv::Image::Op& op, int input, const Norv::Image::ChannelSet& channels,
                           Qir::Compute::Device* device, ConversionSource& source)
{
    source = ConversionSource();
    auto* in = dynamic_cast<Norv::Image::Iop*>(input < op.inputs() ? op.input(input) : nullptr);
    if (!in || !AmbrelPlugins::isInputConnected(in))
        return false;
    in->validate(true);
    const Norv::Image::Box box = in->info().box();
    const Norv::Image::ChannelSet fetched = channels & in->info().channels();
    if (fetched.empty() || box.w() < 1 || box.h() < 1)
        return false;
    std::vector<Qir::Image::Image> host;
    if (!AmbrelPlugins::fetchInputImages(op, host, input, box, fetched))
        return false;
    if (!AmbrelPlugins::allImagesOnDevice(host, *QirLibrary::GetCurrentCPUContext())) {
        op.error("%s", "Unable to use specified device");
        return false;
    }
    source.channels = AmbrelPlugins::channelGroups(fetched);
    for (const Qir::Image::Image& group : host)
        source.images.push_back(MemoryManager::imageOnDevice(device, group));
    source.width = in->format().width();
    source.height = in->format().height();
    return true;
}

namespace {

// Every group of the source through one projection: sample(source group, into) fills `into`.
template <class Sample>
std::vector<ImagePtr> convertGroups(Qir::Compute::Device* device, const Qir::Image::Box& box,
                                    const ConversionSource& source, const Sample& sample)
{
    std::vector<ImagePtr> out;
    for (const ImagePtr& group : source.images) {
        out.push_back(MemoryManager::allocateImage(device, box, group->components(), Qir::Pixel::eFloat32));
        sample(*group, *out.back());
    }
    return out;
}

void deliverGroups(const std::vector<ImagePtr>& pieces, const ConversionSource& source, const ConvertedPiece& deliver)
{
    for (std::size_t g = 0; g < pieces.size(); ++g)
        deliver(*pieces[g], source.channels[g]);
}

} // namespace

bool convertProjection(Norv::Image::Op& op, const ConversionRequest& r, Qir::Compute::Device* device,
                       const ConvertedPiece& deliver)
{
    Qir::Compute::Device* cpu = QirLibrary::GetCurrentCPUContext().get();
    const Qir::Image::Box region = toBox(r.region);

    if (r.source.type == 2 && r.destination.type == 2) {
        ConversionSource source;
        if (!fetchConversionSource(op, 0, r.channels, device, source))
            return false;
        throwIfAborted(op);
        Qir::ImageProjection::QuaternionRotate rotate;
        rotate.setFilterType(r.filter);
        rotate.setInputSize(source.width, source.height);
        rotate.setOutputSize(r.destination.width, r.destination.height);
        // The inverse output turn after the input turn.
        const Quaternion q = r.outputRotation.conjugate() * r.inputRotation;
        const std::vector<ImagePtr> result =
            convertGroups(device, region, source,
                          [&](const Qir::Image::Image& in, Qir::Image::Image& out) { rotate.apply(in, out, q); });
        throwIfAborted(op);
        deliverGroups(result, source, deliver);
        return true;
    }

    Qir::ImageProjection::ProjectFromTo projector;
    projector.setOutputDevice(cpu);
    projector.setProcessingDevice(device);
    projector.setOutputSize(r.destination.width, r.destination.height);
    projector.setFilterType(r.filter);
    fillRecord(r.destination, r.destinationRotation, projector.secondCamera(), projector.secondDistortion());
    projector.setFirstCubeLayout(r.source.packing);
    projector.setSecondCubeLayout(r.destination.packing);
    projector.sphere().setRadius(r.convergence);

    if (r.faceInputs.empty()) {
        ConversionSource source;
        if (!fetchConversionSource(op, 0, r.channels, device, source))
            return false;
        throwIfAborted(op);
        const int w = source.width, h = source.height;
        projector.setInputSize(w, h);
        fillRecord(r.source, r.sourceRotation, projector.firstCamera(), projector.firstDistortion());
        // One map over the region, then the result a band of rows at a time straight
        // into the caller's plane: each pixel is sampled from its own map entry alone,
        // so bands give the same pixels as the region at once, without a second
        // region-sized image beside the plane.
        projector.projectCoordinates(region);
        for (int y = region.y0; y < region.y1; y += kConversionBandRows) {
            const Qir::Image::Box band(region.x0, y, region.x1, std::min(region.y1, y + kConversionBandRows));
            const std::vector<ImagePtr> pieces =
                convertGroups(device, band, source, [&](const Qir::Image::Image& in, Qir::Image::Image& out) {
                    projector.resample(in, out, band, {w, h});
                });
            // The source goes once its last band is sampled, before that band is delivered.
            if (band.y1 == region.y1)
                source.images.clear();
            deliverGroups(pieces, source, deliver);
            throwIfAborted(op);
        }
        return true;
    }

    // Faces may carry different channels: the result holds every requested
    // channel that some face has, so that each face adds all of its own. Where
    // a face lacks alpha it counts as opaque (as its file shows it); any other
    // channel it lacks counts as 0.
    Norv::Image::ChannelSet present;
    for (int input : r.faceInputs) {
        auto* in = dynamic_cast<Norv::Image::Iop*>(input < op.inputs() ? op.input(input) : nullptr);
        if (in && AmbrelPlugins::isInputConnected(in)) {
            in->validate(true);
            present += r.channels & in->info().channels();
        }
    }
    ConversionSource resultGroups;
    resultGroups.channels = AmbrelPlugins::channelGroups(present);
    std::vector<ImagePtr> result;
    for (std::size_t face = 0; face < r.faceInputs.size(); ++face) {
        ConversionSource source;
        if (!fetchConversionSource(op, r.faceInputs[face], r.channels, device, source))
            continue;
        const int w = source.width, h = source.height;
        const std::vector<ImagePtr> faceOut =
            convertGroups(device, region, source,
                          [](const Qir::Image::Image&, Qir::Image::Image& out) { Qir::ImageOps::clear(out); });
        if (result.empty())
            for (const Norv::Image::ChannelSet& group : resultGroups.channels) {
                result.push_back(MemoryManager::allocateImage(device, region, int(group.size()), Qir::Pixel::eFloat32));
                Qir::ImageOps::clear(*result.back());
            }
        throwIfAborted(op);
        projector.setInputSize(w, h);
        fillRecord(r.source, r.faceRotations[face], projector.firstCamera(), projector.firstDistortion());
        projector.projectCoordinates(region);
        for (std::size_t g = 0; g < faceOut.size(); ++g)
            projector.resample(*source.images[g], *faceOut[g], region, {w, h});
        // How much of each output pixel the face covers.
        ImagePtr ones = MemoryManager::allocateImage(device, source.images.front()->box(), 1, Qir::Pixel::eFloat32);
        Qir::ImageOps::fill(*ones, 1.f);
        ImagePtr coverage = MemoryManager::allocateImage(device, region, 1, Qir::Pixel::eFloat32);
        Qir::ImageOps::clear(*coverage);
        throwIfAborted(op);
        projector.resample(*ones, *coverage, region, {w, h});
        throwIfAborted(op);
        // Later faces win where faces overlap.
        const bool sameGroups = source.channels == resultGroups.channels;
        for (std::size_t g = 0; g < result.size(); ++g) {
            if (sameGroups) {
                Qir::ImageOps::blendByWeight(*faceOut[g], *result[g], *coverage, *result[g]);
                continue;
            }
            // The face's values laid out as this group of the result.
            ImagePtr value =
                MemoryManager::allocateImage(device, region, result[g]->components(), Qir::Pixel::eFloat32);
            std::array<float, 4> lacking{};
            int k = 0;
            for (Norv::Image::Channel c : resultGroups.channels[g])
                lacking[std::size_t(k++)] = c == Norv::Image::Chan_Alpha ? 1.f : 0.f;
            Qir::ImageOps::fill(*value, lacking);
            k = 0;
            for (Norv::Image::Channel c : resultGroups.channels[g]) {
                for (std::size_t sg = 0; sg < faceOut.size(); ++sg) {
                    int component = 0;
                    for (Norv::Image::Channel f : source.channels[sg]) {
                        if (f == c)
                            Qir::ImageOps::copyChannel(*faceOut[sg], *value, component, k);
                        ++component;
                    }
                }
                ++k;
            }
            Qir::ImageOps::blendByWeight(*value, *result[g], *coverage, *result[g]);
        }
    }
    deliverGroups(result, resultGroups, deliver);
    return !result.empty();
}

} // namespace Research
} // namespace Quennel
