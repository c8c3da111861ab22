/*
 * Estimates an exposure correction per camera by comparing small windows where camera pairs
 * overlap, and renders the result. An execution runs beginExecution(), then executeFrame() on each
 * frame skipFrame() lets through, then endExecution(): frames gather samples, solve them and put
 * the gains in results_, and only the end writes them to the gainsOutput knob through manager_.
 * Rendering reads that knob and not results_, scaling a single input for a camera view and handing
 * any other view to the panorama renderer. Both sides rely on _validate() to bring the camera
 * count in inputManager_ in line with the metadata.
 */
#include <ColourMatcher/ColourMatcherPlugin.h>
#include <ColourMatcher/OverlapStatistics.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>

#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>

#include "Base/qnException.h"
#include "Panorama/InputViewKnobs.h"
#include "PluginBase/qirHostImageBridge.h"
#include "PluginBase/qirImageFromHost.h"
#include "PluginBase/qirImageMemory.h"
#include "PluginBase/qirImageOpsArithmetic.h"
#include "PluginBase/qirImageOpsCopy.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/QirLibrary.h"
#include "PluginBase/qirRenderError.h"
#include <libTessimVR/Rig/qnSphericalTransform.h>

namespace Quennel {
namespace Research {

using Norv::Image::Knob;

namespace {

// The order matters: isLatLongInput() takes index 0 as source projection and every other index as
// lat-long.
const char* const kProjections[] = {"Default (source)", "Latlong", nullptr};
const char* const kNoItems[] = {nullptr};
const char* const kExportScript = "script = ambrel.thisNode()['exportMenu'].value() \neval(script)";
const char* const kReanalyseMessage =
    "message \"Warning: ColourMatcher saved with previous version, re-analysis required.\"";
const char* const kRekeyMessage =
    "message \"Warning: ColourMatcher saved with previous version, re-keyframing required.\"";

constexpr int kWindowSize = 5;
// Pixels kept free at each image edge in source projection. A 5 x 5 window reaches 2 pixels from
// its centre, so it stays inside the image.
constexpr float kMargin = 10.0f;
// Reaching the 150 samples at which a pair stops takes at least one success in three tries.
constexpr int kAttemptsPerPair = 450;
constexpr int kEnoughSamples = 150;
constexpr int kFewestSamples = 10;
constexpr float kDarkLimit = 0.003f;
constexpr float kSaturated = 1.0f;
// Window means beyond this are no picture: their products, summed over the
// samples, would overflow the solve's floats.
constexpr float kBrightestWindow = 1e15f;

// A window over a NaN or infinite pixel is no evidence either: one such
// sample makes the whole solve NaN.
bool usableWindow(const std::array<float, 3>& mean)
{
    // Any comparison with NaN is false, so NaN fails here along with infinity and huge values of
    // either sign.
    return std::all_of(mean.begin(), mean.end(), [](float v) { return std::fabs(v) < kBrightestWindow; });
}

} // namespace

const std::string& ColourMatcherPlugin::registeredClassName()
{
    // Static because Class() hands out its c_str(), which must stay valid after the call. The
    // parts join to S_ColourMatcher1_0.
    static const std::string name = std::string("S") + "_" + "ColourMatcher" + "1" + "_" + "0";
    return name;
}

const std::string& ColourMatcherPlugin::versionString()
{
    static const std::string text = std::string("S_ColourMatcher") + " " + "1" + "." + "0" + "v2";
    return text;
}

const std::string& ColourMatcherPlugin::help()
{
    static const std::string text =
        "<h3>" + versionString() + "</h3>" +
        "<p>Analyse the overlap region between cameras to match the camera exposure.</p>"
        "<p><b>Input:</b> Set the projection type for the input views. The overlap between images for the source "
        "footage is defined by the metadata from an upstream S_CameraSolver node."
        "<p><b>Keying:</b> Set analysis keys where there is a change in exposure. The input footage is matched at "
        "the analysis keys to calculate the colour change between each camera.</p>"
        "<p><b>Analysis:</b> Set the analysis options for the solve. Calculate a single gain correction for each "
        "camera, or correct the gain for each colour channel.</p>"
        "<p><b>Output:</b> The colour correction is shown as a preview in the main view and the input views are "
        "updated. Adjust the exposure correction manually and update the global exposure.</p>"
        "<p><b>Export:</b> Export the calculated grade.</p>";
    return text;
}

ColourMatcherPlugin::ColourMatcherPlugin(Norv::Image::Node* node)
    : ResearchQirPlanarIop(node), Norv::Image::Executable(this), manager_(this), metadata_(this)
{
    registerPrecompiledKernels();
    inputManager_.setFirstCameraOffset(1);
    // Without this, a reset made during an execution would be undone by endExecution(), which
    // writes back whatever results_ holds.
    manager_.setResetCallback([this] { results_.clear(); });
}

ColourMatcherPlugin::~ColourMatcherPlugin() = default;

const char* ColourMatcherPlugin::Class() const { return registeredClassName().c_str(); }
const char* ColourMatcherPlugin::node_help() const { return help().c_str(); }

const char* ColourMatcherPlugin::input_label(int, char*) const { return "Source"; }

void ColourMatcherPlugin::knobs(Norv::Image::Knob_Callback f)
{
    addGPUKnobs(f);
    Norv::Image::Text_knob(f, "Input");
    Norv::Image::Text_knob(f, " ", "");
    Norv::Image::Enumeration_knob(f, &inputProjectionType_, kProjections, "inputProjectionType", "Projection");
    Norv::Image::SetFlags(f, Knob::EARLY_STORE);
    Norv::Image::Tooltip(f, "Set the projection for the input camera views. Use 'Source' to project inputs to the "
                            "panorama using the metadata from S_CameraSolver. Use 'Latlong' for inputs that have "
                            "already been projected to the output panorama.");
    Norv::Image::Text_knob(f, " ", "");
    manager_.knobs(f);
    Norv::Image::Format_knob(f, &outputFormat_, "outputFormat", "Format");
    Norv::Image::SetFlags(f, Knob::EARLY_STORE);
    Norv::Image::Tooltip(f, "Set the format for the output panorama preview.");
    Norv::Image::Text_knob(f, " ", "");
    Norv::Image::Float_knob(f, &convergenceDepth_, "convergenceDepth", "Converge");
    Norv::Image::SetRange(f, 0, 100);
    Norv::Image::Tooltip(f, "Set the convergence depth for the output panorama. Adjust the convergence depth to "
                            "check image line-up at different points in the scene.");
    Norv::Image::Text_knob(f, " ", "");
    Norv::Image::Text_knob(f, "Export");
    Norv::Image::Text_knob(f, " ", "");
    Norv::Image::Enumeration_knob(f, nullptr, kNoItems, "exportMenu", "");
    Norv::Image::SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET | Knob::NO_UNDO | Knob::DO_NOT_WRITE);
    Norv::Image::PyScript_knob(f, kExportScript, "exportButton", "Create");
    Norv::Image::SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    Norv::Image::Tooltip(f, "Bake out new nodes for the selected export option.");
    // 0 runs the analysis. With any other value beginExecution() only makes sure of an analysis
    // key, executeFrame() and endExecution() do nothing, and skipFrame() skips no frame.
    Norv::Image::Int_knob(f, &executeType_, "executeType", Norv::Image::INVISIBLE);
    Norv::Image::SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET | Knob::KNOB_CHANGED_ALWAYS | Knob::NO_RERENDER |
                                 Knob::DO_NOT_WRITE | Knob::NO_ANIMATION);
    Norv::Image::Bool_knob(f, &isAnalysing_, "isAnalysing", Norv::Image::INVISIBLE);
    Norv::Image::SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET | Knob::KNOB_CHANGED_ALWAYS | Knob::DO_NOT_WRITE);
    MultiView_knob(f, &inputManager_.layout(), "multiView");
    Norv::Image::SetFlags(f, Knob::EARLY_STORE | Knob::HIDDEN);
    Norv::Image::Obsolete_knob(f, "gains", kReanalyseMessage);
    Norv::Image::Obsolete_knob(f, "fixedAnalysisKeyframe", kRekeyMessage);
}

