#pragma once
// The front end between a stitching operator's host inputs and the Stitcher.
// As the Stitcher's image fetcher it pulls each camera's colour and alpha out
// of the operator's inputs; as the render driver it describes the cameras,
// runs the Stitcher and writes the panorama, or one camera's stitch map,
// into the host's plane. Each operator derives its own renderer and gives
// the camera geometry; PanoramaRenderer is the camera solver's quick
// preview, with the geometry from a rig and alpha from its crop shapes.
//
// A renderer lives for one render call on the thread that built it.

#include <set>

#include <Norv/Image/ChannelSet.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Matrix4.h>

#include "Panorama/ImageFetcher.h"
#include "Panorama/MultiViewInterface.h"
#include "Panorama/ProjectionParameters.h"
#include "Panorama/StitchCamera.h"
#include "Qir/Compute.h"

namespace Norv {
namespace Image {
class Op;
class Iop;
} // namespace Image
} // namespace Norv

namespace Qir {
namespace ImageStitcher {
class Stitcher;
}
} // namespace Qir

namespace Quennel {
namespace Research {

class CameraRigDefinition;

// Component k of the image into the plane's component of the channel, over the overlap of
// their boxes: for planes a framework view cannot hold (more than four channels).
void copyComponentIntoPlane(const Qir::Image::Image& image, int k, Norv::Image::ImagePlane& plane,
                            Norv::Image::Channel channel);

class CommonPanoramaRenderer : public Qir::ImageFetcher::ImageFetcher {
public:
    using CameraSet = std::set<int>;

    // Registers the engine's kernels (once per process). The operator may be null.
    explicit CommonPanoramaRenderer(Norv::Image::Op* op);
    ~CommonPanoramaRenderer() override;
    CommonPanoramaRenderer(const CommonPanoramaRenderer&) = delete;
    CommonPanoramaRenderer& operator=(const CommonPanoramaRenderer&) = delete;

    // Where the Stitcher computes, and where camera images and results live.
    void setDevices(const Qir::Compute::DevicePtr& processing, const Qir::Compute::DevicePtr& output);
    void setMultiViewInterface(MultiViewInterface* views) { views_ = views; }
    void setResampleType(int type) { resampleType_ = type; }
    void setVectorsAtOutputResolution(bool on) { vectorsAtOutputResolution_ = on; }

    // Every camera whose input has red, green and blue; false when a camera
    // has no input at all.
    bool render(Norv::Image::ImagePlane& plane);
    // cameraIndex -1: no single camera wanted. False (no message of its
    // own) when the Stitcher fails, on abort (no message) and after an
    // exception (reported); the plane then holds zeros, or is untouched
    // when the render stopped before clearing it.
    bool renderCameras(Norv::Image::ImagePlane& plane, const CameraSet& cameras, int cameraIndex);

    // The wanted and optional channels of the camera's input over its
    // format, on the output device; the channels fetched, empty on failure.
    Norv::Image::ChannelSet fetchInput(Qir::Image::Image& image, const Norv::Image::ChannelSet& wanted,
                                       const Norv::Image::ChannelSet& optional, int camera, int subInput);
    // fetchColourAndAlpha of each camera into fresh images.
    bool fetchCameras(const CameraSet& cameras);

    bool fetchColour(Qir::Image::Image& image, int camera, int subInput) override;
    bool fetchAlpha(Qir::Image::Image& image, int camera, int subInput) override;
    bool fetchColourAndAlpha(Qir::Image::Image& colour, Qir::Image::Image& alpha, int camera, int subInput,
                             bool& colourFound, bool& alphaFound) override;
    // 0: the preview's inputs are not tracked between renders.
    Norv::Image::Hash hash(const std::set<int>& cameras, int subInput) override;

    virtual void configureStitcher(Qir::ImageStitcher::Stitcher& stitcher);
    virtual int numberOfCameras() = 0;
    virtual Qir::ImageProjection::CameraParameters cameraParameters(int camera) = 0;
    virtual Qir::ImageProjection::DistortionParameters distortionParameters(int camera) = 0;
    virtual Qir::ImageProjection::SphereParameters sphereParameters() = 0;
    virtual Qir::ImageStitcher::StitchCamera cameraDescription(int camera);

protected:
    Norv::Image::Op* op() const { return op_; }
    MultiViewInterface* multiViewInterface() const { return views_; }
    const Qir::Compute::DevicePtr& processingDevice() const { return processing_; }
    const Qir::Compute::DevicePtr& outputDevice() const { return output_; }
    // The validated image input, null when there is none.
    Norv::Image::Iop* imageInput(int input) const;
    Norv::Image::Iop* cameraInput(int camera, int subInput) const;

private:
    bool renderBody(Norv::Image::ImagePlane& plane, const CameraSet& cameras, int cameraIndex);
    void checkAborted() const;

    float vectorDetail_ = 0.1f;
    Norv::Image::Op* op_;
    MultiViewInterface* views_ = nullptr;
    Qir::Compute::DevicePtr processing_;
    Qir::Compute::DevicePtr output_;
    int resampleType_ = 1;
    bool vectorsAtOutputResolution_ = false;
};

// The camera solver's preview: geometry from the rig (turned by the rig
// transform), alpha from each camera's crop shape, or the input's own alpha
// for crop shape 2.
class PanoramaRenderer : public CommonPanoramaRenderer {
public:
    PanoramaRenderer(Norv::Image::Op* op, const CameraRigDefinition* rig, const Qir::Compute::DevicePtr& processing,
                     const Qir::Compute::DevicePtr& output, const Norv::Image::Matrix4& rigTransform);
    ~PanoramaRenderer() override;

    void setConvergenceDepth(float depth) { convergenceDepth_ = depth; }
    float convergenceDepth() const { return convergenceDepth_; }
    // The crop mask of operator input `camera` (the input number itself).
    bool generateCropMask(Qir::Image::Image& alpha, int camera);

    bool fetchAlpha(Qir::Image::Image& image, int camera, int subInput) override;
    bool fetchColourAndAlpha(Qir::Image::Image& colour, Qir::Image::Image& alpha, int camera, int subInput,
                             bool& colourFound, bool& alphaFound) override;
    int numberOfCameras() override;
    Qir::ImageProjection::CameraParameters cameraParameters(int camera) override;
    Qir::ImageProjection::DistortionParameters distortionParameters(int camera) override;
    Qir::ImageProjection::SphereParameters sphereParameters() override;

private:
    void reportMissingAlpha(int camera);

    const CameraRigDefinition* rig_;
    Norv::Image::Matrix4 rigTransform_;
    float convergenceDepth_ = 10.0f;
};

} // namespace Research
} // namespace Quennel
