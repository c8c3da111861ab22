#pragma once
// The camera solver operator: the node at which a rig of cameras is set up
// from its inputs or a template, edited in the cameras table, previewed as a
// stitched lat-long image and passed downstream as rig metadata.

#include <Norv/Image/Format.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/MetaData.h>

#include <Panorama/InputViewKnobs.h>
#include <Panorama/MultiViewInterface.h>
#include <Panorama/MultiViewLayout.h>
#include <PluginBase/qirPlanarIop.h>
#include <libTessimVR/Rig/qnMetaDataHandler.h>

#include <CameraSolver/AnalysisManager.h>
#include <CameraSolver/CameraRigManager.h>
#include <CameraSolver/RigSetupManager.h>
#include <CameraSolver/ToolboxManager.h>

#include <string>
#include <vector>

namespace Quennel {
namespace Research {

class CameraSolverPlugin : public MultiViewInterface, public ResearchQirPlanarIop, public InputViewsRig {
public:
    static constexpr int kMaximumInputs = 1080;
    // The convergence depth the preview and the viewer tools project with: at least 1 mm, since
    // a sphere of radius 0 made every pixel of the preview black, a nodal rig's too.
    static float usableConvergenceDepth(double knobValue);

    explicit CameraSolverPlugin(Norv::Image::Node* node);
    ~CameraSolverPlugin() override;

    // MultiViewInterface: camera n is input n.
    int inputForCamera(int camera, int subInput) override;
    int numberOfCameras() override;

    const char* Class() const override;
    const char* displayName() const override;
    const char* node_help() const override;

    void knobs(Norv::Image::Knob_Callback f) override;
    int knob_changed(Norv::Image::Knob* k) override;
    bool updateUI(const Norv::Image::OutputContext& ctx) override;
    void build_handles(Norv::Image::ViewerContext* ctx) override;
    void draw_handle(Norv::Image::ViewerContext* ctx) override;
    int doPreValidate(Norv::Image::ViewerContext* ctx = nullptr,
                      Norv::Image::PreValidateContext* pre = nullptr) override;
    const Norv::Image::MetaData::Bundle& _fetchMetaData(const char* key) override;

    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override;
    const char* input_label(int input, char* buffer) const override;
    int split_input(int input) const override;
    const Norv::Image::OutputContext& inputContext(int input, int split,
                                                   Norv::Image::OutputContext& out) const override;
    void append(Norv::Image::Hash& hash) override;
    void _validate(bool for_real) override;
    void planInputRequests(const Norv::Image::Box& box, const Norv::Image::ChannelSet& channels, int count,
                           Norv::Image::RequestList& requests) override;
    int spanLength(int a, int b, int, int) const override { return b - a; }
    int planeLayoutPreference() const override { return Norv::Image::kPackedLayout; }
    void renderPlane(Norv::Image::ImagePlane& plane) override;
    // The match pass (the analysis manager's).
    Norv::Image::Executable* executable() override { return analysis_.executable(); }

    // InputViewsRig.
    void syncCameraCount() override { rigSetup_.syncCameraCount(); }
    void setStereoOutputViews(int left, int right) override;
    void clearOutputViews() override { cameraRig_.clearOutputViews(); }

    // Node inputs times the cameras each carries (at least 1).
    int inputCameraCount() const;
    // rigTransform, or the identity when it cannot transform (zero scale, not a number).
    Norv::Image::Matrix4 rigTransformMatrix() const;
    // Camera c of the rig through its input, in Default mode: the input with the crop as alpha.
    void renderCameraView(Norv::Image::ImagePlane& plane, const CameraRigDefinition* rig, int camera);

    RigSetupManager& getRigSetupManager() { return rigSetup_; }
    AnalysisManager& getAnalysisManager() { return analysis_; }
    InputViewsManager& getInputViewsManager() { return inputViews_; }
    CameraRigManager& getCameraRigManager() { return cameraRig_; }
    ToolboxManager& getToolboxManager() { return toolbox_; }
    MultiViewLayout& getMultiViewLayout() { return multiViewLayout_; }

private:
    std::vector<std::string> inputLabels_;
    MultiViewLayout multiViewLayout_;
    RigSetupManager rigSetup_;
    AnalysisManager analysis_;
    InputViewsManager inputViews_;
    CameraRigManager cameraRig_;
    ToolboxManager toolbox_;
    Norv::Image::Matrix4 rigTransform_;
    MetaDataHandler metaDataHandler_;
    int cameraViewsProjectionType_ = 0;
    float convergenceDepth_ = 10.0f;
    Norv::Image::FormatPair outputFormat_;
    int executeType_ = 0;
    const char* exportMenu_ = nullptr;
};

Norv::Image::Op* buildCameraSolverPlugin(Norv::Image::Node* node);

const char* cameraSolverClassName();   // "S_RezavoVezuzo1_0"
const char* cameraSolverSecondName();  // "ZU_DozaroZidova1_0"
const char* cameraSolverDisplayName(); // "S_CameraSolver"
const char* cameraSolverVersionName(); // "S_CameraSolver 1.0v2"
const char* cameraSolverBuildStamp();
// The host's 2048 x 1024 format of pixel aspect 1, looked up at load.
Norv::Image::Format* cameraSolverPreviewFormat();

// The host scripts of the node's buttons.
const char* matchScript();
const char* solveScript();
const char* refineScript();
const char* rejectScript();
const char* resetScript();
const char* setupRigScript();
const char* exportScript();

} // namespace Research
} // namespace Quennel