int ColourMatcherPlugin::knob_changed(Knob* k)
{
    manager_.knobChanged(k);
    return 1;
}

int ColourMatcherPlugin::split_input(int) const { return inputManager_.numberOfInputs(); }

const Norv::Image::OutputContext& ColourMatcherPlugin::inputContext(int, int split,
                                                                    Norv::Image::OutputContext& out) const
{
    out = outputContext();
    // A camera without a view in the script is refused at validation, naming it;
    // asked for at no view, the input failed first without a name to give.
    const int view = inputManager_.viewForInput(split, outputContext().view());
    out.setView(view >= 1 ? view : outputContext().view());
    return out;
}

void ColourMatcherPlugin::append(Norv::Image::Hash& h)
{
    // The view is hashed because the same node gives a different image in each view. The main view
    // shows every camera's gains, so it hashes the gains knob as well.
    const int view = outputContext().view();
    h.append(view);
    if (view == inputManager_.layout().mainView())
        if (Knob* gains = knob("gainsOutput"))
            gains->append(h, nullptr);
}

// Works in a fixed order: refresh the rig from the source's metadata, set the camera count, report
// problems, then fill in the output info for the current view.
void ColourMatcherPlugin::_validate(bool forReal)
{
    ResearchQirPlanarIop::_validate(forReal);
    // The input's bundle: this operator's own would validate it again.
    static const Norv::Image::MetaData::Bundle none;
    Op* source = input(0);
    const bool changed = metadata_.updateMetaDataBundle(source ? source->fetchMetaData() : none);
    // A count out of range makes no inputs (2e9 of them hung here) and fails the node.
    const std::string countProblem = metadata_.numberCamerasProblem();
    // The count is set again only when the metadata changed. An unusable count becomes 0 cameras,
    // which leaves the loop over the cameras below nothing to check.
    if (changed)
        inputManager_.setNumberOfCameras(countProblem.empty() ? static_cast<int>(metadata_.getNumberCameras()) : 0);
    if (!countProblem.empty())
        error("%s", countProblem.c_str());
    // A camera beyond the script's views has no view to read.
    for (int k = 0, n = inputManager_.numberOfCameras(); k < n; ++k)
        if (inputManager_.viewForInput(inputManager_.inputForCamera(k, 0), outputContext().view()) < 1) {
            error("The script has no view 'cam%d' for camera %d", k + 1, k + 1);
            break;
        }
    // From 128 on the gain is infinite in a float, and every pixel becomes NaN.
    const float exposure = manager_.globalExposure();
    if (!std::isfinite(std::pow(2.0f, exposure)))
        error("globalExposure %g is out of range: the gain 2^%g is not a finite number", exposure, exposure);
    const int view = outputContext().view();
    const MultiViewLayout& layout = inputManager_.layout();
    if (layout.isCameraView(view)) {
        const int n = inputManager_.inputForCamera(layout.cameraOfView(view) - 1, 0);
        if (Norv::Image::Iop* in = iop(n)) {
            in->validate(forReal);
            copy_info(n);
        }
        // A camera view keeps its input's format and channels; falling through would replace them
        // with those of the panorama.
        return;
    }
    for (int i = 0; i < inputs(); ++i)
        if (Norv::Image::Iop* in = iop(i))
            in->validate(forReal);
    copy_info(0);
    info_.turn_on(Norv::Image::Mask_RGBA);
    const Norv::Image::Format& format = outputFormat_.format ? *outputFormat_.format : Norv::Image::Format::None;
    const Norv::Image::Format& full = outputFormat_.fullSizeFormat ? *outputFormat_.fullSizeFormat : format;
    info_.format(format);
    info_.full_size_format(full);
    info_.set(0, 0, format.width(), format.height());
    set_out_channels(Norv::Image::Mask_RGBA);
}

