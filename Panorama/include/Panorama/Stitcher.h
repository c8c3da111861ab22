#pragma once

// The stitching engine: turns the camera images of a rig into one lat-long
// panorama. Each camera is projected by its lens and pose into the output,
// weighted by its alpha and seam weight, and the cameras are blended plainly
// or over image pyramids; optionally with small corrective warps computed at
// key frames from dense motion between overlapping cameras.
//
// A Stitcher lives for one render: configure it, run prepareCameras or
// computeVectors, then stitch or renderCamera. Devices, fetcher, estimator,
// cache and progress reporter are lent and never freed. Jobs return false
// when their output must not be used; the engine throws nothing of its own
// (framework exceptions pass to the caller).

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <Norv/Image/Hash.h>

#include "Panorama/HoleFiller.h"
#include "Panorama/PanoramaImageCache.h"
#include "Panorama/ImageFetcher.h"
#include "Panorama/PairMotionEstimator.h"
#include "Panorama/ProgressReporter.h"
#include "Panorama/StitchCamera.h"
#include "PluginBase/qirImagePyramid.h"

namespace Qir {
namespace ImageStitcher {

// The pyramid factories with their settings readable.
class StitchGaussianFactory : public ImagePyramid::GaussianImagePyramidFactory {
public:
    int resampleMode() const { return resampleMode_; }
    int blurMethod() const { return blurMethod_; }
    float sigma() const { return sigma_; }
};
class StitchLaplacianFactory : public ImagePyramid::LaplacianImagePyramidFactory {
public:
    int resampleMode() const { return resampleMode_; }
    int blurMethod() const { return blurMethod_; }
    float sigma() const { return sigma_; }
};

class Stitcher {
public:
    Stitcher();
    virtual ~Stitcher();

    // Configuration -----------------------------------------------------
    // A box (x0, y0, x1, y1); callers pass origin 0, where it agrees with
    // the (x, y, width, height) form.
    void setOutputRegion(const Box& box) { outputRegion_ = box; }
    const Box& outputRegion() const { return outputRegion_; }
    // Analysis at this box; the vector detail becomes 1.
    void setAnalysisRegion(const Box& box);
    // Analysis at (0, 0, rint(2048 d), rint(1024 d)), whatever the output.
    void setVectorDetail(float d);
    float vectorDetail() const { return vectorDetail_; }
    const Box& analysisBox() const { return analysisBox_; }
    const Image::Info& vectorInfo() const { return vectorInfo_; }
    const Image::Info& scalarInfo() const { return scalarInfo_; }

    void setImageFetcher(ImageFetcher::ImageFetcher* fetcher) { fetcher_ = fetcher; }
    void setCameras(const std::vector<StitchCamera>& cameras) { cameras_ = cameras; }
    const std::vector<StitchCamera>& cameras() const { return cameras_; }
    void setCameraPairs(const std::vector<StitchCameraPair>& pairs) { pairs_ = pairs; }
    const std::vector<StitchCameraPair>& cameraPairs() const { return pairs_; }
    void setOutputDevice(Compute::Device* device) { outputDevice_ = device; }
    void setProcessingDevice(Compute::Device* device) { processingDevice_ = device; }
    void setMotionEstimator(PairMotionEstimator* estimator) { estimator_ = estimator; }
    void setPyramidSigma(float sigma);
    float pyramidSigma() const { return pyramidSigma_; }
    void setMinimumOverlap(std::uint64_t pixels) { minimumOverlap_ = pixels; }
    std::uint64_t minimumOverlap() const { return minimumOverlap_; }
    // 1 and 2 blend over pyramids (2 with the spherical blur); others plainly.
    void setBlendType(int type);
    int blendType() const { return blendType_; }
    const StitchGaussianFactory& gaussianFactory() const { return gaussian_; }
    const StitchLaplacianFactory& laplacianFactory() const { return laplacian_; }
    // Filter type of the warps.
    void setResampleType(int type) { resampleType_ = type; }
    int resampleType() const { return resampleType_; }
    void setFrame(int frame) { frame_ = frame; }
    int frame() const { return frame_; }
    // Kept sorted, duplicates kept. Interpolation uses the first two.
    void setKeyFrames(const std::vector<int>& frames);
    const std::vector<int>& keyFrames() const { return keyFrames_; }
    // Negative values store 0.
    void setTemporalWindow(int w) { temporalWindow_ = w < 0 ? 0 : w; }
    int temporalWindow() const { return temporalWindow_; }
    // Vector components of this magnitude or more (analysis pixels) are invalid.
    void setVectorLimit(float limit) { vectorLimit_ = limit; }
    float vectorLimit() const { return vectorLimit_; }
    // 0 none, 1 ascending score, 2 descending.
    void setPairOrdering(int ordering) { pairOrdering_ = ordering; }
    // Cameras blended as they are, without projection ("pre-projected").
    void setPassThrough(bool on) { passThrough_ = on; }
    bool passThrough() const { return passThrough_; }
    void setPreProjected(bool on) { setPassThrough(on); }
    // Mono mode: the first round fits one rotation per camera (on by default)
    // instead of splatting the pairs' motion across their seams.
    void setFitsCameraRotations(bool on) { rotationRound_ = on; }
    bool fitsCameraRotations() const { return rotationRound_; }
    bool preProjected() const { return passThrough(); }
    // The cache then drops the frames outside [first, last].
    void setImageCache(ImageCache* cache, int first, int last);
    void setProgressReporter(ProgressReporter::ProgressReporterI* reporter) { progress_ = reporter; }
    void setStereo(bool on) { stereo_ = on; }
    bool stereo() const { return stereo_; }
    void setStereoParameters(const StereoParameters& p) { stereoParameters_ = p; }

