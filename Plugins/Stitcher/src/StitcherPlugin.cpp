// The stitcher operator: knobs, validation, split inputs and the render entry.

#include <Stitcher/StitcherPlugin.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>

#include <Panorama/InputViewKnobs.h>
#include <Panorama/OutputLayers.h>
#include <PluginBase/qirHostImageBridge.h>
#include <PluginBase/qirImageOpsFill.h>
#include <PluginBase/qirKernelRegistration.h>

#include <cmath>
#include <memory>
#include <map>
#include <mutex>

namespace Quennel {
namespace Research {

using Norv::Image::ChannelSet;
using Norv::Image::Knob;

namespace {

// Builds a panorama, or the picture of one camera view, from many split copies of a single source
// input. The knob managers hold the settings, metaData_ holds the rig, and inputs_ holds the
// camera stride and count from which the number of split inputs follows. doPreValidate sets that
// stride and count before validation; _validate reads them again, publishes format and channels,
// and reports rig errors. inputContext gives each split input its view and frame, and
// doRenderPlane hands inputs_ to renderer_ for the actual stitching.
const char* const kHelpBody =
    "<p>Stitch camera images to produce a seamless panorama.</p><p><b>Input:</b> Set the projection type for the "
    "input views. The projection for the source footage is defined by the metadata from an upstream S_CameraSolver "
    "node.</p><p><b>Stitch:</b> Set the stitch options. Override the cameras to define the inputs that are used in "
    "the stitch and the links that are warped for alignment. Enable stereo stitching to generate a left/right "
    "stereoscopic panorama. The links for stitching and the output view for each camera are defined by "
    "S_CameraSolver.</p><p><b>Keying:</b> Set analysis keys to define where vectors are calculated to align linked "
    "images. Place analysis keys where there are depth changes in the overlap between images.</p><p><b>Output:</b> "
    "Set the convergence depth for the panorama before stitching. Use this to align images at a selected depth "
    "before vector warping.</p><p><b>Export:</b> Export STMaps for the image stitch to perform manual corrections "
    "on the STMap without introducing an extra filter hit.</p>";

// Returns the full metadata key for a tag, so "diameter" gives "vr/rig/diameter". The reference
// stays valid after the lock is released, because a std::map does not move its entries on
// insertion and a filled entry is not written again.
const std::string& rigKey(const char* tag)
{
    static std::map<std::string, std::string> keys;
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    std::string& k = keys[tag];
    if (k.empty())
        k = std::string("vr/rig/") + tag;
    return k;
}

} // namespace

StitcherPlugin::StitcherPlugin(Norv::Image::Node* node)
    : ResearchQirPlanarIop(node), metaData_(this), main_(this), cameras_(this), stereo_(this), vectors_(this),
      renderer_(this)
{
    registerPrecompiledKernels();
    // The temporal window decides the stride, so this first value only matches the initial
    // setting; doPreValidate and _validate set it again from the stored knobs.
    inputs_.setCameraStride(vectors_.cameraStride());
    inputs_.setFirstCameraOffset(0);
    (void)getStitchMapChannels();
}

StitcherPlugin::~StitcherPlugin() = default;

Norv::Image::Op* buildStitcherPlugin(Norv::Image::Node* node) { return new StitcherPlugin(node); }

const char* StitcherPlugin::Class() const { return stitcherClassName(); }
const char* StitcherPlugin::displayName() const { return stitcherDisplayName(); }

const char* StitcherPlugin::node_help() const
{
    // The text is static because the caller gets a bare pointer into it, and call_once keeps two
    // threads from building it together.
    static std::once_flag once;
    static std::string text;
    std::call_once(once, [] { text = std::string("<h3>") + stitcherVersionName() + "</h3>" + kHelpBody; });
    return text.c_str();
}

const char* StitcherPlugin::input_label(int, char*) const { return "Source"; }

// Only input 0 is split; -1 marks the others as ordinary. With two cameras and a stride of 7 the
// count is 15: seven per camera plus split input 0.
int StitcherPlugin::split_input(int input) const { return input == 0 ? inputs_.numberOfInputs() : -1; }

int StitcherPlugin::splitInputs() const { return inputs_.numberOfInputs(); }

void StitcherPlugin::knobs(Norv::Image::Knob_Callback f)
{
    addGPUKnobs(f);
    main_.knobs(f);
    cameras_.knobs(f);
    stereo_.knobs(f);
    vectors_.knobs(f);
    MultiView_knob(f, &inputs_.layout(), "multiView");
    Norv::Image::SetFlags(f, Knob::INVISIBLE_FLAG | Knob::EARLY_STORE);
}

int StitcherPlugin::knob_changed(Knob* k)
{
    // Each manager's call stands to the left of the ||, so it runs even when an earlier manager
    // has handled the knob. Swapping the operands would let the short circuit skip it.
    bool handled = main_.knobChanged(k);
    handled = cameras_.knobChanged(k) || handled;
    handled = stereo_.knobChanged(k) || handled;
    handled = vectors_.knobChanged(k) || handled;
    if (!inputs_.layout().allViewsExist()) {
        inputs_.layout().createMissingViews();
        invalidateSameHash();
    }
    return handled ? 1 : ResearchQirPlanarIop::knob_changed(k);
}

// The input's bundle: the operator's own fetch would validate the operator again.
const Norv::Image::MetaData::Bundle& StitcherPlugin::inputMetaData()
{
    // Gives the returned reference something to bind to when the source is not connected.
    static const Norv::Image::MetaData::Bundle empty;
    Norv::Image::Op* in = input(0, 0);
    return in ? in->fetchMetaData(nullptr) : empty;
}

// Brings the camera count in line with the rig metadata. Lat-long input may come without a count,
// and then the count already held stays; for other input a missing or bad count becomes 0.
void StitcherPlugin::readMetaData()
{
    // updateUI may have taken the change already: the count follows the bundle held.
    metaData_.updateMetaDataBundle(inputMetaData());
    // A count out of range makes no views; rigProblem names it.
    if (!main_.isLatLongInput() || metaData_.getMetaDataBundle().getData("vr/rig/numberOfCameras"))
        inputs_.setNumberOfCameras(
            metaData_.numberCamerasProblem().empty() ? static_cast<int>(metaData_.getNumberCameras()) : 0);
}

bool StitcherPlugin::updateUI(const Norv::Image::OutputContext&)
{
    // The bundle is refreshed first, and the cameras are asked about stale tables only if it did
    // not change. Either answer rebuilds the tables.
    if (metaData_.updateMetaDataBundle(inputMetaData()) || cameras_.tablesOutOfDate())
        cameras_.updateTables();
    return true;
}

int StitcherPlugin::doPreValidate(Norv::Image::ViewerContext* ctx, Norv::Image::PreValidateContext* pre)
{
    // A non-zero result from the base class ends the step before the stride, count or views are
    // touched.
    if (const int r = preValidate(ctx, pre))
        return r;
    inputs_.setCameraStride(vectors_.cameraStride());
    readMetaData();
    // This has to follow readMetaData, since the camera count decides which views the layout
    // needs.
    if (!inputs_.layout().allViewsExist())
        inputs_.layout().createMissingViews();
    return 0;
}

// Returns a message for the first rig problem found, or an empty string. _validate and
// doRenderPlane both ask, so the same text is reported from either.
std::string StitcherPlugin::rigProblem()
{
    const Norv::Image::MetaData::Bundle& bundle = metaData_.getMetaDataBundle();
    if (!main_.isLatLongInput() && !bundle.getData(rigKey("numberOfCameras")))
        return "Missing metadata at key " + rigKey("numberOfCameras");
    if (std::string count = metaData_.numberCamerasProblem(); !count.empty())
        return count;
    if (stereo_.isStereo()) {
        // The eye separation is taken relative to the diameter.
        const std::string& key = rigKey("diameter");
        if (!bundle.getData(key))
            return "Missing metadata at key " + key;
        // Writing the test as !(d > 0.0) also catches NaN, for which every ordering comparison is
        // false; isfinite then catches infinity. A diameter of 0 would otherwise end up as a
        // divisor.
        const double d = metaData_.getRigDiameter();
        if (!(d > 0.0) || !std::isfinite(d))
            return "Invalid metadata at key " + key;
    }
    return std::string();
}

void StitcherPlugin::_validate(bool for_real)
{
    ResearchQirPlanarIop::_validate(for_real);
    inputs_.setCameraStride(vectors_.cameraStride());
    // The count must be current before the loop below, because splitInputs() is taken from it.
    readMetaData();
    for (int k = 0, n = splitInputs(); k < n; ++k)
        if (Norv::Image::Op* in = input(0, k))
            in->validate(for_real);
    // Starts from the first input's info; the chosen output format then replaces format and box. A
    // 4 x 2 plate with output format 64 x 32 gives the box 0, 0, 64, 32. Without a chosen format
    // the input's own values stay.
    copy_info(0);
    const Norv::Image::FormatPair format = main_.outputFormat();
    if (format.format) {
        info_.format(*format.format);
        info_.full_size_format(format.fullSizeFormat ? *format.fullSizeFormat : *format.format);
        info_.set(Norv::Image::Box(0, 0, format.format->width(), format.format->height()));
    }
    ChannelSet out(Norv::Image::Mask_RGBA);
    // Stitch maps are offered only in views that belong to a camera of the rig. With two cameras,
    // a view named cam3 gets plain RGBA.
    if (inputs_.layout().isCameraView(outputContext().view()))
        out += getStitchMapChannels();
    info_.turn_on(out);
    set_out_channels(out);
    // A rig problem takes precedence: the knob ranges are looked at only once the rig is usable.
    const std::string problem = rigProblem();
    if (!problem.empty())
        error("%s", problem.c_str());
    else if (vectors_.enableWarps()) // the vector knobs are idle otherwise
        refuseKnobsOutOfRange({"vectorDetail", "maxIterations", "warps", "temporalWindow"});
}

// Tells the host which view and frame a split input reads. The result is written to the caller's
// object, which is also what is returned.
const Norv::Image::OutputContext& StitcherPlugin::inputContext(int input, int split,
                                                               Norv::Image::OutputContext& out) const
{
    out = outputContext();
    if (input != 0)
        return out;
    out.setView(inputs_.viewForInput(split, out.view()));
    // Split input 0 keeps the operator's exact frame, fractions included. The others go through
    // eyeOfInput to a sub-input number: split input 1 is sub-input 0, the truncated current frame,
    // and split input 2 is sub-input 1, the previous key.
    if (split != 0) {
        const int t = static_cast<int>(out.frame()); // truncated, as the renderer reads it
        out.setFrame(main_.frameForSubInput(t, inputs_.eyeOfInput(split)));
    }
    return out;
}

// The box and channels asked of the operator are ignored: every connected image input is requested
// over its whole area in RGBA. An unconnected input casts to null and is skipped.
void StitcherPlugin::planInputRequests(const Norv::Image::Box&, const Norv::Image::ChannelSet&, int count,
                                       Norv::Image::RequestList& requests)
{
    for (int k = 0, n = splitInputs(); k < n; ++k)
        if (auto* in = dynamic_cast<Norv::Image::Iop*>(input(0, k)))
            requests.push_back(Norv::Image::RequestData(in, in->info(), ChannelSet(Norv::Image::Mask_RGBA), count));
}

// Combines whatever decides the rendered pixels: the inputs in split order, the settings of each
// manager, and the view. A new setting has to reach its manager's append, or planes cached under
// the old value would be reused.
Norv::Image::Hash StitcherPlugin::diskCacheHash()
{
    Norv::Image::Hash h;
    for (int k = 0, n = splitInputs(); k < n; ++k)
        if (Norv::Image::Op* in = input(0, k))
            h.append(in->hash().value());
    main_.append(h);
    cameras_.append(h);
    stereo_.append(h);
    vectors_.append(h);
    // Needed because the same knobs give a panorama in one view and a camera's picture in another.
    h.append(outputContext().view());
    return h;
}

// The return value tells whether the plane may stand under its cache key. Paths that return false
// leave the plane filled with zeros.
bool StitcherPlugin::doRenderPlane(Norv::Image::ImagePlane& plane)
{
    renderer_.setMultiViewInterface(&inputs_);
    // The GPU is used only when it is both switched on and present; otherwise the CPU device fills
    // both arguments.
    const bool gpu = useGPUIfAvailable() && gpuDevice();
    renderer_.setDevices(gpu ? gpuDevice() : cpuDevice(), cpuDevice());
    int camera = -1;
    const int view = outputContext().view();
    if (inputs_.layout().isCameraView(view)) {
        // cameraOfView counts from 1 and the renderer from 0, so the first camera becomes 0. The
        // value -1 is left to mean the panorama.
        camera = inputs_.layout().cameraOfView(view) - 1;
        const auto* in = dynamic_cast<Norv::Image::Iop*>(input(0, inputs_.inputForCamera(camera, 0)));
        // A camera without an input, beyond the rig's count or lacking any of red, green and blue
        // gives a black plane, but raises no error.
        if (!in || camera >= inputs_.numberOfCameras() || !in->channels().contains(ChannelSet(Norv::Image::Mask_RGB))) {
            plane.fillZero();
            return false;
        }
    }
    const std::string problem = rigProblem();
    if (!problem.empty()) {
        error("%s", problem.c_str());
        plane.fillZero();
        return false;
    }
    if (renderer_.renderStitch(plane, camera)) {
        // A panorama asked for stitch maps holds zeros: not what its key stands for.
        return camera >= 0 || !plane.channels().contains(getStitchMapChannels());
    }
    // A failed render leaves zeros, whatever it had written.
    plane.fillZero();
    return false;
}

} // namespace Research
} // namespace Quennel