void ColourMatcherPlugin::planInputRequests(const Norv::Image::Box&, const Norv::Image::ChannelSet&, int count,
                                            Norv::Image::RequestList& requests)
{
    // Every input is requested whole, whatever box was asked for: a pixel of the panorama can come
    // from any part of a camera image.
    for (int i = 0; i < inputs(); ++i)
        if (Norv::Image::Iop* in = iop(i))
            requests.emplace_back(in, in->info().box(), Norv::Image::ChannelSet(Norv::Image::Mask_RGBA), count);
}

int ColourMatcherPlugin::spanLength(int, int b, int, int d) const { return d - b; }

Norv::Image::Hash ColourMatcherPlugin::diskCacheHash()
{
    Norv::Image::Hash h(~std::uint64_t(0));
    for (int i = 0; i < inputs(); ++i)
        if (Op* in = input(i))
            h.append(static_cast<unsigned long>(in->hash().value()));
    h.append(outputContext().view());
    if (Knob* gains = knob("gainsOutput")) {
        const Norv::Image::OutputContext ctx = outputContext();
        gains->append(h, &ctx);
    }
    return h;
}

// Returns false when there is nothing to draw or an error was raised; renderPlane() then fills the
// plane with zeros.
bool ColourMatcherPlugin::renderCameraView(Norv::Image::ImagePlane& plane, int view, double frame)
{
    const MultiViewLayout& layout = inputManager_.layout();
    const int n = inputManager_.inputForCamera(layout.cameraOfView(view) - 1, 0);
    Norv::Image::Iop* in = iop(n);
    plane.writableData();
    if (!in)
        return false;
    in->validate(true);
    if (in->info().w() < 1 || in->info().h() < 1 || in->channels().empty())
        return false;
    Qir::Compute::DevicePtr cpu = QirLibrary::GetCurrentCPUContext();
    // An image holds four components at most: a wider set comes as groups.
    std::vector<Qir::Image::Image> fetched;
    if (!AmbrelPlugins::fetchInputImages(*this, fetched, n, plane.box(), plane.channels()))
        return false;
    if (!AmbrelPlugins::allImagesOnDevice(fetched, *cpu)) {
        error("%s", "Source input is not on device");
        return false;
    }
    // The plane component where the next group starts: with groups of 4 and 2 components it goes
    // from 0 to 4.
    int first = 0;
    for (std::size_t g = 0; g < fetched.size(); ++g) {
        Qir::Image::Image out;
        AmbrelPlugins::imageFromPlaneComponents(plane, first, fetched[g].components(), out);
        first += fetched[g].components();
        // The gains are the colour's; the channels past the first four pass as they are.
        if (g == 0 && manager_.hasGainsForView(view)) {
            // A gain of 1.5 at exposure 1 scales its colour channel by 3, and the fourth factor of
            // 1 keeps alpha. A view without stored gains takes the copy below, so the global
            // exposure does not touch it either.
            const std::array<float, 3> gain = manager_.gainsAt(view, frame);
            const float e = std::pow(2.0f, manager_.globalExposure());
            Qir::ImageOps::multiplyChannels(fetched[g], out, {gain[0] * e, gain[1] * e, gain[2] * e, 1.0f});
        } else {
            Qir::ImageOps::copy(fetched[g], out);
        }
    }
    return true;
}