    // The sub-input of key frame k: 1 at or before the frame, 2 after it,
    // 0 beyond the list.
    int keyPosition(int k) const;

    // Jobs -----------------------------------------------------------------
    // Zero vectors and weight 1 for every camera of the set: a purely
    // geometric stitch.
    bool prepareCameras(const CameraSet& cameras);
    // Vector fields from pair-wise motion at the key frames (cached),
    // interpolated to the frame; the output set's cameras are finished.
    bool computeVectors(const CameraSet& outputCameras, const CameraSet& vectorCameras);
    // The panorama of the set into the output (box = output region): colour
    // into channels 0-2, alpha into 3 when there are four.
    bool stitch(const CameraSet& cameras, Image::Image& output);
    // Camera `index`'s warp map into the output's first two channels.
    bool renderCamera(int index, Image::Image& output);

    // Steps of the jobs, for callers that run them one by one ---------------
    void setUpCamera(StitchCamera& camera);
    void finishCamera(StitchCamera& camera);
    bool setUpPairs(int keyIndex, const CameraSet& vectorCameras);
    bool measurePairOverlap(StitchCameraPair& pair, int subInput);
    std::set<int> selectStereoPairs(const CameraSet& cameras) const;
    // The pair's image-difference score (second score) at sub-input 0.
    bool scorePair(StitchCameraPair& pair);
    void averagePairScores(const CameraSet& cameras);
    std::string progressMessage() const;
    std::string pairListText(int roleBit) const;
    // Cache key of a camera's result at key index k ("vectors", "valid", "weight").
    std::string cameraKey(int camera, int keyIndex, const char* what) const;
    std::string pairKey(const StitchCameraPair& pair, int camera, int keyIndex, int pass, const char* what) const;

private:
    bool devicesSet() const { return processingDevice_ && outputDevice_; }
    bool takesPart(const StitchCamera& camera, const CameraSet& set) const;
    ImagePtr newVectorImage() const;
    ImagePtr newScalarImage() const;
    StitchCamera* cameraAt(int index);
    void message(const std::string& text);
    void interval(double start, double end);
    void fraction(double f);

