#pragma once
// The colour matcher: as a host executable it samples the overlaps of every
// camera pair at the analysis keys and solves one gain per camera (or per
// camera and channel), stored as keyed per-view values of gainsOutput; as an
// image operator it shows each camera view with its gains and, in the main
// view, a lat-long preview of the matched rig.
#include <array>
#include <map>
#include <string>
#include <vector>

#include <Norv/Image/Executable.h>
#include <Norv/Image/Format.h>

#include <ColourMatcher/ExposureCorrectionManager.h>
#include <ColourMatcher/GainCompensation.h>
#include <Panorama/MultiViewInputManager.h>
#include <Panorama/PanoramaRenderer.h>
#include <PluginBase/qirPlanarIop.h>
#include <libTessimVR/Rig/qnMetaDataHandler.h>

namespace Quennel {
namespace Research {

class ColourMatcherPlugin;

// The main view's preview: the common front end with each camera's gains and
// the global exposure applied as the camera images are fetched.
class ColourMatcherPanoramaRenderer : public CommonPanoramaRenderer {
public:
    explicit ColourMatcherPanoramaRenderer(ColourMatcherPlugin* owner);
    bool fetchColour(Qir::Image::Image& image, int camera, int subInput) override;
    bool fetchAlpha(Qir::Image::Image& image, int camera, int subInput) override;
    bool fetchColourAndAlpha(Qir::Image::Image& colour, Qir::Image::Image& alpha, int camera, int subInput,
                             bool& colourFound, bool& alphaFound) override;
    int numberOfCameras() override;
    Qir::ImageProjection::CameraParameters cameraParameters(int camera) override;
    Qir::ImageProjection::DistortionParameters distortionParameters(int camera) override;
    Qir::ImageProjection::SphereParameters sphereParameters() override;

private:
    void applyGains(Qir::Image::Image& image, int camera);
    bool constantAlpha(Qir::Image::Image& alpha, int camera);
    ColourMatcherPlugin* owner_;
};

class ColourMatcherPlugin : public ResearchQirPlanarIop, public Norv::Image::Executable {
public:
    using Gains = GainCompensationSolver::Gains;

    explicit ColourMatcherPlugin(Norv::Image::Node* node);
    ~ColourMatcherPlugin() override;

    static const std::string& registeredClassName();
    static const std::string& versionString();
    static const std::string& help();

    const char* Class() const override;
    const char* displayName() const override { return "S_ColourMatcher"; }
    const char* node_help() const override;
    void knobs(Norv::Image::Knob_Callback f) override;
    int knob_changed(Norv::Image::Knob* k) override;
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 1; }
    const char* input_label(int input, char* buffer) const override;
    int split_input(int input) const override;
    const Norv::Image::OutputContext& inputContext(int input, int split,
                                                   Norv::Image::OutputContext& out) const override;
    void append(Norv::Image::Hash& h) override;
    void _validate(bool forReal) override;
    Norv::Image::Executable* executable() override { return this; }

    void planInputRequests(const Norv::Image::Box& box, const Norv::Image::ChannelSet& channels, int count,
                           Norv::Image::RequestList& requests) override;
    void renderPlane(Norv::Image::ImagePlane& plane) override;
    bool rendersInStripes() const override { return false; }
    int planeLayoutPreference() const override { return Norv::Image::kPackedLayout; }
    int spanLength(int a, int b, int c, int d) const override;
    Norv::Image::Hash diskCacheHash() override;

    void beginExecution() override;
    void executeFrame() override;
    void endExecution() override;
    bool skipFrame(const Norv::Image::OutputContext& ctx) override;

    // Analysis helpers.
    bool collectOverlapSamples();
    std::array<float, 3> samplePatch(int camera, float x, float y, int size);
    bool isLatLongInput() const { return inputProjectionType_ != 0; }
    int cameraCount();

    // Renderer helpers.
    std::vector<std::array<float, 3>> cameraGains();
    float exposureMultiplier() const;
    float convergenceDepth() const { return convergenceDepth_; }
    MultiViewInputManager& inputManager() { return inputManager_; }
    MetaDataHandler& metadata() { return metadata_; }
    ExposureCorrectionManager& manager() { return manager_; }
    const std::map<double, Gains>& results() const { return results_; }
    bool analysed() const { return analysed_; }

private:
    bool renderCameraView(Norv::Image::ImagePlane& plane, int view, double frame);
    int executeType() const;

    GainCompensationSolver solver_;
    ExposureCorrectionManager manager_;
    std::map<double, Gains> results_;
    MetaDataHandler metadata_;
    MultiViewInputManager inputManager_;
    int inputProjectionType_ = 0;
    float convergenceDepth_ = 10.0f;
    Norv::Image::FormatPair outputFormat_;
    int executeType_ = 0;
    bool isAnalysing_ = false;
    bool analysed_ = false;
    // Camera inputs looked up once per collection, not once per window.
    std::vector<Norv::Image::Iop*> sampleInputs_;
};

Norv::Image::Op* buildColourMatcherPlugin(Norv::Image::Node* node);

} // namespace Research
} // namespace Quennel
