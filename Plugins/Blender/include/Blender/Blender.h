#pragma once

// The blender ("S_Blender1_0"): its Source carries several views, each a
// lat-long panorama with its own alpha. A rig view passes through unchanged;
// any other output view is one panorama blended from every rig view by the
// stitching engine with projection and vectors off, by alpha or over image
// pyramids ("Multi-Band").

#include <Norv/Image/Description.h>
#include <Norv/Image/Format.h>
#include <Norv/Image/OutputContext.h>

#include <set>
#include <string>

#include "Panorama/MultiViewInterface.h"
#include "Panorama/PanoramaRenderer.h"
#include "PluginBase/qirPlanarIop.h"

namespace Quennel {
namespace Research {

class Blender;

// A view name "cam" N suffix: N (at least 1) read as a stream reads an
// integer, the next blank-delimited word the suffix. False for cam0,
// camera1 and cam.
bool parseCameraViewName(const std::string& name, int& camera, std::string& suffix);

// Which views of the single input are the rig views, kept in the rigViews knob.
class BlenderMultiViewManager : public MultiViewInterface {
public:
    enum Preset { eMain = 0, eStereo, eCams, eLeftCams, eRightCams, eStereoCams, eCustom };

    explicit BlenderMultiViewManager(Norv::Image::Op* op) : op_(op) {}
    virtual ~BlenderMultiViewManager() = default;

    void knobs(Norv::Image::Knob_Callback f);
    bool knobChanged(Norv::Image::Knob* k);
    static std::set<int> viewsForPreset(int preset);

    // The rigViews knob's current set, at least 1; -1 without the knob.
    int splitCount() const;
    void inputContext(int n, Norv::Image::OutputContext& out) const;
    int viewForInput(int n) const;
    int inputForView(int view) const;
    bool isRigView(int view) const { return rigViews_.count(view) != 0; }
    int preValidate();

    int inputForCamera(int camera, int) override { return camera; }
    int numberOfCameras() override { return static_cast<int>(rigViews_.size()); }

    const std::set<int>& rigViews() const { return rigViews_; }
    int viewsPreset() const { return viewsPresets_; }
    bool manualOverride() const { return manualOverride_; }
    bool knobEnabler() const { return knobEnabler_; }

private:
    Norv::Image::Knob* knob(const char* name) const;
    void showOverride(Norv::Image::Knob* rig, Norv::Image::Knob* presets, Norv::Image::Knob* override) const;

    Norv::Image::Op* op_;
    int viewsPresets_ = eCams;
    bool manualOverride_ = false;
    std::set<int> rigViews_;
    bool knobEnabler_ = false;
};

// The stitching front end for views that already are lat-long panoramas.
class BlenderPanoramaRenderer : public CommonPanoramaRenderer {
public:
    explicit BlenderPanoramaRenderer(Norv::Image::Op* op) : CommonPanoramaRenderer(op) {}
    ~BlenderPanoramaRenderer() override = default;

    void configureStitcher(Qir::ImageStitcher::Stitcher& stitcher) override;
    int numberOfCameras() override;
    Qir::ImageProjection::CameraParameters cameraParameters(int camera) override;
    Qir::ImageProjection::DistortionParameters distortionParameters(int camera) override;
    Qir::ImageProjection::SphereParameters sphereParameters() override;
};

class Blender : public ResearchQirPlanarIop {
public:
    enum BlendType { eAlpha = 0, eMultiBand = 1 };

    explicit Blender(Norv::Image::Node* node);
    ~Blender() override;

    const char* Class() const override;
    const char* displayName() const override;
    const char* node_help() const override;
    const char* input_label(int input, char* buffer) const override;

    void knobs(Norv::Image::Knob_Callback f) override;
    int knob_changed(Norv::Image::Knob* k) override;
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 1; }
    int split_input(int input) const override;
    const Norv::Image::OutputContext& inputContext(int input, int split,
                                                   Norv::Image::OutputContext& out) const override;
    int doPreValidate(Norv::Image::ViewerContext* ctx = nullptr,
                      Norv::Image::PreValidateContext* pre = nullptr) override;
    void append(Norv::Image::Hash& h) override;
    void _validate(bool for_real) override;

    void planInputRequests(const Norv::Image::Box& box, const Norv::Image::ChannelSet& channels, int count,
                           Norv::Image::RequestList& requests) override;
    void renderPlane(Norv::Image::ImagePlane& plane) override;
    bool doRenderPlane(Norv::Image::ImagePlane& plane) override;
    bool isGPUUsable(const Qir::Compute::DevicePtr&) override { return true; }

    int blendType() const { return blendType_; }
    BlenderMultiViewManager& viewManager() { return views_; }
    const BlenderMultiViewManager& viewManager() const { return views_; }

private:
    // Empty when the blend can run; else why not, for the node's error.
    std::string unusableRigViews();

    int blendType_ = eAlpha;
    Norv::Image::FormatPair outputFormat_;
    BlenderMultiViewManager views_;
};

Norv::Image::Op* buildBlender(Norv::Image::Node* node);

const char* blenderClassName();   // "S_Blender1_0"
const char* blenderAlias();       // "VR_Blender1_0"
const char* blenderBuildStamp();  // "Sep  7 2016 for 9.0v6"
const char* blenderDisplayName(); // "S_Blender"
const char* blenderVersion();     // "S_Blender 1.0v2"

// View names of the rig-view presets.
namespace BlenderViews {
const std::string& cameraPrefix(); // "cam"
const std::string& leftSuffix();   // "_left"
const std::string& rightSuffix();  // "_right"
const std::string& mainView();     // "main"
const std::string& leftView();     // "left"
const std::string& rightView();    // "right"
} // namespace BlenderViews

namespace BlenderKernels {
// The file's 75 registrars in their fixed order, each once per process.
void registerPrecompiledKernels();
int registrarCount();
int variantCount();
} // namespace BlenderKernels

} // namespace Research
} // namespace Quennel