void ColourMatcherPlugin::renderPlane(Norv::Image::ImagePlane& plane)
{
    // An interrupted render is not an error and ends quietly; any other exception is turned into
    // the node's error text instead of reaching the host.
    try {
        const int view = outputContext().view();
        const double frame = outputContext().frame();
        if (inputManager_.layout().isCameraView(view)) {
            if (!renderCameraView(plane, view, frame))
                plane.fillZero();
            return;
        }
        Qir::Compute::DevicePtr cpu = QirLibrary::GetCurrentCPUContext();
        Qir::Compute::DevicePtr device = processingDevice();
        if (!device)
            device = cpu;
        // One renderer per render: planes may render on several threads.
        ColourMatcherPanoramaRenderer renderer(this);
        renderer.setMultiViewInterface(&inputManager_);
        renderer.setDevices(device, cpu);
        renderer.render(plane);
    } catch (const Base::InterruptedException&) {
    } catch (...) {
        error("%s", Quennel::AmbrelPlugins::currentRenderErrorMessage().c_str());
    }
}

// Analysis ---------------------------------------------------------------------

int ColourMatcherPlugin::executeType() const
{
    Knob* k = knob("executeType");
    return k ? static_cast<int>(k->get_value_at(outputContext())) : executeType_;
}

int ColourMatcherPlugin::cameraCount()
{
    // A count out of range has failed the node; nothing may be sized by it.
    if (!metadata_.numberCamerasProblem().empty())
        return 0;
    // Lat-long inputs need no rig, so their count comes from the input manager. Source projection
    // counts the cameras in the metadata, because collectOverlapSamples() needs a definition for
    // each.
    return isLatLongInput() ? inputManager_.numberOfCameras() : static_cast<int>(metadata_.getNumberCameras());
}

void ColourMatcherPlugin::beginExecution()
{
    const int type = executeType();
    // Comes before the type test, so every type of execution asks for a key; with no key at all
    // skipFrame() would skip the whole analysis.
    manager_.ensureAnalysisKey();
    if (type != 0)
        return;
    if (Knob* k = knob("isAnalysing"))
        k->set_value(1.0, -1, 0);
    analysed_ = false;
    // Results of an earlier run (perhaps of another rig) would be written
    // back with this run's; the knob keeps the gains already stored.
    results_.clear();
}

