#pragma once

// The spherical transform operator ("S_SphericalTransform1_0"): converts an
// image between lat-long, cube-map, rectilinear and fisheye projections,
// each side with its own rotation and lens, with the viewer's mouse rotation
// and mouse zoom of the output.

#include <SphericalTransform/CameraSettingsManager.h>
#include <SphericalTransform/FormatManager.h>
#include <SphericalTransform/RotationManager.h>

#include <Norv/Image/Format.h>
#include <Norv/Image/PlanarIop.h>

#include <PluginBase/qirPlanarIop.h>
#include <Norv/Image/Quaternion.h>

#include <string>

namespace Quennel {
namespace Research {

class MouseRotateKnob;
class MouseZoomKnob;
struct ViewerEvent;

// Menu index -> projection type (0 rectilinear, 1 fisheye, 2 lat-long, 3 cube map).
int projectionTypeOfMenu(int menuIndex);
// The host view names of the six cube faces, +X to -Z.
const char* cubeFaceViewName(int face);
// The turn of a cube face seen as a camera looking along -Z.
Norv::Image::Matrix4 cubeFaceMatrix(const std::string& viewName);
// Whether every face view exists; with `create`, makes the missing ones.
// True when any view was created (create) or when all exist (no create).
bool ensureCubeViews(bool create);

class SphericalTransformPlugin : public ResearchQirPlanarIop {
public:
    enum CubeFormat { eImage = 0, eViews = 1, eFaces = 2 };

    explicit SphericalTransformPlugin(Norv::Image::Node* node);
    ~SphericalTransformPlugin() override;

    const char* Class() const override;
    const char* displayName() const override;
    const char* node_help() const override;

    void knobs(Norv::Image::Knob_Callback f) override;
    int knob_changed(Norv::Image::Knob* k) override;
    void _validate(bool for_real) override;
    void append(Norv::Image::Hash& h) override;

    int minimum_inputs() const override;
    int maximum_inputs() const override;
    const char* input_label(int input, char* buffer) const override;
    int split_input(int input) const override;
    const Norv::Image::OutputContext& inputContext(int input, int split,
                                                   Norv::Image::OutputContext& out) const override;

    void planInputRequests(const Norv::Image::Box& box, const Norv::Image::ChannelSet& channels, int count,
                           Norv::Image::RequestList& requests) override;
    // True when the plane may go to the disk cache.
    bool doRenderPlane(Norv::Image::ImagePlane& plane) override;
    bool rendersInStripes() const override { return false; }
    int planeLayoutPreference() const override { return Norv::Image::kPlanarLayout; }

    // Viewer: the host's default handles (the zoom knob draws its own),
    // and while the panel is open the rotate knob's nudge and drag handles.
    void build_handles(Norv::Image::ViewerContext* viewer) override;
    void draw_handle(Norv::Image::ViewerContext* viewer) override;
    // The two viewer knobs' gestures, taking the event record directly.
    bool mouseRotateEvent(const ViewerEvent& e);
    bool mouseNudgeEvent(const ViewerEvent& e);
    bool mouseZoomEvent(const ViewerEvent& e);

    // Projection types of the stored menus.
    int inputProjection() const { return projectionTypeOfMenu(projTypeInput_); }
    int outputProjection() const { return projectionTypeOfMenu(projTypeOutput_); }
    bool inputIsCubeFaces() const { return inputProjection() == 3 && packingTypeInput_ == eFaces; }
    bool inputIsCubeViews() const { return inputProjection() == 3 && packingTypeInput_ == eViews; }
    bool outputIsCubeViews() const { return outputProjection() == 3 && packingTypeOutput_ == eViews; }
    float outputAspectRatio() const;

    // The two rotations of a render: input (identity base) and output (the
    // mouse rotation as base), normalised.
    Norv::Image::Quaternion inputRotation();
    Norv::Image::Quaternion outputRotation();

    RotationManager& inputRotationManager() { return inputRotation_; }
    RotationManager& outputRotationManager() { return outputRotation_; }
    MouseRotateKnob* mouseRotateKnob() const;
    MouseZoomKnob* mouseZoomKnob() const;

private:
    bool transformImage(Norv::Image::ImagePlane& plane, const Norv::Image::Quaternion& in,
                        const Norv::Image::Quaternion& out);
    void fullUpdate(Norv::Image::Knob* k);

    int projTypeInput_ = 0;
    int projTypeOutput_ = 0;
    int packingTypeInput_ = eImage;
    int packingTypeOutput_ = eImage;
    int cubemapPackingInput_ = 0;
    int cubemapPackingOutput_ = 0;
    int fisheyeTypeInput_ = 1;
    int fisheyeTypeOutput_ = 1;
    int cubemapFace_ = 0;
    int resampleType_ = 1;
    float convergence_ = 10.f;
    FormatManager formatManager_;
    Norv::Image::Format fullSizeFormat_{1, 1};
    Norv::Image::Format workingFormat_{1, 1};
    int adjustBBox_ = 0;
    RotationManager inputRotation_;
    RotationManager outputRotation_;
    CameraSettingsManager inputCamera_;
    CameraSettingsManager outputCamera_;
    float dummy_ = 0.f;
};

Norv::Image::Op* buildSphericalTransform(Norv::Image::Node* node);

// The button scripts.
const std::string& swapScript();
const std::string& copyOutputToInputScript();
const std::string& copyInputToOutputScript();
const std::string& exportScript();

// Names of the file.
const char* sphericalTransformClassName();   // "S_SphericalTransform1_0"
const char* sphericalTransformAlias();       // "VR_SphericalTransform1_0"
const char* sphericalTransformBuildStamp();  // "Sep  7 2016 for 9.0v6"
const char* sphericalTransformDisplayName(); // "S_SphericalTransform"
const char* sphericalTransformVersion();     // "S_SphericalTransform 1.0v2"

} // namespace Research
} // namespace Quennel
