// The render: two views of the Source as grey images (and masks), one
// coarse-to-fine estimate with the joint solver, the four-channel result
// into the plane's disparity channels.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Base/qnException.h"
#include "DisparityGenerator/DisparityGeneratorPlugin.h"
#include "DisparityGenerator/SphericalMotionEstimator.h"
#include "Motion/qirMotionEstimatorParameters.h"
#include "Motion/qirPrimalDual.h"
#include "Panorama/RenderGuards.h"
#include "PluginBase/qirHostImageBridge.h"
#include "PluginBase/qirImageFromHost.h"
#include "PluginBase/qirImageMemory.h"
#include "PluginBase/qirImageOpsArithmetic.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirImageOpsThreshold.h"
#include "PluginBase/qirImagePyramid.h"
#include "Qir/QirLibrary.h"

#include <Norv/Image/Iop.h>

namespace Quennel {
namespace Research {

using namespace Norv::Image;
using Qir::ImageMemory::ImagePtr;
using Qir::ImageMemory::MemoryManager;

namespace {

// The matching window's radius: (2 r + 1) pixels a side.
constexpr int kWindowRadius = 2;

void throwIfAborted(const Op& op)
{
    if (op.aborted())
        throw Base::InterruptedException();
}

std::string channelText(const ChannelSet& channels)
{
    std::ostringstream os;
    os << channels;
    return os.str();
}

// One channel: weighted sum of the fetched channels, then inverted if asked.
ImagePtr toSingleChannel(const Qir::Image::Image& image, Qir::Compute::Device* cpu, bool average, bool invert)
{
    ImagePtr out = MemoryManager::allocateImage(cpu, image.box(), 1, Qir::Pixel::eFloat32);
    const float third = 1.f / 3.f;
    Qir::ImageOps::weightedChannelSum(
        image, *out,
        average ? std::array<float, 4>{third, third, third, 0.f} : std::array<float, 4>{1.f, 0.f, 0.f, 0.f}, false);
    if (invert)
        Qir::ImageOps::invert(*out, *out);
    return out;
}

// A NaN or an infinity in either view, or a value whose square overflows a float,
// turned every vector of the frame into NaN while the render succeeded.
constexpr float kLargestMatchedValue = 1e18f;

struct UnusablePixels {
    long long count = 0;
    int x = 0, y = 0; // the first one, in the host's pixels
};

UnusablePixels unusablePixels(const Qir::Image::Image& grey)
{
    UnusablePixels found;
    const Qir::Image::Box b = grey.box();
    if (b.empty())
        return found;
    const std::ptrdiff_t step = b.width() > 1 ? static_cast<const float*>(grey.address(b.x0 + 1, b.y0)) -
                                                    static_cast<const float*>(grey.address(b.x0, b.y0))
                                              : 1;
    for (int y = b.y0; y < b.y1; ++y) {
        const float* row = static_cast<const float*>(grey.address(b.x0, y));
        for (int x = b.x0; x < b.x1; ++x) {
            const float v = row[(x - b.x0) * step];
            if (std::fabs(v) <= kLargestMatchedValue)
                continue; // NaN fails the test too
            if (found.count++ == 0) {
                found.x = x;
                found.y = y;
            }
        }
    }
    return found;
}

// Component `component` of image into the plane's channel, sample by sample
// through the plane's buffer and strides (not a locked access per sample): the
// host's planes may hold more channels than a framework image.
void copyToPlane(const Qir::Image::Image& image, int component, ImagePlane& plane, Channel channel)
{
    const int z = plane.chanNo(channel);
    const Qir::Image::Box b = image.box();
    if (z < 0 || b.empty())
        return;
    const Norv::Image::Box& pb = plane.bounds();
    const std::ptrdiff_t step = b.width() > 1 ? static_cast<const float*>(image.address(b.x0 + 1, b.y0, component)) -
                                                    static_cast<const float*>(image.address(b.x0, b.y0, component))
                                              : 1;
    float* const data = plane.writableData();
    const std::size_t colStride = plane.colStride(), rowStride = plane.rowStride();
    const int x0 = std::max(b.x0, pb.x()), x1 = std::min(b.x1, pb.r());
    for (int y = std::max(b.y0, pb.y()); y < std::min(b.y1, pb.t()); ++y) {
        const float* row = static_cast<const float*>(image.address(x0, y, component));
        float* out = data + static_cast<std::size_t>(x0 - pb.x()) * colStride +
                     static_cast<std::size_t>(y - pb.y()) * rowStride +
                     static_cast<std::size_t>(z) * plane.chanStride();
        for (int x = x0; x < x1; ++x, out += colStride)
            *out = row[(x - x0) * step];
    }
}

// Views smaller than the smallest pyramid level would make the estimator's
// first level larger than the views: it refuses such a vector image with a
// warning and leaves it zero. Such views are estimated at their own size
// instead, over the levels that fit below it.
void fitSmallestLevel(Qir::MotionEstimator::MotionEstimatorParameters& parameters, const Qir::Image::Box& view)
{
    const std::vector<Qir::Image::Box> levels = Qir::ImagePyramid::computeLevelBoxes(
        view, parameters.minimumLevelSize, parameters.initialScale, parameters.levelRatio);
    if (!levels.empty() && levels[0].width() <= view.width() && levels[0].height() <= view.height())
        return;
    parameters.minimumLevelSize = std::max(1, std::min({parameters.minimumLevelSize, view.width(), view.height()}));
    parameters.initialScale = 1.f;
}

} // namespace

bool DisparityGeneratorPlugin::fetchView(int input, int split, const ChannelSet& channels, Qir::Image::Image& image)
{
    const char* name = input == 0 ? "Source" : "Mask";
    Qir::Compute::DevicePtr context = processingDevice();
    const ScopedContextLock lock(context ? context : QirLibrary::GetCurrentCPUContext());
    Iop* in = dynamic_cast<Iop*>(this->input(input, split));
    if (!in) {
        error("%s is missing", name);
        return false;
    }
    in->validate(true);
    if (!in->channels().contains(channels)) {
        error("%s", AmbrelPlugins::inputMissingMessage(name, channelText(channels)).c_str());
        return false;
    }
    // The data term matches a window and its four neighbours away from the
    // edges: a thinner view has no pixel to match (and a 1 x 1 one is not
    // even fetched), and would give zeros.
    const Norv::Image::Box& box = in->info().box();
    const int smallest = 2 * kWindowRadius + 3;
    if (box.w() < smallest || box.h() < smallest) {
        error("The views of %s are %d x %d pixels: disparity needs views of at least %d x %d pixels", name, box.w(),
              box.h(), smallest, smallest);
        return false;
    }
    if (!AmbrelPlugins::fetchInputImage(*this, image, inputNumber(input, split), box, channels)) {
        if (!hasError())
            error("%s could not be fetched", name);
        return false;
    }
    if (!AmbrelPlugins::isImageOnDevice(image, *QirLibrary::GetCurrentCPUContext())) {
        error("%s is not set on CPU", name);
        return false;
    }
    return true;
}

bool DisparityGeneratorPlugin::doRenderPlane(ImagePlane& plane)
{
    Qir::Compute::DevicePtr cpu = QirLibrary::GetCurrentCPUContext();
    Qir::Compute::DevicePtr device = processingDevice();
    if (!device)
        device = cpu;
    throwIfAborted(*this);
    const Qir::Compute::AutoContextThreadBinder binder(device);
    MemoryManager::addDevice(cpu.get());
    Qir::ImageMemory::MemoryContext cpuMemory(cpu.get());
    std::unique_ptr<Qir::ImageMemory::MemoryContext> deviceMemory;
    if (device != cpu)
        deviceMemory = std::make_unique<Qir::ImageMemory::MemoryContext>(device.get());
    const ScopedMemoryPoolSettings pool(device, kRenderMemoryPoolBytes, kRenderMemoryPoolMaxBlockSize);
    throwIfAborted(*this);

    // The plane may hold more channels than a framework image (a Write of
    // all channels asks for the Source's too), so results are copied in by
    // channel.
    plane.writableData();
    const Norv::Image::Box& pb = plane.bounds();
    const Qir::Image::Box box(pb.x(), pb.y(), pb.r(), pb.t());
    const ChannelSet wanted = plane.channels();
    const auto fail = [&] {
        plane.fillZero();
        return false;
    };
    if (!wanted.intersects(disparityChannels()))
        return fail();

    ImagePtr views[2], masks[2];
    for (int side = 0; side < 2; ++side) {
        Qir::Image::Image fetched;
        if (!fetchView(0, side + 1, Mask_RGB, fetched))
            return fail();
        views[side] = toSingleChannel(fetched, cpu.get(), true, false);
    }
    const int mask = maskWith_;
    if (mask != eNone) {
        const bool fromSource = mask == eSourceAlpha || mask == eSourceInvertedAlpha;
        const bool luminance = mask == eMatteLuminance || mask == eMatteInvertedLuminance;
        const bool inverted =
            mask == eSourceInvertedAlpha || mask == eMatteInvertedLuminance || mask == eMatteInvertedAlpha;
        for (int side = 0; side < 2; ++side) {
            Qir::Image::Image fetched;
            if (!fetchView(fromSource ? 0 : 1, side + 1, luminance ? ChannelSet(Mask_RGB) : ChannelSet(Mask_Alpha),
                           fetched))
                return fail();
            masks[side] = toSingleChannel(fetched, cpu.get(), luminance, inverted);
        }
    }
    for (int side = 0; side < 2; ++side)
        if (!views[side] || views[side]->empty() || (mask != eNone && (!masks[side] || masks[side]->empty())))
            return fail();
    // The estimator matches only pictures of one box; it would only warn and
    // leave zero vectors, which a render would then write as a result.
    const auto boxText = [](const ImagePtr& image) {
        const Qir::Image::Box b = image->box();
        std::ostringstream text;
        text << b.width() << " x " << b.height() << " at " << b.x0 << ", " << b.y0;
        return text.str();
    };
    if (views[0]->box() != views[1]->box()) {
        error("%s", ("The left view of Source is " + boxText(views[0]) + " but the right view is " + boxText(views[1]) +
                     ": they must be the same size")
                        .c_str());
        return fail();
    }
    if (mask != eNone && (masks[0]->box() != views[0]->box() || masks[1]->box() != views[1]->box())) {
        // Only a Matte item can differ: the Source's alpha shares its box.
        const int side = masks[0]->box() != views[0]->box() ? 0 : 1;
        error("%s", ("Mask is " + boxText(masks[side]) + " but Source is " + boxText(views[side]) +
                     ": they must be the same size")
                        .c_str());
        return fail();
    }

    const auto unusable = [&](const ImagePtr& image, const std::string& what) {
        const UnusablePixels bad = unusablePixels(*image);
        if (bad.count == 0)
            return false;
        std::ostringstream text;
        text << what << " has " << bad.count << (bad.count == 1 ? " pixel" : " pixels") << " (the first at " << bad.x
             << ", " << bad.y << ") that " << (bad.count == 1 ? "is" : "are")
             << " NaN, infinite or beyond 1e18: disparity needs finite values";
        error("%s", text.str().c_str());
        return true;
    };
    const bool alphaOfSource = mask == eSourceAlpha || mask == eSourceInvertedAlpha;
    for (int side = 0; side < 2; ++side) {
        const std::string view = side == 0 ? "The left view of " : "The right view of ";
        if (unusable(views[side], view + "Source") ||
            (mask != eNone && unusable(masks[side], view + (alphaOfSource ? "Source's alpha" : "Mask"))))
            return fail();
    }

    ImagePtr left = MemoryManager::imageOnDevice(device.get(), *views[0]);
    ImagePtr right = MemoryManager::imageOnDevice(device.get(), *views[1]);
    ImagePtr leftMask, rightMask;
    if (mask != eNone) {
        leftMask = MemoryManager::imageOnDevice(device.get(), *masks[0]);
        rightMask = MemoryManager::imageOnDevice(device.get(), *masks[1]);
    }
    const ImagePtr vectors = MemoryManager::allocateImage(device.get(), box, 4, Qir::Pixel::eFloat32);
    // Views smaller than the smallest pyramid level are no image the estimator takes, and it leaves
    // them as they are: zero disparity then, not whatever the allocation held.
    Qir::ImageOps::clear(*vectors);

    auto factory = std::make_shared<Qir::ImagePyramid::GaussianImagePyramidFactory>(1.5f);
    auto parameters = std::make_shared<Qir::MotionEstimator::MotionEstimatorParameters>();
    parameters->initialScale = vectorDetail_;
    parameters->levelRatio = 0.8f;
    parameters->minimumLevelSize = 30;
    fitSmallestLevel(*parameters, left->box());
    parameters->iterations.addValue(maxIterations_);
    parameters->warps.addValue(warps_);
    parameters->windowRadius.addValue(kWindowRadius);
    namespace PD = Qir::NumericalOptimisation::Motion::PrimalDual;
    std::shared_ptr<Qir::MotionEstimator::MotionEstimator> estimator;
    std::shared_ptr<Qir::NumericalOptimisation::Motion::MotionSolver> solver;
    if (inputProjectionType_ == eLatlong) {
        solver = std::make_shared<PD::LLJTV>(strength_, consistency_);
        estimator = std::make_shared<Qir::MotionEstimator::SphericalMotionEstimator>();
    } else {
        solver = std::make_shared<PD::JTV>(strength_, consistency_);
        estimator = std::make_shared<Qir::MotionEstimator::MotionEstimator>();
    }
    estimator->setSolver(solver);
    estimator->setPyramidFactory(factory);
    estimator->setParameters(parameters);
    if (mask != eNone)
        estimator->estimateVectorsWithMasks(left, right, leftMask, rightMask, vectors);
    else
        estimator->estimateVectors(left, right, vectors);
    throwIfAborted(*this);

    const ImagePtr result = MemoryManager::imageOnDevice(cpu.get(), *vectors);
    // The first rule the plane's channels meet: all four, the left pair,
    // the right pair, else the first single channel. Other channels of the
    // plane (the Source's, when asked for all) stay zero.
    const bool lx = wanted.contains(Chan_DisparityLX), ly = wanted.contains(Chan_DisparityLY),
               rx = wanted.contains(Chan_DisparityRX), ry = wanted.contains(Chan_DisparityRY);
    std::vector<std::pair<Channel, int>> copies;
    if (lx && ly && rx && ry)
        copies = {{Chan_DisparityLX, 0}, {Chan_DisparityLY, 1}, {Chan_DisparityRX, 2}, {Chan_DisparityRY, 3}};
    else if (lx && ly)
        copies = {{Chan_DisparityLX, 0}, {Chan_DisparityLY, 1}};
    else if (rx && ry)
        copies = {{Chan_DisparityRX, 2}, {Chan_DisparityRY, 3}};
    else if (lx)
        copies = {{Chan_DisparityLX, 0}};
    else if (ly)
        copies = {{Chan_DisparityLY, 1}};
    else if (rx)
        copies = {{Chan_DisparityRX, 2}};
    else
        copies = {{Chan_DisparityRY, 3}};
    for (const auto& c : copies)
        copyToPlane(*result, c.second, plane, c.first);
    return true;
}

} // namespace Research
} // namespace Quennel
