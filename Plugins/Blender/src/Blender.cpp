/*
 * Joins one node input, split into several views, to the stitching engine. The view manager
 * decides which view each split carries, and validation, requests and rendering all address the
 * inputs through that split order. Pre-validation comes first, because it may rewrite the rig view
 * set; _validate then settles format and channels. At render time a rig view is fetched straight
 * from its input, while other views go to the base class, with doRenderPlane computing the blend.
 * That step builds a short-lived BlenderPanoramaRenderer, which reads the blend type back from the
 * operator and the camera count from the manager.
 */
#include "Blender/Blender.h"

#include <memory>
#include <new>
#include <mutex>
#include <string>

#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>

#include "Base/qnException.h"
#include "Panorama/Stitcher.h"
#include "Qir/QirLibrary.h"
#include "PluginBase/qirRenderError.h"

namespace Quennel {
namespace Research {

using namespace Norv::Image;

namespace {

const char kWord[] = "Blender";

// Built on first use, because the registration's Description objects ask for the class name while
// the plug-in loads, possibly before this file's own globals exist. The strings live as long as
// the process, so the c_str() pointers handed out stay valid. The index is not range checked: 0
// gives "S_Blender1_0", 1 "S_Blender" and 2 "S_Blender 1.0v2".
const std::string& names(int which)
{
    // Assembled from the prefix, the operator word and the version pieces.
    static const std::string table[] = {
        std::string("S") + "_" + kWord + "1" + "_" + "0",
        std::string("S") + "_" + kWord,
        std::string("S") + "_" + kWord + " " + "1" + "." + "0" + "v2",
    };
    return table[which];
}

const char kHelpBody[] = "<p>Blend input views to produce an output panorama using the alpha specified on each "
                         "view. The inputs are merged and the alpha is normalised.</p>";

// The order must follow BlendType, since the knob stores the chosen position in blendType_; the
// null ends the list.
const char* const kBlendTypes[] = {"Alpha", "Multi-Band", nullptr};

const ChannelSet& rgba()
{
    static const ChannelSet set(Mask_RGBA);
    return set;
}

// Null for a missing input and for one that is not an Iop, so callers need a single test.
Iop* asIop(Op* op) { return op ? dynamic_cast<Iop*>(op) : nullptr; }

} // namespace

const char* blenderClassName() { return names(0).c_str(); }
const char* blenderAlias() { return "VR_Blender1_0"; }
const char* blenderBuildStamp() { return "Sep  7 2016 for 9.0v6"; }
const char* blenderDisplayName() { return names(1).c_str(); }
const char* blenderVersion() { return names(2).c_str(); }

namespace BlenderViews {
namespace {
struct Names {
    std::string prefix = "cam", left = "_left", right = "_right", main = "main", leftView = "left", rightView = "right";
};
const Names& viewNames()
{
    static const Names n;
    return n;
}
} // namespace
const std::string& cameraPrefix() { return viewNames().prefix; }
const std::string& leftSuffix() { return viewNames().left; }
const std::string& rightSuffix() { return viewNames().right; }
const std::string& mainView() { return viewNames().main; }
const std::string& leftView() { return viewNames().leftView; }
const std::string& rightView() { return viewNames().rightView; }
} // namespace BlenderViews

// Running out of memory gives the caller a null operator; other exceptions pass through.
Op* buildBlender(Node* node)
{
    try {
        return new Blender(node);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Renderer -----------------------------------------------------------------------

void BlenderPanoramaRenderer::configureStitcher(Qir::ImageStitcher::Stitcher& stitcher)
{
    // The renderer base holds a plain Op. If that is not a Blender, the stitcher keeps the
    // settings it came with.
    auto* blender = dynamic_cast<Blender*>(op());
    if (!blender)
        return;
    stitcher.setBlendType(blender->blendType());
    stitcher.setPreProjected(true);
}

int BlenderPanoramaRenderer::numberOfCameras()
{
    // Zero until setMultiViewInterface has been called, so doRenderPlane must set the interface
    // before it renders.
    return multiViewInterface() ? multiViewInterface()->numberOfCameras() : 0;
}

// The camera number is ignored: each view gets the same default camera, switched to lat-long.
// Rotations, focal lengths and projections in the rig metadata therefore have no way into the
// blend.
Qir::ImageProjection::CameraParameters BlenderPanoramaRenderer::cameraParameters(int)
{
    Qir::ImageProjection::CameraParameters camera;
    camera.setProjectionType(Qir::ImageProjection::eLatLong);
    return camera;
}

Qir::ImageProjection::DistortionParameters BlenderPanoramaRenderer::distortionParameters(int)
{
    return Qir::ImageProjection::DistortionParameters();
}

Qir::ImageProjection::SphereParameters BlenderPanoramaRenderer::sphereParameters()
{
    return Qir::ImageProjection::SphereParameters();
}

// Operator -----------------------------------------------------------------------

Blender::Blender(Node* node) : ResearchQirPlanarIop(node), views_(this)
{
    // Runs for each node created, but the table registers its kernels only once per process, so
    // later nodes add none.
    BlenderKernels::registerPrecompiledKernels();
}

Blender::~Blender() = default;

const char* Blender::Class() const { return blenderClassName(); }
const char* Blender::displayName() const { return blenderDisplayName(); }

const char* Blender::node_help() const
{
    static std::once_flag once;
    static std::string text;
    // The text is put together once, even with several threads asking, and is static because the
    // caller receives a bare pointer into it.
    std::call_once(once, [] { text = std::string("<h3>") + blenderVersion() + "</h3>" + kHelpBody; });
    return text.c_str();
}

const char* Blender::input_label(int, char*) const { return "Source"; }

void Blender::knobs(Knob_Callback f)
{
    addGPUKnobs(f);
    Text_knob(f, "Input", "");
    views_.knobs(f);
    Text_knob(f, "Output", "");
    Format_knob(f, &outputFormat_, "outputFormat", "Format");
    Tooltip(f, "Set the format for the output panorama.");
    SetFlags(f, Knob::EARLY_STORE);
    Enumeration_knob(f, &blendType_, kBlendTypes, "blendType", "Blend");
    Tooltip(f, "Select the image blending method.");
    Text_knob(f, " ", "");
}

int Blender::knob_changed(Knob* k)
{
    try {
        // The manager's answer is dropped and 1 is returned in any case. An exception becomes the
        // node's error instead of reaching the host.
        views_.knobChanged(k);
    } catch (const std::exception& e) {
        error("%s", e.what());
    }
    return 1;
}

int Blender::split_input(int) const { return views_.splitCount(); }

const OutputContext& Blender::inputContext(int, int split, OutputContext& out) const
{
    views_.inputContext(split, out);
    return out;
}

int Blender::doPreValidate(ViewerContext* ctx, PreValidateContext* pre)
{
    // A non-zero result from the host's own step goes back at once, before the manager touches any
    // knob.
    const int host = preValidate(ctx, pre);
    if (host != 0)
        return host;
    try {
        return views_.preValidate();
    } catch (const std::exception& e) {
        error("%s", e.what());
    }
    return 0;
}

// The output view decides between pass-through and blend and is not a knob, so it has to enter the
// hash. Otherwise two views of the same node, such as main and left, could share one cache key.
void Blender::append(Hash& h) { h.append(outputContext().view()); }

void Blender::_validate(bool for_real)
{
    ResearchQirPlanarIop::_validate(for_real);
    copy_info();
    const int view = outputContext().view();
    if (views_.isRigView(view)) {
        // The view's own picture, also when its format is not the first
        // rig view's: a pass-through must not crop or pad it.
        const int n = views_.inputForView(view);
        if (Op* in = input(n)) {
            in->validate(for_real);
            copy_info(n);
        }
    } else {
        // Each input is validated before the first comparison, since channels and format are only
        // settled by then.
        for (int i = 0; i < inputs(); ++i)
            if (Op* in = input(i))
                in->validate(for_real);
        const Iop* reference = nullptr;
        for (int i = 0; i < inputs(); ++i) {
            const Iop* in = asIop(input(i));
            // A view lacking one of the four channels is neither compared nor used as the
            // reference. If cam1 has no alpha, cam2 becomes the reference for cam3.
            if (!in || !in->channels().contains(rgba()))
                continue;
            if (!reference) {
                reference = in;
                continue;
            }
            const Format& a = reference->format();
            const Format& b = in->format();
            // The four edges are compared, so two formats of equal size but different origin count
            // as different. The loop goes on after an error and reports each view that differs.
            if (a.x() != b.x() || a.y() != b.y() || a.r() != b.r() || a.t() != b.t())
                error("%s", ("View '" + OutputContext::viewname(views_.viewForInput(i)) +
                             "' differs in format from the others")
                                .c_str());
        }
        // A format knob left at the null format would blend into nothing:
        // the rig views' own format stands in for it.
        const Format* format = outputFormat_.format;
        if (!format || format->width() < 1 || format->height() < 1) {
            if (reference) {
                info_.format(reference->format());
                info_.full_size_format(reference->full_size_format());
                info_.set(reference->format());
            }
        } else {
            info_.format(*format);
            // A chosen format without a full-size partner serves as its own full-size format.
            info_.full_size_format(outputFormat_.fullSizeFormat ? *outputFormat_.fullSizeFormat : *format);
            info_.set(*format);
        }
    }
    info_.turn_on(rgba());
    set_out_channels(rgba());
}

// The box asked of the output is ignored: the output format may differ from the inputs', so it
// does not tell which input pixels are needed. Each input is requested over its whole area, with
// RGBA.
void Blender::planInputRequests(const Box&, const ChannelSet&, int count, RequestList& requests)
{
    for (int i = 0; i < inputs(); ++i)
        if (Iop* in = asIop(input(i)))
            requests.emplace_back(in, Box(in->x(), in->y(), in->r(), in->t()), rgba(), count);
}

void Blender::renderPlane(ImagePlane& plane)
{
    const int view = outputContext().view();
    if (!views_.isRigView(view)) {
        ResearchQirPlanarIop::renderPlane(plane);
        return;
    }
    // A rig view is the Source's own pixels: nothing to cache.
    try {
        // A rig view without an input gives zeros and no error. An interruption is swallowed
        // below, so an aborted fetch does not mark the node as failed.
        if (Iop* in = asIop(input(views_.inputForView(view))))
            in->fetchPlane(plane);
        else
            plane.fillZero();
    } catch (const Base::InterruptedException&) {
    } catch (...) {
        // Must be called inside the handler, as it takes its message from the exception being
        // handled.
        error("%s", Quennel::AmbrelPlugins::currentRenderErrorMessage().c_str());
    }
}

std::string Blender::unusableRigViews()
{
    const int count = views_.numberOfCameras();
    if (count == 0)
        return "No rig views to blend: the Source has no views of rig cameras (set Rig Views or the rig metadata)";
    bool usable = false;
    for (int i = 0; i < count; ++i) {
        // Camera i is split i, which is also the index viewForInput takes, so the messages name
        // the view that was really tested.
        Iop* in = asIop(input(views_.inputForCamera(i, 0)));
        if (!in)
            return "Rig view '" + OutputContext::viewname(views_.viewForInput(i)) + "' has no input";
        in->validate(true);
        // Missing colour is not an error by itself: the view is passed over, and only when no view
        // has colour does the blend refuse to run.
        const bool colour = in->channels().contains(ChannelSet(Mask_RGB));
        // The blend weighs a view by its alpha: without one it cannot take part.
        if (colour && !in->channels().contains(Chan_Alpha))
            return "Rig view '" + OutputContext::viewname(views_.viewForInput(i)) +
                   "' has no alpha: the blend weighs each view by its alpha";
        usable = usable || colour;
    }
    if (!usable)
        return "No rig view to blend has red, green and blue";
    return std::string();
}

// Returns true for a finished plane and false once an error is set; an abort leaves by exception.
bool Blender::doRenderPlane(ImagePlane& plane)
{
    // Failed renders leave zeros, never what the buffer held.
    plane.fillZero();
    const std::string problem = unusableRigViews();
    if (!problem.empty()) {
        error("%s", problem.c_str());
        return false;
    }
    Qir::Compute::DevicePtr cpu = QirLibrary::GetCurrentCPUContext();
    // Without a processing device the CPU context takes both roles.
    Qir::Compute::DevicePtr processing = processingDevice();
    if (!processing)
        processing = cpu;
    BlenderPanoramaRenderer renderer(this);
    renderer.setMultiViewInterface(&views_);
    renderer.setDevices(processing, cpu);
    if (renderer.render(plane))
        return true;
    // Asked before the failure is reported, so that a user's abort never shows up as a node error.
    if (aborted())
        throw Base::InterruptedException();
    // A failed render may have written part of the plane. An error already set is kept, since it
    // says more than the general one below.
    plane.fillZero();
    if (!hasError())
        error("%s", "The blend of the rig views failed");
    return false;
}

} // namespace Research
} // namespace Quennel
