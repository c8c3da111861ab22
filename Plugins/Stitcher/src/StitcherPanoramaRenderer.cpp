// The stitcher's render driver: camera choice, vectors at the stitch keys,
// the stitch or a camera's stitch map, written into the host plane.

#include <Stitcher/StitcherPanoramaRenderer.h>
#include <Stitcher/StitcherPlugin.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <Norv/Image/Iop.h>
#include <Norv/Image/Node.h>

#include "Base/qnException.h"
#include "Motion/qirMotionEstimator.h"
#include "Motion/qirMotionEstimatorParameters.h"
#include "Motion/qirPrimalDual.h"
#include "Panorama/OutputLayers.h"
#include "Panorama/RigCameraParameters.h"
#include "Panorama/RenderGuards.h"
#include "Panorama/Stitcher.h"
#include "PluginBase/qirHostImageBridge.h"
#include "PluginBase/qirImageMemory.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirImagePyramid.h"
#include "Qir/QirLibrary.h"
#include "PluginBase/qirRenderError.h"

namespace Quennel {
namespace Research {

using Norv::Image::ChannelSet;
using Qir::Image::Image;
using Qir::ImageMemory::MemoryContext;
using Qir::ImageMemory::MemoryManager;

// The joint flow with the stitcher's settings and what it is made of.
struct MotionEstimatorPairAdapter::Parts {
    // The matching pyramid blurs only as much as its 0.8 reductions need:
    // 1.5 would leave every coarse level blurred by 2 px, and the flow pixels
    // off where the overlap is weakly textured.
    static constexpr float kLevelRatio = 0.8f;
    Qir::ImagePyramid::GaussianImagePyramidFactory factory{Qir::MotionEstimator::matchingPyramidSigma(kLevelRatio)};
    Qir::NumericalOptimisation::Motion::PrimalDual::JTV solver;
    Qir::MotionEstimator::MotionEstimatorParameters parameters;
    // Must stay the last member. Members are built in declaration order, and the estimator's
    // constructor takes the solver, the factory and the parameters, which therefore have to exist
    // already.
    Qir::MotionEstimator::MotionEstimator estimator;

