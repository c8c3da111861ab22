/*
 * Turns pictures between lat-long, cube map, rectilinear and fisheye projections: the operator's
 * knobs, its reaction to knob changes, its validation and how it asks for its inputs. Menu
 * positions are translated to internal projection types, and those types decide which controls
 * show, which output shape is expected and which checks apply. Drags in the viewer live in two
 * temporary knobs until knob_changed moves them into the output rotation or the output focal
 * length. Cube faces may come packed in one picture, as six views or as six inputs, and the input
 * count, the splits and the contexts follow that choice. Validation settles format, box and
 * channels, then reports the first fault it finds in the settings.
 */
#include <SphericalTransform/SphericalTransformPlugin.h>

#include <SphericalTransform/MouseZoomKnob.h>

#include <MouseRotate/MouseRotateKnob.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/ViewerContext.h>

#include <PluginBase/qirKernelRegistration.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <string>
#include <new>
#include "Base/qnAngles.h"

namespace Quennel {
namespace Research {

using Norv::Image::Format;
using Norv::Image::Knob;
using Norv::Image::OutputContext;

namespace {

using Quennel::Base::kPiF;

// The order must match the table in projectionTypeOfMenu, which turns a position in this list into
// an internal type. The closing nullptr ends the list for the knob.
const char* const kProjections[] = {"Latlong", "Cubemap", "Rectilinear", "Fisheye", nullptr};
const char* const kCubeFormats[] = {"Image", "Views", "Faces", nullptr};
const char* const kFisheyes[] = {"Stereographic", "Equidistant", "Equisolid", "Orthographic", nullptr};
// The position picks the row of kShapes in packingProblem and the ratio in outputAspectRatio, so a
// new packing has to be added in all three places.
const char* const kPackings[] = {"LL-Cross", "6x1", "3x2", nullptr};
const char* const kFaces[] = {"+X", "-X", "+Y", "-Y", "+Z", "-Z", nullptr};
const char* const kFilters[] = {"Bilinear", "Cubic", "Lanczos", nullptr};
const char* const kNoItems[] = {nullptr};
// Same face order as kFaces, so one index names both the face and its view. There is no closing
// nullptr, because ensureCubeViews loops over the whole array and must meet only real names.
const char* const kFaceViews[] = {"cubemap_posx", "cubemap_negx", "cubemap_posy",
                                  "cubemap_negy", "cubemap_posz", "cubemap_negz"};

const char* const kHelpBody =
    "<p>Transform between different projections for inputs and outputs.</p><p><b>Camera to Latlong:</b> Project "
    "camera images to an output panorama. The camera images can be placed manually for stitching. The "
    "S_CameraSolver node exports the transform for each camera based on the metadata for a rig.</p><p><b>Latlong "
    "to Camera: </b> Project a panorama for paint and patch fixes. Use the Latlong toolsets to set up the "
    "transform to a rectilinear view for corrections, with the projection back to the input panorama.</p><p><b>"
    "Latlong to Latlong:</b> Perform image stabilisation and horizon correction. The S_Tracker node exports the "
    "transform for stabilisation and match-moving.</p><p><b>Latlong to Cubemap:</b> Apply image operations "
    "designed for rectilinear views such as blur or grain, and also convert a latlong for export.</p>Specify the "
    "input rotation for the transform to define how the inputs are projected and the output rotation that is "
    "then applied when generating the output.";

// Takes internal types, not menu positions: 2 is lat-long and 3 is cube map, which leaves 0
// (rectilinear) and 1 (fisheye) as the ones with a lens.
bool isCameraProjection(int type) { return type != 2 && type != 3; }

// Empty when a camera side's lens can be projected through; else why not,
// naming the knob. Zero or negative lengths and values beyond any lens give
// a picture of nothing but black, which must not pass as a result.
std::string lensProblem(const Quennel::Research::LensSettings& lens, const std::string& side)
{
    // The finiteness test comes first because NaN compares false with everything and would slip
    // past the size limit alone.
    const auto finite = [](const float* v, int n, float most) {
        for (int i = 0; i < n; ++i)
            if (!std::isfinite(v[i]) || std::fabs(v[i]) > most)
                return false;
        return true;
    };
    constexpr float kMostLensValue = 1e6f;
    // Written as "not above 0" rather than "at most 0" so that NaN is refused too. The side
    // completes the knob name in the message, as in focalInput.
    if (!(lens.focal > 0.f) || !finite(&lens.focal, 1, kMostLensValue))
        return "focal" + side + ": the focal length must be a number above 0 and at most 1e6";
    if (!(lens.sensor[0] > 0.f && lens.sensor[1] > 0.f) || !finite(lens.sensor, 2, kMostLensValue))
        return "sensor" + side + ": the sensor's width and height must be numbers above 0 and at most 1e6";
    if (!finite(lens.k, 3, kMostLensValue))
        return "K" + side + ": the distortion coefficients must be numbers from -1e6 to 1e6";
    if (!finite(lens.shift, 2, kMostLensValue))
        return "shift" + side + ": the lens shift must be numbers from -1e6 to 1e6";
    if (!finite(lens.position, 3, kMostLensValue))
        return "position" + side + ": the position must be numbers from -1e6 to 1e6";
    return std::string();
}

// Empty when a packed cube map of width x height fits its packing. The
// height may be off by less than a pixel: a computed cube-map format rounds
// it (2000 wide in 6x1 is 333 high), and such an output must read back.
std::string packingProblem(int packing, int width, int height)
{
    // Width and height counted in faces, one row per entry of kPackings in the same order.
    static const int kShapes[3][2] = {{4, 3}, {6, 1}, {3, 2}};
    // An unknown packing or an empty size is not judged here and gives no message.
    if (packing < 0 || packing > 2 || width < 1 || height < 1)
        return std::string();
    const int w = kShapes[packing][0], h = kShapes[packing][1];
    // The height error in pixels, multiplied by w to stay in whole numbers. For 2000 x 333 in 6x1
    // it is 333 * 6 - 2000 * 1 = -2, within 6 and so accepted; 1000 x 749 in LL-Cross gives 2996 -
    // 3000 = -4, a full pixel short and refused. The 64-bit products keep large sizes from
    // overflowing.
    const std::int64_t off = std::int64_t(height) * w - std::int64_t(width) * h;
    if (off > -w && off < w)
        return std::string();
    return "cubemapPackingInput: an input of " + std::to_string(width) + " x " + std::to_string(height) + " is not a " +
           kPackings[packing] + " cube map, which is " + std::to_string(w) + " faces wide and " + std::to_string(h) +
           " high (width to height " + std::to_string(w) + ":" + std::to_string(h) + ")";
}

} // namespace

int projectionTypeOfMenu(int menuIndex)
{
    // Lat-long is 2, cube map 3, rectilinear 0 and fisheye 1, in the order of the menu. A position
    // outside the menu falls back to lat-long, so menu position 1 gives 3 and position 9 gives 2.
    static const int kTypes[4] = {2, 3, 0, 1};
    return menuIndex >= 0 && menuIndex < 4 ? kTypes[menuIndex] : 2;
}

// The bounds check keeps a stray index from reading past the table; cubeFaceMatrix applies no turn
// for the empty name it gets instead.
const char* cubeFaceViewName(int face) { return face >= 0 && face < 6 ? kFaceViews[face] : ""; }

// Builds the turn for one cube face from its view name. The -Z face is the reference direction, so
// cubemap_negz, like any name that is not a face, gets no rotation. The render multiplies the
// result onto the side's own rotation.
Norv::Image::Matrix4 cubeFaceMatrix(const std::string& viewName)
{
    Norv::Image::Matrix4 m;
    if (viewName == "cubemap_posx")
        m.rotateY(kPiF / 2);
    else if (viewName == "cubemap_negx")
        m.rotateY(-kPiF / 2);
    else if (viewName == "cubemap_posy")
        m.rotateX(-kPiF / 2);
    else if (viewName == "cubemap_negy")
        m.rotateX(kPiF / 2);
    else if (viewName == "cubemap_posz")
        m.rotateY(kPiF);
    // Transposing a pure rotation inverts it, so the matrix returned turns the opposite way to the
    // angles above.
    m.transpose();
    return m;
}

// The result means two different things. With create set it tells whether at least one view had to
// be made, so a second call returns false; without it nothing is made and it tells whether all six
// views exist.
bool ensureCubeViews(bool create)
{
    bool created = false, all = true;
    for (const char* name : kFaceViews) {
        // View numbers from 1 up count as existing.
        if (OutputContext::lookup_view(name) >= 1)
            continue;
        all = false;
        if (create) {
            OutputContext::create_view(name);
            created = true;
        }
    }
    return create ? created : all;
}

SphericalTransformPlugin::SphericalTransformPlugin(Norv::Image::Node* node)
    : ResearchQirPlanarIop(node), formatManager_(this), inputRotation_(this), outputRotation_(this), inputCamera_(this),
      outputCamera_(this)
{
    registerPrecompiledKernels();
    // Both rotation members have the same type, so this mark is what tells the output one apart.
    outputRotation_.setIsOutput(true);
}

SphericalTransformPlugin::~SphericalTransformPlugin() = default;

const char* SphericalTransformPlugin::Class() const { return sphericalTransformClassName(); }
const char* SphericalTransformPlugin::displayName() const { return sphericalTransformDisplayName(); }

const char* SphericalTransformPlugin::node_help() const
{
    // The text is put together once per process and kept in static storage, because the caller
    // receives a bare pointer that must stay valid after the return.
    static std::once_flag once;
    static std::string text;
    std::call_once(once, [] { text = std::string("<h3>") + sphericalTransformVersion() + "</h3>" + kHelpBody; });
    return text.c_str();
}

void SphericalTransformPlugin::knobs(Norv::Image::Knob_Callback f)
{
    using namespace Norv::Image;
    addGPUKnobs(f);
    // Scripts that still set the old knob names are passed on to the present ones.
    Obsolete_knob(f, "inProjType", "knob projTypeInput $value");
    Obsolete_knob(f, "outProjType", "knob projTypeOutput $value");
    MakeCustomKnob<MouseRotateKnob>(f, nullptr, "mouseRotate", nullptr);
    // The drag is temporary: knob_changed moves it into the output rotation and resets it, so it
    // is kept out of the saved script. The zoom knob below is handled likewise.
    SetFlags(f, Knob::DO_NOT_WRITE);
    MakeCustomKnob<MouseZoomKnob>(f, nullptr, "mouseZoom", nullptr);
    SetFlags(f, Knob::DO_NOT_WRITE);

    // A menu placed beside the previous knob.
    const auto menu = [&f](int* value, const char* const* items, const char* name, const char* label,
                           const char* tooltip, std::uint64_t flags) {
        // The tooltip and flag calls act on the knob made last, so they have to follow directly,
        // before another knob is created.
        Enumeration_knob(f, value, items, name, label);
        if (tooltip)
            Tooltip(f, tooltip);
        if (flags)
            SetFlags(f, flags);
        ClearFlags(f, Knob::STARTLINE);
    };
    const char* const packingTip = "Select how faces are packed in a single image.";
    Text_knob(f, "Input", "");
    menu(&projTypeInput_, kProjections, "projTypeInput", "Projection", "Select the input projection.", 0x80000000);
    menu(&packingTypeInput_, kCubeFormats, "packingTypeInput", "Format",
         "Select how faces in the input cubemap are provided.", 0x80000000);
    menu(&fisheyeTypeInput_, kFisheyes, "fisheyeTypeInput", "Type", nullptr, 0);
    menu(&cubemapPackingInput_, kPackings, "cubemapPackingInput", "Packing", packingTip, 0x80000000);
    Text_knob(f, " ", "");
    inputRotation_.knobs(f, "Input");

    Text_knob(f, "Output", "");
    menu(&projTypeOutput_, kProjections, "projTypeOutput", "Projection", "Set the output projection.", 0x80000000);
    menu(&packingTypeOutput_, kCubeFormats, "packingTypeOutput", "Format", "Select how to output cubemap faces.",
         0x80000000);
    menu(&fisheyeTypeOutput_, kFisheyes, "fisheyeTypeOutput", "Type", nullptr, 0x80000000);
    menu(&cubemapFace_, kFaces, "cubemapFace", "Face", "Select the single face of the cubemap to output.", 0x80000000);
    menu(&cubemapPackingOutput_, kPackings, "cubemapPackingOutput", "Packing", packingTip, 0x80000000);
    Text_knob(f, " ", "");
    outputRotation_.knobs(f, "Output");

    Text_knob(f, "", "");
    Float_knob(f, &convergence_, "convergence", "Convergence");
    Tooltip(f, "Set the convergence depth for camera transforms. The convergence depth only affects cameras that "
               "have a specified position.");
    Enumeration_knob(f, &resampleType_, kFilters, "resampleType", "Filter");
    Tooltip(f, "Set the image resample filter type.");
    formatManager_.knobs(f);
    Int_knob(f, &adjustBBox_, "adjustBBox", "Adjust BBox");
    SetRange(f, 0, 100);
    SetFlags(f, Knob::SLIDER | Knob::EARLY_STORE);
    Tooltip(f, "Increase the size of the bounding box of the output image. Expand the bbox to provide pixel access "
               "at image boundaries for operations such as blur or lens distortion.");
    Text_knob(f, " ", "");
    PyScript_knob(f, swapScript().c_str(), "swap", "Swap Input/Output");
    SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    Tooltip(f, "Swap input setting with output settings.");
    Text_knob(f, "Export", "");
    Text_knob(f, " ", "");
    // Starts with no entries and is bound to no member.
    Enumeration_knob(f, nullptr, kNoItems, "exportMenu", "");
    SetFlags(f, Knob::DO_NOT_WRITE | Knob::NO_UNDO | Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    PyScript_knob(f, exportScript().c_str(), "exportButton", "Create");
    SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    Tooltip(f, "Bake out new nodes for the selected export option.");

    // Knobs made after a tab belong to it, so moving a line across this point moves the control to
    // another tab.
    Tab_knob(f, "Input");
    Text_knob(f, "Camera Settings", "");
    inputCamera_.knobs(f, "Input");
    Text_knob(f, " ", "");
    PyScript_knob(f, copyOutputToInputScript().c_str(), "copyOutputToInput", "Copy from output");
    SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    Tooltip(f, "Copy over values from the output tab");

    Tab_knob(f, "Output");
    Text_knob(f, "Camera Settings", "");
    outputCamera_.knobs(f, "Output");
    Text_knob(f, " ", "");
    PyScript_knob(f, copyInputToOutputScript().c_str(), "copyInputToOutput", "Copy from input");
    SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    Float_knob(f, &dummy_, "dummy", "");
    SetFlags(f, Knob::INVISIBLE_FLAG);
}

MouseRotateKnob* SphericalTransformPlugin::mouseRotateKnob() const
{
    // Gives null when the knob is absent or of another type, which is why each user of it tests
    // the pointer first.
    return dynamic_cast<MouseRotateKnob*>(knob("mouseRotate"));
}

MouseZoomKnob* SphericalTransformPlugin::mouseZoomKnob() const
{
    return dynamic_cast<MouseZoomKnob*>(knob("mouseZoom"));
}

// Brings the whole panel in line with the chosen projections, after the panel opens or a
// projection or format menu changes. It hands the knob to the rotation and format helpers itself,
// so knob_changed can stop after calling it.
void SphericalTransformPlugin::fullUpdate(Knob* k)
{
    // Read from the knob, not from the stored member. A missing knob counts as position 0,
    // lat-long.
    const int in = projectionTypeOfMenu(knob("projTypeInput") ? int(knob("projTypeInput")->get_value()) : 0);
    const int out = projectionTypeOfMenu(knob("projTypeOutput") ? int(knob("projTypeOutput")->get_value()) : 0);
    inputRotation_.knobChanged(k);
    outputRotation_.knobChanged(k);
    inputCamera_.setEnabled(isCameraProjection(in));
    outputCamera_.setEnabled(isCameraProjection(out));
    inputRotation_.updateForProjection(in);
    outputRotation_.updateForProjection(out);
    formatManager_.knobChanged(k);
    auto enable = [this](const char* name, bool on) {
        if (Knob* knobPtr = knob(name))
            knobPtr->enable(on);
    };
    auto show = [this](const char* name, bool on) {
        if (Knob* knobPtr = knob(name))
            knobPtr->visible(on);
    };
    auto value = [this](const char* name) { return knob(name) ? int(knob(name)->get_value()) : 0; };
    // The copy buttons are greyed out while their own side has no lens to copy into; the controls
    // below are hidden instead.
    enable("copyInputToOutput", isCameraProjection(out));
    enable("copyOutputToInput", isCameraProjection(in));
    show("convergence", isCameraProjection(in) || isCameraProjection(out));
    show("packingTypeInput", in == 3);
    show("packingTypeOutput", out == 3);
    show("fisheyeTypeInput", in == 1);
    show("fisheyeTypeOutput", out == 1);
    // The face menu and the packing menu exclude each other: Faces shows the first, Image the
    // second, and Views neither.
    show("cubemapFace", out == 3 && value("packingTypeOutput") == eFaces);
    show("cubemapPackingOutput", out == 3 && value("packingTypeOutput") == eImage);
    show("cubemapPackingInput", in == 3 && value("packingTypeInput") == eImage);
}

// Offers the change to one helper after another, and the first to claim it ends the search, so the
// order of the tests matters. Changes that no one claims go to the base class.
int SphericalTransformPlugin::knob_changed(Knob* k)
{
    const int in = projectionTypeOfMenu(knob("projTypeInput") ? int(knob("projTypeInput")->get_value()) : 0);
    const int out = projectionTypeOfMenu(knob("projTypeOutput") ? int(knob("projTypeOutput")->get_value()) : 0);
    // Cube views are created here and not in validation, which only checks for them. The
    // invalidation runs just when a view was really added.
    if ((inputIsCubeViews() || outputIsCubeViews()) && ensureCubeViews(true))
        invalidateSameHash();

    // showPanel and inputChange are special markers, so they are compared by address and get an
    // empty name that matches none of the tests below.
    const std::string name = k && k != Knob::showPanel && k != Knob::inputChange ? k->name() : std::string();
    if (k == Knob::showPanel || name == "projTypeInput" || name == "projTypeOutput" || name == "packingTypeInput" ||
        name == "packingTypeOutput") {
        fullUpdate(k);
        return 1;
    }
    if (formatManager_.knobChanged(k))
        return 1;
    MouseZoomKnob* zoom = mouseZoomKnob();
    if (!zoom)
        return 1;
    if (outputCamera_.isDistortionOrSensorKnob(k))
        return 1;
    if (name == "mouseZoom") {
        const LensSettings& lens = outputCamera_.lens();
        // Has to be worked out before the zoom is set back to 0, or the drag would be lost. The
        // reset in turn is needed because the render applies the zoom knob on top of the stored
        // focal length, and the same drag would count twice.
        const float focal = zoom->zoomedFocalLength(lens.sensor[0], lens.focal);
        zoom->setZoom(0.f);
        outputCamera_.setCameraParameters(focal, lens.sensor, lens.position);
        return 1;
    }
    if (outputRotation_.knobChanged(k)) {
        // A changed rotation setting may need its controls adapted again to the projection in use.
        outputRotation_.updateForProjection(out);
        return 1;
    }
    if (inputRotation_.knobChanged(k)) {
        inputRotation_.updateForProjection(in);
        return 1;
    }
    if (name != "mouseRotate")
        return ResearchQirPlanarIop::knob_changed(k);
    MouseRotateKnob* rotate = mouseRotateKnob();
    if (!rotate)
        return 0;
    // The drag is handed over first and cleared afterwards. Left in the knob, it would be added
    // again by outputRotation(), which combines the knob's rotation with the stored one at render
    // time.
    outputRotation_.rotation(rotate->rotation(), true);
    rotate->resetRotation();
    return 1;
}

// Height divided by width for a computed output format, so a lat-long 2000 wide becomes 1000 high.
float SphericalTransformPlugin::outputAspectRatio() const
{
    switch (outputProjection()) {
    case 2:
        return 0.5f;
    case 3:
        // Views and single faces are square; only the packed picture depends on the packing: 3/4
        // for LL-Cross, 1/6 for 6x1 and 2/3 for 3x2.
        if (packingTypeOutput_ != eImage)
            return 1.f;
        return cubemapPackingOutput_ == 0 ? 0.75f : (cubemapPackingOutput_ == 1 ? 1.f / 6.f : 2.f / 3.f);
    default: {
        const LensSettings& lens = outputCamera_.lens();
        // A sensor of 36 x 24 gives 0.667. A width of 0 or less gives 1 rather than a division by
        // zero; lensProblem reports such a sensor later in validation.
        return lens.sensor[0] > 0 ? lens.sensor[1] / lens.sensor[0] : 1.f;
    }
    }
}

void SphericalTransformPlugin::_validate(bool for_real)
{
    ResearchQirPlanarIop::_validate(for_real);
    info_ = Norv::Image::IopInfo();
    Norv::Image::ChannelSet merged;
    bool first = true;
    for (int i = 0; i < inputs(); ++i) {
        Norv::Image::Iop* in = iop(i);
        if (!in)
            continue;
        in->validate(for_real);
        // The first connected input supplies the base info, while the channels are the union over
        // all inputs, so a layer found on only one face still reaches the output.
        if (first) {
            info_ = in->info();
            first = false;
        }
        merged += in->info().channels();
    }

    const Norv::Image::FormatPair& pair = formatManager_.formats();
    workingFormat_ = pair.format ? *pair.format : Format::None;
    fullSizeFormat_ = pair.fullSizeFormat ? *pair.fullSizeFormat : workingFormat_;
    // Kept where the box's corners cannot overflow; beyond it is an error below.
    constexpr int kMostAdjustBBox = 1000000;
    const int a = std::clamp(adjustBBox_, -kMostAdjustBBox, kMostAdjustBBox);
    auto setBox = [this, a] {
        // Grows every side by the same amount: a format from 0 to 1920 with 10 pixels becomes -10
        // to 1930. A negative value shrinks it.
        info_.set(workingFormat_.x() - a, workingFormat_.y() - a, workingFormat_.r() + a, workingFormat_.t() + a);
    };
    setBox();

    const float aspect = outputAspectRatio();
    bool formatValid = true;
    if (formatManager_.computesFormat()) {
        const Norv::Image::Iop* in0 = iop(0);
        const Format& inWorking = in0 ? in0->format() : Format::None;
        const Format& inFull = in0 ? in0->full_size_format() : Format::None;
        Format working, full;
        // Computed twice, at the proxy scale for the working format and at scale 1 for the full
        // size. Both must succeed for the format to count as valid.
        const bool workingOk = formatManager_.computeFormat(inWorking, working, outputContext().scaleX(),
                                                            outputContext().scaleY(), aspect);
        const bool fullOk = formatManager_.computeFormat(inFull, full, 1.f, 1.f, aspect);
        if (workingOk) {
            workingFormat_ = working;
            // The box was set from the earlier format and has to be rebuilt around the new one.
            setBox();
        }
        if (workingOk && fullOk) {
            fullSizeFormat_ = full;
        } else {
            error("%s", "Specified output format is invalid");
            formatValid = false;
        }
    }
    info_.format(workingFormat_);
    info_.full_size_format(fullSizeFormat_);
    // One report per validation: a refused format is not also a zero one.
    if (formatValid && (workingFormat_.w() < 1 || workingFormat_.h() < 1))
        error("%s", "Zero or negative output format size");
    // The first fault found is the one reported.
    std::string why;
    if (isCameraProjection(inputProjection()))
        why = lensProblem(inputCamera_.lens(), "Input");
    if (why.empty() && isCameraProjection(outputProjection()))
        why = lensProblem(outputCamera_.lens(), "Output");
    // A camera off the centre sees a sphere of radius `convergence`: at 0 every
    // ray misses it (or meets one point), a black or flat picture. The lat-long
    // rotation alone uses no position.
    if (why.empty() && convergence_ == 0.f && !(inputProjection() == 2 && outputProjection() == 2)) {
        const auto placed = [](const LensSettings& lens) {
            return lens.position[0] != 0.f || lens.position[1] != 0.f || lens.position[2] != 0.f;
        };
        const char* side = placed(inputCamera_.lens())    ? "positionInput"
                           : placed(outputCamera_.lens()) ? "positionOutput"
                                                          : nullptr;
        if (side)
            why = std::string("convergence: with a camera position (") + side + ") the convergence depth must not be 0";
    }
    // Only a packed picture has a shape to check; separate faces and views are not measured
    // against a packing.
    if (why.empty() && inputProjection() == 3 && packingTypeInput_ == eImage)
        if (const Norv::Image::Iop* in0 = iop(0))
            why = packingProblem(cubemapPackingInput_, in0->format().w(), in0->format().h());
    // A picture one pixel wide or high counts as no input to the render,
    // which would leave the output black without a word.
    for (int i = 0; why.empty() && i < inputs(); ++i)
        if (const Norv::Image::Iop* in = iop(i); in && std::strcmp(in->Class(), "Black") != 0) {
            const Norv::Image::Box& box = in->info().box();
            if (box.w() < 2 || box.h() < 2)
                why = std::string(input_label(i, nullptr)) + ": a picture of " + std::to_string(box.w()) + " x " +
                      std::to_string(box.h()) + " pixels is too small to transform: it needs at least 2 x 2";
        }
    // The box above already used the clamped value, so the raw setting is tested here to tell the
    // user about the limit.
    if (why.empty() && (adjustBBox_ > kMostAdjustBBox || adjustBBox_ < -kMostAdjustBBox))
        why =
            "adjustBBox: the bounding box may grow or shrink by at most " + std::to_string(kMostAdjustBBox) + " pixels";
    if (!why.empty())
        error("%s", why.c_str());
    // Replaces the channels copied from the first input with the merged set.
    info_.channels(merged);
    set_out_channels(merged);
    if ((inputIsCubeViews() || outputIsCubeViews()) && !ensureCubeViews(false))
        error("%s", "The necessary views could not be setup. Open the node panel to allow creation.");
    // Command-line renders never open the panel; the rotation modes that
    // work only on lat-long sides still need to know what the sides are.
    inputRotation_.updateForProjection(inputProjection());
    outputRotation_.updateForProjection(outputProjection());
}

// Adds what the picture depends on beyond the ordinary settings: the drags still held in the two
// mouse knobs, and the view, since a cube map output as views turns to a different face in each.
// Without these a stale result could be reused.
void SphericalTransformPlugin::append(Norv::Image::Hash& h)
{
    if (MouseRotateKnob* k = mouseRotateKnob())
        k->append(h, nullptr);
    if (MouseZoomKnob* k = mouseZoomKnob())
        k->append(h, nullptr);
    h.append(outputContext().view());
}

// Minimum and maximum are equal, so the number of inputs is fixed: one for each face, or a single
// source.
int SphericalTransformPlugin::minimum_inputs() const { return inputIsCubeFaces() ? 6 : 1; }
int SphericalTransformPlugin::maximum_inputs() const { return inputIsCubeFaces() ? 6 : 1; }

const char* SphericalTransformPlugin::input_label(int input, char*) const
{
    if (inputIsCubeFaces() && input >= 0 && input < 6)
        return kFaces[input];
    return "Source";
}

// Split 0 reads the source in the usual view and splits 1 to 6 read the six face views. The render
// relies on this numbering when it uses face + 1 for views but plain face for separate inputs.
int SphericalTransformPlugin::split_input(int) const { return inputIsCubeViews() ? 7 : 1; }

const OutputContext& SphericalTransformPlugin::inputContext(int, int split, OutputContext& out) const
{
    out = outputContext();
    // With output as views, the current view only selects the face being made, so the source is
    // read from main, or from view 1 if main is not found.
    if (outputIsCubeViews()) {
        const int main = OutputContext::lookup_view("main");
        out.setView(main >= 1 ? main : 1);
    } else if (inputIsCubeViews() && split >= 1 && split <= 6) {
        // Split 3, for example, reads cubemap_posy, entry 2 of the table. If the view does not
        // exist, the current view is kept.
        const int view = OutputContext::lookup_view(kFaceViews[split - 1]);
        if (view >= 1)
            out.setView(view);
    }
    return out;
}

// Asks for the whole box and all channels of each connected input, whatever region is wanted,
// because a rotated projection can draw any output area from any part of the source.
void SphericalTransformPlugin::planInputRequests(const Norv::Image::Box&, const Norv::Image::ChannelSet&, int count,
                                                 Norv::Image::RequestList& requests)
{
    for (int i = 0; i < inputs(); ++i)
        if (Norv::Image::Iop* in = iop(i))
            requests.emplace_back(in, in->info().box(), in->info().channels(), count);
}

void SphericalTransformPlugin::build_handles(Norv::Image::ViewerContext* viewer)
{
    Op::build_handles(viewer);
    // The mouse and key handles exist only while the panel is open, so a closed node does not
    // react to drags in the viewer.
    if (panel_visible())
        add_draw_handle(viewer);
}

void SphericalTransformPlugin::draw_handle(Norv::Image::ViewerContext* viewer)
{
    using Norv::Image::ViewerContext;
    MouseRotateKnob* k = mouseRotateKnob();
    if (!k || !viewer)
        return;
    // Registers the two callbacks that feed the rotate knob, one for keys and one for the mouse.
    k->make_handle(ViewerContext::HANDLE_KEYS, viewer, MouseRotateKnob::nudgeCallback, 0, 0.f, 0.f, -10.f, 0);
    k->make_handle(ViewerContext::HANDLE_VIEWER_MOUSE, viewer, MouseRotateKnob::mouseCallback, 0, 0.f, 0.f, -10.f, 0);
}

bool SphericalTransformPlugin::mouseRotateEvent(const ViewerEvent& e)
{
    MouseRotateKnob* k = mouseRotateKnob();
    return k && k->handleMouse(e);
}

bool SphericalTransformPlugin::mouseNudgeEvent(const ViewerEvent& e)
{
    MouseRotateKnob* k = mouseRotateKnob();
    return k && k->handleNudge(e);
}

bool SphericalTransformPlugin::mouseZoomEvent(const ViewerEvent& e)
{
    MouseZoomKnob* k = mouseZoomKnob();
    // The event is handled only if buildHandle accepts it first; a missing knob or a refusal
    // returns false.
    return k && k->buildHandle(e) && k->handleEvent(e);
}

Norv::Image::Op* buildSphericalTransform(Norv::Image::Node* node)
{
    // Running out of memory gives the host a null pointer instead of an exception; other
    // exceptions still pass through.
    try {
        return new SphericalTransformPlugin(node);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace Research
} // namespace Quennel
