// The camera solver operator: knobs, dispatch to its managers, inputs and views.

#include <CameraSolver/CameraSolverPlugin.h>

#include <CameraSolver/ControlPointsKnob.h>

#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>

#include <PluginBase/qirKernelRegistration.h>
#include <Base/qnAngles.h>

#include <cmath>
#include <mutex>

namespace Quennel {
namespace Research {

using Norv::Image::ChannelSet;
using Norv::Image::Knob;

namespace {

// Implements the operator as a thin layer over six managers, which hold the rig setup, analysis,
// input views, cameras, toolbox and metadata. Knob changes are offered to the managers in a fixed
// order, and the resulting camera count decides which views exist. Validation then shapes the
// output by view: a camera view follows one input, while other views merge the connected inputs
// into a panorama format. Metadata fetched from upstream is extended with the rig, so nodes
// downstream can read the cameras.
const char* const kHelpBody =
    "<p>Connect and analyse input footage from a rig to define the camera metadata ready for stitching.</p><p><b>"
    "Input:</b> Connect inputs to automatically setup views for stitching. Choose a preset rig definition or "
    "alternatively set the global camera parameters. This defines the default rig configuration used in matching and "
    "solving.</p><p><b>Keying:</b> Set analysis keys where there is structure in the overlap region between images. "
    "The input footage is matched at the analysis keys to calculate the relative pose between each camera.</p><p><b>"
    "Analysis:</b> Set the analysis options for the solve. Choose the type of focal length and distortion expected "
    "for the rig, and the camera layout. Analyse the sequence by matching and solving. A rig preset can be refined "
    "directly without an initial solve.</p><p><b>Toolbox:</b> The viewer toolbox can be used to review and delete the "
    "feature matches, create user defined matches, review the error for connected cameras and correct the "
    "horizon.</p><p><b>Output:</b> The image alignment is shown as a preview in the main view. Set the output format "
    "for the preview, you can also project the inputs to the panorama for manual stitching.</p><p><b>Cameras:</b> The "
    "cameras table shows the calculated metadata for the rig, this is passed downstream for image stitching and image "
    "projections. Camera parameters can be adjusted individually or as group under the 'Cameras' tab.</p><p><b>"
    "Export:</b> Export the camera setup.</p>";

// The position in this list is the value stored in cameraViewsProjectionType_, and other code
// tests it against 0 for pass-through, so the first entry must stay first. The null ends the list.
const char* const kProjectionItems[] = {"Default (pass-through)", "Latlong", nullptr};

const Norv::Image::Matrix4& identityMatrix()
{
    // Relies on a default-constructed Matrix4 being the identity.
    static const Norv::Image::Matrix4 identity;
    return identity;
}

} // namespace

// The managers receive this while the operator is still being built, so their constructors must
// not rely on members declared after them or on what the body sets.
CameraSolverPlugin::CameraSolverPlugin(Norv::Image::Node* node)
    : ResearchQirPlanarIop(node), rigSetup_(this), analysis_(this), inputViews_(this, this), cameraRig_(this),
      toolbox_(this), metaDataHandler_(this)
{
    registerPrecompiledKernels();
    rigTransform_ = identityMatrix();
    // Labels count from 1 while inputs count from 0, so input 0 shows "1". They are built once
    // here because input_label hands out pointers into these strings.
    inputLabels_.reserve(kMaximumInputs);
    for (int i = 0; i < kMaximumInputs; ++i)
        inputLabels_.push_back(std::to_string(i + 1));
    outputFormat_.format = cameraSolverPreviewFormat();
    outputFormat_.fullSizeFormat = cameraSolverPreviewFormat();
}

CameraSolverPlugin::~CameraSolverPlugin() = default;

Norv::Image::Op* buildCameraSolverPlugin(Norv::Image::Node* node) { return new CameraSolverPlugin(node); }

// Camera and input numbers are the same, both from 0; _validate makes the same assumption when it
// picks the input for a camera view.
int CameraSolverPlugin::inputForCamera(int camera, int) { return camera; }

// A camera counts if the rig defines it and an input can supply it: a rig of 6 with 4
// single-camera inputs gives 4.
int CameraSolverPlugin::numberOfCameras() { return std::min(cameraRig_.getNumberCameras(), inputCameraCount()); }

int CameraSolverPlugin::inputCameraCount() const
{
    const int perInput = inputViews_.numberOfCameras();
    // A per-input count of zero or less is taken as one, so 3 inputs give 3 cameras; with 2
    // cameras per input they give 6.
    return node_inputs() * (perInput <= 0 ? 1 : perInput);
}

const char* CameraSolverPlugin::Class() const { return cameraSolverClassName(); }
const char* CameraSolverPlugin::displayName() const { return cameraSolverDisplayName(); }

const char* CameraSolverPlugin::node_help() const
{
    static std::once_flag once;
    static std::string text;
    // call_once makes concurrent first calls wait until the text is complete, and later calls
    // return the same pointer.
    std::call_once(once, [] { text = std::string("<h3>") + cameraSolverVersionName() + "</h3>" + kHelpBody; });
    return text.c_str();
}

int CameraSolverPlugin::maximum_inputs() const
{
    // Without a preset the user may connect up to the fixed limit. A preset narrows this to its
    // camera count, but at least 1, so an empty rig still offers an input.
    if (rigSetup_.hasNoPreset())
        return kMaximumInputs;
    return std::max(1, cameraRig_.getNumberCameras());
}

const char* CameraSolverPlugin::input_label(int input, char*) const
{
    // The bounds match the number of labels made in the constructor, so the index below stays
    // inside the vector.
    if (input < 0 || input >= kMaximumInputs)
        return "NoMoreInputs";
    return inputLabels_[static_cast<std::size_t>(input)].c_str();
}

int CameraSolverPlugin::split_input(int) const { return inputViews_.splitInputCount(); }

// The context depends on the split number alone, not on the input. It is written to the caller's
// object, and the returned reference is to that same object.
const Norv::Image::OutputContext& CameraSolverPlugin::inputContext(int, int split,
                                                                   Norv::Image::OutputContext& out) const
{
    out = inputViews_.inputContext(split);
    return out;
}

// Calls run in panel order, and Tooltip, SetRange and SetFlags refer to the knob made just before
// them, so a new knob must not come between a knob and its modifiers. Knob names are also used by
// the button scripts and by knob_changed, so renaming one means changing those as well.
void CameraSolverPlugin::knobs(Norv::Image::Knob_Callback f)
{
    using namespace Norv::Image;
    addGPUKnobs(f);
    ControlPoints_knob(f, "controlPoints");
    Text_knob(f, "Input", nullptr);
    Text_knob(f, " ", "");
    rigSetup_.knobs(f);
    analysis_.knobs(f);
    Text_knob(f, "Output", nullptr);
    Text_knob(f, " ", "");
    Format_knob(f, &outputFormat_, "outputFormat", "Format");
    Tooltip(f, "Set the format for the output panorama preview.");
    SetFlags(f, Knob::EARLY_STORE);
    Text_knob(f, " ", "");
    Enumeration_knob(f, &cameraViewsProjectionType_, kProjectionItems, "cameraViewsProjectionType", "Cam Projection");
    Tooltip(f, "Choose the projection for the output camera views. Select 'Default' to pass-through the input on each "
               "view for stitching. Use 'Latlong' to project each camera to the output panorama, this allows manual "
               "adjustments prior to stitching.");
    SetFlags(f, Knob::EARLY_STORE);
    Text_knob(f, " ", "");
    Float_knob(f, &convergenceDepth_, "convergenceDepth", "Converge");
    SetRange(f, 0, 100);
    Tooltip(f, "Set the convergence depth for the panorama preview output on the main view. Adjust the convergence "
               "depth to check image line-up at different points in the scene.");
    Text_knob(f, " ", "");
    BeginClosedGroup(f, "Cameras", nullptr);
    Link_knob(f, "cameras", "camerasLink", "");
    EndGroup(f);
    Text_knob(f, "Export", nullptr);
    Text_knob(f, " ", "");
    static const char* const noItems[] = {nullptr};
    // The menu starts empty and has no member to store into; exportScript reads the choice from
    // the knob by this name.
    Enumeration_knob(f, nullptr, noItems, "exportMenu", "");
    SetFlags(f, Knob::DO_NOT_WRITE | Knob::NO_UNDO | Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    PyScript_knob(f, exportScript(), "exportButton", "Create");
    Tooltip(f, "Bake out new nodes for the selected export option.");
    SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    Tab_knob(f, "Cameras");
    inputViews_.knobs(f);
    cameraRig_.knobs(f);
    Tab_knob(f, "Settings");
    analysis_.settingsKnobs(f);
    Text_knob(f, "Display", nullptr);
    toolbox_.knobs(f);
    Text_knob(f, "Transform", nullptr);
    Axis_knob(f, &rigTransform_, "rigTransform", nullptr);
    // Hidden because it is set by script: matchScript writes 0 here just before it executes the
    // node. The flags keep this passing value out of saved files and presets.
    Int_knob(f, &executeType_, "executeType", INVISIBLE);
    SetFlags(f, Knob::NO_ANIMATION | Knob::DO_NOT_WRITE | Knob::NO_RERENDER | Knob::KNOB_CHANGED_ALWAYS |
                    Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    MultiView_knob(f, &multiViewLayout_, "multiView");
    SetFlags(f, Knob::EARLY_STORE);
}

int CameraSolverPlugin::knob_changed(Knob* k)
{
    // Opening the panel concerns each manager, so all five are told and their results ignored,
    // unlike the chain below, which stops at the first one that accepts the change.
    if (k == Knob::showPanel) {
        rigSetup_.knobChanged(k);
        inputViews_.knobChanged(k);
        analysis_.knobChanged(k);
        cameraRig_.knobChanged(k);
        toolbox_.knobChanged(k);
        // These parts of the axis knob are looked up by their own names, and a name that is not
        // found is skipped.
        if (knob("rigTransform"))
            for (const char* part : {"file_menu", "snap_menu", "scaling", "skew", "pivot"})
                if (Knob* sub = knob(part))
                    sub->hide();
        multiViewLayout_.createMissingViews();
        return 1;
    }
    // If rigSetup_ accepts the knob, inputViews_ is not asked. Either may alter the camera count,
    // so the new count is set before the missing views are created.
    if (rigSetup_.knobChanged(k) || inputViews_.knobChanged(k)) {
        multiViewLayout_.setNumberOfCameras(numberOfCameras());
        multiViewLayout_.createMissingViews();
        return 1;
    }
    // A change accepted by the analysis also switches off the global camera parameters in the rig
    // setup.
    if (analysis_.knobChanged(k)) {
        rigSetup_.disableGlobalCameraParameters();
        return 1;
    }
    if (cameraRig_.knobChanged(k)) {
        // A loaded script holds the values shown when it was saved; the rig
        // read back from its text may differ in the last digits.
        if (!(node() && node()->isLoading()))
            rigSetup_.showRigCameraParameters();
        return 1;
    }
    if (toolbox_.knobChanged(k))
        return 1;
    // Knobs that no manager claims go to the base class.
    return ResearchQirPlanarIop::knob_changed(k);
}

bool CameraSolverPlugin::updateUI(const Norv::Image::OutputContext& ctx)
{
    cameraRig_.updateUI(ctx);
    toolbox_.updateUI(ctx);
    return true;
}

void CameraSolverPlugin::build_handles(Norv::Image::ViewerContext* ctx)
{
    ResearchQirPlanarIop::build_handles(ctx);
    // The toolbox drawing in draw_handle is requested here only while the panel is open; node() is
    // tested first because it may be null.
    if (node() && node()->panelVisible())
        add_draw_handle(ctx);
}

void CameraSolverPlugin::draw_handle(Norv::Image::ViewerContext* ctx)
{
    ResearchQirPlanarIop::draw_handle(ctx);
    toolbox_.drawHandles(ctx);
}

int CameraSolverPlugin::doPreValidate(Norv::Image::ViewerContext* ctx, Norv::Image::PreValidateContext* pre)
{
    // A nonzero result from the base step is returned at once, and the toolbox is then not asked.
    if (const int r = preValidate(ctx, pre))
        return r;
    return toolbox_.preValidate(ctx);
}

// Returns the knob's matrix, or the identity when a value is NaN or all three scales are zero, so
// that callers do not take a rotation from a meaningless matrix. A scale with just one zero, such
// as (0, 1, 1), is passed through unchanged.
Norv::Image::Matrix4 CameraSolverPlugin::rigTransformMatrix() const
{
    const float* m = rigTransform_.array();
    for (int i = 0; i < 16; ++i)
        if (std::isnan(m[i]))
            return identityMatrix();
    const Norv::Image::Vector3 s = rigTransform_.scale();
    if (s.x == 0.0f && s.y == 0.0f && s.z == 0.0f)
        return identityMatrix();
    return rigTransform_;
}

void CameraSolverPlugin::setStereoOutputViews(int left, int right)
{
    // Negative views become 0 before the cast; otherwise -1 would turn into a huge unsigned
    // number.
    cameraRig_.setStereoOutputViews(static_cast<unsigned>(std::max(0, left)),
                                    static_cast<unsigned>(std::max(0, right)));
}

void CameraSolverPlugin::append(Norv::Image::Hash& hash)
{
    ResearchQirPlanarIop::append(hash);
    // The view belongs in the hash because _validate gives different output for different views;
    // without it two views could share one cached result.
    hash.append(outputContext().view());
    toolbox_.append(hash);
    cameraRig_.appendHash(hash);
}

float CameraSolverPlugin::usableConvergenceDepth(double knobValue)
{
    constexpr double kSmallest = 0.001;
    // Zero and negative depths become 0.001, and so does NaN, since its comparison is false; 5
    // stays 5.
    return static_cast<float>(knobValue > kSmallest ? knobValue : kSmallest);
}

void CameraSolverPlugin::_validate(bool for_real)
{
    ResearchQirPlanarIop::_validate(for_real);
    // The camera count must be current before the view is classified below, as the layout sorts
    // views by it.
    multiViewLayout_.setNumberOfCameras(numberOfCameras());
    multiViewLayout_.createMissingViews();
    const int view = outputContext().view();
    const bool cameraView = multiViewLayout_.isCameraView(view);
    const ChannelSet rgba(Norv::Image::Mask_RGBA);
    // The channels written; set first, as this host also turns them on.
    set_out_channels(rgba);
    if (cameraView) {
        // The layout numbers cameras from 1 and inputs start at 0, so the view of camera 1 reads
        // input 0.
        const int n = multiViewLayout_.cameraOfView(view) - 1;
        Norv::Image::Op* in = input(n);
        if (!in) {
            // With nothing connected there is no info to copy, so the view is marked as having no
            // colour or alpha channels.
            info_.turn_off(rgba);
        } else {
            in->validate(for_real);
            copy_info(n);
            // Alpha is announced even if the input lacks it.
            info_.turn_on(ChannelSet(Norv::Image::Mask_Alpha));
        }
    } else {
        // Clears the channels left by the base class so that the merge starts from none.
        // Unconnected inputs are skipped, and RGBA is turned on afterwards, even with no input at
        // all.
        info_.channels(ChannelSet());
        for (int i = 0, n = inputs(); i < n; ++i)
            if (input(i))
                merge_info(i);
        info_.turn_on(rgba);
    }
    // A pass-through camera view keeps the format copied from its input. The main view, and camera
    // views projected to latlong, take the output format, unless it is null, in which case the
    // info stays as built above.
    if ((!cameraView || cameraViewsProjectionType_ != 0) && outputFormat_.format) {
        info_.format(*outputFormat_.format);
        // Without a full-size format the plain one serves as both. The box comes from the full
        // size, so 2048 by 1024 gives (0, 0, 2048, 1024).
        const Norv::Image::Format& full =
            outputFormat_.fullSizeFormat ? *outputFormat_.fullSizeFormat : *outputFormat_.format;
        info_.full_size_format(full);
        info_.set(Norv::Image::Box(0, 0, full.width(), full.height()));
    }
}

// Asks each input for its whole area in RGBA, whatever output box was requested. The cast yields
// null for an unconnected input or one that is not an Iop, and such inputs are skipped.
void CameraSolverPlugin::planInputRequests(const Norv::Image::Box&, const ChannelSet&, int count,
                                           Norv::Image::RequestList& requests)
{
    for (int i = 0, n = inputs(); i < n; ++i)
        if (auto* in = dynamic_cast<Norv::Image::Iop*>(input(i)))
            requests.push_back(Norv::Image::RequestData(in, in->info(), ChannelSet(Norv::Image::Mask_RGBA), count));
}

const Norv::Image::MetaData::Bundle& CameraSolverPlugin::_fetchMetaData(const char* key)
{
    // Starts from the metadata the base class delivers, so upstream entries are carried along and
    // the rig is added to them.
    metaDataHandler_.setMetaDataBundle(Norv::Image::Op::_fetchMetaData(key));
    const CameraRigDefinition rig = cameraRig_.getCameraRig(true);
    const unsigned long n = rig.getNumberCameras();
    metaDataHandler_.setNumberCameras(n);
    metaDataHandler_.setRigDiameter(rig.getRigDiameter());
    const Norv::Image::Matrix4 t = rigTransformMatrix();
    const bool latlong = cameraViewsProjectionType_ != 0;
    if (latlong) {
        // In latlong mode the rig transform is applied to each camera in the loop below, so the
        // rig rotation is written as zero; writing it here too would count it twice.
        metaDataHandler_.setRigRotation(0, 0, 0);
    } else {
        double rx = 0, ry = 0, rz = 0;
        t.rotationsZXY(rx, ry, rz);
        // The angles come back in radians and are stored in degrees, so pi/2 is written as 90.
        metaDataHandler_.setRigRotation(rx * Base::kRadToDeg, ry * Base::kRadToDeg, rz * Base::kRadToDeg);
    }
    const Norv::Image::Vector3 p = t.translation();
    // The position is written in both modes.
    metaDataHandler_.setRigPosition(p.x, p.y, p.z);
    for (unsigned long i = 0; i < n; ++i) {
        CameraDefinition camera = rig.getCamera(i);
        const CameraRigDefinition::LinkSet links = rig.getLinks()[i];
        // The camera is a local copy, so changing its projection and rotation affects the metadata
        // but not the rig.
        if (latlong) {
            camera.setProjection(eProjectionSpherical);
            camera.rotate(t);
        }
        // Metadata numbers cameras from 1, so rig camera 0 is stored as 1, and its links must use
        // the same number.
        metaDataHandler_.setCamera(camera, static_cast<int>(i + 1));
        metaDataHandler_.setLinks(links, static_cast<int>(i + 1));
    }
    return metaDataHandler_.getMetaDataBundle();
}

} // namespace Research
} // namespace Quennel