    explicit Parts(const Settings& s) : solver(s.strength, s.consistency), estimator(solver, factory, configured(s))
    {
        // A stale opposite field anchors both fields where the overlap is flat.
        solver.setRefreshInterval(1);
        // The largest stable primal step (sigma tau 8 = 1): at 0.25 the few
        // iterations per level do not carry the motion far into flat areas.
        solver.setTau(0.5f);
    }

private:
    // Called from the initialiser list, so the parameters are filled in before the estimator's
    // constructor receives them. It returns the member itself, not a copy.
    Qir::MotionEstimator::MotionEstimatorParameters& configured(const Settings& s)
    {
        parameters.initialScale = 1.f;
        parameters.levelRatio = kLevelRatio;
        parameters.minimumLevelSize = 30;
        parameters.iterations.addValue(s.iterations);
        parameters.warps.addValue(s.warps);
        parameters.windowRadius.addValue(2);
        return parameters;
    }
};

// The settings are kept beside the built parts because clone() needs them to build another set.
MotionEstimatorPairAdapter::MotionEstimatorPairAdapter(const Settings& settings)
    : settings_(settings), parts_(std::make_unique<Parts>(settings))
{}

// Defined here, where Parts is a complete type, because the unique_ptr cannot delete an incomplete
// one.
MotionEstimatorPairAdapter::~MotionEstimatorPairAdapter() = default;

void MotionEstimatorPairAdapter::estimateVectorsWithMasks(const ImagePtr& reference, const ImagePtr& target,
                                                          const ImagePtr& referenceMask, const ImagePtr& targetMask,
                                                          const ImagePtr& vectors)
{
    parts_->estimator.estimateVectorsWithMasks(reference, target, referenceMask, targetMask, vectors);
}

// Builds a new solver, pyramid factory and estimator from the same settings, so a clone shares
// none of these parts with the original.
std::unique_ptr<Qir::ImageStitcher::PairMotionEstimator> MotionEstimatorPairAdapter::clone() const
{
    return std::make_unique<MotionEstimatorPairAdapter>(settings_);
}

// Control enters at renderStitch, which checks the inputs and hands over to renderBody. That
// method sets up a Stitcher and passes this object to it as both image fetcher and progress
// reporter, so the fetch and progress methods below are the stitcher's way back into the plugin
// while it runs.
StitcherPanoramaRenderer::StitcherPanoramaRenderer(StitcherPlugin* op)
    : CommonPanoramaRenderer(op), stitcherOp_(op), progressReporter_(CreateProgressReporter(op))
{}

StitcherPanoramaRenderer::~StitcherPanoramaRenderer() = default;

// Throws instead of returning a flag, so that a cancelled render unwinds out of renderBody from
// any depth. renderStitch catches the exception and returns false without reporting an error.
void StitcherPanoramaRenderer::checkAborted() const
{
    if (stitcherOp_ && stitcherOp_->aborted())
        throw Quennel::Base::InterruptedException();
}

// Zero without an operator, which makes the loops over cameras do nothing and cameraHasColour
// reject every index.
int StitcherPanoramaRenderer::numberOfCameras()
{
    return stitcherOp_ ? stitcherOp_->cameraSelection().numberOfCameras() : 0;
}

// Accepts any index, including the negative one that stands for "no single camera". selectCameras
// and renderBody rely on this and pass their camera argument without checking it first.
bool StitcherPanoramaRenderer::cameraHasColour(int camera)
{
    if (camera < 0 || camera >= numberOfCameras())
        return false;
    const Norv::Image::Iop* input = cameraInput(camera, 0);
    return input && input->channels().contains(ChannelSet(Norv::Image::Mask_RGB));
}

// Gives the stitch keys whose vectors serve this frame. With keys at 10 and 20, frame 20 gives
// {20} and frame 15 gives {10, 20}. A neighbour that does not lie strictly before or after the
// frame is taken as absent, so a frame beyond the last key gets only the one before it. The result
// is empty when there are no keys, which renderBody checks for its warning.
std::vector<int> StitcherPanoramaRenderer::keyFramesFor(int frame) const
{
    const MainKnobManager& main = stitcherOp_->mainKnobs();
    if (main.isKey(frame))
        return {frame};
    std::vector<int> keys;
    const int prev = main.previousKey(frame), next = main.nextKey(frame);
    if (prev < frame)
        keys.push_back(prev);
    if (next > frame)
        keys.push_back(next);
    return keys;
}

// Fills three sets, all with zero-based indices: the cameras to stitch, the cameras that need
// vectors, and the links between cameras. A camera of zero or more narrows the first set to that
// one camera, but the links are still gathered for the whole eye.
void StitcherPanoramaRenderer::selectCameras(CameraSet& cameras, CameraSet& vectorCameras, LinkSet& links, int camera)
{
    cameras.clear();
    vectorCameras.clear();
    links.clear();
    const StereoKnobManager& stereo = stitcherOp_->stereoKnobs();
    const CameraSelectionManager& selection = stitcherOp_->cameraSelection();
    const int view = stitcherOp_->outputContext().view();
    const int n = numberOfCameras();

    CameraSet eyes;
    for (int i = 0; i < n; ++i) {
        // The metadata counts cameras from 1, hence i + 1. Output 0 belongs to both eyes, 1 to the
        // left and 2 to the right. When the left view renders in stereo, cameras with output 0 or
        // 1 are kept and those with 2 are dropped. Without stereo every camera is kept.
        const int output = static_cast<int>(stitcherOp_->metaData().getOutputView(i + 1, false));
        if (!stereo.isStereo() || output == 0 || (output == 1 && view == stereo.leftView()) ||
            (output == 2 && view == stereo.rightView()))
            eyes.insert(i);
    }
    // Links are stored with the smaller index first, so 3 to 1 and 1 to 3 become the single entry
    // {1, 3}. Links of a camera to itself or to an index out of range are dropped. The far end may
    // still belong to the other eye.
    LinkSet collected;
    for (int c : eyes)
        for (int l : selection.linksOf(c))
            if (l >= 0 && l != c && l < n)
                collected.insert({std::min(c, l), std::max(c, l)});

    CameraSet selected = eyes;
    links = collected;
    // The override can only narrow the choice: both sets are intersected with what the eye already
    // offers, so enabling a camera of the other eye does not bring it in.
    if (selection.overrideCameras()) {
        const std::set<int> enabled = selection.enabledCameras();
        const std::set<CameraSelectionManager::Link> enabledLinks = selection.enabledLinks();
        selected.clear();
        for (int c : eyes)
            if (enabled.count(c))
                selected.insert(c);
        links.clear();
        for (const auto& l : collected)
            if (enabledLinks.count(l))
                links.insert(l);
    }

    // A single camera is taken even if the override has disabled it or it belongs to the other
    // eye. It only needs colour.
    if (camera >= 0) {
        if (cameraHasColour(camera))
            cameras.insert(camera);
    } else {
        for (int c : selected)
            if (cameraHasColour(c))
                cameras.insert(c);
    }
    // Without warps vectorCameras stays empty, while the links are already filled in.
    if (!stitcherOp_->vectorKnobs().enableWarps())
        return;
    // The single camera gets vectors even if no link below would add it. With a negative index the
    // colour test fails and nothing is inserted.
    if (cameraHasColour(camera))
        vectorCameras.insert(camera);
    // A link asks for vectors only if both of its ends are selected and have colour, since a flow
    // needs two pictures. The set keeps a camera with several links from being listed twice.
    for (const auto& l : links)
        if (selected.count(l.first) && selected.count(l.second) && cameraHasColour(l.first) &&
            cameraHasColour(l.second)) {
            vectorCameras.insert(l.first);
            vectorCameras.insert(l.second);
        }
}

// Returns true only when renderBody finished its work. Bad inputs and exceptions are reported on
// the operator, while an interruption returns false with no message.
bool StitcherPanoramaRenderer::renderStitch(Norv::Image::ImagePlane& plane, int camera)
{
    if (!stitcherOp_)
        return false;
    // Checks every camera, not just those that selectCameras would pick, because renderBody
    // describes all of them to the stitcher.
    for (int i = 0, n = numberOfCameras(); i < n; ++i) {
        if (!cameraHasColour(i)) {
            // Reported: a silent false would pass for a finished black frame.
            stitcherOp_->error("%s", ("Camera " + std::to_string(i) + " is invalid").c_str());
            return false;
        }
        // A picture one pixel wide or high is no input to the fetches (one of
        // 1 x 1 left the whole panorama black, one of 2 x 1 failed the warps
        // with an internal message).
        const Norv::Image::Format& f = cameraInput(i, 0)->format();
        if (f.width() < 2 || f.height() < 2) {
            stitcherOp_->error("%s",
                               ("Camera " + std::to_string(i) + "'s picture of " + std::to_string(f.width()) + " x " +
                                std::to_string(f.height()) + " pixels is too small to stitch: it needs at least 2 x 2")
                                   .c_str());
            return false;
        }
    }
    try {
        return renderBody(plane, camera);
    } catch (const Quennel::Base::InterruptedException&) {
        return false;
    } catch (...) {
        // Called inside the handler, while the exception is still the current one. This keeps
        // exceptions from reaching the host.
        stitcherOp_->error("%s", Quennel::AmbrelPlugins::currentRenderErrorMessage().c_str());
    }
    return false;
}

// Runs in a fixed order: devices and memory, camera selection, stitcher settings, vectors or plain
// camera preparation, and last the stitch and the copy into the plane. The abort checks between
// the stages let a cancelled render stop before the next costly one.
bool StitcherPanoramaRenderer::renderBody(Norv::Image::ImagePlane& plane, int camera)
{
    checkAborted();
    const Qir::Compute::DevicePtr& processing = processingDevice();
    const Qir::Compute::DevicePtr& output = outputDevice();
    if (!processing || !output)
        return false;
    // Binds the processing device to this thread until the method returns. It is declared ahead of
    // the memory contexts, the pool settings and the stitcher, so it is also released after them.
    Qir::Compute::AutoContextThreadBinder binder(processing);
    MemoryManager::addDevice(output.get());
    MemoryContext outputMemory(output.get());
    MemoryContext processingMemory(processing.get());
    stitcherOp_->vectorCache().setDevice(output.get());
    ScopedMemoryPoolSettings pool(processing, kRenderMemoryPoolBytes, kRenderMemoryPoolMaxBlockSize);
    checkAborted();

    // Done before anything can return early, so that the later exits leave a black plane and not
    // old memory.
    plane.fillZero();

    CameraSet cameras, vectorCameras;
    LinkSet links;
    selectCameras(cameras, vectorCameras, links, camera);
    checkAborted();

    const VectorKnobManager& vectors = stitcherOp_->vectorKnobs();
    const MainKnobManager& main = stitcherOp_->mainKnobs();
    const StereoKnobManager& stereo = stitcherOp_->stereoKnobs();

    // Declared before the stitcher, which is given only its address. Being destroyed in reverse
    // order, the adapter outlives its user.
    MotionEstimatorPairAdapter adapter(
        {vectors.strength(), vectors.consistency(), vectors.maxIterations(), vectors.warps()});

    const int w = plane.width(), h = plane.height();
    const Qir::Image::Box box(0, 0, w, h);
    Qir::ImageStitcher::Stitcher stitcher;
    stitcher.setOutputRegion(box);
    stitcher.setMotionEstimator(&adapter);
    stitcher.setImageFetcher(this);
    stitcher.setProgressReporter(this);
    stitcher.setOutputDevice(output.get());
    stitcher.setProcessingDevice(processing.get());
    stitcher.setBlendType(main.blendType());
    stitcher.setResampleType(main.resampleType());
    stitcher.setPyramidSigma(1.5f);
    stitcher.setVectorDetail(vectors.vectorDetail());
    stitcher.setMinimumOverlap(30);
    stitcher.setTemporalWindow(vectors.temporalWindow());
    // The stereo parameters are set only when stereo is on. Each eye is its own render:
    // relativeEyeSeparation looks at the current view and flips the sign for the right one.
    stitcher.setStereo(stereo.isStereo());
    if (stereo.isStereo()) {
        Qir::ImageStitcher::StereoParameters p;
        p.setEyeSeparation(stereo.relativeEyeSeparation());
        p.setConvergenceAngle(stereo.convergenceAngle());
        p.setFalloffType(stereo.falloffType());
        p.setSeparationFalloff(stereo.separationFalloff());
        p.setStartAngle(stereo.falloffStartAngle());
        stitcher.setStereoParameters(p);
    }

    const int frame = static_cast<int>(stitcherOp_->outputContext().frame());
    const int prev = main.previousKey(frame), next = main.nextKey(frame);
    stitcher.setFrame(frame);
    stitcher.setKeyFrames(keyFramesFor(frame));

    std::vector<Qir::ImageStitcher::StitchCamera> descriptions;
    // All cameras are described, even those not selected, so that a position in this list equals
    // the camera index used in the sets and pairs.
    for (int i = 0, n = numberOfCameras(); i < n; ++i)
        descriptions.push_back(cameraDescription(i));
    stitcher.setCameras(descriptions);

    if (vectors.enableWarps()) {
        std::vector<Qir::ImageStitcher::StitchCameraPair> pairs;
        // Pairs are built from all links, including those whose ends were left out of
        // vectorCameras. The parameters come from the same helpers for both ends, so the two
        // cameras are described in one common rig frame.
        for (const auto& l : links) {
            Qir::ImageStitcher::StitchCameraPair pair(l.first, l.second, 2);
            pair.setFirstCameraParameters(cameraParameters(l.first));
            pair.setFirstDistortionParameters(distortionParameters(l.first));
            pair.setSecondCameraParameters(cameraParameters(l.second));
            pair.setSecondDistortionParameters(distortionParameters(l.second));
            pair.setSphereParameters(sphereParameters());
            pairs.push_back(pair);
        }
        stitcher.setCameraPairs(pairs);
    }

    // Vectors live with the node's first operator, so every render of the node shares them.
    StitcherPlugin* first = stitcherOp_;
    if (Norv::Image::Node* node = stitcherOp_->node())
        if (auto* op = dynamic_cast<StitcherPlugin*>(node->firstOp()))
            first = op;
    // Passes the keys one step outside the surrounding pair. With keys at 10, 20, 30 and 40, frame
    // 25 has 20 and 30 around it, and the values handed over are 10 and 40. The steps of one frame
    // move the search past the near keys.
    stitcher.setImageCache(&first->vectorCache(), main.previousKey(prev - 1), main.nextKey(next + 1));
    // Without keys no vectors are computed: a script-made node would stitch
    // unwarped with no word until a panel opens or a key is set.
    if (vectors.enableWarps() && keyFramesFor(frame).empty() && first->firstUnkeyedWarp())
        stitcherOp_->warning("Warps are enabled but there are no stitch keys, so the stitch is not warped: add keys "
                             "with addAllStitchKeys (Key All) or in metaStitchKeys (Stitch Keys)");

    // One of the two calls has to come before renderCamera or stitch: computeVectors when warping,
    // otherwise prepareCameras.
    bool ok =
        vectors.enableWarps() ? stitcher.computeVectors(cameras, vectorCameras) : stitcher.prepareCameras(cameras);
    checkAborted();
    if (!ok)
        return false;

    const ChannelSet stitchMap = getStitchMapChannels();
    // A plane that holds the stitch map channels asks for one camera's map instead of the
    // panorama.
    if (plane.channels().contains(stitchMap)) {
        // Not a failure: with no single camera, or one without colour, the map stays at the zeros
        // written earlier.
        if (!cameraHasColour(camera))
            return true;
        Qir::ImageMemory::ImagePtr map =
            MemoryManager::allocate(output.get(), Qir::Image::Info(box, 2, Qir::Pixel::eFloat32),
                                    Qir::Image::LayoutSpec(1, 1, 0), 0, Qir::Image::eBufferKind);
        // Cleared first, so that pixels the camera does not reach hold zero.
        Qir::ImageOps::clear(*map);
        if (!stitcher.renderCamera(camera, *map))
            return false;
        // Component 0 goes to the first channel of the set and component 1 to the second, so the
        // set must iterate in the order of the map's two components.
        auto it = stitchMap.begin();
        copyComponentIntoPlane(*map, 0, plane, *it);
        ++it;
        copyComponentIntoPlane(*map, 1, plane, *it);
        // The camera's own contribution beside its map.
        Qir::ImageMemory::ImagePtr colour =
            MemoryManager::allocate(output.get(), Qir::Image::Info(box, 4, Qir::Pixel::eFloat32),
                                    Qir::Image::LayoutSpec(1, 1, 0), 0, Qir::Image::eBufferKind);
        Qir::ImageOps::clear(*colour);
        // The camera has passed the colour test, so selectCameras has put it alone into the set
        // and this stitch shows that camera only.
        if (!stitcher.stitch(cameras, *colour))
            return false;
        const ChannelSet rgba(Norv::Image::Mask_RGBA);
        auto c = rgba.begin();
        for (int k = 0; k < 4; ++k, ++c)
            copyComponentIntoPlane(*colour, k, plane, *c);
        return true;
    }
    // The usual case: four float components for the whole plane, cleared and then stitched from
    // all selected cameras.
    Qir::ImageMemory::ImagePtr result =
        MemoryManager::allocate(output.get(), Qir::Image::Info(box, 4, Qir::Pixel::eFloat32),
                                Qir::Image::LayoutSpec(1, 1, 0), 0, Qir::Image::eBufferKind);
    Qir::ImageOps::clear(*result);
    if (!stitcher.stitch(cameras, *result))
        return false;
    const ChannelSet rgba(Norv::Image::Mask_RGBA);
    auto c = rgba.begin();
    // The component index and the channel iterator advance together, which relies on the RGBA set
    // iterating in red, green, blue, alpha order.
    for (int k = 0; k < 4; ++k, ++c)
        copyComponentIntoPlane(*result, k, plane, *c);
    return true;
}

// Returns true when the camera has no image behind it, and reports that on the operator, so the
// fetch methods can simply return false. Without a view interface the input number is -1, meaning
// none.
bool StitcherPanoramaRenderer::inputMissing(int camera, int subInput)
{
    MultiViewInterface* views = multiViewInterface();
    const int input = views ? views->inputForCamera(camera, subInput) : -1;
    if (imageInput(input))
        return false;
    if (stitcherOp_)
        stitcherOp_->error("%s", ("Camera " + std::to_string(camera) + " is invalid").c_str());
    return true;
}

// Allocates only if the caller's image is empty or has no component, using the size of the input's
// format. An image that already has storage keeps its size and is just filled with 1. The device
// is checked first because the allocation dereferences it.
void StitcherPanoramaRenderer::makeOpaqueAlpha(Image& alpha, int camera, int subInput)
{
    const Norv::Image::Iop* input = cameraInput(camera, subInput);
    const int w = input ? input->format().width() : 0, h = input ? input->format().height() : 0;
    if (!outputDevice())
        return;
    if (alpha.empty() || alpha.components() < 1)
        alpha = Image(Qir::Image::Info(Qir::Image::Box(0, 0, w, h), 1, Qir::Pixel::eFloat32), *outputDevice(),
                      Qir::Image::LayoutSpec(1, 1, 0), 0, Qir::Image::eBufferKind);
    Qir::ImageOps::fill(alpha, 1.f);
}

// A camera without an alpha channel counts as opaque everywhere, so this still succeeds. Only a
// missing input makes it return false.
bool StitcherPanoramaRenderer::fetchAlpha(Image& image, int camera, int subInput)
{
    if (inputMissing(camera, subInput))
        return false;
    if (!CommonPanoramaRenderer::fetchAlpha(image, camera, subInput))
        makeOpaqueAlpha(image, camera, subInput);
    return true;
}

// Missing alpha is replaced by an opaque one, but missing colour has no substitute and makes the
// result false. If the input itself is missing, the method returns before touching either flag.
bool StitcherPanoramaRenderer::fetchColourAndAlpha(Image& colour, Image& alpha, int camera, int subInput,
                                                   bool& colourFound, bool& alphaFound)
{
    if (inputMissing(camera, subInput))
        return false;
    bool gotColour = false, gotAlpha = false;
    // The base method's return value is ignored. The two flags tell which half is missing, and
    // that decides whether an alpha has to be made.
    CommonPanoramaRenderer::fetchColourAndAlpha(colour, alpha, camera, subInput, gotColour, gotAlpha);
    if (!gotAlpha) {
        makeOpaqueAlpha(alpha, camera, subInput);
        gotAlpha = true;
    }
    colourFound = gotColour;
    alphaFound = gotAlpha;
    return gotColour && gotAlpha;
}

// Combines the hashes of the given cameras' inputs with the part of each knob manager that matters
// to the renderer. Cameras without an input add nothing, and the set makes the order of the inputs
// the same whatever order they were chosen in.
Norv::Image::Hash StitcherPanoramaRenderer::hash(const std::set<int>& cameras, int subInput)
{
    Norv::Image::Hash h;
    for (int c : cameras)
        if (const Norv::Image::Iop* input = cameraInput(c, subInput))
            h.append(input->hash().value());
    stitcherOp_->mainKnobs().appendRendererHash(h);
    stitcherOp_->cameraSelection().appendRendererHash(h);
    stitcherOp_->stereoKnobs().appendRendererHash(h);
    stitcherOp_->vectorKnobs().appendRendererHash(h);
    return h;
}

// Takes a zero-based index and adds 1 for the metadata. A lat-long input needs only a projection
// type and its rotation, while other inputs take the full camera from the metadata.
Qir::ImageProjection::CameraParameters StitcherPanoramaRenderer::cameraParameters(int i)
{
    Qir::ImageProjection::CameraParameters p;
    const MetaDataHandler& md = stitcherOp_->metaData();
    if (stitcherOp_->mainKnobs().isLatLongInput()) {
        p.setProjectionType(Qir::ImageProjection::eLatLong);
        const vnl_double_3 r = md.getRotation(i + 1, false);
        p.setRotation(static_cast<float>(r[0]), static_cast<float>(r[1]), static_cast<float>(r[2]));
    } else {
        p = cameraParametersOf(md.getCamera(i + 1));
    }
    // The rig rotation comes after the camera's own, in both cases, so it turns the whole rig
    // together. Rotations do not commute, so the order has to stay.
    const vnl_double_3 rig = md.getRigRotation();
    p.rotate(static_cast<float>(rig[0]), static_cast<float>(rig[1]), static_cast<float>(rig[2]));
    return p;
}

// Lat-long inputs get default parameters because, as in cameraParameters, the metadata camera is
// not used for them.
Qir::ImageProjection::DistortionParameters StitcherPanoramaRenderer::distortionParameters(int i)
{
    if (stitcherOp_->mainKnobs().isLatLongInput())
        return Qir::ImageProjection::DistortionParameters();
    return distortionParametersOf(stitcherOp_->metaData().getCamera(i + 1));
}

// The sphere's radius is the convergence depth, the same setting from which StereoKnobManager
// derives its convergence angle, so the two move together.
Qir::ImageProjection::SphereParameters StitcherPanoramaRenderer::sphereParameters()
{
    Qir::ImageProjection::SphereParameters p;
    p.setRadius(stitcherOp_->mainKnobs().convergenceDepth());
    return p;
}

void StitcherPanoramaRenderer::setProgressMessage(const std::string& message)
{
    progressReporter_.setProgressMessage(message);
}

// The progress methods pass straight through to the reporter made in the constructor. The stitcher
// calls them because renderBody registered this object with it.
void StitcherPanoramaRenderer::setProgressInterval(double start, double end)
{
    progressReporter_.setProgressInterval(start, end);
}

void StitcherPanoramaRenderer::setProgressFraction(double fraction) { progressReporter_.setProgressFraction(fraction); }

// Lets the stitcher poll for a cancel and get an answer back, where checkAborted throws.
bool StitcherPanoramaRenderer::isInterrupted() { return progressReporter_.isInterrupted(); }

} // namespace Research
} // namespace Quennel