bool ColourMatcherPlugin::skipFrame(const Norv::Image::OutputContext& ctx)
{
    if (executeType() != 0)
        return false;
    Knob* keys = knob("analysisKeyframe");
    // Keys are looked up at the whole frame: 12.6 is tested as 12, the same number executeFrame()
    // stores the result under.
    return !keys || !keys->isKeyAt(std::trunc(ctx.frame()), 0, 0);
}

void ColourMatcherPlugin::executeFrame()
{
    if (executeType() != 0)
        return;
    const int n = cameraCount();
    const int frame = static_cast<int>(std::trunc(outputContext().frame()));
    // The solver is reused from frame to frame, so it is emptied and given its sizes and mode
    // before any sample goes in. Match type 1 gives gains per colour channel; every other type
    // gives a single gain per camera.
    solver_.reset();
    solver_.setCameraCount(static_cast<std::uint64_t>(std::max(n, 0)));
    solver_.setChannelCount(3);
    solver_.setSingleGain(manager_.matchType() != 1);
    if (!collectOverlapSamples())
        return;
    Gains gains = solver_.solve();
    // No accepted sample: the solve would divide by 0 and key NaN gains.
    if (gains.empty()) {
        warning("No overlap samples at frame %d: no gains stored for it", frame);
        return;
    }
    analysed_ = true;
    results_[static_cast<double>(frame)] = std::move(gains);
}

void ColourMatcherPlugin::endExecution()
{
    if (executeType() != 0 || !analysed_)
        return;
    const MultiViewLayout& layout = inputManager_.layout();
    // Element k of a solution belongs to camera k + 1, and cameraView() turns that into the view
    // whose knob value is keyed at the analysed frame.
    for (const auto& entry : results_)
        for (std::size_t k = 0; k < entry.second.size(); ++k) {
            const auto& g = entry.second[k];
            manager_.storeGains(g[0], g[1], g[2], layout.cameraView(static_cast<int>(k) + 1), entry.first);
        }
    manager_.enableOutputs(true);
    if (Knob* k = knob("isAnalysing"))
        k->set_value(0.0, -1, 0);
    asapUpdate();
}

// Returns the mean colour of a square window around the truncated position. With size 5 and x =
// 100.7, columns 98 to 102 are read, 25 pixels in all; size 4 is widened to the same window. A
// camera without an input gives black, which the caller's dark limit rejects.
std::array<float, 3> ColourMatcherPlugin::samplePatch(int camera, float x, float y, int size)
{
    const int side = size % 2 ? size : size + 1;
    const int half = side / 2;
    std::array<float, 3> sum{0.0f, 0.0f, 0.0f};
    Norv::Image::Iop* in = camera >= 0 && static_cast<std::size_t>(camera) < sampleInputs_.size()
                               ? sampleInputs_[static_cast<std::size_t>(camera)]
                               : iop(inputManager_.inputForCamera(camera, 0));
    if (!in)
        return sum;
    const int px = static_cast<int>(x), py = static_cast<int>(y);
    Norv::Image::Pixel pixel;
    pixel.channels = Norv::Image::ChannelSet(Norv::Image::Mask_RGB);
    for (int dx = -half; dx <= half; ++dx)
        for (int dy = -half; dy <= half; ++dy) {
            in->at(px + dx, py + dy, pixel);
            sum[0] += pixel[Norv::Image::Chan_Red];
            sum[1] += pixel[Norv::Image::Chan_Green];
            sum[2] += pixel[Norv::Image::Chan_Blue];
        }
    const float area = static_cast<float>(side * side);
    return {sum[0] / area, sum[1] / area, sum[2] / area};
}