    // The pair's geometry from its cameras, its overlap not yet measured.
    bool setUpPair(StitchCameraPair& pair);
    // The analysis alphas of the pair's cameras A and B; left empty when the
    // pair names a camera that is not in the list.
    bool fetchPairAlphas(StitchCameraPair& pair, int subInput, std::array<ImagePtr, 2>& alphas);
    void measurePairOverlap(StitchCameraPair& pair, const std::array<ImagePtr, 2>& alphas);
    bool readCameraResults(int keyIndex, const Norv::Image::Hash& hash);
    void storeCameraResults(int keyIndex, const Norv::Image::Hash& hash);
    // The role of the pairs a pass computes, and those pairs in the order
    // the cameras take them.
    int passRole(int pass) const;
    std::vector<StitchCameraPair*> passPairs(const CameraSet& vectorCameras, int pass);
    // The pass's pairs' vectors, added to their cameras' key-frame fields in
    // the pairs' order.
    bool computePassVectors(const std::vector<StitchCameraPair*>& pairs, int keyIndex, int pass, int passes,
                            const Norv::Image::Hash& passHash);
    // Mono mode's first round: every camera's key-frame vectors become one
    // small rotation fitted to the motion of all its pairs.
    bool fitCameraRotations(int keyIndex, const CameraSet& vectorSet);
    void applyCameraVectorsToPair(StitchCameraPair& pair, int keyIndex, bool first);
    // The analysis images of a pair's two cameras at one temporal step, as
    // fetched: grey and alpha of the first and of the second.
    struct PairSources {
        ImagePtr grey[2], alpha[2];
    };
    bool fetchPairSources(StitchCameraPair& pair, int subInput, PairSources& sources);
    bool fetchPairSteps(StitchCameraPair& pair, int keyIndex, std::vector<PairSources>& steps);
    void projectPairSources(StitchCameraPair& pair, const PairSources& sources, Image::Image& greyFirst,
                            Image::Image& greySecond, Image::Image& alphaFirst, Image::Image& alphaSecond);
    // The pair's vectors and validity from its fetched steps, through its
    // projectors as they stand.
    void estimatePair(PairMotionEstimator& estimator, StitchCameraPair& pair, const std::vector<PairSources>& steps,
                      Image::Image& vectors, Image::Image& validity);
    // Runs job(estimator, i) for every i below count, several at once on
    // copies of the estimator when it has them. The jobs must read nothing
    // another one writes; each then gives what a lone run gives.
    void runPairJobs(std::size_t count, const std::function<void(PairMotionEstimator&, std::size_t)>& job);
    bool fetchPairImages(StitchCameraPair& pair, int subInput, Image::Image& greyFirst, Image::Image& greySecond,
                         Image::Image& alphaFirst, Image::Image& alphaSecond);
    void projectPairImage(StitchCameraPair& pair, bool first, const Image::Image& in, Image::Image& out);
    void distributePairVectors(StitchCameraPair& pair, const Image::Image& pairVectors, const Image::Image& mask,
                               Image::Image& v1, Image::Image& v2, Image::Image& w, bool band);
    void rotatePairVectorsToCamera(StitchCameraPair& pair, const Image::Image& half, const Image::Image& mask,
                                   Image::Image& v, Image::Image& w);
    float stereoBand(const StitchCameraPair& pair, Image::Image& band);
    void computeCameraWeights(int camera, int keyIndex);
    void interpolateKeyFrames(StitchCamera& camera);

    bool fetchCameraImages(const StitchCamera& camera, Image::Image& colour, Image::Image& alpha);
    // coverageOut, when given: the warped alpha wherever the camera has a seam weight.
    void warpCamera(const StitchCamera& camera, const Image::Image& alpha, const Image::Image& colour,
                    Image::Image& weightOut, Image::Image& colourOut, Image::Image* coverageOut = nullptr);

    Compute::Device* processingDevice_ = nullptr;
    Compute::Device* outputDevice_ = nullptr;
    Box outputRegion_{0, 0, 2048, 1024};
    Box analysisBox_{0, 0, 2048, 1024};
    Image::Info vectorInfo_, scalarInfo_;
    std::vector<StitchCameraPair> pairs_;
    std::vector<StitchCamera> cameras_;
    ImageCache* cache_ = nullptr;
    ImageFetcher::ImageFetcher* fetcher_ = nullptr;
    PairMotionEstimator* estimator_ = nullptr;
    float pyramidSigma_ = 1.5f;
    float vectorDetail_ = 1.0f;
    std::uint64_t minimumOverlap_ = 20;
    int blendType_ = 0;
    StitchGaussianFactory gaussian_;
    StitchLaplacianFactory laplacian_;
    int resampleType_ = 0;
    std::vector<int> keyFrames_;
    int frame_ = 1;
    int temporalWindow_ = 0;
    float vectorLimit_ = 100.0f;
    int pairOrdering_ = 0;
    HoleFiller holeFiller_{0.5f};
    Splatter splatter_;
    ProgressReporter::ProgressReporterI* progress_ = nullptr;
    bool stereo_ = false;
    StereoParameters stereoParameters_;
    bool passThrough_ = false;
    bool rotationRound_ = true;
    double intervalEnd_ = 0.0;
};

} // namespace ImageStitcher
} // namespace Qir
