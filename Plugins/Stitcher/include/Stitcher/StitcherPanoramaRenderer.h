#pragma once
// Renders one plane of the stitcher: the panorama of the chosen cameras,
// aligned by vectors at the stitch keys when warps are on, or one camera's
// stitch map. Camera geometry comes from the rig metadata, or lat-long
// cameras for pre-projected input.

#include <memory>
#include <set>
#include <utility>

#include <Norv/Image/ImagePlane.h>

#include <Panorama/PairMotionEstimator.h>
#include <Panorama/PanoramaRenderer.h>
#include <Panorama/ProgressReporter.h>
#include <libTessimVR/Rig/qnProgressReporter.h>

namespace Quennel {
namespace Research {

class StitcherPlugin;

// The engine's pair estimator: the joint flow with the stitcher's settings.
// Each copy owns its estimator, so copies may estimate at once.
class MotionEstimatorPairAdapter : public Qir::ImageStitcher::PairMotionEstimator {
public:
    struct Settings {
        float strength, consistency;
        int iterations, warps;
    };
    explicit MotionEstimatorPairAdapter(const Settings& settings);
    ~MotionEstimatorPairAdapter() override;
    void estimateVectorsWithMasks(const ImagePtr& reference, const ImagePtr& target, const ImagePtr& referenceMask,
                                  const ImagePtr& targetMask, const ImagePtr& vectors) override;
    std::unique_ptr<Qir::ImageStitcher::PairMotionEstimator> clone() const override;

private:
    struct Parts;
    Settings settings_;
    std::unique_ptr<Parts> parts_;
};

class StitcherPanoramaRenderer : public CommonPanoramaRenderer, public Qir::ProgressReporter::ProgressReporterI {
public:
    using LinkSet = std::set<std::pair<int, int>>;

    explicit StitcherPanoramaRenderer(StitcherPlugin* op);
    ~StitcherPanoramaRenderer() override;

    // camera -1: the whole panorama. False when nothing usable was rendered.
    bool renderStitch(Norv::Image::ImagePlane& plane, int camera);
    void selectCameras(CameraSet& cameras, CameraSet& vectorCameras, LinkSet& links, int camera);
    bool cameraHasColour(int camera);
    // The key frames the engine analyses for the frame: [frame], [prev, next], [next], [prev] or none.
    std::vector<int> keyFramesFor(int frame) const;

    bool fetchAlpha(Qir::Image::Image& image, int camera, int subInput) override;
    bool fetchColourAndAlpha(Qir::Image::Image& colour, Qir::Image::Image& alpha, int camera, int subInput,
                             bool& colourFound, bool& alphaFound) override;
    Norv::Image::Hash hash(const std::set<int>& cameras, int subInput) override;
    int numberOfCameras() override;
    Qir::ImageProjection::CameraParameters cameraParameters(int camera) override;
    Qir::ImageProjection::DistortionParameters distortionParameters(int camera) override;
    Qir::ImageProjection::SphereParameters sphereParameters() override;

    void setProgressMessage(const std::string& message) override;
    void setProgressInterval(double start, double end) override;
    void setProgressFraction(double fraction) override;
    bool isInterrupted() override;

private:
    bool renderBody(Norv::Image::ImagePlane& plane, int camera);
    bool inputMissing(int camera, int subInput);
    void makeOpaqueAlpha(Qir::Image::Image& alpha, int camera, int subInput);
    void checkAborted() const;

    StitcherPlugin* stitcherOp_;
    ProgressReporter progressReporter_;
};

} // namespace Research
} // namespace Quennel