// Draws random points for each camera pair, compares the windows both cameras have there and
// passes the agreeing samples to solver_. True does not promise samples: executeFrame() still has
// to check for an empty solution. False means that the camera counts do not fit, an error was
// raised or the run was interrupted.
bool ColourMatcherPlugin::collectOverlapSamples()
{
    const int n = cameraCount();
    if (n <= 0 || inputManager_.numberOfCameras() < n)
        return false;
    for (int i = 0; i < inputs(); ++i)
        if (Norv::Image::Iop* in = iop(i))
            in->validate(true);

    std::vector<SphericalTransform> transforms;
    transforms.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        CameraDefinition camera;
        double w, h;
        // A lat-long view is a spherical camera the size of its input, or of outputFormat when the
        // input is missing. Source projection takes the camera and its size from the metadata,
        // where cameras count from 1.
        if (isLatLongInput()) {
            camera.setProjection(eProjectionSpherical);
            const Norv::Image::Format& format =
                outputFormat_.format ? *outputFormat_.format : Norv::Image::Format::None;
            w = format.width();
            h = format.height();
            if (Norv::Image::Iop* in = iop(inputManager_.inputForCamera(i, 0))) {
                w = in->format().width();
                h = in->format().height();
                camera.setFormatWidth(w);
                camera.setFormatHeight(h);
            }
        } else {
            camera = metadata_.getCamera(i + 1);
            w = metadata_.getFormatWidth(i + 1, true);
            h = metadata_.getFormatHeight(i + 1, true);
        }
        SphericalTransform transform(camera);
        transform.setOutputImageSize(static_cast<float>(w), static_cast<float>(h));
        transform.setConvergenceDepth(convergenceDepth_);
        transforms.push_back(transform);
    }
    // A camera's missing format was reported: nothing to sample with.
    if (hasError())
        return false;

    sampleInputs_.clear();
    for (int i = 0; i < n; ++i)
        sampleInputs_.push_back(iop(inputManager_.inputForCamera(i, 0)));
    // Clears the cached pointers on every way out, interruption included, so that a later
    // samplePatch() call cannot use inputs from this collection.
    struct ForgetInputs {
        std::vector<Norv::Image::Iop*>& inputs;
        ~ForgetInputs() { inputs.clear(); }
    } forget{sampleInputs_};

    progressFraction(0.0);
    // R[i][j] holds the brightness of camera i over that of camera j. An entry of 0 means unknown
    // and stays for pairs with too few samples.
    std::vector<std::vector<float>> R(static_cast<std::size_t>(n),
                                      std::vector<float>(static_cast<std::size_t>(n), 0.0f));
    for (int i = 0; i < n; ++i)
        R[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] = 1.0f;

    struct Accepted {
        float ratio;
        OverlapSample sample;
    };
    for (int i = 0; i < n; ++i) {
        // Starting above i visits each pair once. The last i has no partner, which keeps the
        // divisor n - 1 - i in the progress from being 0.
        for (int j = i + 1; j < n; ++j) {
            const SphericalTransform& ti = transforms[static_cast<std::size_t>(i)];
            const SphericalTransform& tj = transforms[static_cast<std::size_t>(j)];
            // A fixed seed per pair repeats the same random sequence at every key frame. With six
            // cameras, pair (0, 1) has seed 1 and pair (2, 3) has seed 2 * 6 + 3 = 15.
            std::srand(static_cast<unsigned>(i * n + j));
            std::vector<Accepted> pair;
            for (int attempt = 0; attempt < kAttemptsPerPair && pair.size() < kEnoughSamples; ++attempt) {
                if (aborted() || cancelled())
                    return false;
                // Progress follows accepted samples, not attempts. With six cameras, pair (0, 1)
                // at 75 samples gives ((0.5 + 0) / 5 + 0) / 6, about 0.017.
                progressFraction(((static_cast<double>(pair.size()) / kEnoughSamples + (j - 1 - i)) / (n - 1 - i) + i) /
                                 n);
                const float rx = static_cast<float>(std::rand()) * 4.656612873077392578125e-10f;
                const float x = static_cast<float>(rx * ti.getInputWidth());
                const float ry = static_cast<float>(std::rand()) * 4.656612873077392578125e-10f;
                const float y = static_cast<float>(ry * ti.getInputHeight());
                float xj = x, yj = y;
                // Lat-long views share one layout, so the same position serves both cameras.
                // Otherwise the point goes from a pixel of camera i to the common spherical
                // position K, and from there to pixel J of camera j.
                if (!isLatLongInput()) {
                    vnl_double_2 K, J, K2;
                    ti.ProjectToIdeal(K, vnl_double_2(x, y), eProjectionSpherical);
                    tj.ProjectFromIdeal(J, K, eProjectionSpherical);
                    if (x < kMargin || y < kMargin || x > ti.getInputWidth() - kMargin ||
                        y > ti.getInputHeight() - kMargin)
                        continue;
                    // Projects J back and demands that it lands less than 1.0 from K, so a point
                    // that camera j cannot map both ways is dropped. The condition is written as a
                    // negated whole because a NaN in K2 or J fails the comparisons and so skips
                    // the point too.
                    tj.ProjectToIdeal(K2, J, eProjectionSpherical);
                    if (!((K2 - K).magnitude() < 1.0 && J[0] > 0 && J[1] > 0 && J[0] < tj.getInputWidth() &&
                          J[1] < tj.getInputHeight()))
                        continue;
                    xj = static_cast<float>(J[0]);
                    yj = static_cast<float>(J[1]);
                    if (xj < kMargin || yj < kMargin || xj > tj.getInputWidth() - kMargin ||
                        yj > tj.getInputHeight() - kMargin)
                        continue;
                }
                const std::array<float, 3> U = samplePatch(i, x, y, kWindowSize);
                const std::array<float, 3> V = samplePatch(j, xj, yj, kWindowSize);
                const auto maxOf = [](const std::array<float, 3>& c) { return std::max({c[0], c[1], c[2]}); };
                const auto minOf = [](const std::array<float, 3>& c) { return std::min({c[0], c[1], c[2]}); };
                // Near-black windows give unstable ratios, and clipped ones hide the true
                // exposure. The white test is an equality on the smallest channel, so (1, 1, 1) is
                // dropped while (1.4, 1.2, 1.1) counts.
                if (maxOf(V) <= kDarkLimit || maxOf(U) <= kDarkLimit || minOf(V) == kSaturated ||
                    minOf(U) == kSaturated)
                    continue;
                if (!usableWindow(U) || !usableWindow(V))
                    continue;
                const float meanU = (U[0] + U[1] + U[2]) / 3.0f, meanV = (V[0] + V[1] + V[2]) / 3.0f;
                // The ratio serves to choose samples and to fill R; the solver gets the window
                // colours themselves. Means of 0.4 and 0.2 give 2. Negative pixels can make a mean
                // negative, hence the absolute value.
                Accepted a{std::fabs(meanU / meanV), OverlapSample()};
                a.sample.add(i, U[0], U[1], U[2]);
                a.sample.add(j, V[0], V[1], V[2]);
                pair.push_back(std::move(a));
            }
            // With too few samples the pair adds nothing to the solver, and its entries in R stay
            // 0.
            if (pair.size() < static_cast<std::size_t>(kFewestSamples))
                continue;
            std::vector<float> ratios;
            for (const auto& a : pair)
                ratios.push_back(a.ratio);
            const PairSelection selection = selectPairSamples(ratios);
            for (std::size_t k : selection.kept)
                solver_.addSample(pair[k].sample);
            const float median = selection.median;
            // The reverse entry is the reciprocal: a median of 2 for (i, j) is stored as 0.5 for
            // (j, i).
            R[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = median;
            R[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)] = 1.0f / median;
        }
    }

    // Greedy pre-normalisation of the luminance gains by the pair ratios.
    vnl_vector<float> g(static_cast<unsigned>(n), 1.0f);
    // Runs after all pairs because it needs the whole matrix. The gains go to the luminance
    // problem only, and have to be in place before executeFrame() calls solve().
    if (greedyInitialGains(R, g))
        solver_.applyInitialGains(g);
    return true;
}

// Renderer helpers ---------------------------------------------------------------

std::vector<std::array<float, 3>> ColourMatcherPlugin::cameraGains()
{
    // Element k - 1 is for camera k, which is how the renderer's applyGains() indexes the list.
    std::vector<std::array<float, 3>> out;
    const int n = inputManager_.numberOfCameras();
    for (int k = 1; k <= n; ++k)
        out.push_back(manager_.gainsAt(inputManager_.layout().cameraView(k), outputContext().frame()));
    return out;
}

float ColourMatcherPlugin::exposureMultiplier() const
{
    // One unit of exposure doubles the light: 1 gives 2, -1 gives 0.5 and 0 leaves the image
    // alone.
    return static_cast<float>(std::pow(2.0, static_cast<double>(manager_.globalExposure())));
}

Norv::Image::Op* buildColourMatcherPlugin(Norv::Image::Node* node)
{
    // Only a failed allocation becomes a null result; other exceptions from the constructor go on
    // to the caller.
    try {
        return new ColourMatcherPlugin(node);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace Research
} // namespace Quennel
