#pragma once
// The stitcher operator: the images of a rig's cameras through one split
// input, stitched into a lat-long panorama (mono, or one eye per view), or
// one camera's contribution and stitch map in a camera view.

#include <atomic>

#include <Norv/Image/Format.h>
#include <Norv/Image/OutputContext.h>

#include <Panorama/PanoramaImageCache.h>
#include <Panorama/MultiViewInputManager.h>
#include <PluginBase/qirPlanarIop.h>
#include <libTessimVR/Rig/qnMetaDataHandler.h>

#include <Stitcher/KnobManagers.h>
#include <Stitcher/StitcherPanoramaRenderer.h>

namespace Quennel {
namespace Research {

class StitcherPlugin : public ResearchQirPlanarIop {
public:
    explicit StitcherPlugin(Norv::Image::Node* node);
    ~StitcherPlugin() override;

    const char* Class() const override;
    const char* displayName() const override;
    const char* node_help() const override;

    void knobs(Norv::Image::Knob_Callback f) override;
    int knob_changed(Norv::Image::Knob* k) override;
    void _validate(bool for_real) override;
    bool updateUI(const Norv::Image::OutputContext& ctx) override;
    int doPreValidate(Norv::Image::ViewerContext* ctx = nullptr,
                      Norv::Image::PreValidateContext* pre = nullptr) override;

    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 1; }
    const char* input_label(int input, char* buffer) const override;
    int split_input(int input) const override;
    const Norv::Image::OutputContext& inputContext(int input, int split,
                                                   Norv::Image::OutputContext& out) const override;
    void planInputRequests(const Norv::Image::Box& box, const Norv::Image::ChannelSet& channels, int count,
                           Norv::Image::RequestList& requests) override;
    Norv::Image::Hash diskCacheHash() override;
    bool doRenderPlane(Norv::Image::ImagePlane& plane) override;

    // Reads the rig from the input; the error the render would meet, or "".
    std::string rigProblem();

    MainKnobManager& mainKnobs() { return main_; }
    const MainKnobManager& mainKnobs() const { return main_; }
    StereoKnobManager& stereoKnobs() { return stereo_; }
    const StereoKnobManager& stereoKnobs() const { return stereo_; }
    VectorKnobManager& vectorKnobs() { return vectors_; }
    const VectorKnobManager& vectorKnobs() const { return vectors_; }
    CameraSelectionManager& cameraSelection() { return cameras_; }
    const CameraSelectionManager& cameraSelection() const { return cameras_; }
    MultiViewInputManager& inputManager() { return inputs_; }
    const MultiViewInputManager& inputManager() const { return inputs_; }
    MetaDataHandler& metaData() { return metaData_; }
    const MetaDataHandler& metaData() const { return metaData_; }
    Qir::ImageStitcher::ImageCache& vectorCache() { return vectorCache_; }
    StitcherPanoramaRenderer& renderer() { return renderer_; }
    // True the first time only: the render's word that warps without keys do nothing.
    bool firstUnkeyedWarp() { return !unkeyedWarpTold_.exchange(true); }
    // Split inputs that exist, validated or not.
    int splitInputs() const;

private:
    void readMetaData();
    const Norv::Image::MetaData::Bundle& inputMetaData();

    MultiViewInputManager inputs_;
    MetaDataHandler metaData_;
    MainKnobManager main_;
    CameraSelectionManager cameras_;
    StereoKnobManager stereo_;
    VectorKnobManager vectors_;
    StitcherPanoramaRenderer renderer_;
    Qir::ImageStitcher::ImageCache vectorCache_;
    std::atomic<bool> unkeyedWarpTold_{false};
};

Norv::Image::Op* buildStitcherPlugin(Norv::Image::Node* node);

const char* stitcherClassName();   // "S_Stitcher1_0"
const char* stitcherDisplayName(); // "S_Stitcher"
const char* stitcherVersionName(); // "S_Stitcher 1.0v2"
const char* stitcherBuildStamp();
// The host's 2048 x 1024 format of pixel aspect 1, looked up at load; may be null.
Norv::Image::Format* defaultPanoramaFormat();

} // namespace Research
} // namespace Quennel
